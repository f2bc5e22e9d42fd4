// The HTTP server's threads. Connections are spread over workers, each an
// io_context with its own reactor run by one thread, so that a request is
// read, answered and written on one thread with no hand-off; handlers run
// inline on it. When a worker's threads have all been inside handlers for a
// few milliseconds with none finishing, the pool's monitor gives that worker
// another thread. Threads beyond a worker's first leave as soon as another
// of its threads is free (a thread held up for a moment by the scheduler
// gets one too, and it must not stay to crowd the cores). The monitor looks
// only while a handler runs: an idle pool does not wake.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kerbday::httpd {

class Pool;

class Worker {
 public:
  explicit Worker(Pool& pool);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  boost::asio::io_context& context() { return ctx_; }

  // Marks the calling thread as busy answering requests for its lifetime.
  class Busy {
   public:
    explicit Busy(Worker& w);
    ~Busy() {
      w_.busy_.fetch_sub(1, std::memory_order_relaxed);
      w_.done_.fetch_add(1, std::memory_order_relaxed);
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    Worker& w_;
  };

 private:
  friend class Pool;
  Pool& pool_;
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::atomic<int> threads_{0};
  std::atomic<int> busy_{0};
  std::atomic<std::uint64_t> done_{0};
  std::uint64_t lastDone_ = 0;  // monitor only
  int stuck_ = 0;               // monitor only
};

class Pool {
 public:
  // workers: how many workers (and threads to start with).
  explicit Pool(int workers);
  ~Pool() { stop(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void start();

  // The worker for the next connection, round robin. Acceptor thread only.
  Worker& next();

  // Stops every worker and waits for all threads to leave. Idempotent.
  void stop();

  // Called as a handler starts: wakes the monitor if it sleeps.
  void handlerStarted() {
    if (monitorAsleep_.load() && monitorAsleep_.exchange(false)) wakeMonitor();
  }

 private:
  friend class Worker;
  void spawn(Worker& w, bool extra);
  void leave(Worker& w, bool countThread);
  void monitor();
  bool anyBusy() const;
  void wakeMonitor();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int live_ = 0;           // threads running; guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  // Set while the monitor waits for a handler to start. Its store and the
  // handlers' increments of busy_ are sequentially consistent, so either
  // the monitor sees the handler or the handler sees the monitor asleep.
  std::atomic<bool> monitorAsleep_{false};
  std::thread monitor_;
};

inline Worker::Busy::Busy(Worker& w) : w_(w) {
  w_.busy_.fetch_add(1);
  w_.pool_.handlerStarted();
}

}  // namespace kerbday::httpd
