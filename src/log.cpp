#include "log.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <ctime>

#include "platform/console.hpp"
#include "platform/per_thread.hpp"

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

void appendCachedTimestamp(std::string& out, std::chrono::system_clock::time_point t, int offset) {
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
  const std::size_t start = out.size();
  out.append(last.text, last.size);
  const auto milli = static_cast<unsigned>((floor<milliseconds>(t) - at).count());
  out[start + last.millis] = static_cast<char>('0' + milli / 100);
  out[start + last.millis + 1] = static_cast<char>('0' + milli / 10 % 10);
  out[start + last.millis + 2] = static_cast<char>('0' + milli % 10);
}

std::string cachedTimestamp(std::chrono::system_clock::time_point t, int offset) {
  std::string out;
  appendCachedTimestamp(out, t, offset);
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
    : w(std::move(env)), timeFormat(&appendCachedTimestamp), color(colorOn), quiet(quietOn) {}

void defaultLogger::appendLineFormat(std::string& out, const Context& ctx, LogLevel level,
                                     std::string_view format) const {
  auto now = w.now();
  timeFormat(out, now, w.utcOffset(now));
  out.push_back(' ');

  const std::size_t inner = out.size();
  out.append(level.String());
  out.push_back(' ');
  if (const ShortText* id = ctx.Value<reqIDKey, ShortText>()) {
    out.append("req:");
    out.append(id->view());
    out.push_back(' ');
  }
  out.append(format);

  // noColor would return the text as it is.
  ColorFn fn = color ? level.colorFn() : &noColor;
  if (fn != &noColor) {
    std::string coloured = fn(std::string_view(out).substr(inner), {});
    out.resize(inner);
    out.append(coloured);
  }
  out.push_back('\n');
}

std::string defaultLogger::formatLog(const Context& ctx, LogLevel level, std::string_view format) const {
  std::string line;
  appendLineFormat(line, ctx, level, format);
  return line;
}

namespace {

// The buffers of the line being written, lent per thread (SpareLoan): a
// logger writing a line from inside write() gets buffers of its own.
struct LineBuffers {
  // Past this much the room is given back: one long line (a council's
  // error page in a message) should not stay in every thread it passed.
  static constexpr std::size_t keptRoom = 16 * 1024;

  std::string lineFormat;
  std::string line;

  void release() {
    if (lineFormat.capacity() > keptRoom) std::string().swap(lineFormat);
    if (line.capacity() > keptRoom) std::string().swap(line);
  }
};

}  // namespace

void defaultLogger::logv(LogLevel level, const Context& ctx, std::string_view format,
                         std::span<const FormatArg> args) {
  if (!writes(level)) return;
  SpareLoan<LineBuffers> loan;
  LineBuffers& b = *loan;
  b.lineFormat.clear();
  appendLineFormat(b.lineFormat, ctx, level, format);
  b.line.clear();
  // Arguments carry outside text (request targets, page values, the
  // council's error pages); the format and the framing around it are ours.
  appendFormat(b.line, b.lineFormat, args, TextArgs::terminalSafe);
  w.write(b.line);
}

bool logColorEnabled() {
  const char* noColorEnv = std::getenv("NO_COLOR");
  if (noColorEnv != nullptr && *noColorEnv != '\0') return false;
  return terminalAllowsColor();
}

std::unique_ptr<Logger> newDefaultLogger(bool quiet) {
  // A failed write is the logger's to ignore, also when it fails because
  // the reader of standard error has gone.
  ignoreBrokenPipes();
  return std::make_unique<defaultLogger>(processLogEnvironment(), logColorEnabled(), quiet);
}

}  // namespace kerbday
