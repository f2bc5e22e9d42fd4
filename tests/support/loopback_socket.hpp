// Raw client sockets on loopback for the tests, the same on POSIX and
// Windows: blocking sockets, and waits with a time-out.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kerbday::loopback {

#ifdef _WIN32
using Socket = SOCKET;
inline const Socket noSocket = INVALID_SOCKET;
#else
using Socket = int;
inline constexpr Socket noSocket = -1;
#endif

// Winsock must be started once before the first socket call; nothing to do
// elsewhere.
inline void startSockets() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
#endif
}

// The code of the last failed socket call (errno, or Winsock's).
inline int socketError() {
#ifdef _WIN32
  return ::WSAGetLastError();
#else
  return errno;
#endif
}

// Receives time out after seconds.
inline void setReceiveTimeout(Socket s, int seconds) {
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{seconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

inline void closeSocket(Socket s) {
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

// Connects to port on the IPv4 (or the IPv6) loopback address; a receive
// buffer of rcvbuf bytes when rcvbuf > 0. noSocket when it cannot.
inline Socket dial(int port, bool v6 = false, int rcvbuf = 0) {
  startSockets();
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  Socket s = ::socket(ss.ss_family, SOCK_STREAM, 0);
  if (s == noSocket) return s;
  if (rcvbuf > 0)
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    closeSocket(s);
    return noSocket;
  }
  return s;
}

// Sends up to n bytes; the count sent, or -1 when the peer is gone.
inline long sendSome(Socket s, const char* p, std::size_t n) {
#ifdef _WIN32
  return ::send(s, p, static_cast<int>(n), 0);
#else
  return static_cast<long>(::send(s, p, n, MSG_NOSIGNAL));
#endif
}

// Receives up to n bytes; 0 at the end of the stream, -1 on a reset.
inline long recvSome(Socket s, char* p, std::size_t n) {
#ifdef _WIN32
  return ::recv(s, p, static_cast<int>(n), 0);
#else
  return static_cast<long>(::recv(s, p, n, 0));
#endif
}

// Whether s has bytes, or its end, to read within ms milliseconds.
inline bool readable(Socket s, int ms) {
#ifdef _WIN32
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms) == 1;
#else
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
#endif
}

}  // namespace kerbday::loopback
