#include "platform/http_conn.hpp"

#ifdef _WIN32
#include "platform/console.hpp"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <charconv>
#include <ctime>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/http_server_fuzz.hpp"
#include "platform/sniff.hpp"

namespace kerbday::httpd {

namespace {

// ---- byte classes -------------------------------------------------------

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// Field values: visible ASCII, space, tab and any byte from 0x80 on.
bool validValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

bool isCTL(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

bool validHostHeaderByte(unsigned char c) {
  if (isAlnum(c)) return true;
  return std::strchr("!$%&'()*+,-.:;=[]_~", c) != nullptr && c != 0;
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
int unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenBoundary(char c) { return c == ' ' || c == ',' || c == '\t'; }

// Whether v holds token as a whole word of a comma or space separated list,
// ignoring letter case.
bool hasToken(std::string_view v, std::string_view token) {
  if (token.size() > v.size() || token.empty()) return false;
  for (std::size_t i = 0; i + token.size() <= v.size(); ++i) {
    if (i > 0 && !isTokenBoundary(v[i - 1])) continue;
    std::size_t end = i + token.size();
    if (end < v.size() && !isTokenBoundary(v[end])) continue;
    if (equalFold(v.substr(i, token.size()), token)) return true;
  }
  return false;
}

// The values of a field by its canonical name, without building that name.
const std::vector<std::string>* fieldValues(const Headers& h, std::string_view canonical) {
  for (const auto& f : h.fields())
    if (f.first == canonical) return &f.second;
  return nullptr;
}
std::string_view firstValue(const Headers& h, std::string_view canonical) {
  const auto* v = fieldValues(h, canonical);
  return v && !v->empty() ? std::string_view(v->front()) : std::string_view();
}

// ---- request targets ----------------------------------------------------

enum class EscapeMode { path, host };

// Decodes %XX escapes; nothing when an escape is malformed (or, for hosts,
// when a byte may not appear in a host).
std::optional<std::string> unescape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      unsigned char h = static_cast<unsigned char>(s[i + 1]), l = static_cast<unsigned char>(s[i + 2]);
      if (!isHex(h) || !isHex(l)) return std::nullopt;
      if (mode == EscapeMode::host && unhex(h) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(unhex(h) << 4 | unhex(l)));
      i += 2;
      continue;
    }
    if (mode == EscapeMode::host && c < 0x80 && !isAlnum(c) &&
        std::strchr("!$&'()*+,;=:[]<>\"-_.~", c) == nullptr)
      return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (unsigned char c : p.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (host.starts_with("[")) {
    std::size_t i = host.rfind(']');
    if (i == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(i + 1))) return std::nullopt;
  } else if (std::size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (!validOptionalPort(host.substr(i))) return std::nullopt;
  }
  return unescape(host, EscapeMode::host);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    if (std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr || c == 0) return false;
  }
  return true;
}

struct Target {
  std::string path;
  std::string rawQuery;
  std::string host;  // from an absolute-form target
  bool forceQuery = false;
};

// Parses a request target: origin form, absolute form, "*", or (for
// CONNECT) authority form.
std::optional<Target> parseTarget(std::string_view raw, bool connect) {
  for (unsigned char c : raw)
    if (isCTL(c)) return std::nullopt;
  if (raw.empty()) return std::nullopt;
  Target t;
  if (raw == "*") {
    t.path = "*";
    return t;
  }
  std::string withScheme;
  bool justAuthority = connect && !raw.starts_with("/");
  if (justAuthority) {
    withScheme = "http://";
    withScheme.append(raw);
    raw = withScheme;
  }
  // scheme
  std::string_view rest = raw;
  bool hasScheme = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      hasScheme = true;
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    t.forceQuery = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    t.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (hasScheme) return t;  // opaque: no path
    return std::nullopt;
  }
  if (hasScheme && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t s = authority.find('/'); s != std::string_view::npos) {
      rest = authority.substr(s);
      authority = authority.substr(0, s);
    }
    std::size_t at = authority.rfind('@');
    std::optional<std::string> host =
        parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::nullopt;
    if (at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (!validUserinfo(user) || !unescape(user, EscapeMode::path)) return std::nullopt;
    }
    t.host = std::move(*host);
  }
  std::optional<std::string> path = unescape(rest, EscapeMode::path);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

