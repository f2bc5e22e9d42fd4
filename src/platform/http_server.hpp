// The TCP listener and the HTTP/1.1 server.
//
// listen() opens a listening socket; serve() accepts connections on it and
// answers every request with one handler until accepting fails. Requests of
// one connection are handled one after another, those of different
// connections at the same time, each handler on a thread of the server's own
// pool. A handler that blocks holds only its own thread: the pool grows when
// every thread is stuck inside a handler and shrinks again when idle.
// The server sets no time-outs and no connection limit.
#pragma once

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

// Serves HTTP/1.x on l with handler until accepting fails for good (or l is
// closed); returns that failure, never an empty Error. Temporary accept
// failures are retried with a back-off and reported on standard error.
// REQUIRES: l came from listen() and is served by one serve() at a time.
Error serve(Listener& l, Handler handler);

}  // namespace kerbday
