// Hexadecimal digits, written and read: the one table every escape uses.
#pragma once

#include <cstdint>
#include <string>

namespace kerbday::hex {

inline constexpr char kLower[] = "0123456789abcdef";
inline constexpr char kUpper[] = "0123456789ABCDEF";

// Appends the low width hex digits of v, most significant first, from the
// digit set given (kLower or kUpper).
inline void append(std::string& out, std::uint32_t v, int width, const char* digits = kLower) {
  for (int shift = 4 * (width - 1); shift >= 0; shift -= 4) out += digits[(v >> shift) & 0x0F];
}

// Appends the two hex digits of one octet.
inline void appendByte(std::string& out, unsigned char b, const char* digits = kLower) {
  append(out, b, 2, digits);
}

// The value of a hex digit of either case, or -1.
constexpr int value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kerbday::hex