bool validHostHeader(std::string_view h) {
  for (unsigned char c : h)
    if (!validHostHeaderByte(c)) return false;
  return true;
}

// "HTTP/1.1" -> 1, 1.
bool parseVersion(std::string_view v, int* major, int* minor) {
  if (v == "HTTP/1.1") { *major = 1; *minor = 1; return true; }
  if (v == "HTTP/1.0") { *major = 1; *minor = 0; return true; }
  if (!v.starts_with("HTTP/") || v.size() != 8 || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  *major = v[5] - '0';
  *minor = v[7] - '0';
  return true;
}

std::optional<std::int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (unsigned char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// ---- canned answers for requests that never reach the handler ------------

constexpr std::string_view errorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

void appendPlainError(std::string& out, std::string_view statusLine, std::string_view body) {
  out.append("HTTP/1.1 ").append(statusLine).append(errorHeaders).append(body);
}
void appendBadRequest(std::string& out) { appendPlainError(out, "400 Bad Request", "400 Bad Request"); }
void appendStatusError(std::string& out, int code, std::string_view text) {
  std::string line = std::to_string(code);
  line.append(" ").append(statusText(code)).append(": ").append(text);
  appendPlainError(out, line, line);
}

// ---- dates --------------------------------------------------------------

// IMF-fixdate of the current second, cached per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSec = -1;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSec) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSec = now;
  }
  return {buf, len};
}

bool bodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

