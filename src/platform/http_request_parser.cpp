#include "platform/http_request_parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/byte_class.hpp"
#include "platform/http_syntax.hpp"
#include "platform/per_thread.hpp"

namespace kerbday::httpd {

namespace {

// ---- request targets ----------------------------------------------------

// Texts longer than this are not kept for the next request.
constexpr std::size_t keptTextBytes = 1024;

void empty(std::string& s) {
  if (s.capacity() > keptTextBytes) std::string().swap(s);
  else s.clear();
}

enum class EscapeMode { path, host };

// Whether any byte of s fails ok. Every byte is looked at, without a branch
// on any, so that the compiler may test many at a time.
template <class Ok>
bool anyBad(std::string_view s, Ok ok) {
  unsigned bad = 0;
  for (unsigned char c : s) bad |= !ok(c);
  return bad != 0;
}

// Whether c may stand unescaped in a host.
bool isHostByte(unsigned char c) {
  return c >= 0x80 || isAlnum(c) || std::strchr("!$&'()*+,;=:[]<>\"-_.~", c) != nullptr;
}

// Decodes the %XX escapes of s into out; false when an escape is malformed
// (or, for hosts, when a byte may not appear in a host). The text between
// escapes is copied whole: most targets have none.
bool unescape(std::string_view s, EscapeMode mode, std::string& out) {
  out.clear();
  for (std::size_t i = 0;;) {
    const std::size_t pct = std::min(s.find('%', i), s.size());
    const std::string_view plain = s.substr(i, pct - i);
    if (mode == EscapeMode::host)
      for (unsigned char c : plain)
        if (c == 0 || !isHostByte(c)) return false;
    out.append(plain);
    if (pct == s.size()) return true;
    if (pct + 2 >= s.size()) return false;
    unsigned char h = static_cast<unsigned char>(s[pct + 1]), l = static_cast<unsigned char>(s[pct + 2]);
    if (!isHex(h) || !isHex(l)) return false;
    if (mode == EscapeMode::host && unhex(h) < 8 && s.substr(pct, 3) != "%25") return false;
    out.push_back(static_cast<char>(unhex(h) << 4 | unhex(l)));
    i = pct + 3;
  }
}

// "" or ":" followed by digits.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (unsigned char c : p.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

bool parseHost(std::string_view host, std::string& out) {
  if (host.starts_with("[")) {
    std::size_t i = host.rfind(']');
    if (i == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(i + 1))) return false;
  } else if (std::size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (!validOptionalPort(host.substr(i))) return false;
  }
  return unescape(host, EscapeMode::host, out);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    if (std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr || c == 0) return false;
  }
  return true;
}

constexpr std::array<bool, 256> hostFieldBytes = alnumAnd("!$%&'()*+,-.:;=[]_~");

bool validHostFieldByte(unsigned char c) { return hostFieldBytes[c]; }

// After "scheme:" at the front of raw, if any: *rest is what follows it.
// False when raw starts with a colon.
bool splitScheme(std::string_view raw, std::string_view* rest, bool* hasScheme) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      *hasScheme = true;
      *rest = raw.substr(i + 1);
    }
    break;
  }
  return true;
}

// The host of "userinfo@host:port", into host; false when a part is
// malformed.
bool parseAuthority(std::string_view authority, std::string& host) {
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (!validUserinfo(user) || !unescape(user, EscapeMode::path, host)) return false;
  }
  return parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), host);
}

// Parses a request target: origin form, absolute form, "*", or (for
// CONNECT) authority form, into the target's parts of t (path, rawQuery,
// forceQuery, and host for an absolute form); false when it is malformed.
// Every part is set, in the storage its texts already have.
bool parseTarget(std::string_view raw, bool connect, Request& t) {
  t.path.clear();
  t.rawQuery.clear();
  t.host.clear();
  t.forceQuery = false;
  if (raw.empty() || anyBad(raw, [](unsigned char c) { return !isCTL(c); })) return false;
  if (raw == "*") {
    t.path = "*";
    return true;
  }
  std::string withScheme;
  bool justAuthority = connect && !raw.starts_with("/");
  if (justAuthority) {
    withScheme = "http://";
    withScheme.append(raw);
    raw = withScheme;
  }
  std::string_view rest = raw;
  bool hasScheme = false;
  if (!splitScheme(raw, &rest, &hasScheme)) return false;
  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    t.forceQuery = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    t.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) return hasScheme;  // with a scheme: opaque, no path
  if (hasScheme && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t s = authority.find('/'); s != std::string_view::npos) {
      rest = authority.substr(s);
      authority = authority.substr(0, s);
    }
    if (!parseAuthority(authority, t.host)) return false;
  }
  return unescape(rest, EscapeMode::path, t.path);
}

