#include "platform/http_server_socket.hpp"

#include <algorithm>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <cerrno>
#endif

#include <boost/asio/error.hpp>

namespace kerbday::httpd {

namespace asio = boost::asio;

int baseThreads() {
  int n = 0;
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
#endif
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 2, 16);
}

void allowPortReuse(asio::ip::tcp::acceptor& a, boost::system::error_code& ec) {
#ifdef _WIN32
  // SO_REUSEADDR on Windows would let a second listener take the port.
  using Exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  a.set_option(Exclusive(true), ec);
#else
  a.set_option(asio::socket_base::reuse_address(true), ec);
#endif
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
      ec == e::connection_aborted || ec == e::connection_reset || ec == e::interrupted ||
      ec == e::try_again || ec == e::would_block || ec == e::timed_out)
    return true;
#ifndef _WIN32
  if (ec.category() == boost::system::system_category() &&
      (ec.value() == ENFILE || ec.value() == EPROTO))
    return true;
#endif
  return false;
}

bool waitWritable(NativeSocket s) {
  for (;;) {
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(s), POLLWRNORM, 0};
    int r = ::WSAPoll(&p, 1, -1);
    if (r < 0) return false;
#else
    pollfd p{s, POLLOUT, 0};
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
#endif
    if (r > 0) return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  }
}

}  // namespace kerbday::httpd
