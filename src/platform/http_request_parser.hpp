// Reading a request head: finding its end in bytes that arrive in pieces,
// then turning it into a Request and the facts its answer depends on, or
// into the server's refusal. Pure, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/http_framing.hpp"
#include "platform/http_refusal.hpp"

namespace kerbday::httpd {

// The request head (request line and header fields) may not exceed this.
inline constexpr std::size_t maxHeaderBytes = (1 << 20) + 4096;
// Nor hold more field lines than this: each field costs the map far more
// than its bytes, and no real client sends more than a few dozen.
inline constexpr std::size_t maxHeaderFields = 1000;

// A request line, split and checked: its parts are the first methodSize
// bytes of the head, then targetSize after a space, then protoSize after
// another.
struct RequestLine {
  std::size_t methodSize = 0, targetSize = 0, protoSize = 0;
  int major = 0, minor = 0;
};

// Finds the end of a request head, checking each line as it completes so
// that a malformed head is refused without waiting for its end. Each byte is
// looked at once however the head is split.
class HeadScanner {
 public:
  enum class Result { more, done, refused };

  // data holds the head from its first byte: the same bytes as at the last
  // call, and maybe more.
  Result scan(std::string_view data);
  // After done: the head's size, its final empty line included, and its
  // request line.
  std::size_t headSize() const { return end_; }
  const RequestLine& requestLine() const { return line_; }
  // After refused: the answer.
  const Refusal& refusal() const { return *refusal_; }
  // Whether a well-formed request line asked for HEAD.
  bool head() const { return head_; }
  // Whether no byte has been looked at yet.
  bool fresh() const { return pos_ == 0; }

 private:
  Result refuse(const Refusal& r) {
    refusal_ = &r;
    return Result::refused;
  }
  std::size_t pos_ = 0;        // the next byte to look at
  std::size_t lineStart_ = 0;  // where the line being read starts
  std::size_t end_ = 0;
  std::size_t fieldLines_ = 0;
  bool head_ = false;
  RequestLine line_;
  const Refusal* refusal_ = nullptr;
};

// A request head read whole.
struct ParsedRequest {
  Request req;
  RequestFacts facts;
  std::int64_t contentLength = 0;  // -1: chunked
  bool globalOptions = false;      // "OPTIONS *"
  bool expectFailed = false;       // an Expect other than 100-continue
};

// Parses a head that HeadScanner found complete, with the request line it
// found. Fills into, which must be fresh (or recycled), and returns nothing,
// or returns the refusal.
std::optional<Refusal> parseHead(std::string_view head, const RequestLine& line,
                                 std::string_view remoteAddr, ParsedRequest& into);

// Makes p as a fresh ParsedRequest, but with the storage of the texts and
// the header map a head fills kept, so that parsing into it again allocates
// nothing. Texts grown past a bound are let go.
void recycle(ParsedRequest& p);

}  // namespace kerbday::httpd
