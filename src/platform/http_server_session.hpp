// One accepted connection of the HTTP server: reads requests, hands them to
// the protocol (httpd::Conn), sends the answers and keeps to the time limits.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "platform/http.hpp"
#include "platform/http_server_pool.hpp"

namespace kerbday::httpd {

// How long a peer may take; zero or less: no limit. None of them runs while
// a handler does.
struct Limits {
  std::chrono::nanoseconds head;  // a request, from its first byte to its last
  std::chrono::nanoseconds idle;  // between requests
  std::chrono::nanoseconds send;  // an answer going out with no progress
};

// Serves the connection s on worker w's threads until it ends. handler and
// limits must outlive w's context. remote is "ip:port" or "[v6]:port".
// REQUIRES: s belongs to w's context and is in non-blocking mode.
void startSession(boost::asio::ip::tcp::socket s, Worker& w, const Handler& handler,
                  const Limits& limits, std::string remote);

}  // namespace kerbday::httpd
