// Date-times held as UTC to the nanosecond, from 1 January of year 1
// (the zero date-time) on. Plain values; comparison orders instants.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace kerbday {

struct DateTime {
  std::chrono::sys_seconds sec{zeroSeconds()};  // whole seconds since the Unix epoch
  std::int32_t nsec = 0;                        // 0 .. 999'999'999

  // 0001-01-01T00:00:00 UTC.
  static constexpr std::chrono::sys_seconds zeroSeconds() {
    return std::chrono::sys_days{std::chrono::year{1} / 1 / 1};
  }
  static DateTime fromCivil(int year, unsigned month, unsigned day, unsigned hour,
                            unsigned minute, unsigned second, std::int32_t nsec = 0) {
    using namespace std::chrono;
    auto d = sys_days{std::chrono::year{year} / month / day};
    return DateTime{d + hours{hour} + minutes{minute} + seconds{second}, nsec};
  }
  static DateTime now() {
    auto t = std::chrono::system_clock::now();
    auto s = std::chrono::floor<std::chrono::seconds>(t);
    return DateTime{s, static_cast<std::int32_t>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(t - s).count())};
  }

  bool isZero() const { return sec == zeroSeconds() && nsec == 0; }
  DateTime addSeconds(std::int64_t s) const { return DateTime{sec + std::chrono::seconds{s}, nsec}; }

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

}  // namespace kerbday
