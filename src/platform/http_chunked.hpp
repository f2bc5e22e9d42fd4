// A chunked request body, read as it arrives and discarded: nobody reads a
// request body here, but its end must be found to find the next request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kerbday::httpd {

// The bytes of a chunked body that are not data (size lines with their
// extensions, trailer fields) may not exceed this, however little data they
// frame.
inline constexpr std::size_t maxFramingBytes = 1 << 20;

// The size of a chunk from its size line (CRLF removed): hex digits, then
// extensions ";name" or ";name=value" with a token or quoted-string value,
// nothing else (no whitespace). Nothing when the line is malformed or the
// size does not fit in 63 bits.
std::optional<std::int64_t> parseChunkSize(std::string_view line);

class ChunkedBody {
 public:
  enum class Step {
    more,    // all of data used: read more
    done,    // the body ended; data starts after it
    bad,     // malformed
    tooBig,  // more data than bound bytes, or more framing than maxFramingBytes
  };
  explicit ChunkedBody(std::int64_t bound) : bound_(bound) {}

  // Takes from the front of data what belongs to the body. data holds what
  // the last call left, followed by any new bytes.
  Step consume(std::string_view& data);

 private:
  enum class Part { size, data, dataEnd, trailer };
  Part part_ = Part::size;
  std::int64_t chunkLeft_ = 0;  // data bytes of the current chunk
  std::int64_t decoded_ = 0;    // data bytes seen so far
  std::size_t framing_ = 0;     // bytes of size and trailer lines seen so far
  std::size_t scanned_ = 0;     // bytes of the current line already searched
  std::int64_t bound_;
};

}  // namespace kerbday::httpd