void appendStatusLine(std::string& out, bool proto11, int code) {
  out.append(proto11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  char num[16];
  auto r = std::to_chars(num, num + sizeof num, code);
  out.append(num, r.ptr);
  out.push_back(' ');
  std::string_view text = statusText(code);
  if (text.empty()) out.append("status code ").append(num, r.ptr);
  else out.append(text);
  out.append("\r\n");
}

void appendFieldLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  // trim what was appended
  std::size_t b = start;
  while (b < out.size() && (out[b] == ' ' || out[b] == '\t')) ++b;
  out.erase(start, b - start);
  while (out.size() > start && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  out.append("\r\n");
}

// The handler's fields in name order (names that are not tokens are
// dropped), skipping the names in skip.
void appendSortedFields(std::string& out, const Headers& h,
                        std::initializer_list<std::string_view> skip) {
  thread_local std::vector<const Headers::Field*> order;
  order.clear();
  for (const auto& f : h.fields()) {
    if (!isToken(f.first)) continue;
    if (std::find(skip.begin(), skip.end(), f.first) != skip.end()) continue;
    order.push_back(&f);
  }
  std::sort(order.begin(), order.end(),
            [](const Headers::Field* a, const Headers::Field* b) { return a->first < b->first; });
  for (const Headers::Field* f : order)
    for (const auto& v : f->second) appendFieldLine(out, f->first, v);
}

const Error& errBodyNotAllowed() {
  static const Error e("http: request method or response status code does not allow body");
  return e;
}
const Error& errContentLength() {
  static const Error e("http: wrote more than the declared Content-Length");
  return e;
}
const Error& errConnWrite() {
  static const Error e("http: connection has been closed by the peer");
  return e;
}

// What the answer's framing depends on in the request.
struct RequestFacts {
  bool head = false;
  bool proto11 = false;         // HTTP/1.1 or later
  bool wantsClose = false;
  bool wants10KeepAlive = false;
  bool expectUnread = false;    // 100-continue body never asked for
  bool bodyTooBig = false;      // body left unread past the discard bound
};

// The handler's header as it stood at WriteHeader, rendered once.
struct Snapshot {
  std::string lines;  // "Name: value\r\n"..., in name order
  struct Line { std::string_view name; std::size_t begin, end; };
  std::vector<Line> index;
  std::string cl, te, connection, ce;
  bool hasCL = false, hasType = false, hasDate = false, hasConnection = false;
};

class Response final : public ResponseWriter {
 public:
  Response(const RequestFacts& facts, std::string& out, Sink& sink, std::string& body,
           Snapshot& snap)
      : facts_(facts), out_(out), sink_(sink), body_(body), snap_(snap) {
    body_.clear();
  }

  Headers& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (wroteHeader_) {
      logServerLine("http: superfluous response.WriteHeader call (status " +
                    std::to_string(code) + " ignored, " + std::to_string(status_) + " sent)");
      return;
    }
    if (code < 100 || code > 999)
      throw std::invalid_argument("invalid WriteHeader code " + std::to_string(code));
    if (code >= 100 && code <= 199 && code != 101) {
      // Informational answers go out at once with the current header.
      appendStatusLine(out_, facts_.proto11, code);
      appendSortedFields(out_, header_, {"Content-Length", "Transfer-Encoding"});
      out_.append("\r\n");
      return;
    }
    wroteHeader_ = true;
    status_ = code;
    takeSnapshot();
  }

  std::pair<std::size_t, Error> Write(std::string_view p) override {
    if (!wroteHeader_) WriteHeader(200);
    if (p.empty()) return {0, Error()};
    if (const Error* e = admit(p.size())) return {0, *e};
    unshare();
    return buffer(p);
  }

  std::pair<std::size_t, Error> WriteShared(std::shared_ptr<const std::string> bytes) override {
    if (bytes == nullptr) return Write({});
    if (!wroteHeader_) WriteHeader(200);
    if (bytes->empty()) return {0, Error()};
    if (const Error* e = admit(bytes->size())) return {0, *e};
    // The first bytes of a body that fits the buffer are kept as they are
    // and sent from there; anything else makes them a copy after all.
    if (body_.empty() && shared_ == nullptr && bytes->size() <= responseBufferSize) {
      shared_ = std::move(bytes);
      return {shared_->size(), Error()};
    }
    unshare();
    return buffer(*bytes);
  }

  // Completes the answer after the handler returned. Returns whether the
  // connection may carry another request.
  // A whole body sent with a length is not copied into out: *tail views it
  // where it lies, in the body buffer or in the text *owner keeps alive.
  bool finish(std::string_view* tail, std::shared_ptr<const std::string>* owner) {
    if (!wroteHeader_) WriteHeader(200);
    std::string_view body = shared_ != nullptr ? std::string_view(*shared_) : std::string_view(body_);
    bool whole = !headSent_;
    if (whole) writeHead(body, true);
    if (whole && !chunking_ && !body.empty() && !facts_.head && bodyAllowedForStatus(status_)) {
      *tail = body;
      *owner = std::move(shared_);
    } else {
      emit(body);
      body_.clear();
      shared_.reset();
    }
    if (chunking_) out_.append("0\r\n\r\n");
    if (failed_ || closeAfter_) return false;
    if (!facts_.head && contentLength_ != -1 && bodyAllowedForStatus(status_) &&
        written_ != contentLength_)
      return false;
    return true;
  }

 private:
  // Counts n more body bytes; the error when they may not be written.
  const Error* admit(std::size_t n) {
    if (!bodyAllowedForStatus(status_)) return &errBodyNotAllowed();
    written_ += static_cast<std::int64_t>(n);
    if (contentLength_ != -1 && written_ > contentLength_) return &errContentLength();
    if (failed_) return &errConnWrite();
    return nullptr;
  }

  // Turns kept bytes into buffered ones, before more are added.
  void unshare() {
    if (shared_ == nullptr) return;
    body_.assign(*shared_);
    shared_.reset();
  }

  std::pair<std::size_t, Error> buffer(std::string_view p) {
    std::size_t n = p.size();
    // Buffered like a fixed-size writer: fill, send when full; a write
    // larger than an empty buffer goes out in one piece.
    while (p.size() > responseBufferSize - body_.size()) {
      if (body_.empty()) {
        send(p, false);
        p = {};
        break;
      }
      std::size_t room = responseBufferSize - body_.size();
      body_.append(p.substr(0, room));
      p.remove_prefix(room);
      send(body_, false);
      body_.clear();
    }
    body_.append(p);
    if (failed_) return {0, errConnWrite()};
    return {n, Error()};
  }

  void takeSnapshot() {
    Snapshot& s = snap_;
    s.lines.clear();
    s.index.clear();
    s.cl.clear();
    s.te.clear();
    s.connection.clear();
    s.ce.clear();
    s.hasCL = s.hasType = s.hasDate = s.hasConnection = false;
    for (const auto& f : header_.fields()) {
      const std::string& n = f.first;
      std::string_view first = f.second.empty() ? std::string_view() : f.second.front();
      if (n == "Content-Length") { s.hasCL = !f.second.empty(); s.cl = first; }
      else if (n == "Transfer-Encoding") s.te = first;
      else if (n == "Connection") { s.hasConnection = true; s.connection = first; }
      else if (n == "Content-Type") s.hasType = true;
      else if (n == "Content-Encoding") s.ce = first;
      else if (n == "Date") s.hasDate = !f.second.empty();
    }
    if (s.hasCL) {
      std::string_view v = s.cl;
      if (v.starts_with("+")) v.remove_prefix(1);
      if (auto n = parseDecimal(v)) {
        contentLength_ = *n;
      } else {
        logServerLine("http: invalid Content-Length of \"" + s.cl + "\"");
        header_.Del("Content-Length");
        s.hasCL = false;
        s.cl.clear();
      }
    }
    thread_local std::vector<const Headers::Field*> order;
    order.clear();
    for (const auto& f : header_.fields())
      if (isToken(f.first)) order.push_back(&f);
    std::sort(order.begin(), order.end(),
              [](const Headers::Field* a, const Headers::Field* b) { return a->first < b->first; });
    for (const Headers::Field* f : order) {
      for (const auto& v : f->second) {
        std::size_t begin = s.lines.size();
        appendFieldLine(s.lines, f->first, v);
        s.index.push_back({{}, begin, s.lines.size()});
      }
    }
    // Names point into lines, which no longer changes.
    for (auto& l : s.index) {
      std::string_view line(s.lines.data() + l.begin, l.end - l.begin);
      l.name = line.substr(0, line.find(':'));
    }
  }

  // Decides the framing and appends the status line and the header.
  void writeHead(std::string_view p, bool handlerDone) {
    headSent_ = true;
    const Snapshot& s = snap_;
    bool hasTE = !s.te.empty();
    bool skipCL = false, skipTE = false, skipConnection = false, skipType = false;
    char clBuf[24];
    std::string_view clAuto;
    bool allowed = bodyAllowedForStatus(status_);

    if (handlerDone && !hasTE && allowed && !s.hasCL && (!facts_.head || !p.empty())) {
      contentLength_ = static_cast<std::int64_t>(p.size());
      auto r = std::to_chars(clBuf, clBuf + sizeof clBuf, p.size());
      clAuto = std::string_view(clBuf, static_cast<std::size_t>(r.ptr - clBuf));
    }
    bool hasCL = contentLength_ != -1;

    std::string_view connection;
    if (facts_.wants10KeepAlive && (facts_.head || hasCL || !allowed)) {
      if (!s.hasConnection) connection = "keep-alive";
    } else if (!facts_.proto11 || facts_.wantsClose) {
      closeAfter_ = true;
    }
    if (s.connection == "close") closeAfter_ = true;
    if (facts_.expectUnread) closeAfter_ = true;
    if (facts_.bodyTooBig && !closeAfter_) {
      closeAfter_ = true;
      skipConnection = true;
      connection = "close";
    }

    std::string_view contentType;
    if (allowed) {
      if (s.ce.empty() && !s.hasType && !hasTE && !p.empty()) contentType = detectContentType(p);
    } else {
      if (status_ == 304) skipType = true;
      skipCL = skipTE = true;
    }

    if (hasCL && hasTE && s.te != "identity") {
      logServerLine("http: WriteHeader called with both Transfer-Encoding of \"" + s.te +
                    "\" and a Content-Length of " + std::to_string(contentLength_));
      skipCL = true;
      hasCL = false;
    }

    std::string_view transferEncoding;
    if (facts_.head || !allowed || status_ == 204) {
      skipTE = true;
    } else if (hasCL) {
      skipTE = true;
    } else if (facts_.proto11) {
      if (hasTE && s.te == "identity") {
        chunking_ = false;
        closeAfter_ = true;
        skipTE = true;
      } else {
        chunking_ = true;
        transferEncoding = "chunked";
        if (hasTE && s.te == "chunked") skipTE = true;
      }
    } else {
      closeAfter_ = true;
      skipTE = true;
    }
    if (chunking_) skipCL = true;

    if (closeAfter_ && !hasToken(s.connection, "close")) {
      skipConnection = true;
      if (facts_.proto11) connection = "close";
    }

    appendStatusLine(out_, facts_.proto11, status_);
    for (const auto& l : s.index) {
      if ((skipCL && l.name == "Content-Length") || (skipTE && l.name == "Transfer-Encoding") ||
          (skipConnection && l.name == "Connection") || (skipType && l.name == "Content-Type"))
        continue;
      out_.append(s.lines, l.begin, l.end - l.begin);
    }
    if (!s.hasDate) out_.append("Date: ").append(httpDate()).append("\r\n");
    if (!clAuto.empty()) out_.append("Content-Length: ").append(clAuto).append("\r\n");
    if (!contentType.empty()) out_.append("Content-Type: ").append(contentType).append("\r\n");
    if (!connection.empty()) out_.append("Connection: ").append(connection).append("\r\n");
    if (!transferEncoding.empty())
      out_.append("Transfer-Encoding: ").append(transferEncoding).append("\r\n");
    out_.append("\r\n");
  }

  // Appends body bytes in the answer's framing.
  void emit(std::string_view p) {
    if (p.empty() || facts_.head || !bodyAllowedForStatus(status_)) return;
    if (chunking_) {
      char hex[20];
      auto r = std::to_chars(hex, hex + sizeof hex, p.size(), 16);
      out_.append(hex, r.ptr).append("\r\n").append(p).append("\r\n");
    } else {
      out_.append(p);
    }
  }

  // Sends p before the handler has returned.
  void send(std::string_view p, bool handlerDone) {
    if (!headSent_) writeHead(p, handlerDone);
    emit(p);
    if (!failed_ && !sink_.writeAll(out_)) failed_ = true;
    out_.clear();
  }

  const RequestFacts& facts_;
  std::string& out_;
  Sink& sink_;
  std::string& body_;
  std::shared_ptr<const std::string> shared_;  // the body, when kept rather than copied
  Snapshot& snap_;
  Headers header_;
  int status_ = 0;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool chunking_ = false;
  bool closeAfter_ = false;
  bool failed_ = false;
  std::int64_t contentLength_ = -1;
  std::int64_t written_ = 0;
};

