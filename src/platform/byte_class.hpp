// Byte classes as lookup tables, built at compile time, for scanners that
// test every byte of their input.
#pragma once

#include <array>
#include <string_view>

namespace kerbday {

// The table of ASCII letters, digits and the bytes of extra.
constexpr std::array<bool, 256> alnumAnd(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

}  // namespace kerbday
