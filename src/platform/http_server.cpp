#include "platform/http_server.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "platform/duration.hpp"
#include "platform/http_conn.hpp"
#include "platform/socket_error.hpp"

namespace kerbday {

namespace asio = boost::asio;
using asio::ip::tcp;
#ifdef _WIN32
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

Listener::~Listener() = default;

namespace {

// System error texts start in lower case in our messages.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A socket call's failure, worded as on Linux on every platform.
std::string systemText(const boost::system::error_code& ec) {
#ifdef _WIN32
  return socketErrorText(ec.value());
#else
  return lowerFirst(ec.message());
#endif
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

class TcpListener final : public Listener {
 public:
  TcpListener() : acceptor_(io_) {}
  std::string Addr() const override { return addr_; }
  void Close() override {
    if (closed_.exchange(true)) return;
#ifdef _WIN32
    // Only closing the socket wakes a blocking accept on Windows.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
#else
    // Wakes a pending accept; the descriptor itself is released with us.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
#endif
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

struct AddrParts {
  std::string host, port;
  std::string why;  // empty when the address is well formed
};

// Splits "host:port", "[v6]:port" and ":port".
AddrParts splitHostPort(std::string_view hp) {
  AddrParts r;
  std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) {
    r.why = "missing port in address";
    return r;
  }
  std::size_t j = 0, k = 0;
  if (hp[0] == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) {
      r.why = "missing ']' in address";
      return r;
    }
    if (end + 1 == hp.size()) {
      r.why = "missing port in address";
      return r;
    }
    if (end + 1 != i) {
      r.why = hp[end + 1] == ':' ? "too many colons in address" : "missing port in address";
      return r;
    }
    r.host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    r.host = hp.substr(0, i);
    if (r.host.find(':') != std::string::npos) {
      r.why = "too many colons in address";
      return r;
    }
  }
  if (hp.find('[', j) != std::string_view::npos) {
    r.why = "unexpected '[' in address";
    return r;
  }
  if (hp.find(']', k) != std::string_view::npos) {
    r.why = "unexpected ']' in address";
    return r;
  }
  r.port = hp.substr(i + 1);
  return r;
}

// ---- the worker pool ------------------------------------------------------

// Connections are spread over workers, each an io_context with its own
// reactor run by one thread, so that a request is read, answered and written
// on one thread with no hand-off. Handlers run inline. When a worker's
// threads have all been inside handlers for a few milliseconds with none
// finishing, the monitor gives that worker another thread; threads beyond
// the first leave as soon as another of the worker's threads is free (a
// thread held up for a moment by the scheduler gets one too, and it must not
// stay to crowd the cores).
class Worker {
 public:
  Worker() : guard_(asio::make_work_guard(ctx_)) {
    // Make the reactor now: made lazily, it would need descriptors at the
    // first connection, when the process may have none to spare.
    tcp::socket s(ctx_);
    boost::system::error_code ignored;
    s.open(tcp::v4(), ignored);
  }

  asio::io_context& context() { return ctx_; }

  // Marks the calling thread as busy answering requests for its lifetime.
  class Busy {
   public:
    explicit Busy(Worker& w) : w_(w) { w_.busy_.fetch_add(1, std::memory_order_relaxed); }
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
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::atomic<int> threads_{0};
  std::atomic<int> busy_{0};
  std::atomic<std::uint64_t> done_{0};
  std::uint64_t lastDone_ = 0;  // monitor only
  int stuck_ = 0;               // monitor only
};

class Pool {
 public:
  explicit Pool(int workers) {
    for (int i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
  }
  ~Pool() { stop(); }

  void start() {
    for (auto& w : workers_) spawn(*w, false);
    monitor_ = std::thread([this] { monitor(); });
  }

  // The worker for the next connection, round robin. Acceptor thread only.
  Worker& next() { return *workers_[next_++ % workers_.size()]; }

  // Stops every worker and waits for all threads to leave. Idempotent.
  void stop() {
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

 private:
  void spawn(Worker& w, bool extra) {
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

  void leave(Worker& w, bool countThread) {
    if (countThread) w.threads_.fetch_sub(1);
    std::lock_guard<std::mutex> l(mu_);
    --live_;
    cv_.notify_all();
  }

  void monitor() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stopping_) {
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

  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int live_ = 0;           // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread monitor_;
};

int baseThreads() {
  int n = 0;
#ifndef _WIN32
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
#endif
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 2, 16);
}

// ---- sessions -------------------------------------------------------------

struct ServerState {
  Handler handler;
};

// Blocking writes for answers that leave while their handler still runs.
class SocketSink final : public httpd::Sink {
 public:
  explicit SocketSink(NativeSocket fd) : fd_(fd) {}
  bool writeAll(std::string_view bytes) override {
#ifdef _WIN32
    while (!bytes.empty()) {
      int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30));
      int n = ::send(fd_, bytes.data(), chunk, 0);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        WSAPOLLFD p{fd_, POLLOUT, 0};
        if (::WSAPoll(&p, 1, -1) < 0) return false;
        continue;
      }
      return false;
    }
    return true;
#else
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    return true;
#endif
  }

 private:
  NativeSocket fd_;
};

std::string& outBuffer() {
  thread_local std::string out = [] {
    std::string s;
    s.reserve(2 * httpd::responseBufferSize);
    return s;
  }();
  return out;
}

// One connection. Idle, it holds its socket, the protocol state and a small
// read buffer; answers are built in the running thread's buffer and only a
// part the peer did not take at once is kept here.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, Worker& w, std::shared_ptr<ServerState> st, std::string remote)
      : sock_(std::move(s)), worker_(w), state_(std::move(st)),
        conn_(state_->handler, std::move(remote)) {}

  void start() { doRead(); }

 private:
  void doRead() {
    sock_.async_read_some(asio::buffer(rbuf_),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      std::size_t n) {
                            if (ec) return self->closeNow();
                            self->process(std::string_view(self->rbuf_.data(), n));
                          });
  }

