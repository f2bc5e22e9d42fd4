// HTTPS client on libcurl. Sends GET requests, follows redirects itself,
// takes its proxy from the environment, verifies TLS against the system's
// roots (or SSL_CERT_FILE / SSL_CERT_DIR; on Windows SSL_CERT_FILE only),
// asks for gzip and delivers bodies decompressed, and keeps idle connections
// for reuse. One HttpClient may be used from any number of threads at once.
// No exception leaves it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/http_client_proxy.hpp"
#include "platform/io.hpp"

namespace kerbday {

// The final answer of a request. body is never null: it yields the answer's
// body and then errEOF(), or, when the transfer failed after the header
// (reset, truncated, corrupt gzip, past the size bound, time limit), the bytes
// that arrived and then that failure as its read error.
struct HttpResponse {
  int status = 0;
  Headers header;
  std::unique_ptr<ReadCloser> body;
  std::string url;    // the URL that gave this answer, after redirects
  std::string proto;  // "HTTP/2" when the server chose it by ALPN, else "HTTP/1.1"
};

struct HttpClientOptions {
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds tlsHandshakeTimeout = std::chrono::seconds(10);
  // The whole request: every redirect and the body.
  std::chrono::milliseconds totalTimeout = std::chrono::seconds(60);
  std::chrono::seconds idleTimeout = std::chrono::seconds(90);
  std::size_t maxIdleConnections = 100;
  std::size_t maxBodyBytes = 32 * 1024 * 1024;  // after decompression
  // "host:port:address" entries that bypass name look-up (tests only).
  std::vector<std::string> resolve;
};

struct RequestOptions {
  // Replaces the client's total limit for this request when above zero.
  std::chrono::milliseconds timeout{0};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GETs url, following up to 9 redirects, each only to an https URL (one
  // to any other scheme is an error). Returns the final answer, or an
  // error (and a response without body) whose text is
  // `Get "<url>": <cause>`. The proxy settings are read from the environment
  // at the first call and kept for the life of the client.
  std::pair<HttpResponse, Error> Get(const std::string& url, const RequestOptions& opts = {});

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Impl;
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client every fetch shares.
HttpClient& defaultHttpClient();

}  // namespace kerbday
