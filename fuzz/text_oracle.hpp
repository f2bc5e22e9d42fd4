// UTF-8 as the harnesses read it, written apart from the service's decoder
// so that the two check each other.
#pragma once

#include <cstddef>
#include <string_view>

namespace kerbday::fuzz {

// The length of the maximal subpart at s[i] by Unicode's table of
// well-formed sequences, and in whole whether it is a whole character.
inline std::size_t sequenceAt(std::string_view s, std::size_t i, bool& whole) {
  const unsigned c = static_cast<unsigned char>(s[i]);
  whole = true;
  if (c < 0x80) return 1;
  const std::size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                        : c >= 0xE0 && c <= 0xEF ? 3
                        : c >= 0xF0 && c <= 0xF4 ? 4
                                                 : 0;
  whole = false;
  if (n == 0) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return k;
    const unsigned b = static_cast<unsigned char>(s[i + k]);
    unsigned lo = 0x80, hi = 0xBF;
    if (k == 1 && c == 0xE0) lo = 0xA0;
    if (k == 1 && c == 0xED) hi = 0x9F;
    if (k == 1 && c == 0xF0) lo = 0x90;
    if (k == 1 && c == 0xF4) hi = 0x8F;
    if (b < lo || b > hi) return k;
  }
  whole = true;
  return n;
}

// Whether the whole character at s[i], n octets long, is a C1 control.
inline bool isC1(std::string_view s, std::size_t i, std::size_t n) {
  return n == 2 && static_cast<unsigned char>(s[i]) == 0xC2 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

}  // namespace kerbday::fuzz
