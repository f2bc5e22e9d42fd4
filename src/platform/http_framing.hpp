// How one answer is framed on the wire (Content-Length, chunked, or ended by
// closing the connection) and whether the connection carries another request
// afterwards. Pure functions of the request's and the response's facts, so
// that the writer only gathers those facts and acts on the decision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kerbday::httpd {

// What the answer's framing depends on in the request.
struct RequestFacts {
  bool head = false;
  bool proto11 = false;          // HTTP/1.1 or later
  bool wantsClose = false;       // the connection must end after this answer
  bool wants10KeepAlive = false; // HTTP/1.0 with Connection: keep-alive
  bool expectUnread = false;     // 100-continue body never asked for
  bool bodyTooBig = false;       // body left unread past the discard bound
};

// What it depends on in the handler's header, as it stood at WriteHeader.
struct ResponseFacts {
  int status = 200;
  std::int64_t declaredLength = -1;        // a valid Content-Length field, or -1
  std::string_view transferEncoding = {};  // its first value, or empty
  std::string_view connection = {};        // the first Connection value
  bool hasConnection = false;
  bool hasType = false;                    // Content-Type set
  bool hasEncoding = false;                // Content-Encoding set to something
};

struct Framing {
  // The body length the writer holds the handler to (-1: none). It stays the
  // declared length even when that is not sent (see conflicting).
  std::int64_t length = -1;
  bool addLength = false;            // append "Content-Length: <length>"
  bool chunked = false;              // chunks, "Transfer-Encoding: chunked" appended
  bool closeAfter = false;           // the connection ends after this answer
  bool sniffType = false;            // append a Content-Type found from the body
  std::string_view connection = {};  // a Connection field to append, or empty
  // The handler's fields left out of the head.
  bool skipLength = false, skipTransferEncoding = false, skipConnection = false, skipType = false;
  bool conflicting = false;  // Content-Length and Transfer-Encoding both set: log it
};

// Whether an answer with this status may carry a body.
bool bodyAllowedForStatus(int status);

// The framing of one answer. bodySize is the size of the body bytes at hand
// when the head goes out; handlerDone says whether they are the whole body.
Framing frame(const RequestFacts& req, const ResponseFacts& resp, std::size_t bodySize,
              bool handlerDone);

// Whether the connection may carry another request once the answer framed
// by f is complete, with written body bytes from the handler and whether
// sending failed.
bool connectionReusable(const Framing& f, const RequestFacts& req, int status,
                        std::int64_t written, bool sendFailed);

}  // namespace kerbday::httpd