  void process(std::string_view in) {
    std::string& out = outBuffer();
    out.clear();
    httpd::Next next;
    {
      Worker::Busy busy(worker_);
      SocketSink sink(sock_.native_handle());
      next = conn_.consume(in, out, sink);
    }
    send(out, conn_.tail(), next);
  }

  // Sends head and then tail, as much as the peer takes at once; keeps the
  // rest and waits.
  void send(std::string_view head, std::string_view tail, httpd::Next next) {
    while (!head.empty() || !tail.empty()) {
#ifdef _WIN32
      WSABUF bufs[2];
      DWORD n = 0;
      if (!head.empty()) bufs[n++] = {static_cast<ULONG>(head.size()), const_cast<char*>(head.data())};
      if (!tail.empty()) bufs[n++] = {static_cast<ULONG>(tail.size()), const_cast<char*>(tail.data())};
      DWORD sentBytes = 0;
      bool ok = ::WSASend(sock_.native_handle(), bufs, n, &sentBytes, 0, nullptr, nullptr) == 0;
      long long sent = ok ? static_cast<long long>(sentBytes) : -1;
      bool wouldBlock = !ok && ::WSAGetLastError() == WSAEWOULDBLOCK;
      bool interrupted = false;
#else
      iovec iov[2];
      int n = 0;
      if (!head.empty()) iov[n++] = {const_cast<char*>(head.data()), head.size()};
      if (!tail.empty()) iov[n++] = {const_cast<char*>(tail.data()), tail.size()};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(n);
      ssize_t sent = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL);
      bool wouldBlock = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      bool interrupted = sent < 0 && errno == EINTR;
#endif
      if (sent > 0) {
        std::size_t k = static_cast<std::size_t>(sent);
        std::size_t h = std::min(k, head.size());
        head.remove_prefix(h);
        tail.remove_prefix(k - h);
        continue;
      }
      if (interrupted) continue;
      if (wouldBlock) {
        pendingOut_.assign(head);
        pendingOut_.append(tail);
        next_ = next;
        return waitWritable();
      }
      return closeNow();
    }
    proceed(next);
  }

