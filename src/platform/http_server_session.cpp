#include "platform/http_server_session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/http_conn.hpp"
#include "platform/http_server_file_send.hpp"
#include "platform/http_server_limits.hpp"
#include "platform/per_thread.hpp"

namespace kerbday::httpd {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

#ifdef MSG_MORE
constexpr int moreFollows = MSG_MORE;
#else
constexpr int moreFollows = 0;
#endif

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The deadline for a wait of at most limit that starts now.
std::int64_t deadlineAfter(std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return std::numeric_limits<std::int64_t>::max();
  return steadyNanos() + limit.count();
}

// Writes for answers that leave while their handler still runs. These hold
// the handler's thread, so the peer may keep them waiting for the send limit
// in all, not per wait: one that takes a little now and then would
// otherwise hold the thread for as long as the answer lasts, and a few dozen
// such peers every thread of the pool. Past the limit the peer counts as gone.
class SocketSink final : public Sink {
 public:
  SocketSink(tcp::socket& s, std::chrono::nanoseconds limit) : s_(s), limit_(limit) {}
  bool writeAll(std::string_view bytes) override {
    used_ = true;
    while (!bytes.empty()) {
      boost::system::error_code ec;
      std::size_t n = s_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (!ec) {
        bytes.remove_prefix(n);
        continue;
      }
      if (ec == asio::error::interrupted) continue;
      if (!wouldBlock(ec)) return false;
      if (!waitWritable(nativeOf(s_), waitLeft())) return false;
    }
    return true;
  }
  bool used() const { return used_; }

 private:
  // What is left of the limit, which starts running at the first wait.
  std::chrono::nanoseconds waitLeft() {
    if (limit_ <= std::chrono::nanoseconds::zero()) return std::chrono::hours(24 * 365);
    const auto now = std::chrono::steady_clock::now();
    if (!waitsEnd_) waitsEnd_ = now + limit_;
    return std::max(std::chrono::nanoseconds::zero(),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(*waitsEnd_ - now));
  }

  tcp::socket& s_;
  std::chrono::nanoseconds limit_;
  std::optional<std::chrono::steady_clock::time_point> waitsEnd_;
  bool used_ = false;
};

std::string& outBuffer() {
  struct Out {
    std::string bytes;
    Out() { bytes.reserve(2 * responseBufferSize); }
  };
  return perThread<Out>().bytes;
}

// Idle, a session holds its socket, the protocol state and a small read
// buffer; answers are built in the running thread's buffer and only a part
// the peer did not take at once is kept here.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, Worker& w, const Handler& handler, const Limits& limits, std::string remote)
      : sock_(std::move(s)), worker_(w), limits_(limits), conn_(handler, std::move(remote)) {
    watched_.socket = nativeOf(sock_);
  }
  ~Session() { worker_.unwatch(watched_); }

  void start() {
    worker_.watch(watched_);
    readDeadline_ = deadlineAfter(limits_.idle);
    doRead();
  }

