#include "platform/duration.hpp"

#include <cstdint>

namespace kerbday {

namespace {

// Appends the low prec decimal digits of v as a fraction without trailing
// zeros (".5", ".25"; nothing when they are all zero) and returns v with
// those digits removed.
std::uint64_t fracDigits(std::string& out, std::uint64_t v, int prec) {
  char digits[9];
  bool any = false;
  int n = 0;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    any = any || digit != 0;
    if (any) digits[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (any) {
    out.push_back('.');
    while (n > 0) out.push_back(digits[--n]);
  }
  return v;
}

}  // namespace

std::string formatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);

  std::string out;
  if (neg) out.push_back('-');
  if (u < 1'000'000'000) {
    if (u < 1'000) return out + std::to_string(u) + "ns";
    int prec = u < 1'000'000 ? 3 : 6;
    const char* unit = u < 1'000'000 ? "\xC2\xB5s" : "ms";
    std::string frac;
    std::uint64_t whole = fracDigits(frac, u, prec);
    return out + std::to_string(whole) + frac + unit;
  }

  std::string frac;
  std::uint64_t secs = fracDigits(frac, u, 9);
  std::uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
  std::string s = std::to_string(secs % 60) + frac + "s";
  if (secs >= 60) s = std::to_string(minutes) + "m" + s;
  if (hours > 0) s = std::to_string(hours) + "h" + s;
  return out + s;
}

}  // namespace kerbday
