// Byte classes and small text helpers of HTTP/1.x messages, shared by the
// request parser and the response writer. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kerbday::httpd {

// A non-empty run of token characters (a method, a field name).
bool isToken(std::string_view s);
// Field values: visible ASCII, space, tab and any byte from 0x80 on.
inline bool validValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }
inline bool isCTL(unsigned char c) { return c < 0x20 || c == 0x7f; }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isAlnum(unsigned char c) {
  return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
inline bool isHex(unsigned char c) {
  return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
// REQUIRES: isHex(c).
inline int unhex(unsigned char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// ASCII comparison ignoring letter case.
bool equalFold(std::string_view a, std::string_view b);
// s without the spaces and tabs at its ends.
std::string_view trimSpace(std::string_view s);
// Whether v holds token as a whole word of a comma or space separated list,
// ignoring letter case.
bool hasToken(std::string_view v, std::string_view token);
// A non-negative decimal number of digits only; nothing when it is not one
// or does not fit.
std::optional<std::int64_t> parseDecimal(std::string_view s);

}  // namespace kerbday::httpd
