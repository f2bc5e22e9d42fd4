// One request of a redirect chain on one pooled libcurl handle: the option
// set-up, the run until it ends or the deadline passes, and the outcome in
// the client's wording. Internal to the HTTPS client; a handle is used by one
// thread at a time.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/http_client.hpp"

namespace kerbday::httpclient {

using Clock = std::chrono::steady_clock;

// What one request produced.
struct Hop {
  // Set when no usable answer arrived: the cause for `Get "<url>": <cause>`.
  std::string cause;
  int status = 0;
  Headers header;
  std::string proto;
  bool headerDone = false;  // the final (non-1xx) header block is complete
  std::string body;
  Error bodyErr;  // the transfer failed after the header
};

// What every request of a client shares, fixed at its first request.
struct ClientSettings {
  const HttpClientOptions* opts = nullptr;
  std::string userAgent;
  curl_slist* resolve = nullptr;   // CURLOPT_RESOLVE entries, or null
  curl_slist* headers = nullptr;   // drops "Accept", asks for gzip
  std::string caFile, caDir;       // "" for the system's roots
};

// The request itself.
struct HopTarget {
  CURLU* url = nullptr;
  std::string scheme;  // "https" or "http"
  std::string host;
  int port = 0;
  std::string referer;   // "" for none
  std::string proxyURL;  // "" for a direct connection
  std::string proxyHost;  // the proxy's host and port, when proxyURL is set
  int proxyPort = 0;
  bool httpsOnly = false;  // refuse anything but https (a followed redirect)
};

// Runs one GET on easy handle e with its own multi handle m, until it ends
// or deadline passes. e is left reset and removed from m; an idle
// connection stays in m's cache for the next request.
Hop performHop(CURL* e, CURLM* m, const ClientSettings& s, const HopTarget& t,
               Clock::time_point deadline);

}  // namespace kerbday::httpclient
