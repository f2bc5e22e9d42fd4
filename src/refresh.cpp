/*
 * Lets concurrent requests share one refresh. RefreshGate hands the first caller a new flight to
 * run and later callers the same flight to wait on. The runner stores an outcome or a failure
 * under the flight's lock, then wakes all waiters.
 */
#include "refresh.hpp"

#include <stdexcept>

#include "middleware.hpp"
#include "server.hpp"

namespace kerbday {

RefreshOutcome::Kind refreshKind(const Error& fetchErr, const Error& parseErr) {
  using Kind = RefreshOutcome::Kind;
  if (fetchErr) return Kind::FetchFailed;
  if (parseErr == errNoData()) return Kind::NoData;
  if (parseErr) return Kind::ParseFailed;
  return Kind::Refreshed;
}

void RefreshFlight::finish(RefreshOutcome outcome) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    outcome_ = std::move(outcome);
    finished_ = true;
  }
  done_.notify_all();
}

void RefreshFlight::fail(std::exception_ptr failure) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    failure_ = failureMessage(std::move(failure));
    finished_ = true;
  }
  done_.notify_all();
}

std::optional<RefreshOutcome> RefreshFlight::wait() const {
  std::unique_lock<std::mutex> hold(mu_);
  // The predicate is tested before sleeping and again at the deadline, so a flight finished
  // earlier is not missed.
  if (!done_.wait_until(hold, deadline_, [this] { return finished_; })) return std::nullopt;
  if (failure_) throw std::runtime_error(*failure_);
  return outcome_;
}

// stillStale must not call back into this gate: mu_ is not recursive.
RefreshGate::Entry RefreshGate::enter(const std::function<bool()>& stillStale) {
  std::lock_guard<std::mutex> hold(mu_);
  if (running_) return {running_, false};
  // A refresh may have finished since the caller looked at the cache.
  if (!stillStale()) return {nullptr, false};
  running_ = std::make_shared<RefreshFlight>(std::chrono::steady_clock::now() + waitBound);
  return {running_, true};
}

void RefreshGate::leave(const std::shared_ptr<RefreshFlight>& flight) {
  std::lock_guard<std::mutex> hold(mu_);
  // A late call cannot clear a newer flight.
  if (running_ == flight) running_.reset();
}

}  // namespace kerbday
