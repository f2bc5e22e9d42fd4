/*
 * Turns nanosecond counts into compact text and parses such text back. Both directions work on an
 * unsigned magnitude with the sign kept apart, because the magnitude of the lowest count, 2^63,
 * does not fit the signed type. formatDuration takes fraction digits off the low end and splits
 * what is left into units; parseDuration adds up number-and-unit pairs, with range checks that
 * keep the sums from wrapping.
 */
#include "platform/duration.hpp"

#include <cstdint>
#include <limits>

namespace kerbday {

namespace {

// Appends the low prec decimal digits of v as a fraction without trailing
// zeros (".5", ".25"; nothing when they are all zero) and returns v with
// those digits removed.
std::uint64_t fracDigits(std::string& out, std::uint64_t v, int prec) {
  // Filled from the last digit and written out backwards, so prec must not exceed 9. For v = 45200
  // and prec = 3 the two zeros are dropped, out gets ".2" and 45 is returned.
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
  // Subtracting in unsigned arithmetic is defined for the minimum too, where -ns would overflow.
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
  // Built from the right. Minutes appear from 60 seconds on even when zero, so 3600 seconds give
  // 1h0m0s.
  std::string s = std::to_string(secs % 60) + frac + "s";
  if (secs >= 60) s = std::to_string(minutes) + "m" + s;
  if (hours > 0) s = std::to_string(hours) + "h" + s;
  return out + s;
}

namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the minimum

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the unit in nanoseconds, or 0 for an unknown or empty name. The micro sign and the Greek
// letter mu are both accepted.
std::uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

// floor(0.<digits> * unit), exact for any number of digits: working from the
// last digit, floor((d + x) / 10) equals floor((d + floor(x)) / 10), so the
// running value never needs more than an integer below unit.
std::uint64_t fractionOf(std::string_view digits, std::uint64_t unit) {
  std::uint64_t t = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    t = (static_cast<std::uint64_t>(*it - '0') * unit + t) / 10;
  }
  return t;
}

}  // namespace

std::optional<Duration> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;

  std::uint64_t total = 0;  // magnitude, at most kLimit
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;

    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Keeps the multiplication from wrapping; the test after it enforces the limit itself.
      if (whole > kLimit / 10) return std::nullopt;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kLimit) return std::nullopt;
    }
    bool digitsBefore = i > 0;
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
      std::size_t start = ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
      frac = s.substr(start, i - start);
    }
    if (!digitsBefore && frac.empty()) return std::nullopt;  // ".", ".s"
    s.remove_prefix(i);

    // The unit runs to the next digit or point, so "1h30m" splits before the 3, while "1h-30m"
    // yields the unknown unit "h-".
    std::size_t n = 0;
    while (n < s.size() && s[n] != '.' && !isDigit(s[n])) ++n;
    std::uint64_t unit = unitOf(s.substr(0, n));
    if (unit == 0) return std::nullopt;  // missing or unknown unit
    s.remove_prefix(n);

    if (whole > kLimit / unit) return std::nullopt;
    std::uint64_t v = whole * unit + fractionOf(frac, unit);
    // v is tested first because kLimit - v would wrap for a larger v.
    if (v > kLimit || total > kLimit - v) return std::nullopt;
    total += v;
  }
  // A magnitude of exactly 2^63 is valid only with a minus sign, where it becomes the minimum.
  if (neg) {
    return Duration(static_cast<std::int64_t>(0 - total));
  }
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace kerbday
