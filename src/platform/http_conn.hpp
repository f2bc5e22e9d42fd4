// The HTTP/1.x protocol of one connection, without the socket: bytes in,
// answers out. The server's sessions drive it from the network; tests and
// the fuzzer drive it from memory. One Conn belongs to one connection and is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/http_request_parser.hpp"

namespace kerbday::httpd {

// Where a connection's answer goes when it must leave before the handler
// returns (a body larger than the response buffer).
class Sink {
 public:
  virtual ~Sink() = default;
  // Sends all of bytes; false when the peer can no longer be written to.
  virtual bool writeAll(std::string_view bytes) = 0;
};

// A Sink that appends what leaves to a string: a connection driven from
// memory (tests, the fuzzer).
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& s) : s_(s) {}
  bool writeAll(std::string_view bytes) override {
    s_.append(bytes);
    return true;
  }

 private:
  std::string& s_;
};

// The response body buffer: a handler's output up to this size is sent with
// Content-Length; beyond it the answer is chunked (HTTP/1.1) or ends with the
// connection (HTTP/1.0).
inline constexpr std::size_t responseBufferSize = 64 * 1024;
// Request bodies nobody reads are discarded up to this size; a larger one
// ends the connection after the answer.
inline constexpr std::int64_t maxDiscardBytes = 256 << 10;

enum class Next {
  read,   // all input used up: read more
  more,   // unanswered input is kept: send out, then call consume({}) again
  close,  // send out, then close the connection
};

class Conn {
 public:
  // handler must outlive the Conn. remoteAddr is "ip:port" or "[v6]:port".
  Conn(const Handler& handler, std::string remoteAddr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Takes the next bytes from the peer, answers every request they complete
  // and appends the answers to out. Bytes of an unfinished request are kept.
  // sink receives out's content (and then out is cleared) whenever an answer
  // must leave before its handler returns.
  // The answer bytes are out followed by tail(): the body of the last answer,
  // left where the handler wrote it.
  Next consume(std::string_view in, std::string& out, Sink& sink);

  // tail() views either a text the Conn keeps alive or the calling thread's
  // response buffer, which the next answer built on this thread, for this or
  // any other connection, overwrites. So it may only be used by the thread
  // that called consume, before that thread does anything else that may
  // answer a request: send it at once, or copy what the peer does not take.
  // It is empty again at the next consume.
  std::string_view tail() const { return tail_; }
  // The text tail() views, when it is one the Conn keeps alive; or null.
  const std::shared_ptr<const std::string>& tailOwner() const { return tailOwner_; }

  // Whether bytes of an unfinished request are held.
  bool holdsInput() const { return !buf_.empty(); }

 private:
  struct Pending;
  enum class State { head, bodyLength, bodyChunked };

  // Each returns false when consume must stop with *next.
  bool stepHead(std::string_view& data, std::string& out, Sink& sink, Next* next);
  bool stepBody(std::string_view& data, std::string& out, Sink& sink, Next* next);
  // Scans and parses the head at the front of data into p, a Pending of its own.
  bool parseNext(std::string_view& data, std::unique_ptr<Pending>& p, std::string& out, Next* next);
  bool dispatch(std::string& out, Sink& sink, Next* next);
  bool refuse(std::string& out, const Refusal& r, bool head, Next* next);
  // A Pending for the next request: the calling thread's spare, or a new one.
  static std::unique_ptr<Pending> takePending();
  // The calling thread's spare, when it holds the request that data's head
  // was parsed into last time.
  static std::unique_ptr<Pending> takeRepeated(std::string_view data);
  // Done with p: it becomes the calling thread's spare, if it has none.
  static void givePending(std::unique_ptr<Pending> p);

  const Handler& handler_;
  std::string remote_;
  std::string buf_;              // input not yet used
  HeadScanner scanner_;          // how far the head at the front of buf_ was checked
  State state_ = State::head;
  bool afterPost_ = false;
  std::unique_ptr<Pending> pending_;  // a parsed request whose body is being read
  std::string_view tail_;
  std::shared_ptr<const std::string> tailOwner_;  // what tail_ views, when not the body buffer
};

// Writes a line to standard error with a local "YYYY/MM/DD hh:mm:ss " stamp
// in front, in one write.
void logServerLine(std::string_view message);

}  // namespace kerbday::httpd
