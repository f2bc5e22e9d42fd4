// One refresh of the feed's cache at a time. A request that finds the cache
// stale either runs the refresh (fetch, parse, replace) or, when one is
// already running, waits for that one and takes its outcome as its own: the
// council sees one fetch however many requests find the cache stale together.
//
// RefreshGate and RefreshFlight are safe to use from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collection.hpp"
#include "kept_log.hpp"
#include "platform/duration.hpp"
#include "platform/error.hpp"

namespace kerbday {

// What one refresh came to: what every request that shares it logs and answers.
struct RefreshOutcome {
  enum class Kind { FetchFailed, NoData, ParseFailed, Refreshed };
  Kind kind = Kind::FetchFailed;
  Error err;                                  // the fetch or parse error; errNoData() for NoData
  std::shared_ptr<Collections> fresh;         // the new cache, for Refreshed
  std::shared_ptr<const KeptLog> parseLines;  // the lines the parse logged; never null
};

// The outcome of a fetch and a parse: the fetch error wins, then errNoData(),
// then any other parse error. fresh and parseLines are the caller's to set.
RefreshOutcome::Kind refreshKind(const Error& fetchErr, const Error& parseErr);

// One refresh in progress: the request that runs it finishes it exactly once
// (or fails it); the others wait for that.
class RefreshFlight {
 public:
  explicit RefreshFlight(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

  void finish(RefreshOutcome outcome);
  // The refresh ended in the exception failure: each waiter throws a
  // std::runtime_error of its own with the same text (an exception object is
  // not shared between threads).
  void fail(std::exception_ptr failure);

  // The outcome once the flight is finished, or nothing if it is not by the
  // deadline. Throws when the flight failed.
  std::optional<RefreshOutcome> wait() const;

 private:
  const std::chrono::steady_clock::time_point deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable done_;
  bool finished_ = false;        // guarded by mu_
  RefreshOutcome outcome_;       // guarded by mu_
  std::optional<std::string> failure_;  // guarded by mu_
};

class RefreshGate {
 public:
  // How long requests wait for a refresh, from its start: the fetch ends
  // within the HTTPS client's 60 s, the rest is for the parse.
  Duration waitBound = std::chrono::seconds(90);

  struct Entry {
    std::shared_ptr<RefreshFlight> flight;  // null: no refresh is needed after all
    bool runs = false;                      // the caller runs flight and must leave()
  };

  // The refresh running now, to wait for; or, when none is running and
  // stillStale() (called with the gate's lock held) says the cache still
  // needs one, a new flight that the caller runs.
  Entry enter(const std::function<bool()>& stillStale);

  // Ends the caller's flight for later requests: the next stale request
  // starts a new one. Call before finishing the flight.
  void leave(const std::shared_ptr<RefreshFlight>& flight);

 private:
  std::mutex mu_;
  std::shared_ptr<RefreshFlight> running_;  // guarded by mu_
};

}  // namespace kerbday
