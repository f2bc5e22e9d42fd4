#include "platform/terminal_text.hpp"

#include <cstdint>
#include <cstring>

#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace kerbday {

namespace {

// Whether one of the eight octets in w is below 0x20 or at least 0x7F; may
// also say so for a 0x7E that follows an 0xFF, which the caller then looks
// at octet by octet.
bool wordNeedsLook(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  const std::uint64_t below = (w - 0x20 * ones) & ~w & highs;
  const std::uint64_t above = (w | (w + ones)) & highs;
  return (below | above) != 0;
}

// The end of the run from i on that needs no closer look: printable ASCII
// and HTAB, the bulk of any log argument, copied without decoding.
std::size_t plainRunEnd(std::string_view s, std::size_t i) {
  for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (wordNeedsLook(w)) break;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c - 0x20u >= 0x5Fu && c != '\t') break;
  }
  return i;
}

void appendEscape(std::string& out, char32_t rune) {
  switch (rune) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  if (rune < 0x80) {
    out += "\\x";
    hex::append(out, rune, 2);
  } else {
    out += "\\u";
    hex::append(out, rune, 4);
  }
}

}  // namespace

bool steersTerminal(char32_t r) {
  if (r < 0x20) return r != '\t';
  if (r >= 0x7F && r <= 0x9F) return true;
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

void appendTerminalSafe(std::string& out, std::string_view s) {
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = plainRunEnd(s, 0); i < s.size(); i = plainRunEnd(s, i)) {
    const auto [rune, n] = utf8::decode(s, i);
    if (rune != utf8::kInvalid && !steersTerminal(rune)) {
      i += n;
      continue;
    }
    out.append(s.substr(plain, i - plain));
    if (rune == utf8::kInvalid) {
      for (std::size_t k = i; k < i + n; ++k) {
        out += "\\x";
        hex::appendByte(out, static_cast<unsigned char>(s[k]));
      }
    } else {
      appendEscape(out, rune);
    }
    i += n;
    plain = i;
  }
  out.append(s.substr(plain));
}

}  // namespace kerbday
