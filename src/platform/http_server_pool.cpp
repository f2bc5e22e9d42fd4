#include "platform/http_server_pool.hpp"

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>

namespace kerbday::httpd {

namespace asio = boost::asio;

Worker::Worker(Pool& pool, std::chrono::nanoseconds sweepPeriod)
    : pool_(pool), sweepPeriod_(sweepPeriod), sweepTimer_(ctx_),
      guard_(asio::make_work_guard(ctx_)) {
  // Make the reactor now: made lazily, it would need descriptors at the
  // first connection, when the process may have none to spare.
  asio::ip::tcp::socket s(ctx_);
  boost::system::error_code ignored;
  s.open(asio::ip::tcp::v4(), ignored);
}

void Worker::watch(Watched& c) {
  std::lock_guard<std::mutex> l(mu_);
  if (c.slot != Watched::unwatched) return;
  c.slot = watched_.size();
  watched_.push_back(&c);
  if (!sweepArmed_) armSweep();
}

void Worker::unwatch(Watched& c) {
  std::lock_guard<std::mutex> l(mu_);
  if (c.slot == Watched::unwatched) return;
  Watched* last = watched_.back();
  watched_[c.slot] = last;
  last->slot = c.slot;
  watched_.pop_back();
  c.slot = Watched::unwatched;
}

void Worker::armSweep() {
  sweepArmed_ = true;
  sweepTimer_.expires_after(sweepPeriod_);
  sweepTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) sweep();
  });
}

void Worker::sweep() {
  std::lock_guard<std::mutex> l(mu_);
  sweepArmed_ = false;
  const std::int64_t now = steadyNanos();
  for (Watched* c : watched_) {
    std::int64_t d = c->deadline.load(std::memory_order_relaxed);
    // The exchange keeps a deadline that the connection has just moved (a
    // request arriving as its limit passes) from ending it.
    if (d != 0 && d <= now && c->deadline.compare_exchange_strong(d, 0))
      abortTransfers(c->socket);
  }
  if (!watched_.empty()) armSweep();
}

Pool::Pool(int workers, int maxExtraThreads, std::chrono::nanoseconds sweepPeriod)
    : maxExtra_(maxExtraThreads) {
  for (int i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>(*this, sweepPeriod));
}

void Pool::start() {
  for (auto& w : workers_) spawn(*w, false);
  monitor_ = std::thread([this] { monitor(); });
}

Worker& Pool::next() {
  const std::size_t n = workers_.size();
  for (std::size_t i = 0; i < n; ++i) {
    Worker& w = *workers_[next_++ % n];
    if (w.busy_.load(std::memory_order_relaxed) < w.threads_.load(std::memory_order_relaxed))
      return w;
  }
  return *workers_[next_++ % n];
}

void Pool::stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_ && live_ == 0 && !monitor_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) {
    w->guard_.reset();
    w->ctx_.stop();
  }
  if (monitor_.joinable()) monitor_.join();
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return live_ == 0; });
  reapExtras();
}

void Pool::spawn(Worker& w, bool extra) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++live_;
    if (extra) ++extra_;
  }
  w.threads_.fetch_add(1);
  std::thread thread([this, &w, extra] {
    if (!extra) {
      w.ctx_.run();
    } else {
      for (;;) {
        // Stays only while it is needed: when another thread of the
        // worker is free again, this one leaves.
        if (w.ctx_.run_one_for(std::chrono::seconds(1)) == 0 && w.ctx_.stopped()) break;
        int t = w.threads_.load();
        if (t > 1 && t - w.busy_.load() > 1 && w.threads_.compare_exchange_strong(t, t - 1)) {
          leave(w, false, true);
          return;
        }
      }
    }
    leave(w, true, extra);
  });
  if (!extra) return thread.detach();
  std::lock_guard<std::mutex> l(mu_);
  extras_.push_back(std::move(thread));
}

void Pool::leave(Worker& w, bool countThread, bool extra) {
  if (countThread) w.threads_.fetch_sub(1);
  std::lock_guard<std::mutex> l(mu_);
  --live_;
  if (extra) left_.push_back(std::this_thread::get_id());
  cv_.notify_all();
}

void Pool::reapExtras() {
  for (auto id = left_.begin(); id != left_.end();) {
    auto t = std::find_if(extras_.begin(), extras_.end(),
                          [&](const std::thread& x) { return x.get_id() == *id; });
    if (t == extras_.end()) {  // not yet stored by spawn
      ++id;
      continue;
    }
    t->join();  // it has left: only its return remains
    extras_.erase(t);
    id = left_.erase(id);
    --extra_;
  }
}

bool Pool::anyBusy() const {
  for (const auto& w : workers_)
    if (w->busy_.load() > 0) return true;
  return false;
}

void Pool::wakeMonitor() {
  std::lock_guard<std::mutex> l(mu_);
  cv_.notify_all();
}

void Pool::monitor() {
  std::unique_lock<std::mutex> l(mu_);
  // Quiet: no handler ran during the last period. Sleeping only then keeps
  // a loaded server's handlers from waking the monitor at every request.
  bool quiet = true;
  while (!stopping_) {
    if (quiet && !anyBusy()) {
      // Nothing to watch until a handler starts.
      monitorAsleep_.store(true);
      if (!anyBusy()) cv_.wait(l, [this] { return stopping_ || !monitorAsleep_.load(); });
      monitorAsleep_.store(false);
      for (auto& w : workers_) {
        w->stuck_ = 0;
        w->lastDone_ = w->done_.load(std::memory_order_relaxed);
      }
      quiet = false;
      continue;
    }
    cv_.wait_for(l, std::chrono::milliseconds(2));
    if (stopping_) break;
    reapExtras();
    quiet = true;
    for (auto& wp : workers_) {
      Worker& w = *wp;
      std::uint64_t d = w.done_.load(std::memory_order_relaxed);
      int busy = w.busy_.load(std::memory_order_relaxed);
      if (busy > 0 || d != w.lastDone_) quiet = false;
      if (busy >= w.threads_.load() && d == w.lastDone_) {
        if (++w.stuck_ >= 2 && extra_ < maxExtra_) {
          w.stuck_ = 0;
          l.unlock();
          spawn(w, true);
          l.lock();
        }
      } else {
        w.stuck_ = 0;
      }
      w.lastDone_ = d;
    }
  }
}

}  // namespace kerbday::httpd
