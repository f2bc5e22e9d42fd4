// What the HTTP server needs from the operating system beyond Asio's
// portable sockets: the few calls that differ between POSIX and Windows.
// Every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace kerbday::httpd {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // a SOCKET
#else
using NativeSocket = int;
#endif

inline NativeSocket nativeOf(boost::asio::ip::tcp::socket& s) {
  return static_cast<NativeSocket>(s.native_handle());
}

// The name of the accept call in the server's log lines.
#ifdef _WIN32
inline constexpr std::string_view acceptCall = "accept";
#else
inline constexpr std::string_view acceptCall = "accept4";
#endif

// How many threads the server starts with: the cores this process may run
// on, at least 2 and at most 16.
int baseThreads();

// Raises the soft limit on open descriptors to the hard limit, so that the
// server is not the first to run out of them. Does nothing on Windows.
void raiseDescriptorLimit();

// Lets the listener bind its port again at once after a restart, without
// letting another socket share the port.
void allowPortReuse(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec);

// Whether an accept failure may clear up by itself (descriptors or memory
// short, a connection gone before it was taken).
bool temporaryAcceptError(const boost::system::error_code& ec);

// Waits until s takes more bytes, at most timeout; false on time-out or when
// s has failed. For a socket in non-blocking mode.
bool waitWritable(NativeSocket s, std::chrono::nanoseconds timeout);

// Ends every transfer on s: a pending or later read or write completes with
// an error or the end of the stream. s stays open; its owner closes it.
void abortTransfers(NativeSocket s);

}  // namespace kerbday::httpd