// Per-thread buffers reused from request to request.
struct Scratch {
  std::string body;
  Snapshot snap;
  Scratch() { body.reserve(responseBufferSize); }
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

void logServerLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(message);
  line.push_back('\n');
#ifdef _WIN32
  // The C runtime's descriptor 2 would turn the line feed into CR LF.
  writeStandardError(line);
#else
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(2, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
#endif
}

// A parsed request waiting for its body to be read (or dispatched at once).
struct Conn::Pending {
  Request req;
  RequestFacts facts;
  bool globalOptions = false;  // "OPTIONS *"
  bool expectFailed = false;   // an Expect other than 100-continue
  std::int64_t bodyLeft = 0;   // bytes of a Content-Length body still to read
  // chunked body
  std::int64_t chunkLeft = 0;  // data bytes of the current chunk
  std::int64_t decoded = 0;    // data bytes seen so far
  enum class Chunk { size, data, dataEnd, trailer } chunk = Chunk::size;
  std::int64_t bound = maxDiscardBytes;
};

Conn::Conn(const Handler& handler, std::string remoteAddr)
    : handler_(handler), remote_(std::move(remoteAddr)) {}
Conn::~Conn() = default;

Next Conn::consume(std::string_view in, std::string& out, Sink& sink) {
  std::string_view data;
  bool fromBuf = !buf_.empty();
  if (fromBuf) {
    buf_.append(in);
    data = buf_;
  } else {
    data = in;
  }
  const char* const start = data.data();
  Next next = Next::read;
  tail_ = {};
  tailOwner_.reset();
  for (;;) {
    bool go = state_ == State::head ? stepHead(data, out, sink, &next)
                                    : stepBody(data, out, sink, &next);
    if (!go) break;
    if (!data.empty() && !tail_.empty()) {
      // Another request follows, and its answer will reuse the body buffer.
      out.append(tail_);
      tail_ = {};
      tailOwner_.reset();
    }
    if (out.size() >= responseBufferSize && !data.empty()) {
      next = Next::more;
      break;
    }
  }
  if (next == Next::close) {
    buf_.clear();
    scanned_ = 0;
    return next;
  }
  std::size_t used = static_cast<std::size_t>(data.data() - start);
  if (fromBuf) {
    buf_.erase(0, used);
  } else {
    buf_.assign(data);
  }
  if (buf_.empty() && buf_.capacity() > 4096) std::string().swap(buf_);
  return next;
}

bool Conn::stepHead(std::string_view& data, std::string& out, Sink& sink, Next* next) {
  if (afterPost_ && !data.empty()) {
    // Tolerate the stray CRLF some old clients send after a POST body. A lone
    // CR may be the first half of it: wait for the next byte before deciding,
    // so the answer does not depend on where the bytes were split.
    if (data.size() == 1 && data[0] == '\r') {
      *next = Next::read;
      return false;
    }
    if (data.starts_with("\r\n")) data.remove_prefix(2);
    afterPost_ = false;
  }
  // Check complete lines as they arrive, so that a malformed head is
  // refused without waiting for its end.
  std::size_t pos = std::min(scanned_, data.size());
  std::size_t headEnd = std::string_view::npos;
  for (;;) {
    std::size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) break;
    if (nl == 0 || data[nl - 1] != '\r') {
      appendBadRequest(out);
      *next = Next::close;
      return false;
    }
    if (nl + 1 > maxHeaderBytes) break;
    if (nl == pos + 1 && pos > 0) {  // an empty line ends the head
      headEnd = nl + 1;
      break;
    }
    if (nl == 1) {  // empty request line
      appendBadRequest(out);
      *next = Next::close;
      return false;
    }
    pos = nl + 1;
  }
  if (headEnd == std::string_view::npos) {
    if (pos > maxHeaderBytes || data.size() > maxHeaderBytes) {
      appendPlainError(out, "431 Request Header Fields Too Large",
                       "431 Request Header Fields Too Large");
      *next = Next::close;
      return false;
    }
    scanned_ = pos;
    *next = Next::read;
    return false;
  }
  scanned_ = 0;
  std::string_view head = data.substr(0, headEnd);
  data.remove_prefix(headEnd);

