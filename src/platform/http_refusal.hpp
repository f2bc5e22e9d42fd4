// The server's own answers to requests that never reach the handler: plain
// text, no length, and the connection ends after them.
#pragma once

#include <string>
#include <string_view>

namespace kerbday::httpd {

struct Refusal {
  std::string_view statusLine;  // "400 Bad Request"
  std::string_view body;
};

inline constexpr Refusal badRequest{"400 Bad Request", "400 Bad Request"};
inline constexpr Refusal headTooLarge{"431 Request Header Fields Too Large",
                                      "431 Request Header Fields Too Large"};
inline constexpr Refusal missingHost{"400 Bad Request: missing required Host header",
                                     "400 Bad Request: missing required Host header"};
inline constexpr Refusal malformedHost{"400 Bad Request: malformed Host header",
                                       "400 Bad Request: malformed Host header"};
inline constexpr Refusal unsupportedVersion{
    "505 HTTP Version Not Supported: unsupported protocol version",
    "505 HTTP Version Not Supported: unsupported protocol version"};
inline constexpr Refusal unsupportedEncoding{"501 Not Implemented", "Unsupported transfer encoding"};

// Appends the answer r; an answer to HEAD goes without its body.
void appendRefusal(std::string& out, const Refusal& r, bool head);

}  // namespace kerbday::httpd
