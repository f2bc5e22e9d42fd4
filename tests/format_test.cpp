/*
 * Checks the text formatter, the quoting it uses for %q, the mode that escapes control characters
 * in arguments, and the compact form of durations. Mistakes in a call do not throw but leave a
 * marker in the result, so the tests compare whole strings.
 */
#include "platform/format.hpp"

#include <gtest/gtest.h>

#include "platform/error.hpp"

namespace kerbday {
namespace {

using namespace std::chrono_literals;

TEST(Format, Verbs) {
  EXPECT_EQ(sprintf("<-- %s %s from %s", "GET", "/a?b", "192.0.2.10:51234"),
            "<-- GET /a?b from 192.0.2.10:51234");
  EXPECT_EQ(sprintf("--> %d (%s) in %s", 404, "Not Found", Duration(45200ns)),
            "--> 404 (Not Found) in 45.2\u00b5s");
  EXPECT_EQ(sprintf("%v %v %v", std::string("text"), -7, Duration(24h)), "text -7 24h0m0s");
  EXPECT_EQ(sprintf("%v", Error("boom")), "boom");
  // The largest unsigned 64-bit value; passing through a signed type would print -1.
  EXPECT_EQ(sprintf("100%% %d", std::uint64_t{18446744073709551615u}), "100% 18446744073709551615");
  EXPECT_EQ(sprintf("no verbs"), "no verbs");
}

TEST(Format, ArgumentsAreNotScannedAgain) {
  EXPECT_EQ(sprintf("Invalid date: %v", "50%d off %s"), "Invalid date: 50%d off %s");
}

// In order: wrong type, missing argument, surplus argument, a % at the end, and an unknown verb.
TEST(Format, MistakesLeaveVisibleMarkers) {
  EXPECT_EQ(sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(sprintf("%s and %s", "a"), "a and %!s(MISSING)");
  EXPECT_EQ(sprintf("%s", "a", 3), "a%!(EXTRA int=3)");
  EXPECT_EQ(sprintf("end %"), "end %!(NOVERB)");
  EXPECT_EQ(sprintf("%x", 3), "%!x(int=3)");
}

TEST(Format, Quote) {
  const struct { std::string_view in, want; } cases[] = {
      {"7d", R"("7d")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff" "a", R"("\xffa")"},
      {"caf\xc3\xa9 \xc2\xb5s", "\"caf\xc3\xa9 \xc2\xb5s\""},
      {"\xc2\x85", R"("\u0085")"},
      {"a\xc2\xa0" "b", R"("a\u00a0b")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
  EXPECT_EQ(sprintf("invalid value %q for flag -%s: %v", "7d", "updateInterval", "parse error"),
            "invalid value \"7d\" for flag -updateInterval: parse error");
}

TEST(Format, TerminalSafeEscapesArgumentsButNotTheFormat) {
  // Needs at least one argument, because list cannot be an array of length zero.
  auto safe = [](std::string_view format, const auto&... args) {
    const FormatArg list[] = {FormatArg(args)...};
    std::string out;
    appendFormat(out, format, list, TextArgs::terminalSafe);
    return out;
  };
  EXPECT_EQ(safe("\x1b[31m%s %v\n", "a\nb", Error("x\x1b]0;t\x07")), "\x1b[31ma\\nb x\\x1b]0;t\\x07\n");
  EXPECT_EQ(safe("%v %s", std::string("\xe2\x80\xae"), "\xff"), "\\u202e \\xff");
  // The markers for mistakes carry argument text too, so that is escaped as well, while %q output
  // is not escaped twice.
  EXPECT_EQ(safe("%d|%q", "\r", "\xc2\x9b"), "%!d(string=\\r)|\"\\u009b\"");
  EXPECT_EQ(safe("%s", "a", "\n"), "a%!(EXTRA string=\\n)");
  // Tabs and backslashes in arguments are left alone in this mode.
  EXPECT_EQ(safe("%s %d %s", "tab\tand\\", 42, Duration(45200ns)), "tab\tand\\ 42 45.2\u00b5s");
  EXPECT_EQ(sprintf("%s", "a\nb"), "a\nb");
}

TEST(Format, DurationCompactForm) {
  // Below a second the unit follows the size, so 999999999ns stays in ms; from an hour up, zero
  // minutes and seconds are still written. INT64_MIN has no positive counterpart in 64 bits, so a
  // plain negation would overflow.
  const struct { Duration d; std::string_view want; } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},           {850ns, "850ns"},
      {1000ns, "1\u00b5s"}, {45200ns, "45.2\u00b5s"}, {162310000ns, "162.31ms"},
      {999999999ns, "999.999999ms"}, {1s, "1s"},    {2500ms, "2.5s"},
      {63200ms, "1m3.2s"},  {24h, "24h0m0s"},       {168h, "168h0m0s"},
      {-24h, "-24h0m0s"},   {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace kerbday