  auto bad = [&] {
    appendBadRequest(out);
    *next = Next::close;
    return false;
  };

  std::size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  std::string_view fields = head.substr(lineEnd + 2);

  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return bad();
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return bad();
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = line.substr(sp2 + 1);
  int major = 0, minor = 0;
  if (!parseVersion(proto, &major, &minor)) return bad();
  if (!isToken(method)) return bad();
  std::optional<Target> t = parseTarget(target, method == "CONNECT");
  if (!t) return bad();

  auto p = std::make_unique<Pending>();
  Request& req = p->req;
  req.method = method;
  req.requestURI = target;
  req.path = std::move(t->path);
  req.rawQuery = std::move(t->rawQuery);
  req.forceQuery = t->forceQuery;
  req.proto = proto;
  req.remoteAddr = remote_;

  while (!fields.empty()) {
    std::size_t e = fields.find("\r\n");
    std::string_view f = fields.substr(0, e);
    fields.remove_prefix(e + 2);
    if (f.empty()) break;
    if (f[0] == ' ' || f[0] == '\t') return bad();  // obsolete line folding
    std::size_t colon = f.find(':');
    if (colon == std::string_view::npos) return bad();
    std::string_view name = f.substr(0, colon);
    if (!isToken(name)) return bad();
    std::string_view value = trimSpace(f.substr(colon + 1));
    for (unsigned char c : value)
      if (!validValueByte(c)) return bad();
    req.header.Add(name, std::string(value));
  }

