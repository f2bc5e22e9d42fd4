// The socket-level part of the HTTPS client: opening the sockets libcurl
// connects with, and telling whether one of them has finished its TCP
// connect. libcurl reports the connect time only once TLS is done too, so the
// split between the connect and handshake limits needs this. Internal to the
// client; safe from any thread.
#pragma once

#include <curl/curl.h>

#include <vector>

namespace kerbday::httpclient {

// A new socket for libcurl's address a, or CURL_SOCKET_BAD.
curl_socket_t openSocket(const curl_sockaddr& a);
void closeSocket(curl_socket_t s);

// Whether any of the sockets has a peer, i.e. a finished TCP connect.
bool anyConnected(const std::vector<curl_socket_t>& sockets);

}  // namespace kerbday::httpclient
