/*
 * Turns a network name and a "host:port" text into a bound, listening socket, and lets that socket
 * be closed from another thread. listen() works in stages: it splits the text, finds the port
 * number, settles the address, then opens, configures, binds and listens, and the first failing
 * stage returns a null listener with an error naming it. The helpers report failure through a why
 * text, which listen() prefixes with the operation. Closing shares two things with the accept
 * loop: the closed flag and the io context on which the acceptor is closed.
 */
#include "platform/http_server_listener.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "platform/http_server_socket.hpp"
#include "platform/socket_error.hpp"

namespace kerbday {

namespace asio = boost::asio;
using asio::ip::tcp;

Listener::~Listener() = default;

namespace httpd {

void TcpListener::Close() {
  // The exchange lets only the first call post the close. The flag is set before posting, so when
  // the pending accept is aborted, its handler in serve() already sees closed and ends instead of
  // treating the abort as an accept failure.
  if (closed.exchange(true)) return;
  // The acceptor is serve()'s: it is closed on serve()'s thread, which the
  // pending accept then leaves. Without a serve() it closes with us.
  asio::post(io, [this] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
}

// Changes only an ASCII capital in first place; an empty text comes back as it is.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string systemReason(const boost::system::error_code& ec) {
#ifdef _WIN32
  if (ec.category() == boost::system::system_category()) return socketErrorText(ec.value());
#endif
  return lowerFirst(ec.message());
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace httpd

namespace {

struct AddrParts {
  std::string host, port;
  std::string why;  // empty when the address is well formed
};

// Splits "host:port", "[v6]:port" and ":port".
AddrParts splitHostPort(std::string_view hp) {
  AddrParts r;
  // The last colon is taken as the one before the port. Finding it also proves hp is not empty,
  // which hp[0] below relies on.
  std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) {
    r.why = "missing port in address";
    return r;
  }
  // Where the searches for stray brackets start, so that a legitimate pair is not reported. For
  // "[::1]:8080", end is 4 and i is 5, giving host "::1", j = 1 (past the '[') and k = 5 (past the
  // ']').
  std::size_t j = 0, k = 0;
  if (hp[0] == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) {
      r.why = "missing ']' in address";
      return r;
    }
    if (end + 1 == hp.size()) {
      r.why = "missing port in address";
      return r;
    }
    // The closing bracket must stand right before the last colon. "[::1]:80:90" has a colon after
    // the bracket and so too many colons; "[::1]80:90" has none there and counts as a missing
    // port.
    if (end + 1 != i) {
      r.why = hp[end + 1] == ':' ? "too many colons in address" : "missing port in address";
      return r;
    }
    r.host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    r.host = hp.substr(0, i);
    // An IPv6 address without brackets ends here: "::1:8080" leaves "::1" as host, where address
    // and port cannot be told apart.
    if (r.host.find(':') != std::string::npos) {
      r.why = "too many colons in address";
      return r;
    }
  }
  if (hp.find('[', j) != std::string_view::npos) {
    r.why = "unexpected '[' in address";
    return r;
  }
  if (hp.find(']', k) != std::string_view::npos) {
    r.why = "unexpected ']' in address";
    return r;
  }
  r.port = hp.substr(i + 1);
  return r;
}

// A port number or a service name; why is empty when it is known.
struct Port {
  unsigned short number = 0;
  std::string why;
};

// A port given as a number: a sign of its own, then digits, leading zeros
// and all ("+0080" is 80, "" and "-" are 0). Values past the port range
// saturate rather than overflow. Nothing when text names a service.
std::optional<long> portNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capping at 1048576 on every digit keeps n * 10 within even a 32-bit long, and the cap is
    // still far above 65535, so the caller rejects it as out of range.
    n = std::min(n * 10 + (c - '0'), 1L << 20);
  }
  return negative ? -n : n;
}

Port lookUpPort(const std::string& net, const std::string& text) {
  Port p;
  // Numbers are tried first, so the service database is asked only for names. An empty port gives
  // 0, which lets the system choose one at bind.
  if (std::optional<long> v = portNumber(text)) {
    if (*v < 0 || *v > 65535)
      p.why = "address " + text + ": invalid port";
    else
      p.number = static_cast<unsigned short>(*v);
    return p;
  }
  servent* se = ::getservbyname(text.c_str(), "tcp");
  if (se == nullptr)
    p.why = "lookup " + net + "/" + text + ": unknown port";
  else
    p.number = ntohs(static_cast<unsigned short>(se->s_port));
  return p;
}

