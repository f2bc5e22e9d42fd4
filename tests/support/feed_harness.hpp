// The feed handler on a server record of its own, for tests: a captured log,
// a 24-hour interval, a monotonic clock the test moves by hand (now), and a
// fetch function of the test's choosing.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "server.hpp"
#include "support/capture_log.hpp"
#include "support/recorder.hpp"

namespace kerbday::testing {

struct FeedHarness {
  LineSink sink;
  server s;
  Handler h;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};

  explicit FeedHarness(fetchFn fetch, std::string uprn = "100012345678") {
    s.Logger = captureLogger(sink);
    s.uprn = std::move(uprn);
    s.updateInterval = std::chrono::hours(24);
    s.monoNow = [this] { return now; };
    h = s.handleCollections(std::move(fetch));
  }
  FeedHarness(const FeedHarness&) = delete;
  FeedHarness& operator=(const FeedHarness&) = delete;

  // One GET /collections.ics, as request 7.
  ResponseRecorder get() {
    ResponseRecorder w;
    Request r = makeRequest("GET", "/collections.ics");
    r.ctx = Context().WithValue<reqIDKey>(std::string("7"));
    h(w, r);
    return w;
  }
  // The lines logged since the last call, without their timestamps.
  std::vector<std::string> lines() {
    auto out = messages(sink);
    sink.clear();
    return out;
  }
};

}  // namespace kerbday::testing
