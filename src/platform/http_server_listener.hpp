// The listener that listen() makes and serve() accepts on.
#pragma once

#include <atomic>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http_server.hpp"

namespace kerbday::httpd {

// serve() runs io on its own thread to accept; the acceptor is used only
// there once serving has begun.
class TcpListener final : public Listener {
 public:
  TcpListener() : acceptor(io) {}
  std::string Addr() const override { return addr; }
  void Close() override;

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor;
  std::string addr;
  std::atomic<bool> closed{false};
};

// "127.0.0.1:8080", "[::1]:8080"; an IPv4-mapped address in its IPv4 form.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// System error texts start in lower case in our messages.
std::string lowerFirst(std::string s);

}  // namespace kerbday::httpd
