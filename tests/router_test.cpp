/*
 * Drives a Router with made-up requests and compares each answer, flattened into one string, with
 * the expected string. The builders redirectGET, redirectOther, notAllowed and options spell out
 * the expected text, and runCases takes a table of method, target and expected text through serve,
 * which records the answer in a new recorder and passes it to render. The tables cover exact
 * matches, redirects to a cleaned or differently cased path, refused methods and missing pages.
 * Tests that need preset headers, an exception or several threads call the router or serve
 * themselves.
 */
#include "platform/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/recorder.hpp"

namespace kerbday {
namespace {

using testing::makeRequest;
using testing::ResponseRecorder;

// What the recorder saw, in one comparable text: the status (or "none" when
// WriteHeader never ran), the header fields sorted by name, then the body.
std::string render(const ResponseRecorder& rec) {
  std::vector<std::string> lines;
  // A field with several values gives one line per value, so a header sent twice shows up as a
  // mismatch.
  for (const auto& [name, values] : rec.header.fields())
    for (const auto& v : values) lines.push_back(name + ": " + v);
  // Sorting makes the text independent of the order in which headers were set; the builders below
  // must therefore list their headers in sorted order.
  std::sort(lines.begin(), lines.end());
  std::string out = rec.calls.empty() ? "none" : std::to_string(rec.status);
  out += "\n";
  for (const auto& l : lines) out += l + "\n";
  return out + "\n" + rec.body;
}

// A handler that marks the answer as its own.
Handler standIn(std::string name) {
  // The name is captured by copy because the handler outlives this call. The "?" is written even
  // when the query is empty, so a plain GET of the feed reads "feed GET /collections.ics?". No
  // status is set here, and the tables expect 200 for it.
  return [name](ResponseWriter& w, const Request& r) {
    w.Write(name + " " + r.method + " " + r.path + "?" + r.rawQuery);
  };
}

// The service's router: the feed route only.
Router serviceRouter() {
  Router router;
  router.Handle("GET", "/collections.ics", standIn("feed"));
  return router;
}

// Each request gets its own recorder, so no header or body carries over from one case to the next.
std::string serve(const Router& router, const Request& r) {
  ResponseRecorder rec;
  router.ServeHTTP(rec, r);
  return render(rec);
}

std::string serve(const Router& router, std::string method, std::string target) {
  return serve(router, makeRequest(std::move(method), std::move(target)));
}

// The two arguments differ when the target needs escaping: the header carries percent-encoded
// bytes, the link carries HTML entities. For the query "a=1&b=2" the location keeps "&" while href
// has "&amp;".
std::string redirectGET(std::string_view location, std::string_view href) {
  return "301\nContent-Type: text/html; charset=utf-8\nLocation: " + std::string(location) +
         "\n\n<a href=\"" + std::string(href) + "\">Moved Permanently</a>.\n\n";
}

// Redirects for methods other than GET have no body. HEAD still gets the Content-Type that a GET
// would have had, hence the flag.
std::string redirectOther(int code, std::string_view location, bool head = false) {
  std::string out = std::to_string(code) + "\n";
  if (head) out += "Content-Type: text/html; charset=utf-8\n";
  return out + "Location: " + std::string(location) + "\n\n";
}

const std::string kNotFound =
    "404\nContent-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n\n"
    "404 page not found\n";

std::string notAllowed(std::string_view allow) {
  return "405\nAllow: " + std::string(allow) +
         "\nContent-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n\n"
         "Method Not Allowed\n";
}

// The automatic OPTIONS answer sets Allow but never calls WriteHeader, so its status renders as
// "none" and its body is empty.
std::string options(std::string_view allow) {
  return "none\nAllow: " + std::string(allow) + "\n\n";
}

// want is the whole rendered answer, so a stray header fails a case just as a wrong status does.
struct Case {
  std::string method, target, want;
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the method and target
// identify the row.
void runCases(const Router& router, const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(serve(router, c.method, c.target), c.want) << c.method << " " << c.target;
}

// Near misses redirect for GET, but the same paths under POST, HEAD, PUT or OPTIONS give 404, as
// no route is registered for those methods. "/x/y/../..//./Collections.ics/." climbs back to the
// root, drops the empty and dot segments, and then matches by case folding. "/collections.ics/.."
// cleans to "/", which has no route. Methods are case-sensitive, so "get" is refused.
TEST(Router, ServiceAnswers) {
  const std::string feed = "200\n\nfeed GET /collections.ics?";
  const std::string toFeed = redirectGET("/collections.ics", "/collections.ics");
  runCases(serviceRouter(),
           {
               {"GET", "/collections.ics", feed},
               {"GET", "/collections.ics?when=now&x", "200\n\nfeed GET /collections.ics?when=now&x"},
               {"GET", "/collections.ics/", toFeed},
               {"GET", "/Collections.ICS", toFeed},
               {"GET", "/COLLECTIONS.ICS/", toFeed},
               {"GET", "//collections.ics", toFeed},
               {"GET", "/./collections.ics", toFeed},
               {"GET", "/a/../collections.ics", toFeed},
               {"GET", "/../collections.ics", toFeed},
               {"GET", "/x/y/../..//./Collections.ics/.", toFeed},
               {"GET", "/collections.ics//", toFeed},
               {"GET", "collections.ics", toFeed},
               {"GET", "/", kNotFound},
               {"GET", "/index.html", kNotFound},
               {"GET", "/collections", kNotFound},
               {"GET", "/collections.ics.bak", kNotFound},
               {"GET", "/collections.ics/x", kNotFound},
               {"GET", "/collections.ics/..", kNotFound},
               {"HEAD", "/collections.ics", notAllowed("GET, OPTIONS")},
               {"POST", "/collections.ics", notAllowed("GET, OPTIONS")},
               {"PUT", "/collections.ics", notAllowed("GET, OPTIONS")},
               {"DELETE", "/collections.ics", notAllowed("GET, OPTIONS")},
               {"PATCH", "/collections.ics", notAllowed("GET, OPTIONS")},
               {"CONNECT", "/collections.ics", notAllowed("GET, OPTIONS")},
               {"BREW", "/collections.ics", notAllowed("GET, OPTIONS")},
               {"get", "/collections.ics", notAllowed("GET, OPTIONS")},
               {"OPTIONS", "/collections.ics", options("GET, OPTIONS")},
               {"POST", "/collections.ics/", kNotFound},
               {"HEAD", "/COLLECTIONS.ICS", kNotFound},
               {"PUT", "/Collections.ics", kNotFound},
               {"OPTIONS", "/collections.ics/", kNotFound},
               {"OPTIONS", "/", kNotFound},
               {"POST", "/", kNotFound},
               {"GET", "*", notAllowed("GET, OPTIONS")},
               {"HEAD", "*", notAllowed("GET, OPTIONS")},
               {"POST", "*", notAllowed("GET, OPTIONS")},
               {"OPTIONS", "*", options("GET, OPTIONS")},
           });
}

// The query is copied behind the new path untouched: cleaning stops at the first "?", so
// "q=a/../b" survives, a second "?" stays, and an empty query keeps its "?".
TEST(Router, RedirectKeepsQuery) {
  runCases(serviceRouter(),
           {
               {"GET", "/collections.ics/?a=1&b=2",
                redirectGET("/collections.ics?a=1&b=2", "/collections.ics?a=1&amp;b=2")},
               {"GET", "/COLLECTIONS.ICS?", redirectGET("/collections.ics?", "/collections.ics?")},
               {"GET", "/collections.ics/?q=a/../b",
                redirectGET("/collections.ics?q=a/../b", "/collections.ics?q=a/../b")},
               {"GET", "/collections.ics/?x?y", redirectGET("/collections.ics?x?y", "/collections.ics?x?y")},
           });
}

// In the location each non-ASCII query byte becomes lowercase hex, even a lone 0xff that is not
// valid UTF-8, while href keeps the raw bytes and escapes the HTML characters. The literal is
// split before "e" because C++ would otherwise read that letter as part of the hex escape.
TEST(Router, RedirectEncodesNonASCIIAndEscapesHTML) {
  runCases(serviceRouter(),
           {
               {"GET", "/Collections.ics?street=Stra\xc3\x9f" "e",
                redirectGET("/collections.ics?street=Stra%c3%9fe",
                            "/collections.ics?street=Stra\xc3\x9f" "e")},
               {"GET", "/collections.ics/?\xff", redirectGET("/collections.ics?%ff", "/collections.ics?\xff")},
               {"GET", "/collections.ics/?a=<b>&c=\"d'e\"",
                redirectGET("/collections.ics?a=<b>&c=\"d'e\"",
                            "/collections.ics?a=&lt;b&gt;&amp;c=&#34;d&#39;e&#34;")},
           });
}

TEST(Router, PresetHeaders) {
  const Router router = serviceRouter();
  {
    // The error answer never keeps a length meant for another body.
    ResponseRecorder rec;
    rec.header.Set("Content-Length", "42");
    // An unrelated header must survive the error answer; Content-Length is the one that has to go.
    rec.header.Set("Server", "kerbday");
    router.ServeHTTP(rec, makeRequest("GET", "/nowhere"));
    EXPECT_FALSE(rec.header.Has("Content-Length"));
    EXPECT_EQ(rec.header.Get("Server"), "kerbday");
    EXPECT_EQ(rec.status, 404);
  }
  {
    // A Content-Type set before the redirect suppresses the HTML body.
    ResponseRecorder rec;
    rec.header.Set("Content-Type", "text/calendar");
    router.ServeHTTP(rec, makeRequest("GET", "/collections.ics/"));
    // The preset type stays in place and nothing follows the blank line.
    EXPECT_EQ(render(rec), "301\nContent-Type: text/calendar\nLocation: /collections.ics\n\n");
  }
}

// GET redirects with 301 and other methods with 307, which tells the client to repeat the same
// method. CONNECT is not redirected at all. A registered OPTIONS handler wins over the automatic
// answer, yet it does not turn GET on "/opt" into a 405.
TEST(Router, SeveralMethodsAndPaths) {
  Router router;
  for (const char* m : {"POST", "GET", "DELETE"}) router.Handle(m, "/items", standIn("items"));
  router.Handle("PUT", "/other", standIn("other"));
  router.Handle("HEAD", "/head", standIn("head"));
  router.Handle("OPTIONS", "/opt", standIn("opt"));
  router.Handle("CONNECT", "/tunnel", standIn("tunnel"));
  // A route that ends in a slash reverses the slash redirect: "/dir" is sent to "/dir/".
  router.Handle("GET", "/dir/", standIn("dir"));

  // Allow is sorted by name, not by registration order, with OPTIONS put last. For the target "*"
  // it joins the methods of all routes.
  const std::string items = "DELETE, GET, POST, OPTIONS";
  runCases(router,
           {
               {"POST", "/items", "200\n\nitems POST /items?"},
               {"PATCH", "/items", notAllowed(items)},
               {"PUT", "/items", notAllowed(items)},
               {"GET", "/other", notAllowed("PUT, OPTIONS")},
               {"OPTIONS", "/items", options(items)},
               {"OPTIONS", "/opt", "200\n\nopt OPTIONS /opt?"},
               {"OPTIONS", "/opt/", redirectOther(307, "/opt")},
               {"GET", "/opt", kNotFound},
               {"OPTIONS", "*", options("CONNECT, DELETE, GET, HEAD, POST, PUT, OPTIONS")},
               {"DELETE", "*", notAllowed("CONNECT, DELETE, GET, HEAD, POST, PUT, OPTIONS")},
               {"POST", "/items/", redirectOther(307, "/items")},
               {"POST", "/ITEMS?x=\xc3\xa9", redirectOther(307, "/items?x=%c3%a9")},
               {"DELETE", "/a/../Items/", redirectOther(307, "/items")},
               {"PUT", "/Other", redirectOther(307, "/other")},
               {"HEAD", "/head/", redirectOther(307, "/head", true)},
               {"CONNECT", "/tunnel/", kNotFound},
               {"CONNECT", "/Tunnel", kNotFound},
               {"GET", "/dir", redirectGET("/dir/", "/dir/")},
               {"GET", "/DIR", redirectGET("/dir/", "/dir/")},
               {"GET", "/Dir/", redirectGET("/dir/", "/dir/")},
               {"GET", "/dir/.", redirectGET("/dir/", "/dir/")},
               {"GET", "/dir//", redirectGET("/dir/", "/dir/")},
               {"GET", "/dir/x/..", redirectGET("/dir/", "/dir/")},
               {"GET", "/", kNotFound},
           });
}

// Cleaning and case folding work together: "/a/b/x/../C" becomes "/a/b/C" and then finds "/a/b/c".
// Extra ".." at the root stays at the root. "/a/b/c/.." cleans to "/a/b", which is not a route
// although it is a prefix of one, and "..." is an ordinary name.
TEST(Router, CleanedLookupOnDeeperPaths) {
  Router router;
  router.Handle("GET", "/a/b/c", standIn("abc"));
  router.Handle("GET", "/a", standIn("a"));
  const std::string toABC = redirectGET("/a/b/c", "/a/b/c");
  runCases(router,
           {
               {"GET", "/a/b/x/../C", toABC},
               {"GET", "/a/./b//c/", toABC},
               {"GET", "/A/B/C/.", toABC},
               {"GET", "/../../a/b/c/d/..", toABC},
               {"GET", "a/b/c", toABC},
               {"GET", "/a/b/c/..", kNotFound},
               {"GET", "/a/b/c/../..", redirectGET("/a", "/a")},
               {"GET", "/a/b/..", redirectGET("/a", "/a")},
               {"GET", "/a/b", kNotFound},
               {"GET", "/a/b/c.", kNotFound},
               {"GET", "/a/b/c/...", kNotFound},
           });
}

// Folding covers Latin, Greek and Cyrillic letters, and a capital sigma finds the final sigma of
// the route. Here the location is built from the registered path with uppercase hex, where query
// bytes get lowercase, and a space and "!" are encoded too. A cut-off UTF-8 sequence matches
// nothing.
TEST(Router, CaseFoldingBeyondASCII) {
  Router router;
  router.Handle("GET", "/caf\xc3\xa9", standIn("cafe"));               // café
  router.Handle("GET", "/\xce\xbb\xcf\x8c\xce\xb3\xce\xbf\xcf\x82", standIn("logos"));  // λόγος
  router.Handle("GET", "/\xd0\xbf\xd1\x80\xd0\xb8", standIn("pri"));    // при
  router.Handle("GET", "/k", standIn("k"));
  router.Handle("GET", "/a b!", standIn("space"));
  // Both spellings are routes, so an exact request reaches its own handler. A mixed one such as
  // "/Foo" goes to "/foo", although "/FOO" was registered first.
  router.Handle("GET", "/FOO", standIn("upper"));
  router.Handle("GET", "/foo", standIn("lower"));
  runCases(router,
           {
               {"GET", "/CAF\xc3\x89", redirectGET("/caf%C3%A9", "/caf%C3%A9")},        // CAFÉ
               {"GET", "/\xce\x9b\xce\x8c\xce\x93\xce\x9f\xce\xa3",                    // ΛΌΓΟΣ
                redirectGET("/%CE%BB%CF%8C%CE%B3%CE%BF%CF%82", "/%CE%BB%CF%8C%CE%B3%CE%BF%CF%82")},
               {"GET", "/\xd0\x9f\xd0\xa0\xd0\x98/", redirectGET("/%D0%BF%D1%80%D0%B8", "/%D0%BF%D1%80%D0%B8")},
               {"GET", "/\xe2\x84\xaa", kNotFound},  // the Kelvin sign is longer than "k"
               {"GET", "/caf\xc3", kNotFound},
               {"GET", "/A B!", redirectGET("/a%20b%21", "/a%20b%21")},
               {"GET", "/Foo", redirectGET("/foo", "/foo")},
               {"GET", "/fOO", redirectGET("/foo", "/foo")},
           });
}

TEST(Router, AbsoluteFormTargetKeepsSchemeAndHost) {
  Request r = makeRequest("GET", "/COLLECTIONS.ICS");
  // The scheme comes back in lowercase, the host keeps its case and port, and "%2F" in the query
  // is not encoded a second time.
  r.requestURI = "HTTP://Example.org:8080/COLLECTIONS.ICS?a=%2F";
  r.rawQuery = "a=%2F";
  EXPECT_EQ(serve(serviceRouter(), r),
            redirectGET("http://Example.org:8080/collections.ics?a=%2F",
                        "http://Example.org:8080/collections.ics?a=%2F"));
}

// Each block starts from a new router because the switches are members of the router and would
// otherwise add up.
TEST(Router, SettingsSwitchAnswersOff) {
  {
    Router router = serviceRouter();
    // "/Collections.ics/" needs both a case fix and a slash fix, so it fails once the slash fix is
    // off, while the case fix alone still works.
    router.RedirectTrailingSlash = false;
    runCases(router, {{"GET", "/collections.ics/", kNotFound},
                      {"GET", "/Collections.ics", redirectGET("/collections.ics", "/collections.ics")},
                      {"GET", "/Collections.ics/", kNotFound}});
  }
  {
    Router router = serviceRouter();
    // The slash redirect does not depend on this switch; a difference in case does.
    router.RedirectFixedPath = false;
    runCases(router, {{"GET", "/collections.ics/", redirectGET("/collections.ics", "/collections.ics")},
                      {"GET", "/Collections.ics", kNotFound}});
  }
  {
    Router router = serviceRouter();
    // The refused method falls through to 404, but automatic OPTIONS answers go on.
    router.HandleMethodNotAllowed = false;
    runCases(router, {{"POST", "/collections.ics", kNotFound},
                      {"OPTIONS", "/collections.ics", options("GET, OPTIONS")}});
  }
  {
    Router router = serviceRouter();
    // OPTIONS is then refused like any unregistered method, though Allow still names it.
    router.HandleOPTIONS = false;
    runCases(router, {{"OPTIONS", "/collections.ics", notAllowed("GET, OPTIONS")}});
  }
  {
    Router router = serviceRouter();
    router.NotFound = standIn("missing");
    // The router sets Allow before it calls the replacement, which sets no header itself. The
    // status is 200 because standIn leaves it alone.
    router.MethodNotAllowed = standIn("refused");
    runCases(router, {{"GET", "/x", "200\n\nmissing GET /x?"},
                      {"PUT", "/collections.ics", "200\nAllow: GET, OPTIONS\n\nrefused PUT /collections.ics?"}});
  }
}

// A route is identified by method and exact path: repeating both throws, while another method or a
// trailing slash makes a new route. Paths must begin with "/" and methods must not be empty. The
// last two calls also show that the router still accepts routes after a rejected one.
TEST(Router, RegistrationMistakesThrow) {
  Router router = serviceRouter();
  EXPECT_THROW(router.Handle("GET", "/collections.ics", standIn("again")), std::invalid_argument);
  EXPECT_THROW(router.Handle("GET", "collections.ics", standIn("relative")), std::invalid_argument);
  EXPECT_THROW(router.Handle("GET", "", standIn("empty")), std::invalid_argument);
  EXPECT_THROW(router.Handle("", "/x", standIn("no method")), std::invalid_argument);
  EXPECT_NO_THROW(router.Handle("POST", "/collections.ics", standIn("other method")));
  EXPECT_NO_THROW(router.Handle("GET", "/collections.ics/", standIn("slash")));
}

TEST(Router, HandlerExceptionPassesThrough) {
  Router router;
  router.Handle("GET", "/boom", [](ResponseWriter&, const Request&) { throw std::runtime_error("boom"); });
  ResponseRecorder rec;
  EXPECT_THROW(router.ServeHTTP(rec, makeRequest("GET", "/boom")), std::runtime_error);
  // No status was written before the throw, so the caller can still choose its own answer.
  EXPECT_TRUE(rec.calls.empty());
}

// Dispatch on a const router must work from several threads without a lock; the threads share just
// the router, the cases and the counter.
TEST(Router, ConcurrentDispatch) {
  const Router router = serviceRouter();
  const std::vector<Case> cases = {
      {"GET", "/collections.ics", "200\n\nfeed GET /collections.ics?"},
      {"GET", "/Collections.ics", redirectGET("/collections.ics", "/collections.ics")},
      {"POST", "/collections.ics", notAllowed("GET, OPTIONS")},
      {"GET", "/", kNotFound},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The offset starts each thread on a different case: thread 1 begins with the redirect,
        // thread 2 with the refused POST. In 200 rounds over four cases, a thread runs each case
        // 50 times.
        const Case& c = cases[(i + t) % cases.size()];
        if (serve(router, c.method, c.target) != c.want) ++wrong;
      }
    });
  }
  // Joining comes before the count is read, and destroying a thread that is still joinable would
  // end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kerbday