// Whether a Host field is acceptable: host bytes, and a port of digits only.
bool validHostField(std::string_view h) {
  if (anyBad(h, validHostFieldByte)) return false;
  std::string_view port;
  if (h.starts_with("[")) {
    std::size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    port = rest.substr(rest.empty() ? 0 : 1);
  } else if (std::size_t colon = h.find(':'); colon != std::string_view::npos) {
    port = h.substr(colon + 1);
  }
  for (unsigned char c : port)
    if (!isDigit(c)) return false;
  return true;
}

// ---- the request line ---------------------------------------------------

// "HTTP/1.1" -> 1, 1.
bool parseVersion(std::string_view v, int* major, int* minor) {
  if (v == "HTTP/1.1") { *major = 1; *minor = 1; return true; }
  if (v == "HTTP/1.0") { *major = 1; *minor = 0; return true; }
  if (!v.starts_with("HTTP/") || v.size() != 8 || v[6] != '.') return false;
  if (!isDigit(static_cast<unsigned char>(v[5])) || !isDigit(static_cast<unsigned char>(v[7])))
    return false;
  *major = v[5] - '0';
  *minor = v[7] - '0';
  return true;
}

// "GET /x HTTP/1.1"; false when any part of it is malformed or missing.
bool parseRequestLine(std::string_view line, RequestLine& rl) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = line.substr(sp2 + 1);
  if (!parseVersion(proto, &rl.major, &rl.minor)) return false;
  if (!isToken(method)) return false;
  // Only checked here: the parts are taken when the head is parsed whole,
  // into the request's own texts.
  Request& scratch = perThread<Request>();
  const bool ok = parseTarget(target, method == "CONNECT", scratch);
  for (std::string* s : {&scratch.path, &scratch.rawQuery, &scratch.host}) empty(*s);
  if (!ok) return false;
  rl.methodSize = method.size();
  rl.targetSize = target.size();
  rl.protoSize = proto.size();
  return true;
}

// ---- header fields ------------------------------------------------------

// The Host fields of a head: how many, and the last one's value.
struct HostFields {
  std::size_t count = 0;
  std::string_view value;
};

// Adds the field lines of fields ("Name: value\r\n"..., then an empty line)
// to h, apart from Host, which is counted in *hosts: it becomes the request's
// host and never stays in its header. False when a line is malformed.
bool parseFields(std::string_view fields, Headers& h, HostFields* hosts) {
  while (!fields.empty()) {
    std::size_t e = fields.find("\r\n");
    std::string_view f = fields.substr(0, e);
    fields.remove_prefix(e + 2);
    if (f.empty()) break;
    if (f[0] == ' ' || f[0] == '\t') return false;  // obsolete line folding
    std::size_t colon = f.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = f.substr(0, colon);
    if (!isToken(name)) return false;
    std::string_view value = trimSpace(f.substr(colon + 1));
    if (anyBad(value, validValueByte)) return false;
    if (equalFold(name, "Host")) {
      ++hosts->count;
      hosts->value = value;
      continue;
    }
    h.Add(name, std::string(value));
  }
  return true;
}

std::string_view firstValue(const Headers& h, std::string_view canonical) {
  const auto* v = h.canonicalValues(canonical);
  return v && !v->empty() ? std::string_view(v->front()) : std::string_view();
}

// The body's length from Transfer-Encoding and Content-Length (-1: chunked),
// deleting Transfer-Encoding; or the refusal.
std::optional<Refusal> bodyLength(Headers& h, bool proto11, std::int64_t* length) {
  *length = 0;
  bool chunked = false;
  const auto* te = h.canonicalValues("Transfer-Encoding");
  const auto* cls = h.canonicalValues("Content-Length");
  if (te) {
    if (proto11) {
      if (te->size() != 1 || !equalFold(te->front(), "chunked")) return unsupportedEncoding;
      chunked = true;
    }
    // A body framed two ways is a smuggling attempt whichever way it is read.
    if (cls) return badRequest;
    h.Del("Transfer-Encoding");
  }
  if (cls) {
    std::string_view first = trimSpace(cls->front());
    for (const auto& v : *cls)
      if (trimSpace(v) != first) return badRequest;
    auto n = parseDecimal(first);  // an empty value too is no length
    if (!n) return badRequest;
    *length = *n;
  }
  if (chunked) *length = -1;
  return std::nullopt;
}

}  // namespace

