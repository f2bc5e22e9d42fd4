/*
 * Wraps the system's socket calls to create, close and probe sockets, so callers need not know the
 * Winsock and POSIX differences.
 */
#include "platform/http_client_socket.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kerbday::httpclient {

curl_socket_t openSocket(const curl_sockaddr& a) {
  return ::socket(a.family, a.socktype, a.protocol);
}

void closeSocket(curl_socket_t s) {
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

bool anyConnected(const std::vector<curl_socket_t>& sockets) {
  for (curl_socket_t s : sockets) {
    sockaddr_storage peer{};
#ifdef _WIN32
    int len = sizeof peer;
#else
    socklen_t len = sizeof peer;
#endif
    // getpeername fails until the connect has completed, so this tests progress without waiting on
    // the socket.
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

}  // namespace kerbday::httpclient
