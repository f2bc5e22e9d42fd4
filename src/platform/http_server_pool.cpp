#include "platform/http_server_pool.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace kerbday::httpd {

namespace asio = boost::asio;

Worker::Worker(Pool& pool) : pool_(pool), guard_(asio::make_work_guard(ctx_)) {
  // Make the reactor now: made lazily, it would need descriptors at the
  // first connection, when the process may have none to spare.
  asio::ip::tcp::socket s(ctx_);
  boost::system::error_code ignored;
  s.open(asio::ip::tcp::v4(), ignored);
}

Pool::Pool(int workers) {
  for (int i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>(*this));
}

void Pool::start() {
  for (auto& w : workers_) spawn(*w, false);
  monitor_ = std::thread([this] { monitor(); });
}

Worker& Pool::next() { return *workers_[next_++ % workers_.size()]; }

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
}

void Pool::spawn(Worker& w, bool extra) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++live_;
  }
  w.threads_.fetch_add(1);
  std::thread([this, &w, extra] {
    if (!extra) {
      w.ctx_.run();
    } else {
      for (;;) {
        // Stays only while it is needed: when another thread of the
        // worker is free again, this one leaves.
        if (w.ctx_.run_one_for(std::chrono::seconds(1)) == 0 && w.ctx_.stopped()) break;
        int t = w.threads_.load();
        if (t > 1 && t - w.busy_.load() > 1 && w.threads_.compare_exchange_strong(t, t - 1)) {
          leave(w, false);
          return;
        }
      }
    }
    leave(w, true);
  }).detach();
}

void Pool::leave(Worker& w, bool countThread) {
  if (countThread) w.threads_.fetch_sub(1);
  std::lock_guard<std::mutex> l(mu_);
  --live_;
  cv_.notify_all();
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
  while (!stopping_) {
    if (!anyBusy()) {
      // Nothing to watch until a handler starts.
      monitorAsleep_.store(true);
      if (!anyBusy()) cv_.wait(l, [this] { return stopping_ || !monitorAsleep_.load(); });
      monitorAsleep_.store(false);
      for (auto& w : workers_) {
        w->stuck_ = 0;
        w->lastDone_ = w->done_.load(std::memory_order_relaxed);
      }
      continue;
    }
    cv_.wait_for(l, std::chrono::milliseconds(2));
    if (stopping_) break;
    for (auto& wp : workers_) {
      Worker& w = *wp;
      std::uint64_t d = w.done_.load(std::memory_order_relaxed);
      if (w.busy_.load(std::memory_order_relaxed) >= w.threads_.load() && d == w.lastDone_) {
        if (++w.stuck_ >= 2) {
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
