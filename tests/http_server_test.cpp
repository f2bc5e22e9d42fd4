// The HTTP server, spoken to in raw bytes: through the in-memory connection
// for the protocol rules and over loopback for connections, concurrency and
// the listener.
#include "platform/http_server.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http_server_fuzz.hpp"
#include "platform/http_server_limits.hpp"
#include "platform/http_server_socket.hpp"
#include "platform/sniff.hpp"
#include "support/loopback_socket.hpp"

namespace kerbday {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Date values change; tests compare "Date: *".
std::string maskDates(const std::string& s) {
  static const std::regex date("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(s, date, "Date: *\r\n");
}

// Answers by path: /text writes a line, /empty writes nothing, /big writes
// n bytes given by the query, /twice calls WriteHeader twice, /throw throws,
// /echo writes the request's fields back.
void testHandler(ResponseWriter& w, const Request& r) {
  if (r.path == "/text") {
    w.Write("hello\n");
  } else if (r.path == "/empty") {
  } else if (r.path == "/html") {
    w.Write("<html><body>x</body></html>");
  } else if (r.path == "/big") {
    std::string chunk(1000, 'a');
    long n = std::stol(r.rawQuery);
    for (long i = 0; i < n; i += 1000) w.Write(std::string_view(chunk).substr(0, std::min(1000L, n - i)));
  } else if (r.path == "/twice") {
    w.WriteHeader(404);
    w.WriteHeader(500);
    w.Write("nope\n");
  } else if (r.path == "/nocontent") {
    w.WriteHeader(204);
    w.Write("x");
  } else if (r.path == "/typed") {
    w.Header().Set("Content-Type", "text/calendar");
    w.Header().Set("Charset", "utf-8");
    w.Header().Add("X-Multi", "b");
    w.Header().Add("X-Multi", "a");
    w.WriteHeader(200);
    w.Header().Set("X-Late", "ignored");
    w.Write("BEGIN:VCALENDAR\r\n");
  } else if (r.path == "/length") {
    w.Header().Set("Content-Length", "3");
    w.Write("abc");
  } else if (r.path == "/throw") {
    throw std::runtime_error("boom");
  } else if (r.path == "/addr") {
    w.Write(r.remoteAddr);
  } else if (r.path == "/status") {
    w.WriteHeader(std::stoi(r.rawQuery));
  } else {
    std::string s = r.method + "|" + r.requestURI + "|" + r.path + "|" + r.rawQuery + "|" +
                    (r.forceQuery ? "F" : "-") + "|" + r.proto + "|" + r.host + "|";
    for (const auto& f : r.header.fields())
      for (const auto& v : f.second) s += f.first + "=" + v + ";";
    w.Write(s);
  }
}

std::string serve(std::string_view in, std::size_t piece = 0) {
  return maskDates(serveConnectionBytes(in, testHandler, piece));
}

constexpr std::string_view bad400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

TEST(HttpServer, AnswersAndFraming) {
  const struct { std::string_view in, want; } cases[] = {
      {"GET /text HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\n"},
      {"GET /text HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\n"},
      {"GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: keep-alive\r\n\r\nhello\n"},
      {"GET /empty HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
      {"HEAD /text HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"},
      {"HEAD /empty HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: *\r\n\r\n"},
      {"GET /html HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 27\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
       "<html><body>x</body></html>"},
      {"GET /typed HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nCharset: utf-8\r\nContent-Type: text/calendar\r\nX-Multi: b\r\nX-Multi: a\r\n"
       "Date: *\r\nContent-Length: 17\r\n\r\nBEGIN:VCALENDAR\r\n"},
      {"GET /length HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nabc"},
      {"GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n"},
      {"GET /status?304 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 304 Not Modified\r\nDate: *\r\n\r\n"},
      {"GET /status?299 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 299 status code 299\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
      {"GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nhello\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
      {"GET /status?103 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(c.in), c.want) << c.in;
}

TEST(HttpServer, BodiesPastTheBufferAreChunkedOrCloseDelimited) {
  std::string got = serve("GET /big?70000 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n10000\r\naaa"));
  EXPECT_THAT(got, ::testing::EndsWith("\r\n0\r\n\r\n"));
  std::size_t payload = 0;
  for (std::size_t p = got.find("\r\n\r\n") + 4;;) {
    std::size_t e = got.find("\r\n", p);
    std::size_t n = std::stoul(got.substr(p, e - p), nullptr, 16);
    if (n == 0) break;
    payload += n;
    p = e + 2 + n + 2;
  }
  EXPECT_EQ(payload, 70000u);

  got = serve("GET /big?70000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_THAT(got, StartsWith("HTTP/1.0 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n\r\naaa"));
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, 70000u);

  // Exactly a buffer's worth still gets a length.
  got = serve("GET /big?65536 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(got, HasSubstr("Content-Length: 65536\r\n"));
  got = serve("HEAD /big?70000 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
}

TEST(HttpServer, MalformedRequestsGet400AndNeverReachTheHandler) {
  const std::string_view cases[] = {
      "GET /x HTTP/1.1\nHost: x\r\n\r\n",                                   // bare LF
      "GET /x HTTP/1.1\r\nHost: x\n\n",                                     // bare LF
      "GET /x HTTP/1.1\r\nHost: x\rX: y\r\n\r\n",                           // bare CR
      "GET /x HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n",                   // obsolete folding
      "GET /x HTTP/1.1\r\n Host: x\r\n\r\n",                                // leading space
      "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n",                               // space in target
      "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n",                             // control byte
      "GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n",                              // tab
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",                              // bad escape
      "GET x HTTP/1.1\r\nHost: x\r\n\r\n",                                  // not a path
      "GET  /x HTTP/1.1\r\nHost: x\r\n\r\n",                                // empty target
      "G(T /x HTTP/1.1\r\nHost: x\r\n\r\n",                                 // bad method
      "GET /x HTTP/1.x\r\nHost: x\r\n\r\n",                                 // bad version
      "GET /x\r\nHost: x\r\n\r\n",                                          // no version
      "\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n",                             // empty request line
      "GET /x HTTP/1.1\r\nHost x\r\n\r\n",                                  // no colon
      "GET /x HTTP/1.1\r\nHo st: x\r\n\r\n",                                // space in name
      "GET /x HTTP/1.1\r\nHost : x\r\n\r\n",                                // space before colon
      "GET /x HTTP/1.1\r\nHost: x\r\nX: a\x7f\r\n\r\n",                     // DEL in value
      "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",                      // two Hosts
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1e3\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n",
  };
  for (std::string_view in : cases) {
    std::atomic<int> calls{0};
    std::string got = serveConnectionBytes(
        in, [&](ResponseWriter&, const Request&) { ++calls; });
    EXPECT_EQ(got, bad400) << in;
    EXPECT_EQ(calls, 0) << in;
  }
}

TEST(HttpServer, ProtocolFailuresWithTheirOwnAnswers) {
  const struct { std::string_view in, want; } cases[] = {
      {"GET /x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header"},
      {"GET /x HTTP/1.1\r\nHost: a b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: malformed Host header"},
      {"GET /x HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported: unsupported protocol version"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "Unsupported transfer encoding"},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(c.in), c.want) << c.in;
}

TEST(HttpServer, HeaderBlockLimit) {
  std::string big = "GET /x HTTP/1.1\r\nHost: x\r\nX: " + std::string((1 << 20) + 5000, 'a') + "\r\n\r\n";
  const std::string want =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n431 Request Header Fields Too Large";
  EXPECT_EQ(serve(big), want);
  EXPECT_EQ(serve(big, 4096), want);
  // Without an end of line in sight.
  EXPECT_EQ(serve("GET /" + std::string(2 << 20, 'a'), 65536), want);
  std::string fits = "GET /empty HTTP/1.1\r\nHost: x\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  EXPECT_THAT(serve(fits, 1000), StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST(HttpServer, RequestFieldsReachTheHandler) {
  const struct { std::string_view in, want; } cases[] = {
      {"GET /a%20b/c?x=%zz&y HTTP/1.1\r\nHost: h:1\r\nuser-agent: t\r\n\r\n",
       "GET|/a%20b/c?x=%zz&y|/a b/c|x=%zz&y|-|HTTP/1.1|h:1|User-Agent=t;"},
      {"GET /p? HTTP/1.1\r\nHost: h\r\nX-A:  1 \r\nX-A: 2\r\n\r\n", "GET|/p?|/p||F|HTTP/1.1|h|X-A=1;X-A=2;"},
      {"GET http://other:8/q?z HTTP/1.1\r\nHost: h\r\n\r\n", "GET|http://other:8/q?z|/q|z|-|HTTP/1.1|other:8|"},
      {"DELETE * HTTP/1.1\r\nHost: h\r\n\r\n", "DELETE|*|*||-|HTTP/1.1|h|"},
      // Host in any case becomes the host and leaves the header.
      {"GET /h HTTP/1.1\r\nX: 1\r\nhOST:  h2 \r\nX: 2\r\n\r\n", "GET|/h|/h||-|HTTP/1.1|h2|X=1;X=2;"},
      {"GET /x HTTP/1.0\r\n\r\n", "GET|/x|/x||-|HTTP/1.0||"},
  };
  for (const auto& c : cases) {
    std::string got = serve(c.in);
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.want) << c.in;
  }
}

TEST(HttpServer, KeepAlivePipeliningAndBodies) {
  // Three pipelined requests, fed whole and byte by byte, answered in order.
  std::string in =
      "GET /text HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /empty HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /empty HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2;e=1\r\nab\r\n0\r\nT: v\r\n\r\n"
      "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string one = "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\n";
  const std::string empty = "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(serve(in), one + empty + empty + empty);
  EXPECT_EQ(serve(in, 1), one + empty + empty + empty);

  // Connection: close ends the connection after its answer.
  EXPECT_EQ(serve("GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nGET /text HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // HTTP/1.0 without keep-alive closes too, without saying so.
  EXPECT_EQ(serve("GET /empty HTTP/1.0\r\n\r\nGET /empty HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
  // A body too large to discard, and a 100-continue body never asked for,
  // end the connection after the answer.
  const std::string closing = "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(serve("POST /empty HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\nabc"), closing);
  EXPECT_EQ(serve("POST /empty HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"), closing);
  std::string bigChunked = "POST /empty HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 70; ++i) bigChunked += "1000\r\n" + std::string(4096, 'z') + "\r\n";
  EXPECT_EQ(serve(bigChunked + "0\r\n\r\n"), closing);
  // A body below the bound is read past and the connection stays.
  EXPECT_EQ(serve("POST /empty HTTP/1.1\r\nHost: x\r\nContent-Length: 262143\r\n\r\n" + std::string(262143, 'b') +
                  "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n", 10000),
            empty + empty);
}

// A handler that writes the text of the query's plan, each step either a
// copy (c) or a kept buffer (k) of n bytes: "k:47000,c:5". A status first
// ("s:204") sets it; "l:3" sets Content-Length. Each kept buffer is made
// for the one call, so only the connection holds it afterwards.
void writePlan(ResponseWriter& w, const Request& r, bool keep) {
  std::string_view plan = r.rawQuery;
  char fill = 'a';
  while (!plan.empty()) {
    std::string_view step = plan.substr(0, plan.find(','));
    plan.remove_prefix(std::min(plan.size(), step.size() + 1));
    std::size_t n = std::stoul(std::string(step.substr(2)));
    if (step[0] == 's') {
      w.WriteHeader(static_cast<int>(n));
    } else if (step[0] == 'l') {
      w.Header().Set("Content-Length", std::to_string(n));
    } else {
      std::string bytes(n, fill++);
      if (keep && step[0] == 'k')
        w.WriteShared(std::make_shared<const std::string>(std::move(bytes)));
      else
        w.Write(bytes);
    }
  }
}

TEST(HttpServer, AKeptBodyGoesOutAsACopiedOneWould) {
  const std::string_view plans[] = {
      "k:47000",                // the feed's case: whole, with a length
      "k:65536",                // exactly a buffer
      "k:70000",                // past the buffer: chunked
      "k:0",                    // nothing
      "k:10,c:5",               // more after a kept buffer
      "c:5,k:10",               // a kept buffer after buffered bytes
      "k:60000,k:10000",        // the second overflows the buffer
      "c:65000,k:1000",
      "s:204,k:10",             // a status without a body
      "s:404,k:20",
      "l:3,k:3",
      "l:3,k:4",                // more than the declared length
      "l:9,k:3",                // less
  };
  Handler copied = [](ResponseWriter& w, const Request& r) { writePlan(w, r, false); };
  Handler kept = [](ResponseWriter& w, const Request& r) { writePlan(w, r, true); };
  for (std::string_view plan : plans) {
    for (std::string_view method : {"GET", "HEAD"}) {
      std::string req = std::string(method) + " /?" + std::string(plan) + " HTTP/1.1\r\nHost: x\r\n\r\n";
      for (std::string_view proto : {"", "1.0"}) {
        std::string in = req;
        if (!proto.empty()) in.replace(in.find("HTTP/1.1"), 8, "HTTP/1.0");
        // Twice, pipelined: the second answer must not spoil the first.
        std::string twice = in + in;
        EXPECT_EQ(maskDates(serveConnectionBytes(twice, kept)),
                  maskDates(serveConnectionBytes(twice, copied)))
            << in;
        EXPECT_EQ(maskDates(serveConnectionBytes(twice, kept, 7)),
                  maskDates(serveConnectionBytes(twice, copied, 7)))
            << in;
      }
    }
  }
}

TEST(HttpServer, HandlerMisbehaviour) {
  testing::internal::CaptureStderr();
  std::string got = serve("GET /twice HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, "HTTP/1.1 404 Not Found\r\nDate: *\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nnope\n");
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: superfluous response\.WriteHeader call)")))
      << err;

  // A throwing handler loses its answer and its connection; earlier
  // answers still go out.
  testing::internal::CaptureStderr();
  got = serve("GET /empty HTTP/1.1\r\nHost: x\r\n\r\nGET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
  EXPECT_THAT(err, HasSubstr("http: panic serving 192.0.2.1:1234: boom\n"));
}

TEST(Sniff, DetectContentType) {
  using namespace std::string_view_literals;
  const struct { std::string_view in, want; } cases[] = {
      {"No collection data found\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"\x01\x02", "application/octet-stream"},
      {" \n<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<a href", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"  <?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "sv, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"sv, "application/ogg"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"sv, "video/mp4"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOFF", "font/woff"},
      {"\x1F\x8B\x08\x00"sv, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
      {"BEGIN:VCALENDAR\r\nVERSION:2.0\r\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectContentType(c.in), c.want) << c.in;
  // Only the first 512 bytes count.
  EXPECT_EQ(detectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
}

// ---- over loopback ----------------------------------------------------------

// A server on a loopback port, stopped on destruction.
class TestServer {
 public:
  explicit TestServer(Handler h, std::string_view address = "127.0.0.1:0", ServeOptions o = {}) {
    auto [l, err] = listen("tcp", address);
    if (err) throw std::runtime_error(err.message());
    l_ = std::move(l);
    done_ = std::async(std::launch::async,
                       [this, h = std::move(h), o] { return kerbday::serve(*l_, h, o); });
  }
  ~TestServer() {
    l_->Close();
    if (done_.valid()) done_.wait();
  }
  std::string addr() const { return l_->Addr(); }
  int port() const { return std::stoi(addr().substr(addr().rfind(':') + 1)); }
  Listener& listener() { return *l_; }
  std::future<Error>& done() { return done_; }

 private:
  std::unique_ptr<Listener> l_;
  std::future<Error> done_;
};

using loopback::closeSocket;
using loopback::dial;
using loopback::noSocket;
using loopback::readable;
using loopback::recvSome;
using loopback::sendSome;
using loopback::Socket;

void sendAll(Socket fd, std::string_view s) {
  while (!s.empty()) {
    long n = sendSome(fd, s.data(), s.size());
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes or until `until` appears; gives up after 10 s.
std::string readResponse(Socket fd, std::string_view until = {}) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    if (!until.empty() && got.find(until) != std::string::npos) break;
    if (!readable(fd, 100)) continue;
    long n = recvSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Reads until the peer ends the connection (by a close or a reset), at most
// 10 s; ended tells whether it did.
struct Ending {
  std::string got;
  bool ended = false;
};
Ending readToEnd(Socket fd) {
  Ending e;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[65536];
  while (!e.ended && std::chrono::steady_clock::now() < deadline) {
    if (!readable(fd, 100)) continue;
    long n = recvSome(fd, buf, sizeof buf);
    if (n > 0) e.got.append(buf, static_cast<std::size_t>(n));
    e.ended = n <= 0;
  }
  return e;
}

#ifdef __linux__
// Whether the server has let go of its end of the loopback connection fd:
// it is no longer established (a server that closes with bytes unsent
// leaves it waiting to send them), or gone.
bool serverEndLetGo(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t n = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n);
  n = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n);
  char ends[64];
  std::snprintf(ends, sizeof ends, "%08X:%04X %08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port),
                local.sin_addr.s_addr, ntohs(local.sin_port));
  std::ifstream tcp("/proc/net/tcp");
  for (std::string line; std::getline(tcp, line);) {
    std::size_t at = line.find(ends);
    if (at != std::string::npos) return line.substr(at + std::strlen(ends), 4) != " 01 ";
  }
  return true;
}
#endif

// Limits short enough for a test and long enough for a sanitizer build.
ServeOptions shortLimits() {
  ServeOptions o;
  o.headTimeout = o.idleTimeout = o.sendTimeout = std::chrono::milliseconds(300);
  return o;
}

#ifdef __linux__
// The threads of this process.
std::size_t threadCount() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}
#endif

TEST(HttpServerNet, KeepAliveCloseAndRemoteAddress) {
  TestServer srv([](ResponseWriter& w, const Request& r) {
    w.Write(r.remoteAddr.substr(0, r.remoteAddr.rfind(':')) + " " + r.path);
  });
  Socket fd = dial(srv.port());
  ASSERT_NE(fd, noSocket);
  sendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = readResponse(fd, "127.0.0.1 /a");
  EXPECT_THAT(first, HasSubstr("Content-Length: 12\r\n"));
  sendAll(fd, "GET /b HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string rest = readResponse(fd);  // ends when the server closes
  EXPECT_LT(rest.find("127.0.0.1 /b"), rest.find("127.0.0.1 /c"));
  EXPECT_THAT(rest, HasSubstr("Connection: close\r\n"));
  closeSocket(fd);

  fd = dial(srv.port());
  sendAll(fd, "GET /x HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n");
  EXPECT_EQ(readResponse(fd), bad400);
  closeSocket(fd);
}

TEST(HttpServerNet, BlockedHandlerDoesNotDelayOtherConnections) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int blocked = 0;
  TestServer srv([&](ResponseWriter& w, const Request& r) {
    if (r.path == "/block") {
      std::unique_lock<std::mutex> l(mu);
      ++blocked;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
    w.Write("ok");
  });
  {
    Socket fd = dial(srv.port());
    sendAll(fd, "GET /free HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    readResponse(fd);
    closeSocket(fd);
  }
#ifdef __linux__
  const std::size_t idleThreads = threadCount();
#endif
  // More blocked handlers than the pool starts with threads.
  const int stuck = 24;
  std::vector<Socket> fds;
  for (int i = 0; i < stuck; ++i) {
    Socket fd = dial(srv.port());
    sendAll(fd, "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    fds.push_back(fd);
  }
  {
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return blocked == stuck; }));
  }
  for (int i = 0; i < 20; ++i) {
    Socket fd = dial(srv.port());
    sendAll(fd, "GET /free HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(readResponse(fd), ::testing::EndsWith("\r\n\r\nok"));
    closeSocket(fd);
  }
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  for (Socket fd : fds) EXPECT_THAT(readResponse(fd, "\r\n\r\nok"), ::testing::EndsWith("ok"));

#ifdef __linux__
  // The threads added for the blocked handlers leave again while requests
  // keep coming, rather than staying to crowd the cores.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t threads;
  while ((threads = threadCount()) > idleThreads && std::chrono::steady_clock::now() < deadline) {
    for (Socket fd : fds) {
      sendAll(fd, "GET /free HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_THAT(readResponse(fd, "\r\n\r\nok"), ::testing::EndsWith("ok"));
    }
  }
  // At most: on a busy machine the first request may have been given a
  // thread of its own too, counted in idleThreads, which has left since.
  EXPECT_LE(threads, idleThreads);
#endif
  for (Socket fd : fds) closeSocket(fd);
}

TEST(HttpServerNet, ThreadsForBlockedHandlersAreBoundedAndLaterRequestsWait) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int inside = 0, mostInside = 0;
  ServeOptions o;
  o.maxExtraThreads = 2;
  TestServer srv(
      [&](ResponseWriter& w, const Request&) {
        std::unique_lock<std::mutex> l(mu);
        mostInside = std::max(mostInside, ++inside);
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        --inside;
        w.Write("ok");
      },
      "127.0.0.1:0", o);
  const int most = httpd::baseThreads() + o.maxExtraThreads;
  const int requests = most + 10;
  std::vector<Socket> fds;
  for (int i = 0; i < requests; ++i) {
    fds.push_back(dial(srv.port()));
    sendAll(fds.back(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  {
    std::unique_lock<std::mutex> l(mu);
    // Where the connections fell, some may wait behind a held thread
    // before the bound is reached; give the bound a second to be broken.
    cv.wait_for(l, std::chrono::seconds(1), [&] { return inside > most; });
    EXPECT_LE(mostInside, most);
    release = true;
  }
  cv.notify_all();
  for (Socket fd : fds) {
    EXPECT_THAT(readResponse(fd, "\r\n\r\nok"), ::testing::EndsWith("\r\n\r\nok"));
    closeSocket(fd);
  }
}

TEST(HttpServerNet, SlowReaderGetsTheWholeAnswer) {
  TestServer srv(testHandler);
  // More than loopback buffers hold, so the handler waits for the reader.
  Socket fd = dial(srv.port());
  sendAll(fd, "GET /big?16000000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Meanwhile another connection is served.
  Socket other = dial(srv.port());
  sendAll(other, "GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(readResponse(other).ends_with("hello\n"));
  closeSocket(other);
  std::string got = readResponse(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(got.ends_with("\r\n0\r\n\r\n"));
  EXPECT_GT(got.size(), 16000000u);
  closeSocket(fd);
}

TEST(HttpServerNet, AnswersWaitForAReaderThatFallsBehind) {
  TestServer srv(testHandler);
  Socket fd = dial(srv.port());
  // Far more than the kernel buffers hold: the server finds the socket full
  // time and again, and each answer waits in the server until it fits.
  const int copies = 200;
  std::string requests;
  for (int i = 0; i < copies; ++i) requests += "GET /big?60000 HTTP/1.1\r\nHost: x\r\n\r\n";
  requests += "GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  sendAll(fd, requests);
  Ending e = readToEnd(fd);
  EXPECT_TRUE(e.ended);
  const std::string body = "\r\n\r\n" + std::string(60000, 'a') + "HTTP/1.1 200 OK\r\n";
  std::size_t found = 0;
  for (std::size_t at = 0; (at = e.got.find(body, at)) != std::string::npos; at += body.size()) ++found;
  EXPECT_EQ(found, std::size_t{copies});
  EXPECT_TRUE(e.got.ends_with("\r\n\r\nhello\n"));
  closeSocket(fd);
}

// Reads one answer whose body is bodySize bytes, head and all; "" when
// the peer closes or 10 s pass first.
std::string readAnswer(Socket fd, std::size_t bodySize) {
  std::string answer;
  for (std::size_t end; (end = answer.find("\r\n\r\n")) == std::string::npos ||
                        answer.size() < end + 4 + bodySize;) {
    char buf[65536];
    long n = readable(fd, 10000) ? recvSome(fd, buf, sizeof buf) : 0;
    if (n <= 0) return "";
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

// A large body the handler keeps in memory leaves by another way than a
// copied one (from a file copy the kernel hands on without copying). Either
// way, one answer after another and with the reader falling behind, every
// answer must carry its own text whole.
TEST(HttpServerNet, KeptBodiesArriveWholeInTurn) {
  auto text = [](char c) {
    std::string s(60000, c);
    for (std::size_t i = 0; i < s.size(); i += 1000) s[i] = static_cast<char>('0' + i / 1000 % 10);
    return std::make_shared<const std::string>(std::move(s));
  };
  const std::shared_ptr<const std::string> a = text('a'), b = text('b');
  TestServer srv([&](ResponseWriter& w, const Request& r) { w.WriteShared(r.path == "/a" ? a : b); });
  // The answers without their Date and Content-Type lines.
  auto withoutVarying = [](std::string got) {
    for (std::string_view name : {"\r\nDate: ", "\r\nContent-Type: "})
      for (std::size_t at; (at = got.find(name)) != std::string::npos;)
        got.erase(at, got.find("\r\n", at + 2) - at);
    return got;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n";
  std::vector<std::string> paths;
  for (int i = 0; i < 120; ++i) paths.push_back(i % 3 == 1 ? "/b" : "/a");
  std::string want;
  for (const auto& p : paths) want += head + "\r\n" + (p == "/a" ? *a : *b);

  // One at a time, each answer read before the next request.
  Socket fd = dial(srv.port());
  std::string got;
  for (const auto& p : paths) {
    sendAll(fd, "GET " + p + " HTTP/1.1\r\nHost: x\r\n\r\n");
    got += readAnswer(fd, 60000);
  }
  EXPECT_TRUE(withoutVarying(got) == want);
  closeSocket(fd);

  // All at once, read only when all are sent: the socket fills time and again.
  std::string requests;
  for (const auto& p : paths) requests += "GET " + p + " HTTP/1.1\r\nHost: x\r\n\r\n";
  fd = dial(srv.port());
  sendAll(fd, requests + "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  Ending e = readToEnd(fd);
  EXPECT_TRUE(e.ended);
  EXPECT_TRUE(withoutVarying(e.got) == want + head + "Connection: close\r\n\r\n" + *a);
  closeSocket(fd);
}

// Kept bodies may share one owner (texts of one object, each handed out by
// an aliasing pointer): each is a text of its own all the same.
TEST(HttpServerNet, KeptBodiesOfOneOwnerArriveAsThemselves) {
  struct Texts {
    std::string a = std::string(60000, 'a'), b = std::string(60000, 'b');
  };
  const auto owner = std::make_shared<const Texts>();
  const std::shared_ptr<const std::string> a(owner, &owner->a), b(owner, &owner->b);
  TestServer srv([&](ResponseWriter& w, const Request& r) { w.WriteShared(r.path == "/a" ? a : b); });
  Socket fd = dial(srv.port());
  for (int i = 0; i < 6; ++i) {
    const bool isA = i % 2 == 0;
    sendAll(fd, std::string("GET /") + (isA ? "a" : "b") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(readAnswer(fd, 60000).ends_with("\r\n\r\n" + (isA ? *a : *b))) << "answer " << i;
  }
  closeSocket(fd);
}

#ifdef __linux__
// A peer that goes while large kept bodies are on their way to it: sending
// from a file cannot ask the kernel to spare the process SIGPIPE as a send
// can, and the signal must not end the process.
TEST(HttpServerNet, APeerGoneDuringKeptBodiesDoesNotEndTheProcess) {
  const auto body = std::make_shared<const std::string>(60000, 'k');
  TestServer srv([&](ResponseWriter& w, const Request&) { w.WriteShared(body); });
  for (int i = 0; i < 200; ++i) {
    Socket fd = dial(srv.port());
    for (int j = 0; j < 20; ++j) sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[4096];
    ASSERT_TRUE(readable(fd, 10000));
    recvSome(fd, buf, sizeof buf);
    ::shutdown(fd, SHUT_RDWR);
    closeSocket(fd);
  }
  Socket fd = dial(srv.port());
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(readToEnd(fd).got.ends_with(*body));
  closeSocket(fd);
}
#endif

TEST(HttpServerLimits, WhichLimitAWaitIsUnder) {
  using httpd::ReadWait;
  const struct {
    ReadWait before;
    bool answered, holds;
    ReadWait want;
    bool restart;
  } cases[] = {
      {ReadWait::idle, false, false, ReadWait::idle, false},  // a stray line end
      {ReadWait::idle, false, true, ReadWait::head, true},    // a request begins
      {ReadWait::head, false, true, ReadWait::head, false},   // more of it: the clock runs on
      {ReadWait::head, false, false, ReadWait::head, false},  // its body, passed on
      {ReadWait::head, true, false, ReadWait::idle, true},    // answered
      {ReadWait::head, true, true, ReadWait::head, true},     // answered, the next one begun
      {ReadWait::idle, true, false, ReadWait::idle, true},
  };
  for (const auto& c : cases) {
    httpd::ReadLimit got = httpd::nextReadLimit(c.before, c.answered, c.holds);
    EXPECT_EQ(got.wait, c.want) << int(c.before) << c.answered << c.holds;
    EXPECT_EQ(got.restart, c.restart) << int(c.before) << c.answered << c.holds;
  }
}

TEST(HttpServerLimits, HowOftenDeadlinesAreLookedAt) {
  using namespace std::chrono_literals;
  using ns = std::chrono::nanoseconds;
  const struct { ns head, idle, send, want; } cases[] = {
      {60s, 75s, 60s, 1s},             // the defaults: once a second
      {300ms, 300ms, 300ms, 37500us},  // an eighth of the shortest
      {0s, 800ms, 0s, 100ms},          // limits switched off do not count
      {0s, 0s, -1s, 1s},
      {4ms, 60s, 60s, 1ms},  // never more often than every millisecond
  };
  for (const auto& c : cases)
    EXPECT_EQ(httpd::sweepPeriod(c.head, c.idle, c.send), c.want) << c.head.count() << " " << c.idle.count();
}

TEST(HttpServerNet, PeersThatStallAreClosedWithoutAnAnswer) {
  TestServer srv(testHandler, "127.0.0.1:0", shortLimits());
  const struct { const char* name; std::string_view send, answer; } cases[] = {
      {"nothing sent", "", ""},
      {"an unfinished head", "GET /text HTTP/1.1\r\nHost: x\r\n", ""},
      {"idle after an answer", "GET /text HTTP/1.1\r\nHost: x\r\n\r\n", "hello\n"},
      {"an unfinished second head", "GET /text HTTP/1.1\r\nHost: x\r\n\r\nGET /", "hello\n"},
  };
  for (const auto& c : cases) {
    Socket fd = dial(srv.port());
    sendAll(fd, c.send);
    Ending e = readToEnd(fd);
    EXPECT_TRUE(e.ended) << c.name;
    EXPECT_TRUE(e.got.ends_with(c.answer)) << c.name << ": " << e.got;
    EXPECT_EQ(e.got.find("HTTP/1.1", 1), std::string::npos) << c.name << ": " << e.got;
    closeSocket(fd);
  }
}

TEST(HttpServerNet, AHeadSentByteByByteIsClosedByItsLimit) {
  TestServer srv(testHandler, "127.0.0.1:0", shortLimits());
  Socket fd = dial(srv.port());
  // Each byte comes well within the limit; the head as a whole does not.
  const std::string head = "GET /text HTTP/1.1\r\n" + std::string(200, 'X') + ": y\r\n\r\n";
  std::size_t sent = 0;
  bool closed = false;
  for (; sent < head.size() && !closed; ++sent) {
    if (sendSome(fd, head.data() + sent, 1) != 1) break;
    char c;
    closed = readable(fd, 30) && recvSome(fd, &c, 1) <= 0;
  }
  EXPECT_TRUE(closed) << sent << " of " << head.size() << " bytes sent";
  closeSocket(fd);
}

TEST(HttpServerNet, LimitsDoNotRunWhileAHandlerWaits) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  TestServer srv(
      [&](ResponseWriter& w, const Request&) {
        std::unique_lock<std::mutex> l(mu);
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        w.Write("ok");
      },
      "127.0.0.1:0", shortLimits());
  Socket busy = dial(srv.port());
  sendAll(busy, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return entered; }));
  }
  // Connections opened later run out their idle limits one after the other,
  // so the waiting one's would have run out long since, and every worker
  // has looked at its connections' deadlines.
  for (int i = 0; i < 2; ++i) {
    Socket idle = dial(srv.port());
    EXPECT_TRUE(readToEnd(idle).ended);
    closeSocket(idle);
  }
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_THAT(readResponse(busy, "\r\n\r\nok"), ::testing::EndsWith("\r\n\r\nok"));
  closeSocket(busy);
}

#ifdef __linux__
TEST(HttpServerNet, AReaderThatTakesNothingIsClosed) {
  std::atomic<bool> writeFailed{false};
  TestServer srv(
      [&](ResponseWriter& w, const Request& r) {
        std::string chunk(60000, 'a');
        if (r.path == "/small") return (void)w.Write(chunk);
        // Writes while the handler runs, until the peer is given up.
        while (!w.Write(chunk).second) {
        }
        writeFailed = true;
      },
      "127.0.0.1:0", shortLimits());
  const struct { const char* name; std::string request; int copies; } cases[] = {
      {"an answer its handler is still writing", "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n", 1},
      {"answers that wait in the server", "GET /small HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Socket fd = dial(srv.port(), false, 4096);
    std::string requests;
    for (int i = 0; i < c.copies; ++i) requests += c.request;
    sendAll(fd, requests);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!serverEndLetGo(fd) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(serverEndLetGo(fd)) << c.name;
    closeSocket(fd);
  }
  EXPECT_TRUE(writeFailed);
}

// A reader that takes a little of a large answer now and then never lets
// the send limit run out between two waits; it must still not hold the
// handler's thread for longer than the limit in all.
TEST(HttpServerNet, AReaderThatTakesATrickleLetsGoOfTheHandlersThread) {
  // Long enough that the kernel's send buffer drains well within it.
  ServeOptions trickleLimits = shortLimits();
  trickleLimits.sendTimeout = std::chrono::seconds(2);
  std::atomic<bool> handlerDone{false}, writeFailed{false};
  TestServer srv(
      [&](ResponseWriter& w, const Request&) {
        const std::string mib(1 << 20, 'a');
        for (int i = 0; i < 64 && !writeFailed; ++i) writeFailed = static_cast<bool>(w.Write(mib).second);
        handlerDone = true;
      },
      "127.0.0.1:0", trickleLimits);
  Socket fd = dial(srv.port());
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // 64 KiB every 20 ms: 64 MiB would hold the thread for 20 s, though no
  // single wait comes near the limit.
  std::vector<char> buf(64 << 10);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!handlerDone && std::chrono::steady_clock::now() < deadline) {
    if (::recv(fd, buf.data(), buf.size(), 0) <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (!handlerDone && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(handlerDone);
  EXPECT_TRUE(writeFailed);
  closeSocket(fd);
}
#endif

TEST(HttpServerNet, ListenAddressesAndErrors) {
  {
    auto [l, err] = listen("tcp", ":0");
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(std::regex_match(l->Addr(), std::regex(R"(\[::\]:[0-9]+)"))) << l->Addr();
  }
  {
    auto [l, err] = listen("tcp", "[::1]:0");
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(std::regex_match(l->Addr(), std::regex(R"(\[::1\]:[0-9]+)"))) << l->Addr();
  }
  {
    auto [l, err] = listen("tcp", "localhost:0");
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(std::regex_match(l->Addr(), std::regex(R"(127\.0\.0\.1:[0-9]+)"))) << l->Addr();
  }
  for (const char* zero : {"127.0.0.1:", "127.0.0.1:+000000000000", "127.0.0.1:-0"}) {
    auto [l, err] = listen("tcp", zero);
    ASSERT_FALSE(err) << zero << ": " << err.message();
    EXPECT_TRUE(std::regex_match(l->Addr(), std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)"))) << l->Addr();
  }
  const struct { std::string_view addr, want; } bad[] = {
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:000000065536", "listen tcp: address 000000065536: invalid port"},
      {"127.0.0.1:99999999999999999999999", "listen tcp: address 99999999999999999999999: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"127.0.0.1:+-1", "listen tcp: lookup tcp/+-1: unknown port"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {"no-such-host.invalid:0", "listen tcp: lookup no-such-host.invalid: no such host"},
  };
  for (const auto& c : bad) {
    auto [l, err] = listen("tcp", c.addr);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(err.message(), c.want);
  }
  auto [first, err1] = listen("tcp", "127.0.0.1:0");
  ASSERT_FALSE(err1);
  auto [second, err2] = listen("tcp", first->Addr());
  EXPECT_EQ(err2.message(), "listen tcp " + first->Addr() + ": bind: address already in use");
}

TEST(HttpServerNet, DualStackListenerServesIPv4AndIPv6AndClosing) {
  TestServer srv(testHandler, ":0");
  Socket fd = dial(srv.port());
  ASSERT_NE(fd, noSocket);
  sendAll(fd, "GET /addr HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = readResponse(fd);
  EXPECT_TRUE(std::regex_search(got, std::regex(R"(\r\n\r\n127\.0\.0\.1:[0-9]+$)"))) << got;
  closeSocket(fd);
  fd = dial(srv.port(), true);
  ASSERT_NE(fd, noSocket);
  sendAll(fd, "GET /addr HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  got = readResponse(fd);
  EXPECT_TRUE(std::regex_search(got, std::regex(R"(\r\n\r\n\[::1\]:[0-9]+$)"))) << got;
  closeSocket(fd);
  srv.listener().Close();
  ASSERT_EQ(srv.done().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(srv.done().get().message(), HasSubstr("use of closed network connection"));
}


#ifndef _WIN32
TEST(HttpServerNet, TemporaryAcceptFailuresAreRetriedWithBackOff) {
  TestServer srv(testHandler);
  // The server is up; this connection stays open, so that its descriptor
  // is not freed while descriptors are short.
  int warm = dial(srv.port());
  sendAll(warm, "GET /text HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(readResponse(warm, "hello\n").ends_with("hello\n"));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int savedErr = ::dup(2);
  ::dup2(fds[1], 2);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(srv.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No descriptor is left for the server's accept.
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  int lowestFree = ::dup(0);
  ::close(lowestFree);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;  // any descriptor below the limit freed meanwhile
  for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string err;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (err.find("retrying in 20ms\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) err.append(buf, static_cast<std::size_t>(n));
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
  for (int fd : held) ::close(fd);
  // Once descriptors are back, the waiting connection is served.
  sendAll(client, "GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = readResponse(client);
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(client);
  ::close(warm);
  EXPECT_TRUE(got.ends_with("hello\n")) << got;
  const std::string line = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept tcp )" +
                           std::regex_replace(srv.addr(), std::regex("\\."), "\\.") +
                           ": accept4: too many open files; retrying in ";
  EXPECT_TRUE(std::regex_search(err, std::regex("^" + line + "5ms\n" + line + "10ms\n" + line + "20ms\n")))
      << err;
}

#endif

}  // namespace
}  // namespace kerbday
