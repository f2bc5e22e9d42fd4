#include "platform/http_chunked.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/http.hpp"
#include "platform/http_syntax.hpp"

namespace kerbday::httpd {

namespace {

constexpr std::size_t maxLine = 4096;

// Whether a trailer field line is well-formed.
bool validTrailerLine(std::string_view line) {
  if (line[0] == ' ' || line[0] == '\t') return false;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
  for (unsigned char c : line.substr(colon + 1))
    if (!validValueByte(c)) return false;
  return true;
}

}  // namespace

std::optional<std::int64_t> parseChunkSize(std::string_view line) {
  std::size_t digits = 0;
  std::uint64_t size = 0;
  while (digits < line.size() && isHex(static_cast<unsigned char>(line[digits]))) {
    if (digits == 16) return std::nullopt;
    size = size << 4 | static_cast<std::uint64_t>(unhex(static_cast<unsigned char>(line[digits])));
    ++digits;
  }
  if (digits == 0 || size > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != ';') return std::nullopt;
  for (unsigned char c : rest)
    if (!validValueByte(c)) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

ChunkedBody::Step ChunkedBody::consume(std::string_view& data) {
  for (;;) {
    switch (part_) {
      case Part::size:
      case Part::trailer: {
        std::size_t nl = data.find('\n');
        if (nl == std::string_view::npos) return data.size() > maxLine ? Step::bad : Step::more;
        if (nl == 0 || data[nl - 1] != '\r' || nl > maxLine) return Step::bad;
        std::string_view line = data.substr(0, nl - 1);
        data.remove_prefix(nl + 1);
        if (part_ == Part::trailer) {
          if (line.empty()) return Step::done;
          if (!validTrailerLine(line)) return Step::bad;
          break;
        }
        std::optional<std::int64_t> size = parseChunkSize(line);
        if (!size) return Step::bad;
        chunkLeft_ = *size;
        part_ = *size == 0 ? Part::trailer : Part::data;
        break;
      }
      case Part::data: {
        std::int64_t room = bound_ + 1 - decoded_;
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(
            std::min(chunkLeft_, room), static_cast<std::int64_t>(data.size())));
        data.remove_prefix(n);
        chunkLeft_ -= static_cast<std::int64_t>(n);
        decoded_ += static_cast<std::int64_t>(n);
        if (decoded_ > bound_) return Step::tooBig;
        if (chunkLeft_ > 0) return Step::more;
        part_ = Part::dataEnd;
        break;
      }
      case Part::dataEnd:
        if (data.size() < 2) {
          if (!data.empty() && data[0] != '\r') return Step::bad;
          return Step::more;
        }
        if (data[0] != '\r' || data[1] != '\n') return Step::bad;
        data.remove_prefix(2);
        part_ = Part::size;
        break;
    }
  }
}

}  // namespace kerbday::httpd
