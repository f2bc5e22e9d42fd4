// The HTTP/1.1 protocol of one connection, driven from memory: the framing
// decision, the chunk-size line, and whole connections of request bytes.
#include "platform/http_conn.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_chunked.hpp"
#include "platform/console.hpp"
#include "platform/http_framing.hpp"

#ifndef _WIN32
#include "support/narrow_stderr.hpp"
#endif

namespace kerbday::httpd {
namespace {

// A framing decision in a few words, so that a table row reads as the
// answer's head would: what is added, what is left out, whether it closes.
std::string describe(const Framing& f) {
  std::string s;
  auto word = [&](bool on, std::string_view w) {
    if (on) s.append(s.empty() ? "" : " ").append(w);
  };
  if (f.length != -1) word(true, "length=" + std::to_string(f.length));
  word(f.addLength, "+length");
  word(f.chunked, "chunked");
  word(f.sniffType, "sniff");
  if (!f.connection.empty()) word(true, "conn=" + std::string(f.connection));
  word(f.closeAfter, "close");
  word(f.skipLength, "-length");
  word(f.skipTransferEncoding, "-te");
  word(f.skipConnection, "-conn");
  word(f.skipType, "-type");
  word(f.conflicting, "conflict");
  return s;
}

TEST(Framing, FromTheRequestAndTheResponse) {
  const RequestFacts get11{.proto11 = true}, head11{.head = true, .proto11 = true}, get10{},
      keep10{.wants10KeepAlive = true};
  const struct {
    std::string_view name;
    RequestFacts req;
    ResponseFacts resp;
    std::size_t size;
    bool done;
    std::string_view want;
  } cases[] = {
      {"whole body", get11, {}, 6, true, "length=6 +length sniff -te"},
      {"whole empty body", get11, {}, 0, true, "length=0 +length -te"},
      {"typed body", get11, {.hasType = true}, 6, true, "length=6 +length -te"},
      {"encoded body", get11, {.hasEncoding = true}, 6, true, "length=6 +length -te"},
      {"declared length", get11, {.declaredLength = 3}, 3, true, "length=3 sniff -te"},
      {"past the buffer", get11, {}, 65536, false, "chunked sniff -length"},
      {"past the buffer, declared", get11, {.declaredLength = 70000}, 65536, false,
       "length=70000 sniff -te"},
      {"past the buffer, 1.0", get10, {}, 65536, false, "sniff close -te -conn"},
      {"past the buffer, 1.0 keep-alive", keep10, {}, 65536, false, "sniff close -te -conn"},
      {"whole, 1.0 keep-alive", keep10, {}, 6, true, "length=6 +length sniff conn=keep-alive -te"},
      {"1.0 keep-alive, handler's Connection", keep10, {.connection = "x", .hasConnection = true}, 6,
       true, "length=6 +length sniff -te"},
      {"whole, 1.0", get10, {}, 6, true, "length=6 +length sniff close -te -conn"},
      {"HEAD, nothing written", head11, {}, 0, true, "-te"},
      {"HEAD, written", head11, {}, 6, true, "length=6 +length sniff -te"},
      {"204", get11, {.status = 204}, 0, true, "-length -te"},
      {"304", get11, {.status = 304, .hasType = true}, 0, true, "-length -te -type"},
      {"Content-Length and chunked", get11,
       {.declaredLength = 3, .transferEncoding = "chunked"}, 3, true,
       "length=3 chunked -length -te conflict"},
      {"identity", get11, {.transferEncoding = "identity"}, 65536, false, "conn=close close -te -conn"},
      {"client asks to close", {.proto11 = true, .wantsClose = true}, {}, 0, true,
       "length=0 +length conn=close close -te -conn"},
      {"handler says close", get11, {.connection = "close", .hasConnection = true}, 0, true,
       "length=0 +length close -te"},
      {"body left unread", {.proto11 = true, .expectUnread = true}, {}, 0, true,
       "length=0 +length conn=close close -te -conn"},
      {"body too big", {.proto11 = true, .bodyTooBig = true}, {}, 0, true,
       "length=0 +length conn=close close -te -conn"},
      {"body too big, 1.0 keep-alive", {.wants10KeepAlive = true, .bodyTooBig = true}, {}, 0, true,
       "length=0 +length conn=close close -te -conn"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(frame(c.req, c.resp, c.size, c.done)), c.want) << c.name;
}

TEST(Framing, WhenTheConnectionCarriesAnotherRequest) {
  const RequestFacts get{.proto11 = true}, head{.head = true, .proto11 = true};
  const Framing length9{.length = 9}, none, closing{.closeAfter = true};
  const struct {
    std::string_view name;
    Framing f;
    RequestFacts req;
    int status;
    std::int64_t written;
    bool failed, want;
  } cases[] = {
      {"the whole length", length9, get, 200, 9, false, true},
      {"less than the length", length9, get, 200, 3, false, false},
      {"HEAD sends no body", length9, head, 200, 0, false, true},
      {"a status without a body", length9, get, 304, 0, false, true},
      {"no length", none, get, 200, 3, false, true},
      {"closing framing", closing, get, 200, 0, false, false},
      {"a failed send", none, get, 200, 0, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connectionReusable(c.f, c.req, c.status, c.written, c.failed), c.want) << c.name;
}

// ---- whole connections ----------------------------------------------------

struct Outcome {
  std::string statuses;  // "200 400": the status of each answer, in order
  bool closed = false;   // the connection would be closed
  std::string bytes;     // everything sent
};

// Feeds in to one Conn in pieces of piece bytes (0: at once), as the server
// does, and stops where the connection would be closed.
Outcome drive(std::string_view in, const Handler& h, std::size_t piece = 0,
              std::string remote = "192.0.2.1:1234") {
  Outcome o;
  std::string out;
  StringSink sink(o.bytes);
  Conn conn(h, std::move(remote));
  if (piece == 0) piece = in.size();
  do {
    std::string_view chunk = in.substr(0, piece);
    in.remove_prefix(chunk.size());
    Next n = conn.consume(chunk, out, sink);
    for (;;) {
      o.bytes.append(out).append(conn.tail());
      out.clear();
      if (n != Next::more) break;
      n = conn.consume({}, out, sink);
    }
    o.closed = n == Next::close;
  } while (!o.closed && !in.empty());
  static const std::regex status("HTTP/1\\.[01] (\\d{3}) ");
  for (std::sregex_iterator it(o.bytes.begin(), o.bytes.end(), status), end; it != end; ++it)
    o.statuses.append(o.statuses.empty() ? "" : " ").append((*it)[1].str());
  return o;
}

// "/short" declares nine bytes and writes three; anything else gets "ok".
void answer(ResponseWriter& w, const Request& r) {
  if (r.path == "/short") {
    w.Header().Set("Content-Length", "9");
    w.Write("abc");
    return;
  }
  w.Write("ok");
}

constexpr std::string_view get = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(Conn, PipelinedAnswersStayInStep) {
  const std::string cl = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  const std::string chunked =
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const struct {
    std::string in;
    std::string_view want;
    bool closes;
  } cases[] = {
      {std::string(get) + std::string(get), "200 200", false},
      // The stray CRLF some clients send after a POST body is no request.
      {cl + "\r\n" + std::string(get), "200 200", false},
      {chunked + "\r\n" + std::string(get), "200 200", false},
      {cl + std::string(get), "200 200", false},
      // Only one CRLF is forgiven, and only after a POST.
      {cl + "\r\n\r\n" + std::string(get), "200 400", true},
      {std::string(get) + "\r\n" + std::string(get), "200 400", true},
      // An answer shorter than its length leaves the client waiting for
      // bytes that would be the next answer's: the connection ends.
      {"GET /short HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(get), "200", true},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {0, 1}) {
      Outcome o = drive(c.in, answer, piece);
      EXPECT_EQ(o.statuses, c.want) << c.in << " in pieces of " << piece;
      EXPECT_EQ(o.closed, c.closes) << c.in << " in pieces of " << piece;
    }
  }
}

TEST(Conn, ThousandsOfPipelinedRequestsAreAnsweredInOrder) {
  std::string in;
  for (int i = 0; i < 2000; ++i) in += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  in += "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  Handler echo = [](ResponseWriter& w, const Request& r) { w.Write("<" + r.path + ">"); };
  for (std::size_t piece : {0, 1024}) {
    Outcome o = drive(in, echo, piece);
    EXPECT_TRUE(o.closed);
    std::size_t at = 0;
    for (int i = 0; i < 2000; ++i) {
      at = o.bytes.find("</" + std::to_string(i) + ">", at);
      ASSERT_NE(at, std::string::npos) << "answer " << i << " in pieces of " << piece;
    }
    EXPECT_NE(o.bytes.find("</last>", at), std::string::npos);
  }
}

// A body written in one piece larger than the answer buffer leaves from
// where it lies. Copied into the thread's answer buffer, it would keep that
// buffer as large as the largest body for as long as the thread lives.
TEST(Conn, ALargeWriteIsNotCopiedIntoTheAnswerBuffer) {
  const std::string big(8 * responseBufferSize, 'x');
  Handler h = [&](ResponseWriter& w, const Request&) { w.Write(big); };
  const struct {
    std::string_view version;
    std::string wantBody;
  } cases[] = {
      {"1.1", "80000\r\n" + big + "\r\n0\r\n\r\n"},
      {"1.0", big},  // no length, so no chunks: the end of the connection ends it
  };
  for (const auto& c : cases) {
    std::string sent, out;
    StringSink sink(sent);
    Conn conn(h, "192.0.2.1:1234");
    conn.consume("GET /x HTTP/" + std::string(c.version) + "\r\nHost: x\r\n\r\n", out, sink);
    EXPECT_LT(out.capacity(), 2 * responseBufferSize) << c.version;
    sent.append(out).append(conn.tail());
    std::size_t head = sent.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << c.version;
    EXPECT_TRUE(sent.substr(head + 4) == c.wantBody) << c.version;
  }
}

// A thread renders an answer's header fields once and uses the lines again
// while the next handlers set the same ones. Each answer of one connection
// must still be the one a thread that never answered before would give.
TEST(Conn, AnswersWithTheSameFieldsAsTheLastAreRenderedAfresh) {
  Handler fields = [](ResponseWriter& w, const Request& r) {
    Headers& h = w.Header();
    std::string_view p = r.path;
    if (p == "/a" || p == "/b" || p == "/two") h.Set("X-Kind", p == "/b" ? "b" : "a");
    if (p == "/two") h.Add("X-Kind", " again\r\n");
    if (p == "/a" || p == "/b") h.Set("Content-Type", "text/plain");
    if (p == "/nine" || p == "/short") h.Set("Content-Length", "9");
    if (p == "/bad") h.Set("Content-Length", "x");
    w.Write(p == "/nine" ? "123456789" : p == "/short" ? "abc" : "ok");
  };
  const std::vector<std::string> paths = {"/a",   "/a", "/b",   "/b",   "/two", "/a",    "/none",
                                          "/a",   "/bad", "/bad", "/a", "/nine", "/nine", "/short"};
  static const std::regex date("Date: [^\r]*\r\n");
  auto request = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  std::string in, want;
  for (const auto& path : paths) {
    in += request(path);
    std::thread fresh([&] { want += drive(request(path), fields).bytes; });
    fresh.join();
  }
  Outcome o = drive(in, fields);
  EXPECT_TRUE(o.closed);
  EXPECT_EQ(std::regex_replace(o.bytes, date, ""), std::regex_replace(want, date, ""));
}

// Fields of the handler's that the framing overrules are left out of the
// head; the others are sent as they are, in name order.
TEST(Conn, TheFramingLeavesOutTheHandlersFieldsItOverrules) {
  Handler fields = [](ResponseWriter& w, const Request& r) {
    Headers& h = w.Header();
    h.Set("X-A", "1");
    if (r.path == "/304") {
      h.Set("Content-Type", "text/plain");
      h.Set("Content-Length", "5");
      return w.WriteHeader(304);
    }
    if (r.path == "/204") {
      h.Set("Content-Type", "a");
      h.Set("Transfer-Encoding", "chunked");
      h.Set("Content-Length", "0");
      return w.WriteHeader(204);
    }
    if (r.path == "/chunked") h.Set("Transfer-Encoding", "chunked");
    if (r.path == "/length") h.Set("Content-Length", "2");
    if (r.path == "/close") h.Set("Connection", "keep-alive");
    w.Write("ok");
  };
  const struct {
    std::string_view path, connection, want;
  } cases[] = {
      {"/304", "", "HTTP/1.1 304 Not Modified\r\nX-A: 1\r\n\r\n"},
      {"/204", "", "HTTP/1.1 204 No Content\r\nContent-Type: a\r\nX-A: 1\r\n\r\n"},
      {"/chunked", "",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
      {"/length", "",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: 1\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\nok"},
      {"/close", "Connection: close\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\nok"},
  };
  static const std::regex date("Date: [^\r]*\r\n");
  for (const auto& c : cases) {
    std::string in = "GET " + std::string(c.path) + " HTTP/1.1\r\nHost: x\r\n" +
                     std::string(c.connection) + "\r\n";
    EXPECT_EQ(std::regex_replace(drive(in, fields).bytes, date, ""), c.want) << c.path;
  }
}

// A thread parses each request into storage kept from its last one, for
// any connection, and a head like the last one is not parsed again.
// Whatever a request carried must not show in the next: to its handler and
// in its answer, each request must be as on a thread that never parsed one
// before, and the same head from another peer is that peer's request.
TEST(Conn, ARequestShowsNothingOfTheOneBefore) {
  Handler echo = [](ResponseWriter& w, const Request& r) {
    std::string s = r.method + " " + r.requestURI + " path=" + r.path + " query=" + r.rawQuery +
                    " force=" + (r.forceQuery ? "1" : "0") + " " + r.proto + " host=" + r.host +
                    " from=" + r.remoteAddr;
    for (const auto& [name, values] : r.header.fields())
      for (const auto& v : values) s += " " + name + "=" + v;
    w.Write(s);
  };
  const std::string plain = "GET /plain HTTP/1.1\r\nHost: h\r\n\r\n";
  // Each connection's requests; the last of the first two ends it.
  const std::vector<std::vector<std::string>> conns = {
      {"GET http://example.com:8080/a%2Fb?x=1 HTTP/1.1\r\nHost: other\r\nX-One: 1\r\n"
       "x-one: 2\r\nAccept: */*\r\n\r\n",
       plain, "GET /q? HTTP/1.1\r\nHost: h\r\n\r\n", plain,
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", plain,
       "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       plain, "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n", plain, "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), plain, "GET /ten HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", plain,
       "GET /e HTTP/1.1\r\nHost: h\r\nExpect: something\r\n\r\n"},
      {"POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 999999999\r\n\r\n"},
      {plain, "GET /bad%zz HTTP/1.1\r\nHost: h\r\n\r\n"},
      {plain},
      {plain, "GET /plain HTTP/1.1\r\nHost: h\r\nX-One: 1\r\n\r\n", plain},
      {plain, plain + "x"},
  };
  static const std::regex date("Date: [^\r]*\r\n");
  for (std::size_t piece : {0, 1}) {
    std::string got, want;
    for (std::size_t c = 0; c < conns.size(); ++c) {
      const std::string remote = "192.0.2." + std::to_string(c + 1) + ":1234";
      std::string in;
      for (const auto& r : conns[c]) {
        in += r;
        std::thread fresh([&] { want += drive(r, echo, 0, remote).bytes; });
        fresh.join();
      }
      got += drive(in, echo, piece, remote).bytes;
    }
    EXPECT_EQ(std::regex_replace(got, date, ""), std::regex_replace(want, date, "")) << piece;
  }
}

// Requests a lenient server would answer, or wait on, and a strict one
// refuses; beside them the well-formed neighbours that must still be served.
TEST(Conn, DoubtfulFramingIsRefusedOrEndsTheConnection) {
  // A GET with n field lines, Host the first.
  auto fields = [](std::size_t n) {
    std::string h = "GET /x HTTP/1.1\r\nHost: x\r\n";
    for (std::size_t i = 1; i < n; ++i) h += "X: a\r\n";
    return h + "\r\n";
  };
  const std::string post = "POST /x HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // Over a megabyte of chunk framing around next to no data.
  std::string extensions = chunked, trailers = chunked + "1\r\nz\r\n0\r\n";
  for (int i = 0; i < 300; ++i) {
    extensions += "1;e=" + std::string(4000, 'x') + "\r\nz\r\n";
    trailers += "T: " + std::string(4000, 'x') + "\r\n";
  }
  extensions += "0\r\n\r\n" + std::string(get);
  trailers += "\r\n" + std::string(get);
  const struct {
    std::string in;
    std::string_view want;
    bool closes;
  } cases[] = {
      // HTTP/1.0 has no Transfer-Encoding: the body is no request.
      {"POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(get),
       "200", true},
      {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + std::string(get), "200 200", false},
      {post + "Content-Length:\r\n\r\n" + std::string(get), "400", true},
      {post + "Content-Length:  \r\n\r\n" + std::string(get), "400", true},
      {post + "Content-Length: 0\r\n\r\n" + std::string(get), "200 200", false},
      {chunked + "3;a;b=c;d=\"x \\\" y\"\r\nabc\r\n0\r\n\r\n" + std::string(get), "200 200", false},
      // A chunk size is hex digits, then extensions: ";" token ["=" token
      // or quoted-string], without whitespace.
      {chunked + "3 \r\nabc\r\n0\r\n\r\n" + std::string(get), "400", true},
      {chunked + "3\t\r\nabc\r\n0\r\n\r\n", "400", true},
      {chunked + "3 ;a\r\nabc\r\n0\r\n\r\n", "400", true},
      {chunked + "3;\r\nabc\r\n0\r\n\r\n", "400", true},
      {chunked + "3;a;\r\nabc\r\n0\r\n\r\n", "400", true},
      {chunked + "3;@\r\nabc\r\n0\r\n\r\n", "400", true},
      {chunked + "3;a=\r\nabc\r\n0\r\n\r\n", "400", true},
      {chunked + "3;a=b c\r\nabc\r\n0\r\n\r\n", "400", true},
      {chunked + "3;a=\"x\r\nabc\r\n0\r\n\r\n", "400", true},
      {chunked + "3;a=\"x\\\"\r\nabc\r\n0\r\n\r\n", "400", true},
      {chunked + "3;a=\"x\"y\r\nabc\r\n0\r\n\r\n", "400", true},
      {chunked + "3\r\nabc\r\n0;a=\"\"\r\n\r\n" + std::string(get), "200 200", false},
      {extensions, "200", true},
      {trailers, "200", true},
      // A Host's port is digits, maybe none.
      {"GET /x HTTP/1.1\r\nHost: x:abc\r\n\r\n" + std::string(get), "400", true},
      {"GET /x HTTP/1.1\r\nHost: x:8080x\r\n\r\n", "400", true},
      {"GET /x HTTP/1.1\r\nHost: x:1:2\r\n\r\n", "400", true},
      {"GET /x HTTP/1.1\r\nHost: [::1]x\r\n\r\n", "400", true},
      {"GET /x HTTP/1.1\r\nHost: [::1\r\n\r\n", "400", true},
      {"GET /x HTTP/1.1\r\nHost: x:8080\r\n\r\n" + std::string(get), "200 200", false},
      {"GET /x HTTP/1.1\r\nHost: [::1]:80\r\n\r\n" + std::string(get), "200 200", false},
      {"GET /x HTTP/1.1\r\nHost: x:\r\n\r\n" + std::string(get), "200 200", false},
      // A request line is refused when it ends, not when the head does.
      {"GET /x\r\n", "400", true},
      {"GET /x HTTP/1.1 \r\n", "400", true},
      // Lines end in CRLF; a CR alone is refused as soon as the byte after
      // it shows it is alone.
      {"GET /x HTTP/1.1\rHost: x\r\r", "400", true},
      {"GET /x HTTP/1.1\r\nHost: x\r\r", "400", true},
      {"GET /x HTTP/1.1\r", "", false},
      // The server's own refusals of a HEAD request go without a body.
      {"HEAD /x HTTP/1.1\r\n\r\n", "400", true},
      {"HEAD /x HTTP/1.1\r\nHost: a b\r\n\r\n", "400", true},
      {"HEAD /x HTTP/2.0\r\nHost: x\r\n\r\n", "505", true},
      {"HEAD /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "501", true},
      {"HEAD /x HTTP/1.1\r\nHost: x\r\nX: a\x7f\r\n\r\n", "400", true},
      {"HEAD /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400", true},
      {"HEAD /x HTTP/1.1\r\nHost: x\r\nX: " + std::string(maxHeaderBytes, 'a'), "431", true},
      {"HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(get), "200 200", false},
      // No more field lines than the bound, however short.
      {fields(maxHeaderFields) + std::string(get), "200 200", false},
      {fields(maxHeaderFields + 1), "431", true},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {0, 1}) {
      Outcome o = drive(c.in, answer, piece);
      std::string_view in = std::string_view(c.in).substr(0, 80);
      EXPECT_EQ(o.statuses, c.want) << in << " in pieces of " << piece;
      EXPECT_EQ(o.closed, c.closes) << in << " in pieces of " << piece;
      if (c.in.starts_with("HEAD") && c.closes) {
        EXPECT_TRUE(o.bytes.ends_with("\r\n\r\n")) << in << " got " << o.bytes;
      }
    }
  }
}

// The server's own lines are stamped with the local time the log lines use:
// on Windows the C runtime's clock would follow a TZ variable of its own
// reading (a shell may set one) where the log lines follow the system's zone.
TEST(ServerLine, StampedInTheLogLinesZone) {
#ifdef _WIN32
  const char* before = std::getenv("TZ");
  const std::string saved = before != nullptr ? before : "";
  ::_putenv_s("TZ", "XYZ-14:30");  // +14:30, which no zone has
  ::_tzset();
#endif
  auto stampAt = [](std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto s = floor<seconds>(t);
    const auto local = s + seconds{localUtcOffset(s)};
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    const hh_mm_ss hms{local - day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d/%02u/%02u %02d:%02d:%02d ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return std::string(buf);
  };
  const auto first = std::chrono::system_clock::now();
  ::testing::internal::CaptureStderr();
  logServerLine("http: Accept error");
  const std::string line = ::testing::internal::GetCapturedStderr();
  const auto last = std::chrono::system_clock::now();
#ifdef _WIN32
  ::_putenv_s("TZ", saved.c_str());
  ::_tzset();
#endif
  EXPECT_TRUE(line == stampAt(first) + "http: Accept error\n" || line == stampAt(last) + "http: Accept error\n")
      << line << " at " << stampAt(first);
}

#ifndef _WIN32
// The server's own lines take their turn on standard error with the log
// lines: none falls between the parts of a long log line.
TEST(ServerLine, NeverFallsInsideALongLogLine) {
  const std::string longLine = std::string(64 * 1024, 'L') + "\n";
  constexpr int kLong = 16, kServerLines = 2000;
  const std::vector<std::function<void()>> writers{
      [&] {
        for (int i = 0; i < kLong; ++i) writeStandardError(longLine);
      },
      [] {
        for (int i = 0; i < kServerLines; ++i) logServerLine("http: Accept error");
      }};
  int longs = 0, server = 0, other = 0;
  static const std::regex serverLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error\n)");
  for (const auto& [line, n] : testing::lineCounts(testing::narrowStderrOf(writers))) {
    if (line == longLine) longs += n;
    else if (std::regex_match(line, serverLine)) server += n;
    else other += n;
  }
  EXPECT_EQ(longs, kLong);
  EXPECT_EQ(server, kServerLines);
  EXPECT_EQ(other, 0) << "lines made of parts of two";
}
#endif

}  // namespace
}  // namespace kerbday::httpd
