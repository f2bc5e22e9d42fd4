/*
 * Walks a chunked body as a state machine that keeps only counters between calls and removes bytes
 * from the caller's view as it accepts them. A size line leads to data, its closing CRLF and the
 * next size line; size zero leads to trailer lines until an empty one. An unfinished line stays in
 * the view, so the caller must present it again with new bytes appended.
 */
#include "platform/http_chunked.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/http.hpp"
#include "platform/http_syntax.hpp"

namespace kerbday::httpd {

namespace {

constexpr std::size_t maxLine = 4096;

std::size_t tokenLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

// The length of the quoted-string at the front of s, or 0 when there is none
// or it does not end.
std::size_t quotedLength(std::string_view s) {
  // Zero can mean failure because even an empty quoted string, two quotes, has length 2.
  if (s.empty() || s[0] != '"') return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      // Steps over the escaped byte, so a backslash before a quote does not end the string.
      if (++i == s.size() || !validValueByte(static_cast<unsigned char>(s[i]))) return 0;
    } else if (!validValueByte(c)) {
      return 0;
    }
  }
  return 0;
}

// Whether a trailer field line is well-formed.
bool validTrailerLine(std::string_view line) {
  // Reading line[0] needs a non-empty line; consume handles the empty one first.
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
    // Sixteen digits fill 64 bits; another shift would lose the top ones. Leading zeros count too.
    if (digits == 16) return std::nullopt;
    size = size << 4 | static_cast<std::uint64_t>(unhex(static_cast<unsigned char>(line[digits])));
    ++digits;
  }
  if (digits == 0 || size > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  std::string_view ext = line.substr(digits);
  while (!ext.empty()) {
    if (ext[0] != ';') return std::nullopt;
    ext.remove_prefix(1);
    std::size_t name = tokenLength(ext);
    if (name == 0) return std::nullopt;
    ext.remove_prefix(name);
    // A name without a value is complete; the loop then requires the end or another semicolon.
    if (ext.empty() || ext[0] != '=') continue;
    ext.remove_prefix(1);
    std::size_t value = ext.starts_with("\"") ? quotedLength(ext) : tokenLength(ext);
    if (value == 0) return std::nullopt;
    ext.remove_prefix(value);
  }
  return static_cast<std::int64_t>(size);
}

ChunkedBody::Step ChunkedBody::consume(std::string_view& data) {
  for (;;) {
    switch (part_) {
      case Part::size:
      case Part::trailer: {
        // Resumes after the bytes already searched, so a line arriving in small pieces is not
        // rescanned from its start.
        std::size_t nl = data.find('\n', std::min(scanned_, data.size()));
        if (nl == std::string_view::npos) {
          scanned_ = data.size();
          return data.size() > maxLine ? Step::bad : Step::more;
        }
        scanned_ = 0;
        if (nl == 0 || data[nl - 1] != '\r' || nl > maxLine) return Step::bad;
        framing_ += nl + 1;
        if (framing_ > maxFramingBytes) return Step::tooBig;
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
        // Leaves room for one byte past the bound: with bound 10 and 10 decoded, room is 1, and
        // taking it makes 11, which is tooBig. Exactly 10 passes.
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
          // A lone CR stays in data until its LF arrives.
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
