// The ResponseWriter a handler answers through: it renders the handler's
// header once at WriteHeader, frames the answer (see http_framing.hpp) and
// buffers the body up to responseBufferSize. Made for one request, used by
// the thread that runs its handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.hpp"
#include "platform/http_conn.hpp"
#include "platform/http_framing.hpp"

namespace kerbday::httpd {

// The handler's header as it stood at WriteHeader, rendered once. A snapshot
// is kept from answer to answer: when the next handler sets the same fields,
// the lines are used again as they are.
struct Snapshot {
  std::string lines;  // "Name: value\r\n"..., in name order
  struct Line { std::string_view name; std::size_t begin, end; };
  std::vector<Line> index;
  std::string cl, te, connection, ce;
  // Whether lines holds the field (for Content-Length, a valid one).
  bool hasCL = false, hasTE = false, hasType = false, hasDate = false, hasConnection = false;
  // The fields lines were rendered from, when they can be used again.
  std::vector<Headers::Field> from;
  bool reusable = false;
};

// What a thread's answers are built in, one after another: kept from answer
// to answer so that the steady state allocates nothing. Each Response starts
// by emptying the header and body.
struct AnswerBuffers {
  Headers header;
  std::string body;
  Snapshot snap;
  AnswerBuffers() { body.reserve(responseBufferSize); }
};

class Response final : public ResponseWriter {
 public:
  // The head and buffered body go to out; what must leave before the handler
  // returns goes through sink. bufs must outlive the Response, and serve no
  // other Response until this one is done.
  Response(const RequestFacts& facts, std::string& out, Sink& sink, AnswerBuffers& bufs);

  Headers& Header() override { return header_; }
  void WriteHeader(int code) override;
  std::pair<std::size_t, Error> Write(std::string_view p) override;
  std::pair<std::size_t, Error> WriteShared(std::shared_ptr<const std::string> bytes) override;

  // Completes the answer after the handler returned. Returns whether the
  // connection may carry another request.
  // A whole body sent with a length is not copied into out: *tail views it
  // where it lies, in the body buffer or in the text *owner keeps alive.
  bool finish(std::string_view* tail, std::shared_ptr<const std::string>* owner);

 private:
  const Error* admit(std::size_t n);
  void unshare();
  std::pair<std::size_t, Error> buffer(std::string_view p);
  void takeSnapshot();
  void renderSnapshot();
  void renderLines();
  void writeHead(std::string_view p, bool handlerDone);
  bool bodyGoesOut(std::string_view p) const;
  void appendChunkSize(std::size_t n);
  void emit(std::string_view p);
  void send(std::string_view p, bool handlerDone);

  const RequestFacts& facts_;
  std::string& out_;
  Sink& sink_;
  Headers& header_;
  std::string& body_;
  std::shared_ptr<const std::string> shared_;  // the body, when kept rather than copied
  Snapshot& snap_;
  int status_ = 0;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool failed_ = false;
  std::int64_t declaredLength_ = -1;  // a valid Content-Length of the handler's
  Framing framing_;                   // decided when the head goes out
  std::int64_t written_ = 0;
};

}  // namespace kerbday::httpd