  // Copies, not views: deleting fields below moves the others in the map.
  const auto* hosts = fieldValues(req.header, "Host");
  if (hosts && hosts->size() > 1) return bad();
  const bool hasHost = hosts != nullptr;
  const std::string hostField = hasHost ? hosts->front() : std::string();
  req.host = t->host;
  if (req.host.empty() && hasHost) req.host = hostField;

  bool proto11 = major > 1 || (major == 1 && minor >= 1);
  const std::string connection(firstValue(req.header, "Connection"));
  const auto* connValues = fieldValues(req.header, "Connection");
  bool anyClose = false, anyKeepAlive = false;
  if (connValues)
    for (const auto& v : *connValues) {
      anyClose = anyClose || hasToken(v, "close");
      anyKeepAlive = anyKeepAlive || hasToken(v, "keep-alive");
    }
  bool shouldClose = major < 1 || (major == 1 && minor == 0 ? anyClose || !anyKeepAlive : anyClose);

  // Body framing.
  std::int64_t contentLength = 0;
  bool chunked = false;
  const auto* te = fieldValues(req.header, "Transfer-Encoding");
  const auto* cls = fieldValues(req.header, "Content-Length");
  if (te) {
    if (proto11) {
      if (te->size() != 1 || !equalFold(te->front(), "chunked")) {
        appendPlainError(out, "501 Not Implemented", "Unsupported transfer encoding");
        *next = Next::close;
        return false;
      }
      chunked = true;
    }
    // A body framed two ways is a smuggling attempt whichever way it is read.
    if (cls) return bad();
    req.header.Del("Transfer-Encoding");
  }
  if (cls) {
    std::string_view first = trimSpace(cls->front());
    for (const auto& v : *cls)
      if (trimSpace(v) != first) return bad();
    if (!first.empty()) {
      auto n = parseDecimal(first);
      if (!n) return bad();
      contentLength = *n;
    }
  }
  if (chunked) contentLength = -1;