// The address of a host name, IPv4 where the name has both; why is empty
// when it was found.
struct Resolved {
  tcp::endpoint ep;
  std::string why;
};

Resolved resolve(const std::string& net, const std::string& host, unsigned short port) {
  Resolved r;
  addrinfo hints{};
  // Limits the results to stream sockets, so an address is not listed again for other socket
  // types.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = net == "tcp4" ? AF_INET : net == "tcp6" ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    r.why = "lookup " + host + ": " +
            (rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : lookupErrorText(rc));
    return r;
  }
  const addrinfo* pick = nullptr;
  // The first IPv4 entry wins and ends the search; the first IPv6 entry is kept only as a
  // fallback.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
  }
  if (pick == nullptr) {
    r.why = "lookup " + host + ": no suitable address found";
  } else if (pick->ai_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    // The constructor takes the address in host byte order, hence ntohl; the IPv6 bytes below stay
    // in network order. Both branches copy what they need, since pick points into the list freed
    // afterwards.
    r.ep = tcp::endpoint(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), port);
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
    // The scope id names the interface, without which a link-local address is ambiguous.
    r.ep = tcp::endpoint(asio::ip::address_v6(b, sin6->sin6_scope_id), port);
  }
  ::freeaddrinfo(res);
  return r;
}

}  // namespace

std::pair<std::unique_ptr<Listener>, Error> listen(std::string_view network,
                                                   std::string_view address) {
  std::string net(network);
  auto fail = [&](std::string msg) {
    return std::pair<std::unique_ptr<Listener>, Error>{nullptr, Error(std::move(msg))};
  };
  if (net != "tcp" && net != "tcp4" && net != "tcp6")
    return fail("listen " + net + ": unknown network " + net);
  AddrParts parts = splitHostPort(address);
  if (!parts.why.empty())
    return fail("listen " + net + ": address " + std::string(address) + ": " + parts.why);
  Port port = lookUpPort(net, parts.port);
  if (!port.why.empty()) return fail("listen " + net + ": " + port.why);

  boost::system::error_code ec;
  tcp::endpoint ep;
  bool wildcard = parts.host.empty();
  if (wildcard) {
    ep = tcp::endpoint(net == "tcp4" ? tcp::v4() : tcp::v6(), port.number);
  } else if (asio::ip::address a = asio::ip::make_address(parts.host, ec); !ec) {
    ep = tcp::endpoint(a, port.number);
    wildcard = a.is_unspecified();
  } else {
    Resolved r = resolve(net, parts.host, port.number);
    if (!r.why.empty()) return fail("listen " + net + ": " + r.why);
    ep = r.ep;
  }

  auto l = std::make_unique<httpd::TcpListener>();
  // How the address reads in errors: the host part empty for a wildcard.
  const std::string shown = wildcard && parts.host.empty() ? ":" + std::to_string(port.number)
                                                           : httpd::formatEndpoint(ep);
  l->acceptor.open(ep.protocol(), ec);
  // Only an empty host on plain "tcp" leaves the family open; "tcp6" or an explicit IPv6 address
  // must fail rather than quietly listen on IPv4.
  if (ec && wildcard && parts.host.empty() && net == "tcp") {
    // No IPv6 on this host: listen on every IPv4 address instead.
    ep = tcp::endpoint(tcp::v4(), port.number);
    l->acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("listen " + net + " " + shown + ": socket: " + httpd::systemReason(ec));
  httpd::allowPortReuse(l->acceptor, ec);
  // Dual-stack unless asked otherwise; Windows takes this only before bind.
  if (ep.protocol() == tcp::v6() && wildcard)
    l->acceptor.set_option(asio::ip::v6_only(net == "tcp6"), ec);
  // bind overwrites ec, so a refused option above does not stop the listener: without dual-stack
  // support it still listens on IPv6.
  l->acceptor.bind(ep, ec);
  if (ec) return fail("listen " + net + " " + shown + ": bind: " + httpd::systemReason(ec));
  l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen " + net + " " + shown + ": listen: " + httpd::systemReason(ec));
  // Asks the socket for its address because port 0 has become a real port only now; Addr() then
  // reports that one.
  tcp::endpoint local = l->acceptor.local_endpoint(ec);
  l->addr = ec ? shown : httpd::formatEndpoint(local);
  return {std::move(l), Error()};
}

}  // namespace kerbday
