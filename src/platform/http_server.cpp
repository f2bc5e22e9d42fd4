#include "platform/http_server.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>

#include "platform/console.hpp"
#include "platform/duration.hpp"
#include "platform/http_conn.hpp"
#include "platform/http_server_limits.hpp"
#include "platform/http_server_listener.hpp"
#include "platform/http_server_pool.hpp"
#include "platform/http_server_session.hpp"
#include "platform/http_server_socket.hpp"

namespace kerbday {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Accepts on the listener's own context, run by serve()'s thread, and hands
// each connection to the next worker.
class Acceptor {
 public:
  Acceptor(httpd::TcpListener& l, httpd::Pool& pool, const Handler& handler,
           const httpd::Limits& limits)
      : l_(l), pool_(pool), handler_(handler), limits_(limits), retry_(l.io) {}

  // Returns when accepting fails for good or the listener is closed.
  Error run() {
    accept();
    l_.io.restart();
    l_.io.run();
    return err_;
  }

 private:
  void accept() {
    worker_ = &pool_.next();
    peer_.emplace(worker_->context());
    l_.acceptor.async_accept(*peer_, peerAddr_,
                             [this](const boost::system::error_code& ec) { accepted(ec); });
  }

  void accepted(const boost::system::error_code& ec) {
    if (l_.closed) {
      err_ = Error("accept tcp " + l_.addr + ": use of closed network connection");
      return;
    }
    if (ec) return retryLater(ec);
    delay_ = Duration::zero();
    try {
      start();
    } catch (const std::exception& ex) {
      httpd::logServerLine(std::string("http: dropping a new connection: ") + ex.what());
    }
    accept();
  }

  void retryLater(const boost::system::error_code& ec) {
    const std::string call = "accept tcp " + l_.addr + ": " + std::string(httpd::acceptCall) + ": " +
                             httpd::systemReason(ec);
    if (!httpd::temporaryAcceptError(ec)) {
      err_ = Error(call);
      return;
    }
    delay_ = delay_ == Duration::zero() ? std::chrono::milliseconds(5) : delay_ * 2;
    if (delay_ > std::chrono::seconds(1)) delay_ = std::chrono::seconds(1);
    httpd::logServerLine("http: Accept error: " + call + "; retrying in " + formatDuration(delay_));
    retry_.expires_after(delay_);
    retry_.async_wait([this](const boost::system::error_code&) { accept(); });
  }

  void start() {
    tcp::socket s = std::move(*peer_);
    peer_.reset();
    boost::system::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    // Answers are written straight from the handler's thread and must not
    // block it.
    s.non_blocking(true, ec);
    if (ec) throw std::runtime_error(ec.message());
    httpd::startSession(std::move(s), *worker_, handler_, limits_, httpd::formatEndpoint(peerAddr_));
  }

  httpd::TcpListener& l_;
  httpd::Pool& pool_;
  const Handler& handler_;
  const httpd::Limits& limits_;
  asio::steady_timer retry_;
  httpd::Worker* worker_ = nullptr;  // the one peer_ belongs to
  std::optional<tcp::socket> peer_;
  tcp::endpoint peerAddr_;
  Duration delay_ = Duration::zero();
  Error err_;
};

}  // namespace

Error serve(Listener& listener, Handler handler, const ServeOptions& options) {
  auto* l = dynamic_cast<httpd::TcpListener*>(&listener);
  if (l == nullptr) return Error("http: serve: listener was not made by listen");
  if (l->closed) return Error("accept tcp " + l->addr + ": use of closed network connection");
  httpd::raiseDescriptorLimit();
  // sendfile to a peer that has gone raises SIGPIPE, where sends ask the
  // kernel not to.
  ignoreBrokenPipes();
  const httpd::Limits limits{options.headTimeout, options.idleTimeout, options.sendTimeout};
  httpd::Pool pool(httpd::baseThreads(), std::max(0, options.maxExtraThreads),
                   httpd::sweepPeriod(limits.head, limits.idle, limits.send));
  Acceptor acceptor(*l, pool, handler, limits);
  pool.start();
  // Accepting runs on this thread; connections run on the workers.
  Error err = acceptor.run();
  pool.stop();
  l->closed = true;
  return err;
}

}  // namespace kerbday
