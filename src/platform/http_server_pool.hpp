// The HTTP server's threads. Connections are spread over workers, each an
// io_context with its own reactor run by one thread, so that a request is
// read, answered and written on one thread with no hand-off; handlers run
// inline on it. When a worker's threads have all been inside handlers for a
// few milliseconds with none finishing, the pool's monitor gives that worker
// another thread, up to a bound for the whole pool; past it, the worker's
// other connections wait their turn. Threads beyond a worker's first leave
// as soon as another of its threads is free (a thread held up for a moment
// by the scheduler gets one too, and it must not stay to crowd the cores).
//
// Each worker also watches the deadlines of its connections: while it has
// any, it sweeps them at a fixed period and ends the transfers of those past
// their deadline. A worker with no connections, and a monitor with no
// handler running, do not wake at all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http_server_socket.hpp"

namespace kerbday::httpd {

class Pool;

// The steady clock in nanoseconds, as deadlines are kept.
inline std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A connection as its worker's sweep sees it.
struct Watched {
  static constexpr std::size_t unwatched = static_cast<std::size_t>(-1);
  // steadyNanos() by which the peer must have done its part; 0 while no
  // limit applies (a handler is running, or the connection is closing).
  std::atomic<std::int64_t> deadline{0};
  NativeSocket socket{};
  std::size_t slot = unwatched;  // guarded by the worker's lock
};

class Worker {
 public:
  Worker(Pool& pool, std::chrono::nanoseconds sweepPeriod);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  boost::asio::io_context& context() { return ctx_; }

  // Starts and stops watching c's deadline. From any thread; unwatch is
  // idempotent, and once it returns the sweep no longer touches c.
  void watch(Watched& c);
  void unwatch(Watched& c);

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
  void armSweep();  // REQUIRES: mu_ held
  void sweep();

  Pool& pool_;
  const std::chrono::nanoseconds sweepPeriod_;
  // Declared before the context: sessions that the context's destruction
  // releases unwatch themselves.
  std::mutex mu_;
  std::vector<Watched*> watched_;  // guarded by mu_
  bool sweepArmed_ = false;        // guarded by mu_
  boost::asio::io_context ctx_;
  boost::asio::steady_timer sweepTimer_;  // used under mu_
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::atomic<int> threads_{0};
  std::atomic<int> busy_{0};
  std::atomic<std::uint64_t> done_{0};
  std::uint64_t lastDone_ = 0;  // monitor only
  int stuck_ = 0;               // monitor only
};

class Pool {
 public:
  // workers: how many workers (and threads to start with); maxExtraThreads:
  // how many threads the monitor may add over all workers at once.
  Pool(int workers, int maxExtraThreads, std::chrono::nanoseconds sweepPeriod);
  ~Pool() { stop(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void start();

  // The worker for the next connection: round robin, passing over workers
  // whose threads are all inside handlers while another has one free.
  // Acceptor thread only.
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
  void leave(Worker& w, bool countThread, bool extra);
  // Joins the added threads that have left and only then stops counting
  // them, so that no more than maxExtra_ of them exist at once, the ones
  // still ending included. REQUIRES: mu_ held.
  void reapExtras();
  void monitor();
  bool anyBusy() const;
  void wakeMonitor();

  std::vector<std::unique_ptr<Worker>> workers_;
  const int maxExtra_;
  std::size_t next_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int live_ = 0;  // threads running; guarded by mu_
  // Threads added by the monitor and not yet joined, and of them those that
  // have left; guarded by mu_.
  int extra_ = 0;
  std::vector<std::thread> extras_;
  std::vector<std::thread::id> left_;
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