  void waitWritable() {
    sock_.async_wait(tcp::socket::wait_write,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       if (ec) return self->closeNow();
                       std::string rest = std::move(self->pendingOut_);
                       self->pendingOut_ = std::string();
                       self->send(rest, {}, self->next_);
                     });
  }

  void proceed(httpd::Next next) {
    switch (next) {
      case httpd::Next::read:
        return doRead();
      case httpd::Next::more:
        return process({});
      case httpd::Next::close:
        return linger();
    }
  }

  // Half-closes and reads what the peer still sends for a moment, so that
  // unread request bytes do not turn the close into a reset that could
  // destroy the answer before the peer reads it.
  void linger() {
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
    if (timer_) timer_->cancel();
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

  tcp::socket sock_;
  Worker& worker_;
  std::shared_ptr<ServerState> state_;
  httpd::Conn conn_;
  std::array<char, 1024> rbuf_;
  std::string pendingOut_;
  httpd::Next next_ = httpd::Next::read;
  std::unique_ptr<asio::strand<asio::any_io_executor>> strand_;  // while lingering
  std::unique_ptr<asio::steady_timer> timer_;
  std::size_t drained_ = 0;
};

// ---- accepting ------------------------------------------------------------

#ifdef _WIN32
int lastSocketError() { return ::WSAGetLastError(); }
void closeSocket(NativeSocket s) { ::closesocket(s); }
#else
int lastSocketError() { return errno; }
void closeSocket(NativeSocket s) { ::close(s); }
#endif

bool temporaryAcceptError(int e) {
  switch (e) {
#ifdef _WIN32
    case WSAEMFILE: case WSAENOBUFS: case WSAECONNABORTED: case WSAECONNRESET:
    case WSAEINTR: case WSAEWOULDBLOCK: case WSAETIMEDOUT:
      return true;
#else
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case ECONNRESET: case EINTR: case EAGAIN: case ETIMEDOUT: case EPROTO:
      return true;
#endif
    default:
      return false;
  }
}

// Accepts on the calling thread, in blocking calls, and hands each
// connection to the next worker.
class Acceptor {
 public:
  Acceptor(TcpListener& l, Pool& pool, std::shared_ptr<ServerState> st)
      : l_(l), pool_(pool), state_(std::move(st)) {}

  // Returns when accepting fails for good or the listener is closed.
  Error run() {
    const NativeSocket fd = l_.acceptor_.native_handle();
    Duration delay = Duration::zero();
    for (;;) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
#ifdef _WIN32
      // Not inherited: Windows sockets are, unless told otherwise.
      NativeSocket c = ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
      bool accepted = c != INVALID_SOCKET;
      if (accepted) ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
      const char* call = "accept";
#else
      int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      bool accepted = c >= 0;
      const char* call = "accept4";
#endif
      if (l_.closed_) {
        if (accepted) closeSocket(c);
        return Error("accept tcp " + l_.addr_ + ": use of closed network connection");
      }
      if (!accepted) {
        int e = lastSocketError();
        std::string why = socketErrorText(e);
        if (!temporaryAcceptError(e)) return Error("accept tcp " + l_.addr_ + ": " + call + ": " + why);
        delay = delay == Duration::zero() ? std::chrono::milliseconds(5) : delay * 2;
        if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
        httpd::logServerLine("http: Accept error: accept tcp " + l_.addr_ + ": " + call + ": " + why +
                             "; retrying in " + formatDuration(delay));
        std::this_thread::sleep_for(delay);
        continue;
      }
      delay = Duration::zero();
      try {
        start(c, peer);
      } catch (const std::exception& ex) {
        httpd::logServerLine(std::string("http: dropping a new connection: ") + ex.what());
      }
    }
  }

 private:
  void start(NativeSocket c, const sockaddr_storage& peer) {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    std::string remote = "0.0.0.0:0";
    tcp::endpoint ep;
    if (peer.ss_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&peer);
      ep = tcp::endpoint(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), ntohs(sin->sin_port));
      remote = formatEndpoint(ep);
    } else if (peer.ss_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      ep = tcp::endpoint(asio::ip::address_v6(b, sin6->sin6_scope_id), ntohs(sin6->sin6_port));
      remote = formatEndpoint(ep);
    }
    Worker& w = pool_.next();
    boost::system::error_code ec;
    tcp::socket s(w.context());
    s.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), c, ec);
    if (ec) {
      closeSocket(c);
      throw std::runtime_error(ec.message());
    }
    s.non_blocking(true, ec);
    auto session = std::make_shared<Session>(std::move(s), w, state_, std::move(remote));
    // The session's first read starts on its worker's thread.
    asio::post(w.context(), [session] { session->start(); });
  }

  TcpListener& l_;
  Pool& pool_;
  std::shared_ptr<ServerState> state_;
};

}  // namespace

