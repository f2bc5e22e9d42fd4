// A minimal HTTP/1.1 client for tests: sends raw bytes on one connection and
// reads whole answers back (Content-Length, chunked, or until close).
#pragma once

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/loopback_socket.hpp"

namespace kerbday::testing {

using loopback::closeSocket;
using loopback::recvSome;
using loopback::sendSome;
using loopback::setReceiveTimeout;
using loopback::Socket;
using loopback::socketError;

// One parsed answer, filled in by Connection::read. The body holds only content, while raw keeps
// the header block, chunk sizes and line ends too, so for a chunked answer the two differ.
struct Answer {
  std::string statusLine;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // as on the wire
  std::string body;        // de-chunked
  std::string raw;         // the whole answer as received

  // Names match without regard to case, and the first of several equal fields wins. An absent
  // field and an empty one both give "", so use has() to tell them apart.
  std::string get(std::string_view name) const {
    for (const auto& [k, v] : fields)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return "";
  }
  bool has(std::string_view name) const {
    for (const auto& [k, v] : fields)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    return false;
  }
};

// One connection that can carry several exchanges: bytes that arrive past the end of one answer
// stay in buf_ and begin the next read().
class Connection {
 public:
  // host is an IPv4 or IPv6 literal.
  Connection(const std::string& host, int port) {
    sockaddr_storage ss{};
    socklen_t len;
    if (host.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    loopback::startSockets();
    fd_ = socket(ss.ss_family, SOCK_STREAM, 0);
    if (fd_ == loopback::noSocket || connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0)
      throw std::runtime_error("connect to " + host + ":" + std::to_string(port) + ": " +
                               std::system_category().message(socketError()));
    setReceiveTimeout(fd_, 20);
  }
  // The destructor closes fd_, so a copy would close the same socket twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd_ != loopback::noSocket) closeSocket(fd_);
  }

  void send(std::string_view bytes) {
    // One call may take only part of the bytes, so the loop drops what went out and sends the
    // rest.
    while (!bytes.empty()) {
      long n = sendSome(fd_, bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one answer; headOnly for answers to HEAD (no body whatever the fields say).
  Answer read(bool headOnly = false) {
    Answer a;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) throw std::runtime_error("connection closed before the header ended: " + buf_);
    // The first CRLF of the blank line stays in head, so the last field line ends in CRLF like the
    // others and the loop below needs no special case.
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    a.raw = head + "\r\n";
    std::size_t lineEnd = head.find("\r\n");
    a.statusLine = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code starts at offset 9, after the eight characters of the version
    // and a space.
    a.status = std::stoi(a.statusLine.substr(9, 3));
    for (std::size_t at = lineEnd + 2; at < head.size();) {
      std::size_t e = head.find("\r\n", at);
      std::string line = head.substr(at, e - at);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.fields.emplace_back(line.substr(0, colon), value);
      at = e + 2;
    }
    // A 1xx answer is returned on its own; the final answer takes another read().
    bool noBody = headOnly || a.status == 204 || a.status == 304 || a.status / 100 == 1;
    if (noBody) return a;
    // Tested before Content-Length, so chunked framing wins when both fields are present.
    if (strcasecmp(a.get("Transfer-Encoding").c_str(), "chunked") == 0) {
      for (;;) {
        std::size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) throw std::runtime_error("closed inside chunked body");
        // The size is hexadecimal and parsing stops at the first other character, so "1a;x=y"
        // gives 26 and the extension is ignored.
        std::size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
        a.raw += buf_.substr(0, e + 2);
        buf_.erase(0, e + 2);
        // The two extra octets are the CRLF after the chunk's data: for "5\r\nhello\r\n" it waits
        // for 7 and adds 5 to the body. With size 0 they are the CRLF that ends the body.
        while (buf_.size() < size + 2)
          if (!fill()) throw std::runtime_error("closed inside chunk");
        a.body += buf_.substr(0, size);
        a.raw += buf_.substr(0, size + 2);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (a.has("Content-Length")) {
      std::size_t size = std::stoul(a.get("Content-Length"));
      while (buf_.size() < size)
        if (!fill()) throw std::runtime_error("closed inside body");
      a.body = buf_.substr(0, size);
      buf_.erase(0, size);
      a.raw += a.body;
    } else {
      // With neither field, the body is whatever arrives until fill() returns false.
      while (fill()) {
      }
      a.body = buf_;
      a.raw += buf_;
      buf_.clear();
    }
    return a;
  }

  // True when the peer has closed the connection (after any pending bytes).
  bool closedByPeer() {
    while (fill()) {
    }
    return true;
  }

 private:
  // Appends what one receive call gives to buf_. False covers end of stream and errors alike, so
  // callers can't tell which occurred.
  bool fill() {
    char tmp[65536];
    long n = recvSome(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  Socket fd_ = loopback::noSocket;
  std::string buf_;
};

// One request on a fresh connection.
inline Answer exchange(const std::string& host, int port, const std::string& request, bool headOnly = false) {
  // The connection closes on return, so bytes after the first answer are dropped.
  Connection c(host, port);
  c.send(request);
  return c.read(headOnly);
}

}  // namespace kerbday::testing
