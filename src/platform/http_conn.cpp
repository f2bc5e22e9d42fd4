#include "platform/http_conn.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>

#include "platform/console.hpp"
#include "platform/http_chunked.hpp"
#include "platform/http_response_writer.hpp"
#include "platform/http_server_fuzz.hpp"
#include "platform/per_thread.hpp"

namespace kerbday::httpd {

namespace {

AnswerBuffers& answerBuffers() { return perThread<AnswerBuffers>(); }

}  // namespace

void logServerLine(std::string_view message) {
  using namespace std::chrono;
  // The zone the log lines are stamped in. Not the C runtime's localtime,
  // which on Windows reads a TZ variable by rules of its own.
  const auto now = floor<seconds>(system_clock::now());
  const auto local = now + seconds{localUtcOffset(now)};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  char stamp[40];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02u/%02u %02d:%02d:%02d ", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string line(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
  line.append(message);
  line.push_back('\n');
  // In turn with the log lines, so that it never falls between the parts
  // of a long one; and not through the C runtime's descriptor 2, which on
  // Windows would turn the line feed into CR LF.
  writeStandardError(line);
}

namespace {

// Heads up to this size are remembered for the next request.
constexpr std::size_t keptHeadBytes = 1024;

}  // namespace

// A parsed request waiting for its body to be read (or dispatched at once).
// A member added here must be reset in givePending too.
struct Conn::Pending {
  ParsedRequest parsed;
  std::int64_t bodyLeft = 0;  // bytes of a Content-Length body still to read
  std::optional<ChunkedBody> chunked;
  std::int64_t bound = maxDiscardBytes;
  // The head parsed holds, while nothing but the head has shaped it (no
  // body, no OPTIONS *), so that the same head again needs no parse; or "".
  std::string head;
};

// Recycled from request to request on each thread, so that a request's
// texts and header map are filled in storage kept from the last one.
std::unique_ptr<Conn::Pending> Conn::takePending() {
  std::unique_ptr<Pending>& spare = perThread<std::unique_ptr<Pending>>();
  if (spare == nullptr) return std::make_unique<Pending>();
  if (!spare->head.empty()) {
    recycle(spare->parsed);
    spare->head.clear();
  }
  return std::move(spare);
}

// A client mostly sends the same head again and again, and a parse depends
// on nothing but the head and the peer's address: the last request parsed
// on this thread serves a head equal to its own as it stands.
std::unique_ptr<Conn::Pending> Conn::takeRepeated(std::string_view data) {
  std::unique_ptr<Pending>& spare = perThread<std::unique_ptr<Pending>>();
  if (spare == nullptr || spare->head.empty() || !data.starts_with(spare->head)) return nullptr;
  return std::move(spare);
}

void Conn::givePending(std::unique_ptr<Pending> p) {
  std::unique_ptr<Pending>& spare = perThread<std::unique_ptr<Pending>>();
  if (spare != nullptr || p == nullptr) return;
  // As recycle does for the request, every member is set; a request kept
  // for its head is recycled when another head comes.
  if (p->head.empty()) recycle(p->parsed);
  p->bodyLeft = 0;
  p->chunked.reset();
  p->bound = maxDiscardBytes;
  spare = std::move(p);
}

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
    scanner_ = HeadScanner();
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

bool Conn::refuse(std::string& out, const Refusal& r, bool head, Next* next) {
  appendRefusal(out, r, head);
  *next = Next::close;
  return false;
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
  std::unique_ptr<Pending> p = scanner_.fresh() ? takeRepeated(data) : nullptr;
  if (p != nullptr) {
    data.remove_prefix(p->head.size());
    if (p->parsed.req.remoteAddr != remote_) p->parsed.req.remoteAddr = remote_;
  } else if (!parseNext(data, p, out, next)) {
    return false;
  }
  ParsedRequest& r = p->parsed;
  if (r.globalOptions) p->bound = 4 << 10;
  afterPost_ = r.req.method == "POST";

  pending_ = std::move(p);
  if (r.expectFailed || r.facts.expectUnread || r.contentLength == 0) return dispatch(out, sink, next);
  if (r.contentLength > 0) {
    if (r.contentLength >= pending_->bound) {
      r.facts.bodyTooBig = true;
      return dispatch(out, sink, next);
    }
    pending_->bodyLeft = r.contentLength;
    state_ = State::bodyLength;
    return true;
  }
  pending_->chunked.emplace(pending_->bound);
  state_ = State::bodyChunked;
  return true;
}

bool Conn::parseNext(std::string_view& data, std::unique_ptr<Pending>& p, std::string& out,
                     Next* next) {
  switch (scanner_.scan(data)) {
    case HeadScanner::Result::more:
      *next = Next::read;
      return false;
    case HeadScanner::Result::refused:
      return refuse(out, scanner_.refusal(), scanner_.head(), next);
    case HeadScanner::Result::done:
      break;
  }
  std::string_view head = data.substr(0, scanner_.headSize());
  data.remove_prefix(head.size());
  const bool isHead = scanner_.head();

  p = takePending();
  std::optional<Refusal> refused = parseHead(head, scanner_.requestLine(), remote_, p->parsed);
  scanner_ = HeadScanner();
  if (refused) {
    givePending(std::move(p));
    return refuse(out, *refused, isHead, next);
  }
  const ParsedRequest& r = p->parsed;
  if (r.contentLength == 0 && !r.globalOptions && head.size() <= keptHeadBytes) p->head.assign(head);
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
  switch (p.chunked->consume(data)) {
    case ChunkedBody::Step::more:
      *next = Next::read;
      return false;
    case ChunkedBody::Step::done:
      state_ = State::head;
      return dispatch(out, sink, next);
    case ChunkedBody::Step::bad: {
      const bool head = p.parsed.facts.head;
      givePending(std::move(pending_));
      return refuse(out, badRequest, head, next);
    }
    case ChunkedBody::Step::tooBig:
      break;
  }
  // More than we are willing to discard: answer, then close.
  p.parsed.facts.bodyTooBig = true;
  state_ = State::head;
  dispatch(out, sink, next);
  *next = Next::close;
  return false;
}

bool Conn::dispatch(std::string& out, Sink& sink, Next* next) {
  // The request goes back to the thread's spare however the answer ends.
  struct Give {
    std::unique_ptr<Pending> p;
    ~Give() { givePending(std::move(p)); }
  } give{std::move(pending_)};
  std::unique_ptr<Pending>& p = give.p;
  state_ = State::head;
  ParsedRequest& r = p->parsed;
  Response w(r.facts, out, sink, answerBuffers());
  std::size_t mark = out.size();
  try {
    if (r.expectFailed) {
      w.Header().Set("Connection", "close");
      w.WriteHeader(417);
    } else if (r.globalOptions) {
      w.Header().Set("Content-Length", "0");
      if (r.facts.bodyTooBig) {
        r.facts.bodyTooBig = false;
        w.Header().Set("Connection", "close");
      }
    } else {
      handler_(w, r.req);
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
  if (!w.finish(&tail_, &tailOwner_) || r.facts.bodyTooBig) {
    *next = Next::close;
    return false;
  }
  *next = Next::read;
  return true;
}

}  // namespace kerbday::httpd

namespace kerbday {

std::string serveConnectionBytes(std::string_view input, const Handler& handler,
                                 std::size_t piece) {
  std::string result, out;
  httpd::StringSink sink(result);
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