std::pair<std::unique_ptr<Listener>, Error> listen(std::string_view network,
                                                   std::string_view address) {
  std::string net(network);
  auto fail = [&](std::string msg) {
    return std::pair<std::unique_ptr<Listener>, Error>{nullptr, Error(std::move(msg))};
  };
  if (net != "tcp" && net != "tcp4" && net != "tcp6")
    return fail("listen " + net + ": unknown network " + net);
  AddrParts parts = splitHostPort(address);
  if (!parts.why.empty())
    return fail("listen " + net + ": address " + std::string(address) + ": " + parts.why);

  unsigned short port = 0;
  if (!parts.port.empty()) {
    bool digits = std::all_of(parts.port.begin(), parts.port.end(),
                              [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      unsigned long v = parts.port.size() > 6 ? 70000 : std::stoul(parts.port);
      if (v > 65535)
        return fail("listen " + net + ": address " + parts.port + ": invalid port");
      port = static_cast<unsigned short>(v);
    } else {
      servent* se = ::getservbyname(parts.port.c_str(), "tcp");
      if (se == nullptr)
        return fail("listen " + net + ": lookup " + net + "/" + parts.port + ": unknown port");
      port = ntohs(static_cast<unsigned short>(se->s_port));
    }
  }

  auto l = std::make_unique<TcpListener>();
  boost::system::error_code ec;
  tcp::endpoint ep;
  bool wildcard = parts.host.empty();
  if (wildcard) {
    ep = tcp::endpoint(net == "tcp4" ? tcp::v4() : tcp::v6(), port);
  } else if (asio::ip::address a = asio::ip::make_address(parts.host, ec); !ec) {
    ep = tcp::endpoint(a, port);
    wildcard = a.is_unspecified();
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = net == "tcp4" ? AF_INET : net == "tcp6" ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(parts.host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : lowerFirst(gai_strerror(rc));
      return fail("listen " + net + ": lookup " + parts.host + ": " + why);
    }
    // Prefer IPv4 for a name that has both.
    const addrinfo* pick = nullptr;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) { pick = ai; break; }
      if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
    }
    if (pick == nullptr) {
      ::freeaddrinfo(res);
      return fail("listen " + net + ": lookup " + parts.host + ": no suitable address found");
    }
    if (pick->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
      ep = tcp::endpoint(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), port);
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      ep = tcp::endpoint(asio::ip::address_v6(b, sin6->sin6_scope_id), port);
    }
    ::freeaddrinfo(res);
  }

  // How the address reads in errors: the host part empty for a wildcard.
  std::string shown = wildcard && parts.host.empty() ? ":" + std::to_string(port) : formatEndpoint(ep);
  l->acceptor_.open(ep.protocol(), ec);
  if (ec && wildcard && parts.host.empty() && net == "tcp") {
    // No IPv6 on this host: listen on every IPv4 address instead.
    ep = tcp::endpoint(tcp::v4(), port);
    l->acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return fail("listen " + net + " " + shown + ": socket: " + systemText(ec));
#ifndef _WIN32
  // On Windows SO_REUSEADDR would let this bind a port another socket holds.
  l->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (ep.protocol() == tcp::v6() && wildcard)
    l->acceptor_.set_option(asio::ip::v6_only(net == "tcp6"), ec);
  l->acceptor_.bind(ep, ec);
  if (ec) return fail("listen " + net + " " + shown + ": bind: " + systemText(ec));
  l->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen " + net + " " + shown + ": listen: " + systemText(ec));
  tcp::endpoint local = l->acceptor_.local_endpoint(ec);
  l->addr_ = ec ? shown : formatEndpoint(local);
  return {std::move(l), Error()};
}

Error serve(Listener& listener, Handler handler) {
  auto* l = dynamic_cast<TcpListener*>(&listener);
  if (l == nullptr) return Error("http: serve: listener was not made by listen");
  if (l->closed_) return Error("accept tcp " + l->addr_ + ": use of closed network connection");
  auto st = std::make_shared<ServerState>();
  st->handler = std::move(handler);
  Pool pool(baseThreads());
  Acceptor acceptor(*l, pool, st);
  pool.start();
  // Accepting runs on this thread; connections run on the workers.
  Error err = acceptor.run();
  pool.stop();
  l->closed_ = true;
  return err;
}

}  // namespace kerbday
