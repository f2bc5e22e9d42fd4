#include "platform/http_client_failure.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/http_client_text.hpp"
#include "platform/socket_error.hpp"

namespace kerbday::httpclient {
namespace {

// Go-style wording for a system error: strerror's text in lower case, and
// for a Winsock code the words glibc has for its POSIX counterpart, so the
// texts read the same on every system.
std::string errnoText(long e, bool winsock) {
  if (e == 0) return "";
  if (winsock) {
    std::string_view w = posixWording(static_cast<int>(e));
    return w.empty() ? "winsock error " + std::to_string(e) : std::string(w);
  }
  return lower(std::strerror(static_cast<int>(e)));
}

// What broke a read: the system's reason when libcurl's text names one (it
// reports the last errno, which after a reset can belong to a later write).
std::string readFailure(const FailureFacts& f) {
  if (f.winsock) {
    // libcurl's own words for Winsock's codes (WSAECONNRESET, WSAECONNABORTED,
    // WSAETIMEDOUT).
    const std::pair<const char*, long> named[] = {
        {"Connection was reset", 10054}, {"Connection was aborted", 10053}, {"Timed out", 10060}};
    for (const auto& [text, e] : named)
      if (f.detail.find(text) != std::string::npos) return errnoText(e, true);
  } else {
    for (int e : {ECONNRESET, ECONNABORTED, ETIMEDOUT, EPIPE})
      if (f.detail.find(std::strerror(e)) != std::string::npos) return errnoText(e, false);
  }
  return f.osErrno != 0 ? errnoText(f.osErrno, f.winsock) : f.detail;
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
      if (f.viaProxy) return "proxyconnect tcp: dial tcp " + f.peer + ": i/o timeout";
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

// The failure's code, a broken read taken as one: over HTTP/2 libcurl
// reports it under codes of its own.
CURLcode failureCode(const FailureFacts& f) {
  if ((f.rc == CURLE_HTTP2 || f.rc == CURLE_HTTP2_STREAM) && f.detail.starts_with("Recv failure"))
    return CURLE_RECV_ERROR;
  return f.rc;
}

// A read that failed, as the client words it.
std::string readError(const FailureFacts& f) { return "read " + f.peer + ": " + readFailure(f); }

// The answer is here; its body is what failed.
std::string bodyFailure(const FailureFacts& f) {
  switch (failureCode(f)) {
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_RECV_ERROR:
      if (closedWithoutNotify(f)) return "unexpected EOF";
      return readError(f);
    default:
      return f.detail;
  }
}

// No usable answer arrived.
std::string requestFailure(const FailureFacts& f) {
  switch (failureCode(f)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + f.host + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: dial tcp: lookup " + f.proxyHost + ": no such host";
    case CURLE_COULDNT_CONNECT:
      return std::string(f.viaProxy ? "proxyconnect tcp: " : "") + "dial tcp " + f.peer +
             ": connect: " + (f.osErrno != 0 ? errnoText(f.osErrno, f.winsock) : f.detail);
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_RECV_ERROR:
      // Schannel's words for a close; inside a head it cut the answer short.
      if (closedWithoutNotify(f)) return f.headBegun ? "unexpected EOF" : "EOF";
      return readError(f);
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout exceeded while awaiting headers";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls: failed to verify certificate: " + f.detail;
    case CURLE_SSL_CONNECT_ERROR:
      return "tls: handshake failed: " + f.detail;
    case CURLE_SEND_ERROR:
      return readError(f);
    default:
      return f.detail;
  }
}

}  // namespace

std::string failureText(const FailureFacts& f) {
  if (f.headerDone && f.tooBig)
    return "response body exceeds the limit of " + std::to_string(f.maxBodyBytes) + " bytes";
  if (f.headerDone && !f.decodeFailure.empty()) return f.decodeFailure;
  if (f.abort != Abort::None) return abortText(f);
  // libcurl's own words may end in a space (OpenSSL's "... in connection
  // to host:443 "), which the log line would carry before its next word.
  return trim(f.headerDone ? bodyFailure(f) : requestFailure(f));
}

}  // namespace kerbday::httpclient
