/*
 * Wraps the system calls the HTTP server uses to choose its thread count, raise its descriptor
 * limit, set up its listener, judge accept failures, and wait on or cut off a connection. No state
 * is kept between calls. waitWritable blocks the calling thread although the socket itself is
 * non-blocking; abortTransfers leaves the descriptor open, so its number cannot pass to another
 * connection before the owner closes it.
 */
#include "platform/http_server_socket.hpp"

#include <algorithm>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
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
  // Counts only the cores in the affinity mask: a process pinned to 1 of 64 gets n = 1, raised to
  // 2 below. If the call fails, n stays 0 and the portable count is used.
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
#endif
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 2, 16);
}

void raiseDescriptorLimit() {
#ifndef _WIN32
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
#endif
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
  // These two have no asio::error name, so raw values are compared, and only within the system
  // category, as other categories may use the same numbers.
  if (ec.category() == boost::system::system_category() &&
      (ec.value() == ENFILE || ec.value() == EPROTO))
    return true;
#endif
  return false;
}

bool waitWritable(NativeSocket s, std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    // The cast drops fractions, so 0.4 ms left would become a poll of 0 and spin; the extra
    // millisecond makes it wait 1.
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()) + milliseconds(1);
    if (left <= milliseconds(0)) return false;
    // poll takes an int: a one-year wait, 31,536,000,000 ms, is cut to 1 << 30 and resumed by the
    // r == 0 branch.
    int ms = static_cast<int>(std::min<milliseconds::rep>(left.count(), 1 << 30));
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(s), POLLWRNORM, 0};
    int r = ::WSAPoll(&p, 1, ms);
    if (r < 0) return false;
#else
    pollfd p{s, POLLOUT, 0};
    int r = ::poll(&p, 1, ms);
    // A signal does not lengthen the wait, since the time left is worked out again from the fixed
    // deadline.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
#endif
    if (r == 0) {
      if (steady_clock::now() >= deadline) return false;
      continue;
    }
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  }
}

void abortTransfers(NativeSocket s) {
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
  // An overlapped receive may stay pending after shutdown; cancel it.
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
#else
  ::shutdown(s, SHUT_RDWR);
#endif
}

}  // namespace kerbday::httpd
