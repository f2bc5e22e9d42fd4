#include "platform/router.hpp"

#include <stdexcept>
#include <utility>

#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace kerbday {

namespace {

using utf8::kInvalid;

// Simple lower-case mapping for ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic; other letters are left as they are. Only pairs whose two forms
// have the same UTF-8 length are mapped, as a path only matches a route of
// its own length.
char32_t simpleLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 0x20 : r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if (r >= 0x100 && r <= 0x17F) {
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return r % 2 ? r + 1 : r;
    if (r == 0x178) return 0xFF;
    if (r == 0x130 || r == 0x131 || r == 0x138 || r == 0x149 || r == 0x17F) return r;
    return r % 2 ? r : r + 1;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 0x20;
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 0x25;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 0x3F;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  return r;
}

// The representative of r's case class: lower case, with the final sigma and
// the micro sign joined to their Greek letters.
char32_t foldRune(char32_t r) {
  r = simpleLower(r);
  if (r == 0x3C2) return 0x3C3;
  if (r == 0xB5) return 0x3BC;
  return r;
}

// Whether a and b hold the same text without regard to letter case, rune for
// rune at the same byte offsets. A malformed sequence only ever matches the
// same octets.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  while (i < a.size()) {
    auto [ra, na] = utf8::decode(a, i);
    auto [rb, nb] = utf8::decode(b, i);
    if (na != nb) return false;
    if (ra == kInvalid || rb == kInvalid) {
      if (a.substr(i, na) != b.substr(i, nb)) return false;
    } else if (ra != rb && foldRune(ra) != foldRune(rb)) {
      return false;
    }
    i += na;
  }
  return true;
}

// Segment cleaning shared by the lookup and the redirect: runs of "/" become
// one, "." goes, ".." takes the segment before it (none above the root).
// dotEndsDir: a final "." segment leaves the path ending in "/".
std::string cleanSegments(std::string_view p, bool keepTrailing, bool dotEndsDir) {
  bool trailing = keepTrailing && p.size() > 1 && p.back() == '/';
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view s = p.substr(i, j - i);
    if (s == ".") {
      if (j == p.size() && dotEndsDir) trailing = true;
    } else if (s == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!s.empty()) {
      segs.push_back(s);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

// The path the case-insensitive lookup compares: rooted, no empty, "." or
// ".." segments, the trailing "/" kept.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  return cleanSegments(p, true, true);
}

// Percent-encodes what may not stand in a URL path: everything but letters,
// digits, "-._~" and "$&+,/:;=@".
std::string escapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~':
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        plain = true;
        break;
      default:
        break;
    }
    if (plain) {
      out += ch;
    } else {
      out += '%';
      hex::appendByte(out, c, hex::kUpper);
    }
  }
  return out;
}

// Location values carry only ASCII: every byte from 0x80 up becomes %xx, in
// lower-case hex (unlike escapePath, which writes upper case).
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += '%';
      hex::appendByte(out, c);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// "http://host:8080" for a request target in absolute form, else "". The
// scheme is compared and written in lower case; the authority as sent.
std::string absolutePrefix(std::string_view uri) {
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (uri.empty() || !isAlpha(uri[0])) return {};
  std::size_t i = 1;
  while (i < uri.size() && (isAlpha(uri[i]) || (uri[i] >= '0' && uri[i] <= '9') ||
                            uri[i] == '+' || uri[i] == '-' || uri[i] == '.'))
    ++i;
  if (uri.substr(i, 3) != "://") return {};
  std::string prefix(uri.substr(0, i));
  for (char& c : prefix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view rest = uri.substr(i + 3);
  rest = rest.substr(0, rest.find('?'));
  return prefix + "://" + std::string(rest.substr(0, rest.find('/')));
}

// The standard redirect: Location, for GET and HEAD a Content-Type, and for
// GET a short HTML body naming the target. A Content-Type set earlier
// suppresses both.
void redirect(ResponseWriter& w, const Request& r, std::string_view newPath, int code) {
  const std::string prefix = absolutePrefix(r.requestURI);
  std::string query;
  if (!r.rawQuery.empty() || r.forceQuery) query = "?" + r.rawQuery;

  std::string url = escapePath(newPath);
  if (prefix.empty()) {
    // Cleaned once more, keeping a trailing "/"; a final "." does not count.
    url = cleanSegments(url, true, false);
  } else {
    url = prefix + url;
  }
  url += query;

  Headers& h = w.Header();
  const bool hadCT = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(url));
  if (!hadCT && (r.method == "GET" || r.method == "HEAD"))
    h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!hadCT && r.method == "GET") {
    std::string body = "<a href=\"" + htmlEscape(url) + "\">";
    body += statusText(code);
    body += "</a>.\n\n";
    w.Write(body);
  }
}

