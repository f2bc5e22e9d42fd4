#include "platform/http_response_writer.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <initializer_list>
#include <span>
#include <stdexcept>

#include "platform/http_syntax.hpp"
#include "platform/per_thread.hpp"
#include "platform/same_text.hpp"
#include "platform/sniff.hpp"

namespace kerbday::httpd {

namespace {

// "Date: " and the IMF-fixdate of the current second, "\r\n": the whole
// line, cached per thread.
std::string_view dateLine() {
  static constexpr std::string_view name = "Date: ";
  thread_local std::time_t cachedSec = -1;
  thread_local char buf[48];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSec) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    name.copy(buf, name.size());
    len = name.size();
    len += std::strftime(buf + len, sizeof buf - len - 2, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    buf[len++] = '\r';
    buf[len++] = '\n';
    cachedSec = now;
  }
  return {buf, len};
}

// The status line, kept per thread for the next answer, which mostly has
// the same: it is short (a code of three digits, the longest reason phrase
// is 31 bytes).
void appendStatusLine(std::string& out, bool proto11, int code) {
  thread_local int lastCode = 0;
  thread_local bool last11 = false;
  thread_local char line[64];
  thread_local std::size_t len = 0;
  if (code != lastCode || proto11 != last11) {
    auto put = [](char* p, std::string_view t) { return std::copy(t.begin(), t.end(), p); };
    char* p = put(line, proto11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    char* const num = p;
    p = std::to_chars(p, line + 16, code).ptr;
    const std::string_view digits(num, static_cast<std::size_t>(p - num));
    *p++ = ' ';
    const std::string_view text = statusText(code);
    p = text.empty() ? put(put(p, "status code "), digits) : put(p, text);
    p = put(p, "\r\n");
    len = static_cast<std::size_t>(p - line);
    lastCode = code;
    last11 = proto11;
  }
  out.append(line, len);
}

// Appends "name: value\r\n" with line breaks in value turned into spaces and
// the value trimmed.
void appendFieldLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  std::size_t b = start;
  while (b < out.size() && (out[b] == ' ' || out[b] == '\t')) ++b;
  out.erase(start, b - start);
  while (out.size() > start && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  out.append("\r\n");
}

// The fields of h whose names are tokens, in name order, skipping the
// names in skip.
const std::vector<const Headers::Field*>& sortedFields(
    const Headers& h, std::initializer_list<std::string_view> skip) {
  auto& order = perThread<std::vector<const Headers::Field*>>();
  order.clear();
  for (const auto& f : h.fields()) {
    if (!isToken(f.first)) continue;
    if (std::find(skip.begin(), skip.end(), f.first) != skip.end()) continue;
    order.push_back(&f);
  }
  std::sort(order.begin(), order.end(),
            [](const Headers::Field* a, const Headers::Field* b) { return a->first < b->first; });
  return order;
}

// Whether two lists of fields are the same, names, values and order.
bool sameFields(std::span<const Headers::Field> a, const std::vector<Headers::Field>& b) {
  auto sameValues = [](const std::vector<std::string>& x, const std::vector<std::string>& y) {
    return std::ranges::equal(x, y, [](const std::string& s, const std::string& t) { return sameText(s, t); });
  };
  return std::ranges::equal(a, b, [&](const Headers::Field& f, const Headers::Field& g) {
    return sameText(f.first, g.first) && sameValues(f.second, g.second);
  });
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

}  // namespace

Response::Response(const RequestFacts& facts, std::string& out, Sink& sink, AnswerBuffers& bufs)
    : facts_(facts), out_(out), sink_(sink), header_(bufs.header), body_(bufs.body),
      snap_(bufs.snap) {
  header_.clear();
  body_.clear();
}

void Response::WriteHeader(int code) {
  if (wroteHeader_) {
    logServerLine("http: superfluous response.WriteHeader call (status " + std::to_string(code) +
                  " ignored, " + std::to_string(status_) + " sent)");
    return;
  }
  if (code < 100 || code > 999)
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(code));
  if (code >= 100 && code <= 199 && code != 101) {
    // Informational answers go out at once with the current header.
    appendStatusLine(out_, facts_.proto11, code);
    for (const Headers::Field* f : sortedFields(header_, {"Content-Length", "Transfer-Encoding"}))
      for (const auto& v : f->second) appendFieldLine(out_, f->first, v);
    out_.append("\r\n");
    return;
  }
  wroteHeader_ = true;
  status_ = code;
  takeSnapshot();
}

std::pair<std::size_t, Error> Response::Write(std::string_view p) {
  if (!wroteHeader_) WriteHeader(200);
  if (p.empty()) return {0, Error()};
  if (const Error* e = admit(p.size())) return {0, *e};
  unshare();
  return buffer(p);
}

std::pair<std::size_t, Error> Response::WriteShared(std::shared_ptr<const std::string> bytes) {
  if (bytes == nullptr) return Write({});
  if (!wroteHeader_) WriteHeader(200);
  if (bytes->empty()) return {0, Error()};
  if (const Error* e = admit(bytes->size())) return {0, *e};
  // The first bytes of a body that fits the buffer are kept as they are and
  // sent from there; anything else makes them a copy after all.
  if (body_.empty() && shared_ == nullptr && bytes->size() <= responseBufferSize) {
    shared_ = std::move(bytes);
    return {shared_->size(), Error()};
  }
  unshare();
  return buffer(*bytes);
}

bool Response::finish(std::string_view* tail, std::shared_ptr<const std::string>* owner) {
  if (!wroteHeader_) WriteHeader(200);
  std::string_view body = shared_ != nullptr ? std::string_view(*shared_) : std::string_view(body_);
  bool whole = !headSent_;
  if (whole) writeHead(body, true);
  if (whole && !framing_.chunked && !body.empty() && !facts_.head && bodyAllowedForStatus(status_)) {
    *tail = body;
    *owner = std::move(shared_);
  } else {
    emit(body);
    body_.clear();
    shared_.reset();
  }
  if (framing_.chunked) out_.append("0\r\n\r\n");
  return connectionReusable(framing_, facts_, status_, written_, failed_);
}

// Counts n more body bytes; the error when they may not be written.
const Error* Response::admit(std::size_t n) {
  if (!bodyAllowedForStatus(status_)) return &errBodyNotAllowed();
  written_ += static_cast<std::int64_t>(n);
  std::int64_t limit = headSent_ ? framing_.length : declaredLength_;
  if (limit != -1 && written_ > limit) return &errContentLength();
  if (failed_) return &errConnWrite();
  return nullptr;
}

// Turns kept bytes into buffered ones, before more are added.
void Response::unshare() {
  if (shared_ == nullptr) return;
  body_.assign(*shared_);
  shared_.reset();
}

std::pair<std::size_t, Error> Response::buffer(std::string_view p) {
  std::size_t n = p.size();
  // Buffered like a fixed-size writer: fill, send when full; a write larger
  // than an empty buffer goes out in one piece.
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

void Response::takeSnapshot() {
  Snapshot& s = snap_;
  if (!s.reusable || !sameFields(header_.fields(), s.from)) return renderSnapshot();
  // The same fields render to the same lines; only the declared length is
  // this answer's own. A length that did not parse is never kept (its
  // complaint is logged for every answer that declares it).
  if (s.hasCL) {
    std::string_view v = s.cl;
    if (v.starts_with("+")) v.remove_prefix(1);
    declaredLength_ = *parseDecimal(v);
  }
}

void Response::renderSnapshot() {
  Snapshot& s = snap_;
  s.reusable = false;
  s.lines.clear();
  s.index.clear();
  s.cl.clear();
  s.te.clear();
  s.connection.clear();
  s.ce.clear();
  s.hasCL = s.hasTE = s.hasType = s.hasDate = s.hasConnection = false;
  for (const auto& f : header_.fields()) {
    const std::string& n = f.first;
    std::string_view first = f.second.empty() ? std::string_view() : f.second.front();
    if (n == "Content-Length") { s.hasCL = !f.second.empty(); s.cl = first; }
    else if (n == "Transfer-Encoding") { s.hasTE = true; s.te = first; }
    else if (n == "Connection") { s.hasConnection = true; s.connection = first; }
    else if (n == "Content-Type") s.hasType = true;
    else if (n == "Content-Encoding") s.ce = first;
    else if (n == "Date") s.hasDate = !f.second.empty();
  }
  if (s.hasCL) {
    std::string_view v = s.cl;
    if (v.starts_with("+")) v.remove_prefix(1);
    if (auto n = parseDecimal(v)) {
      declaredLength_ = *n;
    } else {
      logServerLine("http: invalid Content-Length of \"" + s.cl + "\"");
      header_.Del("Content-Length");
      s.hasCL = false;
      s.cl.clear();
      return renderLines();
    }
  }
  renderLines();
  s.from.assign(header_.fields().begin(), header_.fields().end());
  s.reusable = true;
}

void Response::renderLines() {
  Snapshot& s = snap_;
  for (const Headers::Field* f : sortedFields(header_, {})) {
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
void Response::writeHead(std::string_view p, bool handlerDone) {
  headSent_ = true;
  const Snapshot& s = snap_;
  ResponseFacts rf;
  rf.status = status_;
  rf.declaredLength = declaredLength_;
  rf.transferEncoding = s.te;
  rf.connection = s.connection;
  rf.hasConnection = s.hasConnection;
  rf.hasType = s.hasType;
  rf.hasEncoding = !s.ce.empty();
  const Framing& f = framing_ = frame(facts_, rf, p.size(), handlerDone);
  if (f.conflicting)
    logServerLine("http: WriteHeader called with both Transfer-Encoding of \"" + s.te +
                  "\" and a Content-Length of " + std::to_string(f.length));

  appendStatusLine(out_, facts_.proto11, status_);
  // Mostly the framing leaves out none of the handler's lines.
  if ((f.skipLength && s.hasCL) || (f.skipTransferEncoding && s.hasTE) ||
      (f.skipConnection && s.hasConnection) || (f.skipType && s.hasType)) {
    for (const auto& l : s.index) {
      if ((f.skipLength && l.name == "Content-Length") ||
          (f.skipTransferEncoding && l.name == "Transfer-Encoding") ||
          (f.skipConnection && l.name == "Connection") || (f.skipType && l.name == "Content-Type"))
        continue;
      out_.append(s.lines, l.begin, l.end - l.begin);
    }
  } else {
    out_.append(s.lines);
  }
  if (!s.hasDate) out_.append(dateLine());
  if (f.addLength) {
    static constexpr std::string_view name = "Content-Length: ";
    char line[48];
    char* end = std::copy(name.begin(), name.end(), line);
    end = std::to_chars(end, line + sizeof line - 2, f.length).ptr;
    *end++ = '\r';
    *end++ = '\n';
    out_.append(line, end);
  }
  if (f.sniffType) out_.append("Content-Type: ").append(detectContentType(p)).append("\r\n");
  if (!f.connection.empty()) out_.append("Connection: ").append(f.connection).append("\r\n");
  if (f.chunked) out_.append("Transfer-Encoding: chunked\r\n");
  out_.append("\r\n");
}

bool Response::bodyGoesOut(std::string_view p) const {
  return !p.empty() && !facts_.head && bodyAllowedForStatus(status_);
}

void Response::appendChunkSize(std::size_t n) {
  char hex[20];
  auto r = std::to_chars(hex, hex + sizeof hex, n, 16);
  out_.append(hex, r.ptr).append("\r\n");
}

// Appends body bytes in the answer's framing.
void Response::emit(std::string_view p) {
  if (!bodyGoesOut(p)) return;
  if (framing_.chunked) {
    appendChunkSize(p.size());
    out_.append(p).append("\r\n");
  } else {
    out_.append(p);
  }
}

// Sends p before the handler has returned. A write larger than the buffer
// leaves from where it lies: copied into out_, it would keep the thread's
// answer buffer as large as the largest body for as long as the thread
// lives.
void Response::send(std::string_view p, bool handlerDone) {
  if (!headSent_) writeHead(p, handlerDone);
  const bool inPlace = p.size() > responseBufferSize && bodyGoesOut(p);
  if (!inPlace) {
    emit(p);
  } else if (framing_.chunked) {
    appendChunkSize(p.size());
  }
  if (!failed_ && !sink_.writeAll(out_)) failed_ = true;
  out_.clear();
  if (!inPlace) return;
  if (!failed_ && !sink_.writeAll(p)) failed_ = true;
  if (framing_.chunked) out_.append("\r\n");  // leaves with what follows
}

}  // namespace kerbday::httpd
