#include "platform/http_client_failure.hpp"

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/http_client_text.hpp"
#include "platform/socket_error.hpp"

namespace kerbday::httpclient {
namespace {

// Go-style wording for a system error: strerror's text in lower case.
std::string errnoText(long e) {
  if (e == 0) return "";
#ifdef _WIN32
  // libcurl reports Winsock's code there; it reads as on Linux.
  return socketErrorText(static_cast<int>(e));
#else
  return lower(std::strerror(static_cast<int>(e)));
#endif
}

// What broke a read: the system's reason when libcurl's text names one (it
// reports the last errno, which after a reset can belong to a later write).
std::string readFailure(const std::string& detail, long osErrno) {
#ifdef _WIN32
  // libcurl's own words for Winsock's codes.
  const std::pair<const char*, long> named[] = {
      {"Connection was reset", WSAECONNRESET}, {"Connection was aborted", WSAECONNABORTED},
      {"Timed out", WSAETIMEDOUT}};
  for (const auto& [text, e] : named)
    if (detail.find(text) != std::string::npos) return errnoText(e);
#else
  for (int e : {ECONNRESET, ECONNABORTED, ETIMEDOUT, EPIPE})
    if (detail.find(std::strerror(e)) != std::string::npos) return errnoText(e);
#endif
  return osErrno != 0 ? errnoText(osErrno) : detail;
}

// Schannel's read failure for a peer that closed the connection without
// ending TLS: what OpenSSL reports as an empty reply or a short body.
bool closedWithoutNotify(const FailureFacts& f) {
  return f.rc == CURLE_RECV_ERROR &&
         f.detail.find("server closed abruptly (missing close_notify)") != std::string::npos;
}

std::string abortText(const FailureFacts& f) {
  switch (f.abort) {
    case Abort::MultiFailed:
      return "transfer failed";
    case Abort::ConnectTimeout:
      return "dial tcp " + f.host + ":" + std::to_string(f.port) + ": i/o timeout";
    case Abort::HandshakeTimeout:
      return "TLS handshake timeout";
    case Abort::Deadline:
      return f.headerDone ? "timeout exceeded while reading body"
                          : "timeout exceeded while awaiting headers";
    case Abort::None:
      break;
  }
  return "";
}

// The answer is here; its body is what failed.
std::string bodyFailure(const FailureFacts& f) {
  switch (f.rc) {
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_RECV_ERROR:
      if (closedWithoutNotify(f)) return "unexpected EOF";
      return "read " + f.peer + ": " + readFailure(f.detail, f.osErrno);
    case CURLE_BAD_CONTENT_ENCODING: {
      std::size_t colon = f.detail.rfind(": ");
      return "gzip: " + (colon == std::string::npos ? f.detail : f.detail.substr(colon + 2));
    }
    default:
      return f.detail;
  }
}

// No usable answer arrived.
std::string requestFailure(const FailureFacts& f) {
  switch (f.rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + f.host + ": no such host";
    case CURLE_COULDNT_CONNECT:
      return std::string(f.viaProxy ? "proxyconnect tcp: " : "") + "dial tcp " + f.peer +
             ": connect: " + (f.osErrno != 0 ? errnoText(f.osErrno) : f.detail);
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_RECV_ERROR:
      if (closedWithoutNotify(f)) return "EOF";
      return "read " + f.peer + ": " + readFailure(f.detail, f.osErrno);
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout exceeded while awaiting headers";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls: failed to verify certificate: " + f.detail;
    case CURLE_SSL_CONNECT_ERROR:
      return "tls: handshake failed: " + f.detail;
    case CURLE_SEND_ERROR:
      return "read " + f.peer + ": " + readFailure(f.detail, f.osErrno);
    default:
      return f.detail;
  }
}

}  // namespace

std::string failureText(const FailureFacts& f) {
  if (f.headerDone && f.tooBig)
    return "response body exceeds the limit of " + std::to_string(f.maxBodyBytes) + " bytes";
  if (f.abort != Abort::None) return abortText(f);
  return f.headerDone ? bodyFailure(f) : requestFailure(f);
}

}  // namespace kerbday::httpclient
