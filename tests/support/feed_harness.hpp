// The feed handler on a server record of its own, for tests: a captured log
// that can be waited on, a 24-hour interval, a monotonic clock the test moves
// by hand (now), and a fetch function of the test's choosing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server.hpp"
#include "support/capture_log.hpp"
#include "support/recorder.hpp"

namespace kerbday::testing {

// Passes every line on and wakes those waiting for one.
class WatchedLogger : public Logger {
 public:
  explicit WatchedLogger(std::unique_ptr<Logger> inner) : inner_(std::move(inner)) {}
  void logv(LogLevel level, const Context& ctx, std::string_view format,
            std::span<const FormatArg> args) override {
    inner_->logv(level, ctx, format, args);
    { std::lock_guard<std::mutex> hold(mu); }
    logged.notify_all();
  }
  std::mutex mu;
  std::condition_variable logged;

 private:
  std::unique_ptr<Logger> inner_;
};

struct FeedHarness {
  LineSink sink;
  server s;
  WatchedLogger* watched = nullptr;
  Handler h;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};

  explicit FeedHarness(fetchFn fetch, std::string uprn = "100012345678") {
    auto logger = std::make_unique<WatchedLogger>(captureLogger(sink));
    watched = logger.get();
    s.Logger = std::move(logger);
    s.uprn = std::move(uprn);
    s.updateInterval = std::chrono::hours(24);
    s.monoNow = [this] { return now; };
    h = s.handleCollections(std::move(fetch));
  }
  FeedHarness(const FeedHarness&) = delete;
  FeedHarness& operator=(const FeedHarness&) = delete;

  // One GET /collections.ics, as request id.
  ResponseRecorder get(const std::string& id = "7") {
    ResponseRecorder w;
    Request r = makeRequest("GET", "/collections.ics");
    r.ctx = Context().WithValue<reqIDKey>(ShortText(id));
    h(w, r);
    return w;
  }
  // The lines logged since the last call, without their timestamps.
  std::vector<std::string> lines() {
    auto out = messages(sink);
    sink.clear();
    return out;
  }
  // Waits until the lines logged since the last lines() satisfy done, for at
  // most 20 s; says whether they did.
  bool waitForLines(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock<std::mutex> hold(watched->mu);
    return watched->logged.wait_for(hold, std::chrono::seconds(20), [&] { return done(messages(sink)); });
  }
};

}  // namespace kerbday::testing
