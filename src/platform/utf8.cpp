/*
 * Decodes one multi-octet UTF-8 sequence and encodes one code point, keeping no state. The lead
 * octet fixes the length, the first payload bits and the range of the second octet; each
 * continuation octet then adds six bits. ASCII is answered inline by decode and does not need to
 * come here.
 */
#include "platform/utf8.hpp"

namespace kerbday::utf8 {

Decoded decodeMultibyte(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t rune;
  // The range of the second octet narrows for E0 (no overlong forms), ED (no
  // surrogates), F0 (no overlong forms) and F4 (nothing past U+10FFFF).
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    rune = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    rune = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    rune = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  for (std::size_t k = 1; k < n; ++k) {
    // A sequence broken at octet k takes only the k octets before it, so decoding resumes at the
    // offending one: E2 82 41 gives kInvalid with size 2, then 41.
    if (i + k >= s.size()) return {kInvalid, k};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return {kInvalid, k};
    rune = rune << 6 | (b & 0x3F);
    // The narrowed range holds for the second octet alone.
    lo = 0x80;
    hi = 0xBF;
  }
  return {rune, n};
}

// U+20AC, for example, becomes E2 82 AC.
void append(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

}  // namespace kerbday::utf8
