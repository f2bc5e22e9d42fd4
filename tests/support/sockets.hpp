// Raw TCP sockets for tests, on POSIX and on Windows alike: the handle type,
// closing, waiting to read, sending without SIGPIPE, and this process's
// thread count (for tests of the server's thread pool).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#endif

#include <cstddef>
#include <string_view>

namespace kerbday::testing {

#ifdef _WIN32

using Socket = SOCKET;
inline const Socket kNoSocket = INVALID_SOCKET;

// Winsock needs starting once per process before the first socket.
inline const bool kWinsockStarted = [] {
  WSADATA d;
  return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
}();

inline void closeSocket(Socket s) { ::closesocket(s); }
inline int socketError() { return ::WSAGetLastError(); }
// Sends what the peer takes at once: the count, or a negative number.
inline long sendSome(Socket s, std::string_view b) {
  return ::send(s, b.data(), static_cast<int>(b.size()), 0);
}
inline long recvSome(Socket s, char* buf, std::size_t n) {
  return ::recv(s, buf, static_cast<int>(n), 0);
}
// Whether s has bytes (or end of stream) to read within ms milliseconds.
inline bool readable(Socket s, int ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms) > 0;
}
inline void setReceiveTimeout(Socket s, int seconds) {
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
inline std::size_t threadCount() {
  std::size_t n = 0;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  for (BOOL ok = ::Thread32First(snap, &t); ok; ok = ::Thread32Next(snap, &t))
    if (t.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
  ::CloseHandle(snap);
  return n;
}

#else

using Socket = int;
inline constexpr Socket kNoSocket = -1;

inline void closeSocket(Socket s) { ::close(s); }
inline int socketError() { return errno; }
inline long sendSome(Socket s, std::string_view b) {
  return ::send(s, b.data(), b.size(), MSG_NOSIGNAL);
}
inline long recvSome(Socket s, char* buf, std::size_t n) { return ::recv(s, buf, n, 0); }
inline bool readable(Socket s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}
inline void setReceiveTimeout(Socket s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
inline std::size_t threadCount() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

#endif

}  // namespace kerbday::testing
