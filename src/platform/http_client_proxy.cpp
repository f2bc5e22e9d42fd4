/*
 * Decides whether a request goes through a proxy and which one. The settings are read once into a
 * ProxyConfig, and proxyFor then picks the proxy by URL scheme, normalises the host and tests it
 * against loopback and the NO_PROXY list. Addresses are compared as parsed bytes, so different
 * spellings of one address match, while names are compared as lower-case text. Nothing here keeps
 * state between calls.
 */
#include "platform/http_client_proxy.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/http_client_text.hpp"

namespace kerbday {
namespace {

using httpclient::getenvText;
using httpclient::lower;
using httpclient::trim;

// The first of the names that is set to something non-empty.
std::string getenvAny(const char* upper, const char* lowerName) {
  std::string v = getenvText(upper);
  return v.empty() ? getenvText(lowerName) : v;
}

// A parsed IP address: 4 or 16 bytes.
struct IPAddr {
  unsigned char b[16] = {};
  int len = 0;
};

// Accepts an address with or without brackets and sets ip.len only on success, so callers must
// check the result before reading ip.
bool parseIP(std::string s, IPAddr& ip) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (::inet_pton(AF_INET, s.c_str(), ip.b) == 1) return ip.len = 4, true;
  if (::inet_pton(AF_INET6, s.c_str(), ip.b) == 1) {
    ip.len = 16;
    // An IPv4-mapped address compares as the IPv4 address.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.b, mapped, 12) == 0) {
      std::memmove(ip.b, ip.b + 12, 4);
      ip.len = 4;
    }
    return true;
  }
  return false;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  IPAddr ip;
  if (!parseIP(host, ip)) return false;
  if (ip.len == 4) return ip.b[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b, one, 16) == 0;
}

bool inPrefix(const IPAddr& ip, const IPAddr& net, int bits) {
  if (ip.len != net.len || bits < 0 || bits > ip.len * 8) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((ip.b[i / 8] & mask) != (net.b[i / 8] & mask)) return false;
  }
  return true;
}

// Splits "host:port", "[v6]:port" or a bare host/IPv6 literal.
void splitHostPort(const std::string& s, std::string& host, std::string& port) {
  host = s;
  port.clear();
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string::npos) return;
    host = s.substr(1, close - 1);
    if (close + 1 < s.size() && s[close + 1] == ':') port = s.substr(close + 2);
    return;
  }
  std::size_t colon = s.find(':');
  // Only a single colon separates a port; two or more mean a bare IPv6 literal such as fe80::1,
  // which stays whole.
  if (colon != std::string::npos && s.find(':', colon + 1) == std::string::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
}

// Expects host already in lower case and without brackets or a trailing dot, since entries are
// only lowered and trimmed here.
bool noProxyMatches(const std::string& list, const std::string& host, int port) {
  IPAddr hostIP;
  bool hostIsIP = parseIP(host, hostIP);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string entry = lower(trim(std::string_view(list).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start)));
    // Moving past the end after the last entry stops the loop; it must happen before the continue
    // statements below, or they would repeat the same entry forever.
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
      IPAddr net;
      if (hostIsIP && parseIP(entry.substr(0, slash), net)) {
        char* end = nullptr;
        long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
        if (*end == '\0' && inPrefix(hostIP, net, static_cast<int>(bits))) return true;
      }
      continue;
    }
    std::string eHost, ePort;
    splitHostPort(entry, eHost, ePort);
    // An entry with a port counts only for that port: example.com:8443 is passed over for a
    // request to port 443.
    if (!ePort.empty() && ePort != std::to_string(port)) continue;
    IPAddr eIP;
    if (parseIP(eHost, eIP)) {
      if (hostIsIP && eIP.len == hostIP.len && std::memcmp(eIP.b, hostIP.b, eIP.len) == 0)
        return true;
      continue;
    }
    // Dropping just the star leaves the dot, so "*.example.com" takes the same path as
    // ".example.com".
    if (eHost.rfind("*.", 0) == 0) eHost.erase(0, 1);
    if (eHost.empty()) continue;
    // The dot in the suffix keeps notexample.com from matching example.com.
    if (eHost.front() == '.') {
      if (host.size() > eHost.size() && host.ends_with(eHost)) return true;
    } else if (host == eHost || (host.size() > eHost.size() && host.ends_with("." + eHost))) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyConfig ProxyConfig::fromEnvironment() {
  // The order must follow ProxyConfig's fields, because all three are strings and a swap would
  // still compile.
  return {getenvAny("HTTPS_PROXY", "https_proxy"), getenvAny("NO_PROXY", "no_proxy"),
          getenvAny("HTTP_PROXY", "http_proxy")};
}

std::string proxyFor(const ProxyConfig& cfg, const std::string& rawHost, int port,
                     const std::string& scheme) {
  const std::string& proxy = scheme == "http" ? cfg.httpProxy : cfg.httpsProxy;
  if (proxy.empty()) return "";
  std::string host = lower(rawHost);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // A fully qualified "example.com." has to match the entry example.com, so the final dot goes
  // before any comparison.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (isLoopback(host) || noProxyMatches(cfg.noProxy, host, port)) return "";
  // A bare "host:port" means a plain HTTP proxy.
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

// Without "://" the scheme is empty and the result is 80, in line with proxyFor's reading of a
// bare host:port.
int proxyDefaultPort(const std::string& proxyURL) {
  std::size_t sep = proxyURL.find("://");
  std::string scheme = lower(proxyURL.substr(0, sep == std::string::npos ? 0 : sep));
  if (scheme == "https") return 443;
  if (scheme.starts_with("socks")) return 1080;
  return 80;
}

}  // namespace kerbday
