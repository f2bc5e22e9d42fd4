// The HTTPS client's proxy decision: which proxy, if any, a request goes
// through. Pure functions of the settings; safe from any thread.
#pragma once

#include <string>

namespace kerbday {

// What the proxy decision needs from the environment: HTTPS_PROXY (or
// https_proxy) for https URLs, HTTP_PROXY (or http_proxy) for plain http
// ones, NO_PROXY (or no_proxy); upper case first, empty counts as unset.
struct ProxyConfig {
  std::string httpsProxy;
  std::string noProxy;
  std::string httpProxy;
  static ProxyConfig fromEnvironment();
};

// The proxy URL to use for a request with scheme ("https" or "http") to
// host:port, or "" for a direct connection. Loopback hosts (localhost,
// 127.0.0.0/8, ::1) never use a proxy; NO_PROXY entries are "*", host names
// (matching the name and its subdomains; a leading "." or "*." matches
// subdomains only), IP addresses and CIDR ranges, each optionally with ":port".
std::string proxyFor(const ProxyConfig& cfg, const std::string& host, int port,
                     const std::string& scheme = "https");

// The port that proxyURL (as proxyFor returns it) means when it names none:
// its scheme's, 80 for http, 443 for https, 1080 for socks.
int proxyDefaultPort(const std::string& proxyURL);

}  // namespace kerbday
