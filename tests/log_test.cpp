/*
 * Checks the text of log lines by giving the logger a replaced environment: a sink that collects
 * lines, a fixed clock and a fixed UTC offset, so that whole lines can be compared. Other tests
 * call the timestamp functions directly, with the cached form held against the plain one. The
 * remaining ones depend on real process state, namely environment variables, standard error and
 * the time zone, and one of them forks to keep its changes out of the test process.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/console.hpp"

#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kerbday {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2019-06-01T13:03:07.250Z, shown at +01:00 by default.
constexpr auto kNow = sys_days{2019y / 6 / 1} + 13h + 3min + 7s + 250ms;

// The logger's callbacks hold a reference to this, so it must outlive the logger. clockReads tells
// whether a suppressed line still cost a look at the clock.
struct Captured {
  std::vector<std::string> lines;
  int clockReads = 0;
};

std::unique_ptr<defaultLogger> testLogger(Captured& out, bool color, bool quiet,
                                          system_clock::time_point now = kNow, int offset = 3600) {
  // The order is sink, clock, UTC offset. The time and offset are captured by value, since the
  // callbacks run after this function has returned.
  LogEnvironment env{
      [&out](std::string_view line) { out.lines.emplace_back(line); },
      [&out, now] {
        ++out.clockReads;
        return now;
      },
      [offset](system_clock::time_point) { return offset; },
  };
  return std::make_unique<defaultLogger>(std::move(env), color, quiet);
}

Context withReqID(std::string_view id) { return Context().WithValue<reqIDKey>(ShortText(id)); }

TEST(Log, WorkedExamples) {
  Captured out;
  auto log = testLogger(out, false, false);
  log->Log(LevelInfo, withReqID("7"), "Fetching a fresh copy of data");
  log->Log(LevelDebug, withReqID("8"), "Skipping update and serving data from cache");
  log->Log(LevelWarn, withReqID("7"), "Some data was unexpectedly missing in form");
  log->Log(LevelError, Context(), "Invalid updateInterval set. Must be at least 24h");
  log->Log(LevelWarn, withReqID("9"), "--> %d (%s) in %s", 404, "Not Found", Duration(45200ns));
  // The sink receives each line with its line feed. Without a request ID in the context the "req:"
  // part is left out completely, with no gap in its place.
  const std::vector<std::string> want = {
      "2019-06-01T14:03:07.250+01:00 [INF] req:7 Fetching a fresh copy of data\n",
      "2019-06-01T14:03:07.250+01:00 [DBG] req:8 Skipping update and serving data from cache\n",
      "2019-06-01T14:03:07.250+01:00 [WRN] req:7 Some data was unexpectedly missing in form\n",
      "2019-06-01T14:03:07.250+01:00 [ERR] Invalid updateInterval set. Must be at least 24h\n",
      "2019-06-01T14:03:07.250+01:00 [WRN] req:9 --> 404 (Not Found) in 45.2\u00b5s\n",
  };
  EXPECT_EQ(out.lines, want);
}

// Lines are built in buffers each thread reuses: a line must carry nothing
// of the one before, also when it is logged from inside the writing of
// another, and after a line too long for the buffers to be kept.
TEST(Log, EachLineIsBuiltAfresh) {
  std::vector<std::string> lines;
  // Declared before the environment because the sink calls back into it, and filled only once the
  // environment exists.
  std::unique_ptr<defaultLogger> log;
  LogEnvironment env{
      [&](std::string_view line) {
        // The nested line is logged before the outer one is stored, so "inner" comes first in the
        // result, and the outer view must still read correctly afterwards. The nesting ends there
        // because "inner" does not contain "outer".
        if (line.find("outer") != std::string_view::npos) log->Log(LevelInfo, withReqID("2"), "inner");
        lines.emplace_back(line);
      },
      [] { return system_clock::time_point(kNow); },
      [](system_clock::time_point) { return 0; },
  };
  log = std::make_unique<defaultLogger>(std::move(env), false, false);
  const std::string longText(40000, 'x');
  log->Log(LevelInfo, withReqID("1"), "%s", longText);
  log->Log(LevelInfo, withReqID("1"), "outer %s", "text");
  log->Log(LevelInfo, Context(), "short");
  const std::vector<std::string> want = {
      "2019-06-01T13:03:07.250Z [INF] req:1 " + longText + "\n",
      "2019-06-01T13:03:07.250Z [INF] req:2 inner\n",
      "2019-06-01T13:03:07.250Z [INF] req:1 outer text\n",
      "2019-06-01T13:03:07.250Z [INF] short\n",
  };
  EXPECT_EQ(lines, want);
}

// Colour starts after the timestamp and is reset before the line feed, so it does not run on into
// the next line. Warnings, errors and debug lines have a colour; info, all and unnamed levels have
// none. A level without a tag leaves its place empty, hence the two spaces before "unnamed".
TEST(Log, ColourSpansTagIdAndMessage) {
  Captured out;
  auto log = testLogger(out, true, false);
  log->Log(LevelWarn, withReqID("9"), "--> %d (%s) in %s", 404, "Not Found", Duration(45200ns));
  log->Log(LevelError, Context(), "x");
  log->Log(LevelDebug, Context(), "y");
  log->Log(LevelInfo, withReqID("1"), "plain");
  log->Log(LevelAll, Context(), "Serving calendar at http://%s/%s", "[::]:8080", "collections.ics");
  log->Log(LogLevel{9}, Context(), "unnamed");
  // An ASSERT, because the indexing below would read past the end if a line were missing.
  ASSERT_EQ(out.lines.size(), 6u);
  EXPECT_EQ(out.lines[0],
            "2019-06-01T14:03:07.250+01:00 \x1b[33m[WRN] req:9 --> 404 (Not Found) in 45.2\u00b5s\x1b[0m\n");
  EXPECT_EQ(out.lines[1], "2019-06-01T14:03:07.250+01:00 \x1b[31m[ERR] x\x1b[0m\n");
  EXPECT_EQ(out.lines[2], "2019-06-01T14:03:07.250+01:00 \x1b[90m[DBG] y\x1b[0m\n");
  EXPECT_EQ(out.lines[3], "2019-06-01T14:03:07.250+01:00 [INF] req:1 plain\n");
  EXPECT_EQ(out.lines[4],
            "2019-06-01T14:03:07.250+01:00 [ALL] Serving calendar at http://[::]:8080/collections.ics\n");
  EXPECT_EQ(out.lines[5], "2019-06-01T14:03:07.250+01:00  unnamed\n");
}

TEST(Log, QuietKeepsOnlyAllAndErrorAndDoesNoWorkOtherwise) {
  // Levels 0 and 1 pass a quiet logger; the others, up to the largest value a level can hold, are
  // dropped without reading the clock.
  const struct { std::uint8_t level; bool written; } cases[] = {
      {0, true}, {1, true}, {2, false}, {3, false}, {4, false}, {5, false}, {255, false}};
  for (const auto& c : cases) {
    Captured quiet, loud;
    testLogger(quiet, false, true)->Log(LogLevel{c.level}, Context(), "m");
    testLogger(loud, false, false)->Log(LogLevel{c.level}, Context(), "m");
    EXPECT_EQ(quiet.lines.size(), c.written ? 1u : 0u) << int(c.level);
    EXPECT_EQ(quiet.clockReads, c.written ? 1 : 0) << int(c.level);
    EXPECT_EQ(testLogger(quiet, false, true)->writes(LogLevel{c.level}), c.written) << int(c.level);
    EXPECT_TRUE(testLogger(loud, false, false)->writes(LogLevel{c.level})) << int(c.level);
    // Checked after the call to writes, so it also shows that asking whether a level is written
    // logs nothing.
    EXPECT_EQ(loud.lines.size(), 1u) << int(c.level);
  }
}

TEST(Log, RequestIdOnlyFromATextUnderTheKey) {
  // Context values are found by the key's type, so the same text under this local type must not be
  // taken for a request ID. A number under the right key is ignored as well.
  struct otherKey {};
  Captured out;
  auto log = testLogger(out, false, false);
  log->Log(LevelInfo, Context().WithValue<reqIDKey>(7), "not text");
  log->Log(LevelInfo, Context().WithValue<otherKey>(ShortText("7")), "other key");
  log->Log(LevelInfo, withReqID("12"), "text");
  EXPECT_EQ(out.lines[0], "2019-06-01T14:03:07.250+01:00 [INF] not text\n");
  EXPECT_EQ(out.lines[1], "2019-06-01T14:03:07.250+01:00 [INF] other key\n");
  EXPECT_EQ(out.lines[2], "2019-06-01T14:03:07.250+01:00 [INF] req:12 text\n");
}

TEST(Log, PercentInArgumentsIsWrittenUnchanged) {
  Captured out;
  auto log = testLogger(out, true, false);
  // The error text holds format verbs of its own. They must come out as they are, which means that
  // an inserted argument is not scanned again.
  log->Log(LevelError, withReqID("3"), "Error fetching data: %v - serving stale cache...",
           Error("bad %s %d 100%"));
  EXPECT_EQ(out.lines[0],
            "2019-06-01T14:03:07.250+01:00 \x1b[31m[ERR] req:3 Error fetching data: bad %s %d 100% - "
            "serving stale cache...\x1b[0m\n");
}

TEST(Log, OutsideTextCannotForgeALineOrDriveTheTerminal) {
  Captured out;
  auto log = testLogger(out, true, false);
  // A council error page that tries to pass for a line of our own, then
  // clears the screen, sets the title and hides the rest.
  const std::string page = "oops\n2019-06-01T14:03:07.251+01:00 [INF] req:3 --> 200 (OK) in 1ms\r"
                           "\x1b[2J\x1b]0;owned\x07\xc2\x9b" "8m\xff\xfe";
  log->Log(LevelError, withReqID("3"), "Error fetching data: %v - serving stale cache...",
           Error("error fetching data: " + page));
  log->Log(LevelInfo, withReqID("4"), "<-- %s %s from %s", "GET",
           "/a\x9b" "b\xc2\x85" "c\xe2\x80\xae" "d\te", "192.0.2.10:51234");
  ASSERT_EQ(out.lines.size(), 2u);
  // The logger's own colour codes are real escape characters, while those that came in with the
  // argument are spelled out as visible text. The two line breaks are spelled out too, so one call
  // gives one line.
  EXPECT_EQ(out.lines[0],
            "2019-06-01T14:03:07.250+01:00 \x1b[31m[ERR] req:3 Error fetching data: error fetching data: "
            "oops\\n2019-06-01T14:03:07.251+01:00 [INF] req:3 --> 200 (OK) in 1ms\\r"
            "\\x1b[2J\\x1b]0;owned\\x07\\u009b8m\\xff\\xfe - serving stale cache...\x1b[0m\n");
  EXPECT_EQ(out.lines[1],
            "2019-06-01T14:03:07.250+01:00 [INF] req:4 <-- GET /a\\x9bb\\u0085c\\u202ed\te from "
            "192.0.2.10:51234\n");
}

TEST(Log, Timestamps) {
  // The extra 900 microseconds show that milliseconds are cut off, not rounded: 250.9 ms is
  // written .250. A zero offset is written Z, and an offset can move the date, as from 00:30 on 1
  // January to 23:30 the year before.
  const auto t = sys_days{2019y / 6 / 1} + 14h + 3min + 7s + 250900us;
  const struct { system_clock::time_point t; int offset; std::string_view want; } cases[] = {
      {t, 0, "2019-06-01T14:03:07.250Z"},
      {t, -5 * 3600, "2019-06-01T09:03:07.250-05:00"},
      {t, 5 * 3600 + 1800, "2019-06-01T19:33:07.250+05:30"},
      {sys_days{2019y / 1 / 1} + 30min, -3600, "2018-12-31T23:30:00.000-01:00"},
      {sys_days{2020y / 2 / 29} + 23h + 59min + 59s + 999999us, 0, "2020-02-29T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTimestamp(c.t, c.offset), c.want);
}

TEST(Log, CachedTimestampsMatchFormatted) {
  // In this order, so that the cache is hit, missed by the second, by the
  // offset alone, and crossed into the past.
  const auto t = sys_days{2019y / 6 / 1} + 14h + 3min + 7s;
  // The first three share one second and differ in milliseconds; 1 ms must be padded to .001. The
  // fifth repeats the fourth's time with another offset. The two 1969 cases have negative counts,
  // where the second must be rounded down: 500 ms before 1970 is second 59 with .500.
  const struct { system_clock::time_point t; int offset; } cases[] = {
      {t + 250900us, 3600},          {t + 999999us, 3600},       {t + 1ms, 3600},
      {t + 1s + 7ms, 3600},          {t + 1s + 7ms, -5 * 3600},  {t + 1s + 420ms, 0},
      {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms, 0},
      {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 5ms, 0},
      {sys_days{2200y / 1 / 1} + 12ms, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cachedTimestamp(c.t, c.offset), formatTimestamp(c.t, c.offset)) << c.t.time_since_epoch().count();
}

// Sets an environment variable; an empty value on Windows removes it, which
// the colour decision treats the same as empty.
void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

TEST(Log, NoColorSwitchesColourOff) {
  // Even "0" switches colour off, so the value is not read as a yes or no.
  setEnv("NO_COLOR", "0");
  EXPECT_FALSE(logColorEnabled());
  setEnv("NO_COLOR", "");
  // Under ctest standard output is not a terminal, so the console decides "no".
  EXPECT_EQ(logColorEnabled(), terminalAllowsColor());
  setEnv("NO_COLOR", "");
}

#ifndef _WIN32
// The service's logger with standard error a pipe that nobody reads any more
// (the terminal or the pager it went to has gone): the line is lost, and the
// process goes on serving.
TEST(Log, AGoneReaderOfStandardErrorDoesNotEndTheProcess) {
  // The child takes the changes to signals and to standard error, which would otherwise spoil the
  // test process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The default action for SIGPIPE ends the process. Setting it here means that survival has to
    // come from the logger, not from a setting inherited from the parent.
    std::signal(SIGPIPE, SIG_DFL);
    int p[2];
    // Standard error becomes the pipe's write end; once the read end is closed, the next write
    // finds no reader. Exit code 2 marks a failed setup, and _exit leaves without running the exit
    // handlers or flushing the buffers copied from the parent.
    if (::pipe(p) != 0 || ::dup2(p[1], STDERR_FILENO) < 0) ::_exit(2);
    ::close(p[0]);
    newDefaultLogger(false)->Log(LevelError, Context(), "lost");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "exit status");
}
#endif

#ifndef _WIN32
TEST(Log, ProcessOffsetFollowsTheZoneFromSecondToSecond) {
  // The process environment keeps the zone's offset for a second; a change
  // of daylight saving time in the next second must still show.
  const char* old = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  // The zone rule moves the clocks on the second Sunday in March at 02:00 local time, which at
  // five hours behind UTC is 07:00 UTC on 10 March 2019.
  const auto change = sys_days{2019y / 3 / 10} + 7h;
  LogEnvironment env = processLogEnvironment();
  // The first two times lie in the same second, 06:59:59, and the third in the one after it.
  // EXPECT rather than ASSERT lets a failure still reach the lines that restore the zone.
  EXPECT_EQ(env.utcOffset(change - 900ms), -5 * 3600);
  EXPECT_EQ(env.utcOffset(change - 100ms), -5 * 3600);
  EXPECT_EQ(env.utcOffset(change + 100ms), -4 * 3600);
  // A variable that was not set before is removed again, since an empty TZ is not the same as
  // none.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}
#endif

}  // namespace
}  // namespace kerbday