  if (major != 1) {
    appendStatusError(out, 505, "unsupported protocol version");
    *next = Next::close;
    return false;
  }
  if (proto11 && !hasHost && method != "CONNECT") {
    appendStatusError(out, 400, "missing required Host header");
    *next = Next::close;
    return false;
  }
  if (hasHost && !validHostHeader(hostField)) {
    appendStatusError(out, 400, "malformed Host header");
    *next = Next::close;
    return false;
  }
  if (hasHost) req.header.Del("Host");

  RequestFacts& facts = p->facts;
  facts.head = method == "HEAD";
  facts.proto11 = proto11;
  facts.wantsClose = shouldClose || hasToken(connection, "close");
  facts.wants10KeepAlive = major == 1 && minor == 0 && hasToken(connection, "keep-alive");

  std::string_view expect = firstValue(req.header, "Expect");
  if (hasToken(expect, "100-continue")) {
    if (proto11 && contentLength != 0) facts.expectUnread = true;
  } else if (!expect.empty()) {
    p->expectFailed = true;
  }
  p->globalOptions = method == "OPTIONS" && target == "*";
  if (p->globalOptions) p->bound = 4 << 10;
  afterPost_ = method == "POST";

  pending_ = std::move(p);
  if (pending_->expectFailed || facts.expectUnread || contentLength == 0) return dispatch(out, sink, next);
  if (contentLength > 0) {
    if (contentLength >= pending_->bound) {
      facts.bodyTooBig = true;
      return dispatch(out, sink, next);
    }
    pending_->bodyLeft = contentLength;
    state_ = State::bodyLength;
    return true;
  }
  state_ = State::bodyChunked;
  return true;
}

