// A logger for tests that keeps every line as the service would write it,
// with a fixed clock (2019-06-01T14:03:07.250+01:00) and colour off.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "log.hpp"

namespace kerbday::testing {

class LineSink {
 public:
  void add(std::string_view line) {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> hold(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline constexpr std::string_view kStamp = "2019-06-01T14:03:07.250+01:00 ";

inline std::unique_ptr<Logger> captureLogger(LineSink& sink, bool quiet = false) {
  using namespace std::chrono;
  LogEnvironment env{
      [&sink](std::string_view line) { sink.add(line); },
      [] { return system_clock::time_point(sys_days{year{2019} / 6 / 1} + hours{13} + minutes{3} +
                                           seconds{7} + milliseconds{250}); },
      [](system_clock::time_point) { return 3600; },
  };
  return std::make_unique<defaultLogger>(std::move(env), false, quiet);
}

// The lines without their timestamp.
inline std::vector<std::string> messages(const LineSink& sink) {
  std::vector<std::string> out;
  for (const auto& l : sink.lines()) out.push_back(l.substr(kStamp.size()));
  return out;
}

}  // namespace kerbday::testing
