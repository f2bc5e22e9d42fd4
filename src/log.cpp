#include "log.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <ctime>

#include "platform/console.hpp"

namespace kerbday {

namespace {

template <int Code>
std::string sgr(std::string_view text, std::span<const FormatArg>) {
  std::string out = "\x1b[" + std::to_string(Code) + "m";
  out.append(text);
  out.append("\x1b[0m");
  return out;
}

void append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::string noColor(std::string_view text, std::span<const FormatArg>) { return std::string(text); }

std::string_view LogLevel::String() const {
  switch (value) {
    case 0: return "[ALL]";
    case 1: return "[ERR]";
    case 2: return "[WRN]";
    case 3: return "[INF]";
    case 4: return "[DBG]";
    default: return "";
  }
}

ColorFn LogLevel::colorFn() const {
  switch (value) {
    case 1: return &sgr<31>;
    case 2: return &sgr<33>;
    case 4: return &sgr<90>;
    default: return &noColor;
  }
}

std::string formatTimestamp(std::chrono::system_clock::time_point t, int offset) {
  using namespace std::chrono;
  // Truncate towards the past, also before the epoch.
  auto ms = floor<milliseconds>(t.time_since_epoch()) + seconds{offset};
  auto day = floor<days>(ms);
  year_month_day ymd{sys_days{day}};
  auto rest = ms - day;
  auto h = duration_cast<hours>(rest);
  auto m = duration_cast<minutes>(rest - h);
  auto s = duration_cast<seconds>(rest - h - m);
  auto milli = (rest - h - m - s).count();

  std::string out;
  out.reserve(29);
  int y = static_cast<int>(ymd.year());
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04d", y);
  out.append(buf);
  out.push_back('-');
  append2(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  append2(out, static_cast<unsigned>(ymd.day()));
  out.push_back('T');
  append2(out, static_cast<unsigned>(h.count()));
  out.push_back(':');
  append2(out, static_cast<unsigned>(m.count()));
  out.push_back(':');
  append2(out, static_cast<unsigned>(s.count()));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + milli / 100));
  append2(out, static_cast<unsigned>(milli % 100));
  if (offset == 0) {
    out.push_back('Z');
  } else {
    out.push_back(offset < 0 ? '-' : '+');
    int a = offset < 0 ? -offset : offset;
    append2(out, static_cast<unsigned>(a / 3600));
    out.push_back(':');
    append2(out, static_cast<unsigned>(a / 60 % 60));
  }
  return out;
}

std::string cachedTimestamp(std::chrono::system_clock::time_point t, int offset) {
  using namespace std::chrono;
  // Lines of one second share all but the milliseconds, and formatting the
  // date costs more than the rest of a line: each thread keeps the text of
  // the second it last stamped and writes only the three digits.
  // The text is kept in an array, not a std::string: a thread_local with a
  // destructor can corrupt the heap at thread exit on mingw-w64's runtime.
  struct Second {
    sys_seconds at = sys_seconds::min();
    int offset = 0;
    char text[40] = {};
    std::size_t size = 0;
    std::size_t millis = 0;  // where the milliseconds stand in text
  };
  thread_local Second last;
  const sys_seconds at = floor<seconds>(t);
  if (at != last.at || offset != last.offset) {
    const std::string fresh = formatTimestamp(at, offset);
    last.size = std::min(fresh.size(), sizeof last.text);
    fresh.copy(last.text, last.size);
    last.millis = fresh.find('.') + 1;
    last.at = at;
    last.offset = offset;
  }
  std::string out(last.text, last.size);
  const auto milli = static_cast<unsigned>((floor<milliseconds>(t) - at).count());
  out[last.millis] = static_cast<char>('0' + milli / 100);
  out[last.millis + 1] = static_cast<char>('0' + milli / 10 % 10);
  out[last.millis + 2] = static_cast<char>('0' + milli % 10);
  return out;
}

LogEnvironment processLogEnvironment() {
  return LogEnvironment{
      [](std::string_view line) { writeStandardError(line); },
      [] { return std::chrono::system_clock::now(); },
      [](std::chrono::system_clock::time_point t) {
        // The zone's offset changes only between whole seconds; asking the
        // zone costs a lock and a table search, so each thread asks once a second.
        thread_local std::time_t second = 0;
        thread_local int offset = 0;
        thread_local bool known = false;
        const std::time_t s = std::chrono::system_clock::to_time_t(t);
        if (!known || s != second) {
          offset = localUtcOffset(t);
          second = s;
          known = true;
        }
        return offset;
      },
  };
}

defaultLogger::defaultLogger(LogEnvironment env, bool colorOn, bool quietOn)
    : w(std::move(env)), timeFormat(&cachedTimestamp), color(colorOn), quiet(quietOn) {}

std::string defaultLogger::formatLog(const Context& ctx, LogLevel level, std::string_view format) const {
  auto now = w.now();
  std::string line = timeFormat(now, w.utcOffset(now));
  line.push_back(' ');

  std::string inner;
  inner.reserve(format.size() + 16);
  inner.append(level.String());
  inner.push_back(' ');
  if (const ShortText* id = ctx.Value<reqIDKey, ShortText>()) {
    inner.append("req:");
    inner.append(id->view());
    inner.push_back(' ');
  }
  inner.append(format);

  ColorFn fn = color ? level.colorFn() : &noColor;
  line.append(fn(inner, {}));
  line.push_back('\n');
  return line;
}

void defaultLogger::logv(LogLevel level, const Context& ctx, std::string_view format,
                         std::span<const FormatArg> args) {
  if (level.value >= LevelWarn.value && quiet) return;
  std::string lineFormat = formatLog(ctx, level, format);
  std::string line;
  line.reserve(lineFormat.size() + 32);
  // Arguments carry outside text (request targets, page values, the
  // council's error pages); the format and the framing around it are ours.
  appendFormat(line, lineFormat, args, TextArgs::terminalSafe);
  w.write(line);
}

bool logColorEnabled() {
  const char* noColorEnv = std::getenv("NO_COLOR");
  if (noColorEnv != nullptr && *noColorEnv != '\0') return false;
  return terminalAllowsColor();
}

std::unique_ptr<Logger> newDefaultLogger(bool quiet) {
  return std::make_unique<defaultLogger>(processLogEnvironment(), logColorEnabled(), quiet);
}

}  // namespace kerbday
