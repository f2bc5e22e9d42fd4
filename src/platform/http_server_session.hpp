// One accepted connection of the HTTP server: reads requests, hands them to
// the protocol (httpd::Conn) and sends the answers.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "platform/http.hpp"
#include "platform/http_server_pool.hpp"

namespace kerbday::httpd {

// Serves the connection s on worker w's threads until it ends. handler must
// outlive w's context. remote is "ip:port" or "[v6]:port".
// REQUIRES: s belongs to w's context and is in non-blocking mode.
void startSession(boost::asio::ip::tcp::socket s, Worker& w, const Handler& handler,
                  std::string remote);

}  // namespace kerbday::httpd
