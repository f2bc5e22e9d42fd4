// UTF-8 decoding and encoding, shared by every unit that looks at text
// character by character. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kerbday::utf8 {

// The rune of a sequence that is not well-formed.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
  char32_t rune;     // the code point, or kInvalid
  std::size_t size;  // octets taken, at least 1
};

Decoded decodeMultibyte(std::string_view s, std::size_t i);

// The character at s[i]. A well-formed sequence gives its code point and
// length. Anything else (a stray continuation octet, C0, C1 or F5..FF, an
// overlong form, a surrogate, a value past U+10FFFF, a sequence cut short)
// gives kInvalid and the length of its maximal subpart: the octets that
// begin a well-formed sequence but do not finish one, or the one octet that
// cannot begin any. Replacing each such subpart with U+FFFD is the Unicode
// and WHATWG way of decoding.
// REQUIRES: i < s.size().
inline Decoded decode(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  return decodeMultibyte(s, i);
}

// Appends the encoding of rune. REQUIRES: a scalar value (at most U+10FFFF,
// not a surrogate).
void append(std::string& out, char32_t rune);

// Whether c has the form 10xxxxxx, which never begins a character.
inline bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace kerbday::utf8