 private:
  void doRead() {
    watched_.deadline.store(readDeadline_, std::memory_order_relaxed);
    sock_.async_read_some(asio::buffer(rbuf_),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      std::size_t n) {
                            if (ec) return self->closeNow();
                            self->process(std::string_view(self->rbuf_.data(), n), true);
                          });
  }

  // fromRead: in came from the socket, under a read deadline that the sweep
  // may have taken (and ended the connection) as the bytes came.
  void process(std::string_view in, bool fromRead) {
    // No limit runs while a handler does: it may be waiting on others.
    if (watched_.deadline.exchange(0) == 0 && fromRead) return closeNow();
    std::string& out = outBuffer();
    out.clear();
    Next next;
    bool sank;
    {
      Worker::Busy busy(worker_);
      SocketSink sink(sock_, limits_.send);
      next = conn_.consume(in, out, sink);
      sank = sink.used();
    }
    answered_ = answered_ || sank || !out.empty() || !conn_.tail().empty();
    send(out, conn_.tail(), next);
  }

  // Sends head and then tail, as much as the peer takes at once; keeps the
  // rest and sends it as the peer takes more.
  void send(std::string_view head, std::string_view tail, Next next) {
    if (fileSendWorks && tail.size() >= fileSendFrom) sendFromFile(head, tail);
    while (!head.empty() || !tail.empty()) {
      const std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                                   asio::buffer(tail.data(), tail.size())};
      boost::system::error_code ec;
      std::size_t sent = sock_.write_some(bufs, ec);
      if (!ec) {
        std::size_t h = std::min(sent, head.size());
        head.remove_prefix(h);
        tail.remove_prefix(sent - h);
        continue;
      }
      if (ec == asio::error::interrupted) continue;
      if (wouldBlock(ec)) {
        pendingOut_.assign(head);
        pendingOut_.append(tail);
        pendingAt_ = 0;
        next_ = next;
        return sendRest();
      }
      return closeNow();
    }
    proceed(next);
  }

  // Sends what it can of head and a large kept tail, the tail from a file
  // copy of the text it views; what is left goes the usual way.
  void sendFromFile(std::string_view& head, std::string_view& tail) {
    const std::shared_ptr<const std::string>& text = conn_.tailOwner();
    if (text == nullptr || tail.data() < text->data() ||
        tail.data() + tail.size() != text->data() + text->size())
      return;
    if (!head.empty()) {
      // Held back until the body follows, so that both go in full packets.
      boost::system::error_code ec;
      std::size_t n = sock_.send(asio::buffer(head.data(), head.size()), moreFollows, ec);
      if (ec) return;
      head.remove_prefix(n);
      if (!head.empty()) return;
    }
    tail.remove_prefix(sendFromFileCopy(nativeOf(sock_), text,
                                        static_cast<std::size_t>(tail.data() - text->data())));
  }

  void sendRest() {
    watched_.deadline.store(deadlineAfter(limits_.send), std::memory_order_relaxed);
    sock_.async_write_some(
        asio::buffer(pendingOut_.data() + pendingAt_, pendingOut_.size() - pendingAt_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          if (ec) return self->closeNow();
          self->pendingAt_ += n;
          if (self->pendingAt_ < self->pendingOut_.size()) return self->sendRest();
          std::string().swap(self->pendingOut_);  // an idle connection keeps no answer
          self->watched_.deadline.store(0, std::memory_order_relaxed);
          self->proceed(self->next_);
        });
  }

  void proceed(Next next) {
    switch (next) {
      case Next::read: {
        ReadLimit r = nextReadLimit(wait_, answered_, conn_.holdsInput());
        answered_ = false;
        if (r.restart) readDeadline_ = deadlineAfter(r.wait == ReadWait::head ? limits_.head : limits_.idle);
        wait_ = r.wait;
        return doRead();
      }
      case Next::more:
        return process({}, false);
      case Next::close:
        return linger();
    }
  }

  // Half-closes and reads what the peer still sends for a moment, so that
  // unread request bytes do not turn the close into a reset that could
  // destroy the answer before the peer reads it.
  void linger() {
    watched_.deadline.store(0, std::memory_order_relaxed);  // the timer bounds it
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    // The timer and the reads run at once here: a strand keeps them apart.
    strand_ = std::make_unique<asio::strand<asio::any_io_executor>>(sock_.get_executor());
    timer_ = std::make_unique<asio::steady_timer>(*strand_, std::chrono::milliseconds(500));
    timer_->async_wait(asio::bind_executor(
        *strand_, [self = shared_from_this()](const boost::system::error_code&) { self->closeNow(); }));
    drain();
  }

  void drain() {
    sock_.async_read_some(
        asio::buffer(rbuf_),
        asio::bind_executor(*strand_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                  std::size_t n) {
          self->drained_ += n;
          if (ec || self->drained_ > (1u << 20)) return self->closeNow();
          self->drain();
        }));
  }

  void closeNow() {
    // Before the descriptor is released, so the sweep never touches another
    // connection's that takes its number.
    worker_.unwatch(watched_);
    if (timer_) timer_->cancel();
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

  tcp::socket sock_;
  Worker& worker_;
  const Limits& limits_;
  Conn conn_;
  Watched watched_;
  std::array<char, 1024> rbuf_;
  std::int64_t readDeadline_ = 0;
  ReadWait wait_ = ReadWait::idle;
  bool answered_ = false;  // since the last read began
  std::string pendingOut_;
  std::size_t pendingAt_ = 0;
  Next next_ = Next::read;
  std::unique_ptr<asio::strand<asio::any_io_executor>> strand_;  // while lingering
  std::unique_ptr<asio::steady_timer> timer_;
  std::size_t drained_ = 0;
};

}  // namespace

void startSession(tcp::socket s, Worker& w, const Handler& handler, const Limits& limits,
                  std::string remote) {
  auto session = std::make_shared<Session>(std::move(s), w, handler, limits, std::move(remote));
  // The session's first read starts on its worker's thread.
  asio::post(w.context(), [session] { session->start(); });
}

}  // namespace kerbday::httpd
