// Dispatch of arbitrary requests to the service's router, the feed route
// alone, against an independent statement of its answers: which requests
// reach the feed, which are redirected to it, and what 404, 405 and OPTIONS
// look like.
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "platform/router.hpp"
#include "support/recorder.hpp"

namespace kerbday::fuzz {

namespace {

constexpr std::string_view kFeed = "/collections.ics";

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool asciiOnly(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Folds only A to Z. Other letters that might fold to ASCII compare unequal, which the redirect
// check allows for by accepting a path with non-ASCII bytes.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// The path with "//" runs, "." and ".." segments resolved; whether a trailing
// "/" survives does not matter here, as the redirect accepts either form.
std::string cleaned(std::string_view p) {
  // Holds views into p, joined into a new string only at the end. "/a/../Collections.ics/" pushes
  // a, pops it, and ends as "/Collections.ics".
  std::vector<std::string_view> stack;
  std::size_t pos = 0;
  // Uses <= so that the empty segment after a final slash is visited too; pos then passes the size
  // and the loop ends.
  while (pos <= p.size()) {
    std::size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(pos, end - pos);
    if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so the path cannot climb above the root.
      if (!stack.empty()) stack.pop_back();
    } else if (!seg.empty() && seg != ".") {
      stack.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (std::string_view seg : stack) out.append("/").append(seg);
  return out.empty() ? "/" : out;
}

// Writes each byte from 0x80 up as a percent sign and two lower-case digits, so C3 A9 becomes
// %c3%a9. ASCII is copied as it is, percent signs included.
std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

void expectPlainError(const testing::ResponseRecorder& rec, int code, std::string_view body) {
  FUZZ_CHECK(rec.status == code, std::to_string(rec.status));
  FUZZ_CHECK(rec.calls.size() == 1, "one status");
  FUZZ_CHECK(rec.body == body, rec.body);
  FUZZ_CHECK(rec.header.Get("Content-Type") == "text/plain; charset=utf-8", "Content-Type");
  FUZZ_CHECK(rec.header.Get("X-Content-Type-Options") == "nosniff", "nosniff");
}

}  // namespace

// Fields separated by NUL bytes: the method, the decoded path and, when
// present, the raw query.
void routerDispatch(Input data) {
  std::vector<std::string> f(1);
  for (std::uint8_t b : data) {
    // Only the first two NULs separate; later ones stay in the query.
    if (b == 0 && f.size() < 3) {
      f.emplace_back();
    } else {
      f.back().push_back(static_cast<char>(b));
    }
  }
  Request r;
  r.method = f[0];
  r.path = f.size() > 1 ? f[1] : "/";
  if (f.size() > 2) {
    r.rawQuery = f[2];
    // Keeps a query that is present but empty apart from no query at all, so a bare "?" can be
    // expected in the redirect.
    r.forceQuery = r.rawQuery.empty();
  }
  r.requestURI = r.path + (f.size() > 2 ? "?" + r.rawQuery : "");
  r.proto = "HTTP/1.1";

  Router router;
  // Set only by the handler, so it shows whether the feed ran whatever the response looks like.
  bool fed = false;
  router.Handle("GET", std::string(kFeed), [&fed](ResponseWriter& w, const Request&) {
    fed = true;
    w.Write("feed");
  });
  testing::ResponseRecorder rec;
  router.ServeHTTP(rec, r);

  const std::string& m = r.method;
  const std::string& p = r.path;
  const std::string c = cleaned(p);
  const bool feedLike = equalFoldASCII(c, kFeed);

  // Checked in both directions: the method and path must match byte for byte, so "get" or
  // "/Collections.ics" must not reach the handler.
  FUZZ_CHECK(fed == (m == "GET" && p == kFeed), m + " " + p);
  if (fed) {
    FUZZ_CHECK(rec.status == 200 && rec.body == "feed", rec.body);
    return;
  }

  if (m == "GET" && p != "/" && rec.status == 301) {
    // Allows a redirect only where the cleaned path matches the feed ignoring case, or where
    // non-ASCII bytes leave the folding open.
    FUZZ_CHECK(feedLike || !asciiOnly(p), p);
    std::string query = f.size() > 2 ? "?" + r.rawQuery : "";
    std::string location = rec.header.Get("Location");
    // Compares the end only, leaving any prefix of the Location open; the query must follow the
    // feed path, a bare "?" included.
    FUZZ_CHECK(endsWith(location, hexEscapeNonASCII(std::string(kFeed) + query)), location);
    FUZZ_CHECK(asciiOnly(location), location);
    FUZZ_CHECK(rec.header.Get("Content-Type") == "text/html; charset=utf-8", "Content-Type");
    FUZZ_CHECK(rec.body.starts_with("<a href=\"") &&
                   rec.body.ends_with("\">Moved Permanently</a>.\n\n"),
               rec.body);
    return;
  }
  // The converse of the redirect check: a GET whose cleaned path matches the feed must have been
  // answered by one of the branches above.
  FUZZ_CHECK(!(m == "GET" && p != "/" && feedLike), "not redirected: " + p);

  if (m == "OPTIONS" && (p == kFeed || p == "*")) {
    FUZZ_CHECK(rec.calls.empty() && rec.body.empty(), "OPTIONS answered with a body");
    FUZZ_CHECK(rec.header.Get("Allow") == "GET, OPTIONS", rec.header.Get("Allow"));
    return;
  }
  if (m != "OPTIONS" && (p == kFeed || p == "*")) {
    FUZZ_CHECK(rec.header.Get("Allow") == "GET, OPTIONS", rec.header.Get("Allow"));
    expectPlainError(rec, 405, "Method Not Allowed\n");
    return;
  }
  // What remains is an unknown path, for which OPTIONS gets the same 404 as other methods.
  FUZZ_CHECK(!rec.header.Has("Allow"), "Allow on a 404");
  expectPlainError(rec, 404, "404 page not found\n");
}

}  // namespace kerbday::fuzz
