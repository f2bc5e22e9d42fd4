/*
 * Pins a compact text form for nanosecond counts from both sides: tables fix what the formatter
 * prints and what the parser accepts or refuses, and a last test feeds one into the other. The
 * parser takes more spellings than the formatter produces (1440m reads as 24 hours, which prints
 * as 24h0m0s), so a count must survive the round trip but a text need not.
 */
#include "platform/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kerbday {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Lies one further from zero than kMax, so negating it overflows a signed 64-bit integer.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Below a second a single unit carries the fraction; from a second on, the form is hours, minutes
// and seconds. Once a larger unit is shown the smaller ones stay, zeros included: 3600 s gives
// 1h0m0s. Trailing zeros of a fraction go, so 45,200 ns prints as 45.2 of the micro unit.
TEST(FormatDuration, CompactForm) {
  const struct {
    Duration in;
    std::string_view want;
  } cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(850), "850ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\xC2\xB5s"},
      {nanoseconds(45'200), "45.2\xC2\xB5s"},
      {nanoseconds(1'001), "1.001\xC2\xB5s"},
      {milliseconds(1), "1ms"},
      {nanoseconds(162'310'000), "162.31ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(2'500), "2.5s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {seconds(59), "59s"},
      {seconds(60), "1m0s"},
      {milliseconds(63'200), "1m3.2s"},
      {seconds(3600), "1h0m0s"},
      {hours(24), "24h0m0s"},
      {hours(168), "168h0m0s"},
      {hours(1) + seconds(5), "1h0m5s"},
      {-hours(24), "-24h0m0s"},
      {-nanoseconds(850), "-850ns"},
      {-milliseconds(1'500), "-1.5s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

// Terms are summed and a unit may repeat, so 1h1h is two hours, and a leading sign covers the
// whole sum. Anything finer than a nanosecond is dropped: the long 0.333...h falls just short of
// 1,200 s and gives 1,199,999,999,999 ns.
TEST(ParseDuration, AcceptsTheGrammar) {
  const struct {
    std::string_view in;
    Duration want;
  } cases[] = {
      {"0", Duration::zero()},
      {"+0", Duration::zero()},
      {"-0", Duration::zero()},
      {"0s", Duration::zero()},
      {"-0h", Duration::zero()},
      {"24h", hours(24)},
      {"+24h", hours(24)},
      {"-24h", -hours(24)},
      {"1440m", hours(24)},
      {"10080m", hours(168)},
      {"1.5h", minutes(90)},
      {"2h45m", hours(2) + minutes(45)},
      {"1h1h", hours(2)},
      {"1s2ms3us4ns", nanoseconds(1'002'003'004)},
      {"5\xC2\xB5s", microseconds(5)},  // micro sign
      {"5\xCE\xBCs", microseconds(5)},  // Greek mu
      {"5us", microseconds(5)},
      {".5h", minutes(30)},
      {"1.h", hours(1)},
      {"-.5s", -milliseconds(500)},
      {"23h59m59s", hours(24) - seconds(1)},
      {"168h0m0.000000001s", hours(168) + nanoseconds(1)},
      {"0000000000000000000000001s", seconds(1)},
      {"1.0000000001s", seconds(1)},          // beyond a nanosecond: truncated
      {"1.9999999999s", nanoseconds(1'999'999'999)},  // not rounded up
      {"0.3333333333333333333333h", nanoseconds(1'199'999'999'999)},
      {"1.00000000000000000000000000000000000001ns", nanoseconds(1)},
      {"9223372036.854775807s", Duration(kMax)},
      {"9223372036854775807ns", Duration(kMax)},
      {"-9223372036.854775808s", Duration(kMin)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"2562047h47m16.854775807s", Duration(kMax)},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// Several numbers sit just past the range: 2562048h is 9,223,372,800 s, against a maximum near
// 9,223,372,036.85 s. 2^64 ns would wrap to zero in unsigned 64-bit arithmetic. Two terms of 2^62
// ns each fit, but their sum of 2^63 is one above kMax, so the total needs a check as well as each
// term.
TEST(ParseDuration, RejectsEverythingElse) {
  const std::string_view cases[] = {
      "",
      "-",
      "+",
      "00",
      "0.0",  // only the lone 0 goes without a unit
      "+-1s",
      "1",  // a number other than a lone 0 needs a unit
      "-1",
      "7d",  // no day unit
      "1w",
      "1H",
      "1S",
      "1sec",
      "1hx",
      "1h ",
      " 1h",
      "1 h",
      ".",
      ".s",
      "-.s",
      "s",
      "h1",
      "1.2.3s",
      "1h-1m",
      "++1s",
      "--1s",
      "1e3s",
      "1\xC2s",  // half a micro sign
      "\xCE\xBC" "s",
      "9223372036.854775808s",
      "9223372036854775808ns",
      "-9223372036.854775809s",
      "-9223372036854775809ns",
      "2562048h",
      "9223372036854775807ns1ns",
      "-9223372036854775808ns1ns",
      "99999999999999999999ns",
      "18446744073709551616ns",
      "4611686018427387904ns4611686018427387904ns",
  };
  for (const auto& c : cases) EXPECT_FALSE(parseDuration(c).has_value()) << c;
}

TEST(ParseDuration, RoundTripsTheCompactForm) {
  const std::int64_t values[] = {0,      1,          999,           1'000,       45'200,
                                 -45'200, 162'310'000, 1'000'000'001, 86'400'000'000'000,
                                 kMax,   kMin,        kMin + 1,      -1};
  for (std::int64_t v : values) {
    auto got = parseDuration(formatDuration(Duration(v)));
    ASSERT_TRUE(got.has_value()) << v;
    EXPECT_EQ(got->count(), v);
  }
}

}  // namespace
}  // namespace kerbday
