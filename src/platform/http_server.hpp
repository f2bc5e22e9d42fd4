// The TCP listener and the HTTP/1.1 server.
//
// listen() opens a listening socket; serve() accepts connections on it and
// answers every request with one handler until accepting fails. Requests of
// one connection are handled one after another, those of different
// connections at the same time, each handler on a thread of the server's own
// pool. A handler that blocks holds only its own thread: the pool grows when
// every thread is stuck inside a handler, up to ServeOptions::maxExtraThreads
// threads over its start, and shrinks again when idle. A peer may hold a
// connection only as long as the limits of ServeOptions allow; there is no
// limit on the number of connections.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace kerbday {

// A listening TCP socket. Addr and Close may be called from any thread.
class Listener {
 public:
  virtual ~Listener();
  // The bound local address: "127.0.0.1:8080", "[::1]:8080", "[::]:8080".
  virtual std::string Addr() const = 0;
  // Stops accepting; a serve() on this listener returns an error soon after.
  // Idempotent.
  virtual void Close() = 0;
};

// Opens a listener. network must be "tcp" (also "tcp4", "tcp6"). address is
// "host:port"; an empty host listens on every address, dual-stack where the
// system allows; port 0 chooses a free port; host names are resolved.
// On failure the error names the operation, the address and the cause, as in
// "listen tcp: address 8080: missing port in address".
[[nodiscard]] std::pair<std::unique_ptr<Listener>, Error> listen(std::string_view network,
                                                                 std::string_view address);

// How long serve() lets a peer take, and how far its pool may grow. A limit
// of zero or less is none. The limits do not run while a handler does (it
// may be waiting on another service); a connection past one is closed with
// no answer.
struct ServeOptions {
  // A request, from its first byte until it is complete.
  std::chrono::nanoseconds headTimeout{std::chrono::seconds(60)};
  // A kept-alive connection waiting for its next request (or its first).
  std::chrono::nanoseconds idleTimeout{std::chrono::seconds(75)};
  // An answer going out while the peer takes none of it; and, in all, an
  // answer that leaves while its handler runs (and holds its thread) waiting
  // for the peer to take more.
  std::chrono::nanoseconds sendTimeout{std::chrono::seconds(60)};
  // Threads added for handlers that block, over all connections at once.
  // Beyond them, requests on a worker whose threads are all held wait their
  // turn: 64 keeps dozens of handlers waiting on another service from holding
  // up other requests, and bounds what a flood of them can cost.
  int maxExtraThreads = 64;
};

// Serves HTTP/1.x on l with handler until accepting fails for good (or l is
// closed); returns that failure, never an empty Error. Temporary accept
// failures are retried with a back-off and reported on standard error. On
// POSIX systems it first raises the soft limit on open descriptors to the
// hard limit and makes the process ignore SIGPIPE (a large answer may leave
// by sendfile, which has no way to spare the signal when the peer is gone).
// REQUIRES: l came from listen() and is served by one serve() at a time.
Error serve(Listener& l, Handler handler, const ServeOptions& options = {});

}  // namespace kerbday
