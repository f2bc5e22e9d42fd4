// Levelled log lines on standard error. One line per call, written whole in
// one write, stamped with the local time, tagged with the level and, for a
// line logged while a request is served, with the request's ID; coloured by
// level when the console shows colours. Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/format.hpp"

namespace kerbday {

// A colour function: wraps text (the argument list is always empty and is
// never interpreted).
using ColorFn = std::string (*)(std::string_view text, std::span<const FormatArg> args);

std::string noColor(std::string_view text, std::span<const FormatArg> args);

struct LogLevel {
  std::uint8_t value = 0;

  // "[ALL]", "[ERR]", "[WRN]", "[INF]", "[DBG]"; "" for unnamed values.
  std::string_view String() const;
  // Red for errors, yellow for warnings, bright black for debug, else noColor.
  ColorFn colorFn() const;

  friend bool operator==(LogLevel, LogLevel) = default;
};

inline constexpr LogLevel LevelAll{0};
inline constexpr LogLevel LevelError{1};
inline constexpr LogLevel LevelWarn{2};
inline constexpr LogLevel LevelInfo{3};
inline constexpr LogLevel LevelDebug{4};

// The key under which a request context carries the request ID: a decimal
// text, held as a ShortText.
struct reqIDKey {};

class Logger {
 public:
  virtual ~Logger() = default;

  // Formats one line printf-style and writes it; never fails. The texts of
  // args are written so that they cannot end the line or drive a terminal
  // (see appendTerminalSafe); the format is written as it is.
  template <class... A>
  void Log(LogLevel level, const Context& ctx, std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      logv(level, ctx, format, {});
    } else {
      const FormatArg list[] = {FormatArg(args)...};
      logv(level, ctx, format, list);
    }
  }

  virtual void logv(LogLevel level, const Context& ctx, std::string_view format,
                    std::span<const FormatArg> args) = 0;

  // Whether a line at level is written; false lets a caller skip making one.
  virtual bool writes(LogLevel) const { return true; }
};

// What a defaultLogger reads from the outside world; tests replace it.
struct LogEnvironment {
  // Writes one whole line (standard error in the service).
  std::function<void(std::string_view)> write;
  // The current time, and the local offset from UTC in seconds at that time.
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<int(std::chrono::system_clock::time_point)> utcOffset;
};

// The process's own environment: standard error, the system clock, the local zone.
LogEnvironment processLogEnvironment();

// The RFC 3339 timestamp with milliseconds (truncated) and the offset, or "Z".
std::string formatTimestamp(std::chrono::system_clock::time_point t, int utcOffsetSeconds);
// formatTimestamp(t, utcOffsetSeconds) by way of a per-thread copy of the
// last second formatted; appendCachedTimestamp, which the logger stamps lines
// with, appends it to out.
std::string cachedTimestamp(std::chrono::system_clock::time_point t, int utcOffsetSeconds);
void appendCachedTimestamp(std::string& out, std::chrono::system_clock::time_point t, int utcOffsetSeconds);

// Appends the timestamp of a line from the time and the local offset then.
using TimeFormat = void (*)(std::string& out, std::chrono::system_clock::time_point t, int utcOffsetSeconds);

class defaultLogger : public Logger {
 public:
  defaultLogger(LogEnvironment env, bool color, bool quiet);

  void logv(LogLevel level, const Context& ctx, std::string_view format,
            std::span<const FormatArg> args) override;
  // Quiet mode drops every level from LevelWarn on.
  bool writes(LogLevel level) const override { return !(quiet && level.value >= LevelWarn.value); }

  // The line's format: timestamp, then the coloured level tag, request ID and
  // caller's format, then a line feed.
  std::string formatLog(const Context& ctx, LogLevel level, std::string_view format) const;
  // Appends formatLog's text to out.
  void appendLineFormat(std::string& out, const Context& ctx, LogLevel level, std::string_view format) const;

 private:
  LogEnvironment w;
  // Appends the timestamp: appendCachedTimestamp, formatTimestamp's one layout.
  TimeFormat timeFormat;
  bool color;
  bool quiet;
};

// Whether colours are on: NO_COLOR unset or empty, and the terminal allows.
bool logColorEnabled();

// The service's logger: standard error, colour as logColorEnabled() decides.
// Makes the process ignore SIGPIPE (ignoreBrokenPipes), so that a standard
// error nobody reads any more does not end it.
std::unique_ptr<Logger> newDefaultLogger(bool quiet);

}  // namespace kerbday