HeadScanner::Result HeadScanner::scan(std::string_view data) {
  // Nothing past the limit is looked at, so the answer to an oversized head
  // does not depend on how much of it has arrived.
  const std::size_t limit = std::min(data.size(), maxHeaderBytes);
  const char* const base = data.data();
  while (pos_ < limit) {
    const void* lf = std::memchr(base + pos_, '\n', limit - pos_);
    const std::size_t lfAt = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : limit;
    const void* cr = std::memchr(base + pos_, '\r', lfAt - pos_);
    if (cr == nullptr) {
      if (lf != nullptr) return refuse(badRequest);  // a line feed without its CR
      pos_ = limit;
      break;
    }
    const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(cr) - base);
    if (i + 1 == data.size()) {
      pos_ = i;  // look at this CR again with the byte after it
      return Result::more;
    }
    if (data[i + 1] != '\n') return refuse(badRequest);  // a CR alone
    const std::size_t next = i + 2;
    if (next > maxHeaderBytes) return refuse(headTooLarge);
    std::string_view line = data.substr(lineStart_, i - lineStart_);
    if (lineStart_ == 0) {
      // The request line, refused as soon as it is complete.
      if (!parseRequestLine(line, line_)) return refuse(badRequest);
      head_ = line.starts_with("HEAD ");
    } else if (line.empty()) {
      end_ = next;
      return Result::done;
    } else if (++fieldLines_ > maxHeaderFields) {
      return refuse(headTooLarge);
    }
    pos_ = lineStart_ = next;
  }
  if (data.size() > maxHeaderBytes) return refuse(headTooLarge);
  return Result::more;
}

std::optional<Refusal> parseHead(std::string_view head, const RequestLine& rl,
                                 std::string_view remoteAddr, ParsedRequest& p) {
  const std::string_view target = head.substr(rl.methodSize + 1, rl.targetSize);
  const std::size_t lineEnd = rl.methodSize + rl.targetSize + rl.protoSize + 2;
  Request& req = p.req;
  req.method = head.substr(0, rl.methodSize);
  req.requestURI = target;
  // The scanner found the target well formed.
  parseTarget(target, req.method == "CONNECT", req);
  req.proto = head.substr(lineEnd - rl.protoSize, rl.protoSize);
  req.remoteAddr = remoteAddr;
  HostFields hosts;
  if (!parseFields(head.substr(lineEnd + 2), req.header, &hosts)) return badRequest;
  const int major = rl.major, minor = rl.minor;

  if (hosts.count > 1) return badRequest;
  const bool hasHost = hosts.count == 1;
  const std::string_view hostField = hosts.value;
  if (req.host.empty() && hasHost) req.host = hostField;

  const bool proto11 = major > 1 || (major == 1 && minor >= 1);
  const std::string connection(firstValue(req.header, "Connection"));
  bool anyClose = false, anyKeepAlive = false;
  if (const auto* values = req.header.canonicalValues("Connection"))
    for (const auto& v : *values) {
      anyClose = anyClose || hasToken(v, "close");
      anyKeepAlive = anyKeepAlive || hasToken(v, "keep-alive");
    }
  bool shouldClose = major < 1 || (major == 1 && minor == 0 ? anyClose || !anyKeepAlive : anyClose);
  // HTTP/1.0 knows no Transfer-Encoding: where its body ends is unknown, so
  // nothing after this request can be trusted to be a request.
  const bool faultyFraming = !proto11 && req.header.canonicalValues("Transfer-Encoding");

  if (auto refused = bodyLength(req.header, proto11, &p.contentLength)) return refused;
  if (major != 1) return unsupportedVersion;
  if (proto11 && !hasHost && req.method != "CONNECT") return missingHost;
  if (hasHost && !validHostField(hostField)) return malformedHost;

  RequestFacts& facts = p.facts;
  facts.head = req.method == "HEAD";
  facts.proto11 = proto11;
  facts.wantsClose = shouldClose || faultyFraming || hasToken(connection, "close");
  facts.wants10KeepAlive =
      !faultyFraming && major == 1 && minor == 0 && hasToken(connection, "keep-alive");

  std::string_view expect = firstValue(req.header, "Expect");
  if (hasToken(expect, "100-continue")) {
    if (proto11 && p.contentLength != 0) facts.expectUnread = true;
  } else if (!expect.empty()) {
    p.expectFailed = true;
  }
  p.globalOptions = req.method == "OPTIONS" && target == "*";
  return std::nullopt;
}


// Every member of ParsedRequest and of its Request is set here: one that is
// added to either must be too, or a request would see its predecessor's.
void recycle(ParsedRequest& p) {
  Request& r = p.req;
  for (std::string* s : {&r.method, &r.requestURI, &r.path, &r.rawQuery, &r.proto, &r.host,
                         &r.remoteAddr})
    empty(*s);
  r.forceQuery = false;
  r.header.clear();
  r.ctx = Context();
  p.facts = RequestFacts();
  p.contentLength = 0;
  p.globalOptions = false;
  p.expectFailed = false;
}

}  // namespace kerbday::httpd
