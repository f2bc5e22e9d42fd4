/*
 * Checks the handler that server::middleware wraps around an inner one: how it numbers and logs
 * requests, what it hands on, and what it answers when the inner handler throws. A Chain holds the
 * log sink, the server and the wrapped handler; its serve sends one made-up request through and
 * returns what a recording writer saw. The log lines are then read back from the sink and compared
 * by index. Counter and sink last as long as the Chain, so request numbers and line indexes run on
 * from one serve to the next, and a test expecting req:1 every time builds a new Chain.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/http_server_fuzz.hpp"
#include "platform/router.hpp"
#include "server.hpp"
#include "support/capture_log.hpp"
#include "support/recorder.hpp"

namespace kerbday {
namespace {

using ::testing::ElementsAre;
using testing::LineSink;
using testing::makeRequest;
using testing::ResponseRecorder;

// A completion line: prefix, then "in " and the compact elapsed time (850ns,
// 45.2µs, 1.5ms, 2s) and a line feed.
::testing::AssertionResult isCompletion(const std::string& line, const std::string& prefix) {
  auto fail = [&] { return ::testing::AssertionFailure() << "line: " << line << "prefix: " << prefix; };
  if (!line.starts_with(prefix + "in ") || !line.ends_with("\n")) return fail();
  std::string_view d(line);
  // The 3 is the length of "in ". For a line ending in "in 1.5ms" and a line feed, d is left as
  // "1.5ms", digits becomes 3 and unit becomes "ms".
  d.remove_prefix(prefix.size() + 3);
  d.remove_suffix(1);
  std::size_t digits = d.find_first_not_of("0123456789.");
  // Position 0 means there is no number before the unit; npos means the number has no unit after
  // it, or that nothing is left at all.
  if (digits == 0 || digits == std::string_view::npos) return fail();
  std::string_view unit = d.substr(digits);
  if (unit != "ns" && unit != "\u00b5s" && unit != "ms" && unit != "s") return fail();
  return ::testing::AssertionSuccess();
}

// Members are destroyed in reverse order, so the sink, declared first, outlives the server whose
// logger was made from it.
struct Chain {
  LineSink sink;
  server s;
  Handler h;
  explicit Chain(Handler inner, bool quiet = false) {
    s.Logger = testing::captureLogger(sink, quiet);
    h = s.middleware(std::move(inner));
  }
  ResponseRecorder serve(std::string method, std::string target) {
    ResponseRecorder w;
    h(w, makeRequest(std::move(method), std::move(target)));
    return w;
  }
};

TEST(Middleware, NumbersRequestsAndLogsArrivalAndCompletion) {
  std::vector<std::string> seenIDs;
  Chain c([&](ResponseWriter& w, const Request& r) {
    // The id is copied into a string of its own, because the view need not stay valid once the
    // handler has returned.
    seenIDs.push_back(std::string(r.context().Value<reqIDKey, ShortText>()->view()));
    write(w, 200, "ok");
  });
  auto first = c.serve("GET", "/collections.ics?x=1");
  auto second = c.serve("POST", "/other");
  EXPECT_THAT(seenIDs, ElementsAre("1", "2"));
  // The header is looked up in sentHeader, so it must have been set before the inner handler's
  // write sent the headers.
  EXPECT_EQ(first.sentHeader.Get("Server"), "kerbday/0.2");
  auto lines = testing::messages(c.sink);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[INF] req:1 <-- GET /collections.ics?x=1 from 192.0.2.10:51234\n");
  EXPECT_TRUE(isCompletion(lines[1], "[INF] req:1 --> 200 (OK) "));
  EXPECT_EQ(lines[2], "[INF] req:2 <-- POST /other from 192.0.2.10:51234\n");
  EXPECT_TRUE(isCompletion(lines[3], "[INF] req:2 --> 200 (OK) "));
}

// Requests served at once share the one counter: each number is handed out
// once, and together they are 1 to the number of requests.
TEST(Middleware, ConcurrentRequestsGetEachNumberOnce) {
  constexpr int kThreads = 8, kEach = 500;
  // One list for each thread, all made before the threads start. A thread appends to its own list
  // alone, so the handler needs no lock.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  // Built quiet: 8 threads with 500 requests each would otherwise log an arrival and a completion
  // line for all 4000.
  Chain c(
      [&](ResponseWriter& w, const Request& r) {
        const std::string id(r.context().Value<reqIDKey, ShortText>()->view());
        // The query carries the thread's index: "/?3" has the raw query "3", so the id goes to
        // seen[3].
        seen[static_cast<std::size_t>(std::stoi(r.rawQuery))].push_back(std::stoull(id));
        w.WriteHeader(200);
      },
      true);
  const Handler& h = c.h;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&h, t] {
      const Request r = makeRequest("GET", "/?" + std::to_string(t));
      for (int i = 0; i < kEach; ++i) {
        ResponseRecorder w;
        h(w, r);
      }
    });
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (const auto& ids : seen) all.insert(all.end(), ids.begin(), ids.end());
  // Ids arrive in no fixed order across threads. Once sorted they must equal 1 to 4000, so a
  // repeated or skipped number shows up as a mismatch.
  std::sort(all.begin(), all.end());
  std::vector<std::uint64_t> want(kThreads * kEach);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = i + 1;
  EXPECT_EQ(all, want);
}

// Whether b is a with another context: every other field the same.
::testing::AssertionResult sameButContext(const Request& a, const Request& b) {
  if (a.method == b.method && a.requestURI == b.requestURI && a.path == b.path &&
      a.rawQuery == b.rawQuery && a.forceQuery == b.forceQuery && a.proto == b.proto &&
      a.host == b.host && a.remoteAddr == b.remoteAddr && std::ranges::equal(a.header.fields(), b.header.fields()))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a.requestURI << " became " << b.requestURI << " with "
                                       << b.header.fields().size() << " fields";
}

// The request handed on is reused from request to request on a thread; none
// may see a field of the one before, nor change the server's own request.
TEST(Middleware, HandsOnTheRequestWithOnlyItsContextChanged) {
  Request full = testing::makeRequest("GET", "/a?x=1");
  full.host = "example.test";
  full.header.Add("X-One", "1");
  full.header.Add("X-One", "again");
  full.header.Add("X-Two", "2");
  Request bare = testing::makeRequest("POST", "/b?");
  Request large = testing::makeRequest("GET", "/c");
  large.header.Add("X-Large", std::string(40000, 'v'));
  Request inner = testing::makeRequest("GET", "/inner");
  inner.header.Add("X-Inner", "i");
  const Request* sent = nullptr;
  // Declared before the Chain and filled in after it, since the inner handler has to call the very
  // chain that wraps it. The lambda holds h by reference and so sees the later assignment.
  Handler h;
  Chain c([&](ResponseWriter& w, const Request& r) {
    EXPECT_TRUE(sameButContext(*sent, r));
    EXPECT_NE((r.context().Value<reqIDKey, ShortText>()), nullptr);
    // Only bare triggers the nested call, and sent points to inner while it runs, so the nesting
    // stops at one level. Afterwards r must still match the outer request: the nested call must
    // not overwrite a request still in use.
    if (sent == &bare) {  // a request served inside another on the same thread
      const Request* outer = sent;
      sent = &inner;
      ResponseRecorder nested;
      h(nested, inner);
      sent = outer;
      EXPECT_TRUE(sameButContext(*outer, r));
    }
    w.WriteHeader(200);
  });
  h = c.h;
  // The order matters: bare, which has no added fields, comes once after full and once after
  // large, so a field left over from either would be seen in it.
  for (const Request* r : {&full, &bare, &full, &large, &bare, &full}) {
    const Request before = *r;
    sent = r;
    ResponseRecorder w;
    h(w, *r);
    EXPECT_TRUE(sameButContext(before, *r));
    // The number belongs to the context of the request handed on; the caller's own request must
    // not gain it.
    EXPECT_EQ((r->context().Value<reqIDKey, ShortText>()), nullptr);
  }
}

TEST(Middleware, AccessLineKeepsAHostileTargetOnItsLine) {
  Chain c([](ResponseWriter& w, const Request&) { w.WriteHeader(404); });
  // The literals are split because a hex escape takes in every hex digit that follows: "\x9b2J"
  // would be read as one escape, \x9b2. The target mixes a lone byte 9b, which is not valid UTF-8,
  // with U+009B, U+0085 and U+202E in proper UTF-8, then a line break, an escape sequence and DEL.
  c.serve("GET", "/\x9b" "2J\xc2\x9b" "2J\xc2\x85" "x\xe2\x80\xae" "gpj.exe\r\n\x1b]8;;x\x07\x7f");
  auto lines = testing::messages(c.sink);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"([INF] req:1 <-- GET /\x9b2J\u009b2J\u0085x\u202egpj.exe\r\n\x1b]8;;x\x07\x7f from )"
                      "192.0.2.10:51234\n");
}

TEST(Middleware, CompletionLevelFollowsStatus) {
  // Pins both sides of each level's limit: up to 399 is INF, 400 to 499 is WRN, 500 and above is
  // ERR. Status 0 stands for a handler that never sets one, and a code without a known reason,
  // such as 399, leaves the brackets empty.
  const struct { int status; std::string want; } cases[] = {
      {0, "[INF] req:1 --> 0 () "},
      {200, "[INF] req:1 --> 200 (OK) "},
      {301, "[INF] req:1 --> 301 (Moved Permanently) "},
      {399, "[INF] req:1 --> 399 () "},
      {400, "[WRN] req:1 --> 400 (Bad Request) "},
      {404, "[WRN] req:1 --> 404 (Not Found) "},
      {405, "[WRN] req:1 --> 405 (Method Not Allowed) "},
      {499, "[WRN] req:1 --> 499 () "},
      {500, "[ERR] req:1 --> 500 (Internal Server Error) "},
      {503, "[ERR] req:1 --> 503 (Service Unavailable) "},
  };
  for (const auto& tc : cases) {
    Chain c([&](ResponseWriter& w, const Request&) {
      if (tc.status != 0) w.WriteHeader(tc.status);
    });
    c.serve("GET", "/");
    auto lines = testing::messages(c.sink);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(isCompletion(lines[1], tc.want)) << tc.status;
  }
}

// The two records differ on purpose: the recording writer keeps the first status, 200, while the
// log line takes the last one, 404, and its level with it.
TEST(Middleware, LaterWriteHeaderIsTheRecordedStatus) {
  Chain c([](ResponseWriter& w, const Request&) {
    w.WriteHeader(200);
    w.WriteHeader(404);
  });
  auto w = c.serve("GET", "/");
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(isCompletion(testing::messages(c.sink)[1], "[WRN] req:1 --> 404 (Not Found) "));
}

TEST(Middleware, FailureBecomes500WithoutCompletionLine) {
  // Covers a standard exception, an Error, a thrown value with no message to read, and a message
  // whose line feed and escape byte must be logged in escaped form so that it cannot start a
  // second line.
  const struct { std::function<void()> fail; std::string message; } cases[] = {
      {[] { throw std::runtime_error("boom"); }, "boom"},
      {[] { throw Error("as error value"); }, "as error value"},
      {[] { throw 42; }, "unknown failure"},
      {[] { throw std::runtime_error("bad\n[INF] forged\x1b[0m"); }, R"(bad\n[INF] forged\x1b[0m)"},
  };
  for (const auto& tc : cases) {
    Chain c([&](ResponseWriter& w, const Request&) {
      w.Header().Set("X-Before", "1");
      tc.fail();
    });
    auto w = c.serve("GET", "/collections.ics");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "Internal Server Error");
    EXPECT_EQ(w.sentHeader.Get("Server"), "kerbday/0.2");
    EXPECT_EQ(w.sentHeader.Get("X-Before"), "1");
    EXPECT_FALSE(w.sentHeader.Has("Content-Type"));
    // ElementsAre demands exactly these two lines, so a completion line after the failure would
    // break the test.
    EXPECT_THAT(testing::messages(c.sink),
                ElementsAre("[INF] req:1 <-- GET /collections.ics from 192.0.2.10:51234\n",
                            "[ERR] req:1 panic serving request: " + tc.message + "\n"));
  }
}

// Through the HTTP server: the failure guard's answer as the client reads it,
// and the connection it leaves fit for the next request.
TEST(Middleware, AFailureIsA500OnTheWireAndTheConnectionGoesOn) {
  Chain c([](ResponseWriter& w, const Request& r) {
    if (r.path == "/fail") throw std::runtime_error("boom");
    write(w, 200, "fine");
  });
  // Both requests are in the input from the start, so the second gets an answer only if the
  // connection stays open after the failure.
  const std::string got = serveConnectionBytes(
      "GET /fail HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n", c.h);
  // The date changes with the clock and is masked. The lengths tell the bodies apart: the failure
  // text is 21 bytes with no line feed, while write adds one, which makes "fine" 5 bytes.
  EXPECT_EQ(std::regex_replace(got, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n"),
            "HTTP/1.1 500 Internal Server Error\r\nServer: kerbday/0.2\r\nDate: *\r\n"
            "Content-Length: 21\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nInternal Server Error"
            "HTTP/1.1 200 OK\r\nServer: kerbday/0.2\r\nDate: *\r\n"
            "Content-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nfine\n");
  auto lines = testing::messages(c.sink);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "[ERR] req:1 panic serving request: boom\n");
  EXPECT_TRUE(isCompletion(lines[3], "[INF] req:2 --> 200 (OK) "));
}

// Quiet drops arrival lines and the WRN completion of the 404, yet that request still takes number
// 1, so the lines that remain carry 2 and 3.
TEST(Middleware, QuietKeepsOnlyFailureLines) {
  bool fail = false;
  int status = 404;
  Chain c(
      [&](ResponseWriter& w, const Request&) {
        if (fail) throw std::runtime_error("x");
        w.WriteHeader(status);
      },
      true);
  c.serve("GET", "/a");
  fail = true;
  c.serve("GET", "/b");
  fail = false;
  status = 503;
  c.serve("GET", "/c");
  auto lines = testing::messages(c.sink);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[ERR] req:2 panic serving request: x\n");
  EXPECT_TRUE(isCompletion(lines[1], "[ERR] req:3 --> 503 (Service Unavailable) "));
}

TEST(Middleware, RouterAnswersPassTheChain) {
  Router router;
  router.Handle("GET", "/collections.ics", [](ResponseWriter& w, const Request&) { write(w, 200, "x"); });
  Chain c([&](ResponseWriter& w, const Request& r) { router.ServeHTTP(w, r); });
  auto options = c.serve("OPTIONS", "/collections.ics");
  // The router answers OPTIONS by setting headers without a status. Nothing is marked as sent, so
  // the test reads header instead of sentHeader, and the log shows status 0.
  EXPECT_FALSE(options.wroteHeader);
  EXPECT_EQ(options.header.Get("Allow"), "GET, OPTIONS");
  EXPECT_EQ(options.header.Get("Server"), "kerbday/0.2");
  EXPECT_TRUE(isCompletion(testing::messages(c.sink)[1], "[INF] req:1 --> 0 () "));
  auto missing = c.serve("GET", "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.sentHeader.Get("Server"), "kerbday/0.2");
  EXPECT_TRUE(isCompletion(testing::messages(c.sink)[3], "[WRN] req:2 --> 404 (Not Found) "));
}

}  // namespace
}  // namespace kerbday
