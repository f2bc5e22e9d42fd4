// What a failed libcurl transfer means, in the client's error wording. A pure
// function of the facts gathered after the transfer; safe from any thread.
// Internal to the HTTPS client.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace kerbday::httpclient {

// Why the client's own loop ended a transfer before libcurl did.
enum class Abort {
  None,              // libcurl finished it (rc says how)
  MultiFailed,       // curl_multi_perform itself failed
  Deadline,          // the request's total limit ran out
  ConnectTimeout,    // no TCP connect within the connect limit
  HandshakeTimeout,  // connected, but TLS (and a proxy tunnel) not done in time
};

struct FailureFacts {
  CURLcode rc = CURLE_OK;
  Abort abort = Abort::None;
  bool headerDone = false;  // the final header block had arrived
  bool headBegun = false;   // a header block's status line had arrived, its blank line not yet
  bool tooBig = false;      // the body passed maxBodyBytes
  std::size_t maxBodyBytes = 0;
  std::string decodeFailure;  // the gzip body's fault, or ""
  std::string detail;       // libcurl's error buffer, or its text for rc
  long osErrno = 0;         // CURLINFO_OS_ERRNO
  bool winsock = false;     // osErrno is a Winsock code (on Windows)
  std::string host;         // as in the URL
  int port = 0;
  std::string peer;         // "address:port" connected to, or host:port dialled (the proxy's)
  bool viaProxy = false;
  std::string proxyHost;    // the proxy's host and port, when viaProxy
  int proxyPort = 0;
};

// The cause for `Get "<url>": <cause>` when !headerDone, else the read error
// of the body. REQUIRES: the transfer failed (rc != CURLE_OK or an abort).
std::string failureText(const FailureFacts& f);

}  // namespace kerbday::httpclient