// The standard plain-text error answer: text and a line feed.
void httpError(ResponseWriter& w, std::string_view text, int code) {
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

}  // namespace

void Router::Handle(std::string_view method, std::string path, Handler h) {
  if (method.empty()) throw std::invalid_argument("router: empty method");
  if (path.empty() || path[0] != '/')
    throw std::invalid_argument("router: path must begin with '/' in path '" + path + "'");
  if (lookup(method, path))
    throw std::invalid_argument("router: a handle is already registered for " +
                                std::string(method) + " " + path);
  auto it = routes_.find(method);
  if (it == routes_.end()) it = routes_.emplace(std::string(method), Routes{}).first;
  it->second.push_back(Route{std::move(path), std::move(h)});
}

const Router::Route* Router::lookup(std::string_view method, std::string_view path) const {
  auto it = routes_.find(method);
  return it != routes_.end() ? lookupIn(it->second, path) : nullptr;
}

const Router::Route* Router::lookupIn(const Routes& routes, std::string_view path) {
  for (const Route& rt : routes)
    if (rt.path == path) return &rt;
  return nullptr;
}

const Router::Route* Router::findCaseInsensitive(const Routes& routes, std::string_view cleaned,
                                                 bool fixTrailingSlash) {
  // Among several routes that differ only in case, the one whose first
  // differing letter is the lower case of the request's wins.
  auto pick = [&routes](std::string_view want) -> const Route* {
    const Route* best = nullptr;
    for (const Route& rt : routes) {
      if (!equalFold(rt.path, want)) continue;
      if (!best) {
        best = &rt;
        continue;
      }
      for (std::size_t i = 0; i < want.size();) {
        auto [rb, n] = utf8::decode(best->path, i);
        auto [rc, nc] = utf8::decode(rt.path, i);
        if (rb != rc) {
          const char32_t lower = simpleLower(utf8::decode(want, i).rune);
          if (rc == lower && rb != lower) best = &rt;
          break;
        }
        i += n;
      }
    }
    return best;
  };

  if (const Route* rt = pick(cleaned)) return rt;
  if (!fixTrailingSlash) return nullptr;
  if (cleaned.size() > 1 && cleaned.back() == '/') return pick(cleaned.substr(0, cleaned.size() - 1));
  return pick(std::string(cleaned) + "/");
}

std::string Router::allowed(std::string_view path, std::string_view method) const {
  std::string allow;
  // std::map keeps the methods in ascending byte order.
  for (const auto& [m, routes] : routes_) {
    if (m == "OPTIONS") continue;
    if (path == "*") {
      if (routes.empty()) continue;
    } else if (m == method || !lookup(m, path)) {
      continue;
    }
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  if (!allow.empty()) allow += ", OPTIONS";
  return allow;
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  const std::string& path = r.path;

  if (auto it = routes_.find(r.method); it != routes_.end()) {
    if (const Route* rt = lookupIn(it->second, path)) {
      rt->handler(w, r);
      return;
    }
    if (r.method != "CONNECT" && path != "/") {
      const int code = r.method == "GET" ? 301 : 307;
      if (RedirectTrailingSlash) {
        std::string other = path.size() > 1 && path.back() == '/'
                                ? path.substr(0, path.size() - 1)
                                : path + "/";
        if (lookup(r.method, other)) {
          redirect(w, r, other, code);
          return;
        }
      }
      if (RedirectFixedPath) {
        if (const Route* rt = findCaseInsensitive(it->second, cleanPath(path), RedirectTrailingSlash)) {
          redirect(w, r, rt->path, code);
          return;
        }
      }
    }
  }

  if (r.method == "OPTIONS" && HandleOPTIONS) {
    if (std::string allow = allowed(path, r.method); !allow.empty()) {
      w.Header().Set("Allow", std::move(allow));
      return;
    }
  } else if (HandleMethodNotAllowed) {
    if (std::string allow = allowed(path, r.method); !allow.empty()) {
      w.Header().Set("Allow", std::move(allow));
      if (MethodNotAllowed) MethodNotAllowed(w, r);
      else httpError(w, statusText(405), 405);
      return;
    }
  }

  if (NotFound) NotFound(w, r);
  else httpError(w, "404 page not found", 404);
}

}  // namespace kerbday