bool Conn::stepBody(std::string_view& data, std::string& out, Sink& sink, Next* next) {
  Pending& p = *pending_;
  if (state_ == State::bodyLength) {
    std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(p.bodyLeft, static_cast<std::int64_t>(data.size())));
    data.remove_prefix(n);
    p.bodyLeft -= static_cast<std::int64_t>(n);
    if (p.bodyLeft > 0) {
      *next = Next::read;
      return false;
    }
    state_ = State::head;
    return dispatch(out, sink, next);
  }
  auto bad = [&] {
    pending_.reset();
    appendBadRequest(out);
    *next = Next::close;
    return false;
  };
  constexpr std::size_t maxLine = 4096;
  for (;;) {
    switch (p.chunk) {
      case Pending::Chunk::size:
      case Pending::Chunk::trailer: {
        std::size_t nl = data.find('\n');
        if (nl == std::string_view::npos) {
          if (data.size() > maxLine) return bad();
          *next = Next::read;
          return false;
        }
        if (nl == 0 || data[nl - 1] != '\r' || nl > maxLine) return bad();
        std::string_view line = data.substr(0, nl - 1);
        data.remove_prefix(nl + 1);
        if (p.chunk == Pending::Chunk::trailer) {
          if (line.empty()) {
            state_ = State::head;
            return dispatch(out, sink, next);
          }
          if (line[0] == ' ' || line[0] == '\t') return bad();
          std::size_t colon = line.find(':');
          if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return bad();
          for (unsigned char c : line.substr(colon + 1))
            if (!validValueByte(c)) return bad();
          break;
        }
        std::size_t digits = 0;
        std::uint64_t size = 0;
        while (digits < line.size() && isHex(static_cast<unsigned char>(line[digits]))) {
          if (digits == 16) return bad();  // chunk size overflow
          size = size << 4 | static_cast<std::uint64_t>(unhex(static_cast<unsigned char>(line[digits])));
          ++digits;
        }
        if (digits == 0 || size > static_cast<std::uint64_t>(INT64_MAX)) return bad();
        std::string_view rest = line.substr(digits);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (!rest.empty() && rest.front() != ';') return bad();
        for (unsigned char c : rest)
          if (!validValueByte(c)) return bad();
        if (size == 0) {
          p.chunk = Pending::Chunk::trailer;
        } else {
          p.chunkLeft = static_cast<std::int64_t>(size);
          p.chunk = Pending::Chunk::data;
        }
        break;
      }
      case Pending::Chunk::data: {
        std::int64_t room = p.bound + 1 - p.decoded;
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(
            std::min(p.chunkLeft, room), static_cast<std::int64_t>(data.size())));
        data.remove_prefix(n);
        p.chunkLeft -= static_cast<std::int64_t>(n);
        p.decoded += static_cast<std::int64_t>(n);
        if (p.decoded > p.bound) {
          // More than we are willing to discard: answer, then close.
          p.facts.bodyTooBig = true;
          state_ = State::head;
          bool go = dispatch(out, sink, next);
          if (go || *next != Next::close) *next = Next::close;
          return false;
        }
        if (p.chunkLeft > 0) {
          *next = Next::read;
          return false;
        }
        p.chunk = Pending::Chunk::dataEnd;
        break;
      }
      case Pending::Chunk::dataEnd:
        if (data.size() < 2) {
          if (!data.empty() && data[0] != '\r') return bad();
          *next = Next::read;
          return false;
        }
        if (data[0] != '\r' || data[1] != '\n') return bad();
        data.remove_prefix(2);
        p.chunk = Pending::Chunk::size;
        break;
    }
  }
}

bool Conn::dispatch(std::string& out, Sink& sink, Next* next) {
  std::unique_ptr<Pending> p = std::move(pending_);
  state_ = State::head;
  Scratch& s = scratch();
  Response w(p->facts, out, sink, s.body, s.snap);
  std::size_t mark = out.size();
  try {
    if (p->expectFailed) {
      w.Header().Set("Connection", "close");
      w.WriteHeader(417);
    } else if (p->globalOptions) {
      w.Header().Set("Content-Length", "0");
      if (p->facts.bodyTooBig) {
        p->facts.bodyTooBig = false;
        w.Header().Set("Connection", "close");
      }
    } else {
      handler_(w, p->req);
    }
  } catch (const std::exception& e) {
    logServerLine("http: panic serving " + remote_ + ": " + e.what());
    if (out.size() > mark) out.resize(mark);
    *next = Next::close;
    return false;
  } catch (...) {
    logServerLine("http: panic serving " + remote_ + ": unknown exception");
    if (out.size() > mark) out.resize(mark);
    *next = Next::close;
    return false;
  }
  if (!w.finish(&tail_, &tailOwner_) || p->facts.bodyTooBig) {
    *next = Next::close;
    return false;
  }
  *next = Next::read;
  return true;
}

}  // namespace kerbday::httpd

namespace kerbday {

namespace {
class StringSink : public httpd::Sink {
 public:
  explicit StringSink(std::string& s) : s_(s) {}
  bool writeAll(std::string_view bytes) override {
    s_.append(bytes);
    return true;
  }

 private:
  std::string& s_;
};
}  // namespace

std::string serveConnectionBytes(std::string_view input, const Handler& handler,
                                 std::size_t piece) {
  std::string result, out;
  StringSink sink(result);
  httpd::Conn conn(handler, "192.0.2.1:1234");
  if (piece == 0) piece = input.size() + 1;
  bool first = true;
  while (first || !input.empty()) {
    first = false;
    std::string_view chunk = input.substr(0, std::min(piece, input.size()));
    input.remove_prefix(chunk.size());
    httpd::Next n = conn.consume(chunk, out, sink);
    while (n == httpd::Next::more) {
      result.append(out).append(conn.tail());
      out.clear();
      n = conn.consume({}, out, sink);
    }
    result.append(out).append(conn.tail());
    out.clear();
    if (n == httpd::Next::close) break;
  }
  return result;
}

}  // namespace kerbday
