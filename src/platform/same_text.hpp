// Equality of texts, without a call for short ones: most of the names and
// values an answer is built from are a few bytes long, and there the
// library's comparison costs more in its call than in its work.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kerbday {

// Whether a and b hold the same bytes.
inline bool sameText(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  // Two loads from each end, overlapping when the text is shorter than
  // both together.
  auto ends = [&](auto word) {
    constexpr std::size_t w = sizeof word;
    decltype(word) p0, q0, p1, q1;
    std::memcpy(&p0, p, w);
    std::memcpy(&q0, q, w);
    std::memcpy(&p1, p + n - w, w);
    std::memcpy(&q1, q + n - w, w);
    return ((p0 ^ q0) | (p1 ^ q1)) == 0;
  };
  if (n > 16) return std::memcmp(p, q, n) == 0;
  if (n >= 8) return ends(std::uint64_t{});
  if (n >= 4) return ends(std::uint32_t{});
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

}  // namespace kerbday
