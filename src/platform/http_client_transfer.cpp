#include "platform/http_client_transfer.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/http_client_failure.hpp"
#include "platform/http_client_gzip.hpp"
#include "platform/http_client_socket.hpp"
#include "platform/http_client_text.hpp"

namespace kerbday::httpclient {
namespace {

// The state libcurl's callbacks share with the loop, for one request.
struct Transfer {
  Hop* hop;
  std::size_t maxBody;
  bool tooBig = false;
  bool requestSent = false;  // connected (TLS and tunnel included) and sending
  std::vector<curl_socket_t> sockets;  // opened for this transfer
  bool inBlock = false;  // between a header block's status line and its blank line
  // Set at the body's first bytes when the answer is gzip-encoded.
  std::optional<GzipDecoder> gzip;
  bool encodingKnown = false;  // the body's first bytes have been seen
  std::string decodeFailure;   // why the body is not the gzip it claims to be
};

// Records the sockets a transfer opens, so the loop can tell when one of
// them has finished its TCP connect.
curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
  curl_socket_t s = openSocket(*a);
  if (s == CURL_SOCKET_BAD) return s;
  try {
    static_cast<Transfer*>(p)->sockets.push_back(s);
  } catch (...) {
    closeSocket(s);
    return CURL_SOCKET_BAD;
  }
  return s;
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  Hop& h = *t->hop;
  // Trailers come after the final block; whatever they hold, even a line
  // that looks like a status line, leaves the answer as it was.
  if (h.headerDone) return size * n;
  // Only the first line of a block (the final one, or a 1xx before it) is
  // its status line; a field line that happens to start with "HTTP/" is not.
  if (!t->inBlock) {
    if (line.starts_with("HTTP/")) {
      h.header.clear();
      h.status = 0;
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) h.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      t->inBlock = true;
    }
    return size * n;
  }
  std::string text = trim(line);
  if (text.empty()) {
    t->inBlock = false;
    if (h.status >= 200) h.headerDone = true;
    return size * n;
  }
  std::size_t colon = text.find(':');
  if (colon != std::string::npos && colon > 0)
    h.header.Add(trim(std::string_view(text).substr(0, colon)),
                 trim(std::string_view(text).substr(colon + 1)));
  return size * n;
}

// Appends data to the body up to the bound; false once the bound is passed.
bool keepBodyBytes(Transfer& t, std::string_view data) {
  std::string& body = t.hop->body;
  std::size_t take = std::min(data.size(), t.maxBody - std::min(t.maxBody, body.size()));
  if (body.capacity() < body.size() + take) {
    // Grow by doubling, but never past the bound: a body at the limit then
    // costs the bound, not twice it.
    body.reserve(std::min(t.maxBody, std::max(body.size() + take, 2 * body.capacity())));
  }
  body.append(data.data(), take);
  if (take < data.size()) {
    t.tooBig = true;
    return false;
  }
  return true;
}

// The body as it arrives: decompressed when the answer says gzip (in any
// case), as sent under any other encoding. Returning less than given aborts
// the transfer with CURLE_WRITE_ERROR.
size_t onBodyBytes(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t len = size * n;
  if (!t->encodingKnown) {
    t->encodingKnown = true;
    if (lower(trim(t->hop->header.Get("Content-Encoding"))) == "gzip") t->gzip.emplace();
  }
  std::string_view in(data, len);
  if (!t->gzip) return keepBodyBytes(*t, in) ? len : 0;
  t->decodeFailure = t->gzip->write(in, [t](std::string_view out) { return keepBodyBytes(*t, out); });
  return t->tooBig || !t->decodeFailure.empty() ? 0 : len;
}

// Exceptions must not cross libcurl's C frames: a failure (out of memory)
// aborts the transfer instead.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  try {
    return onHeaderLine(data, size, n, p);
  } catch (...) {
    return 0;
  }
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  try {
    return onBodyBytes(data, size, n, p);
  } catch (...) {
    return 0;
  }
}

int onPrereq(void* p, char*, char*, int, int) {
  static_cast<Transfer*>(p)->requestSent = true;
  return CURL_PREREQFUNC_OK;
}

long ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The request itself: URL, protocols, method and headers. Returns the
// failure of an option that must not be dropped silently (an older libcurl
// refuses options it does not know), or CURLE_OK.
CURLcode setRequest(CURL* e, char* errbuf, const ClientSettings& s, const HopTarget& h) {
  curl_easy_setopt(e, CURLOPT_CURLU, h.url);
  // The client follows redirects itself and refuses those that leave https;
  // libcurl enforces the same on every followed request, and would on any
  // redirect it followed.
  if (CURLcode rc = curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, h.httpsOnly ? "https" : "http,https");
      rc != CURLE_OK)
    return rc;
  if (CURLcode rc = curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https"); rc != CURLE_OK)
    return rc;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // The client asks for gzip itself and decodes it itself (onBodyBytes), so
  // that a gzip stream cut short is a failure of the body, and an answer in
  // an encoding it did not ask for arrives as sent.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, s.userAgent.c_str());
  if (!h.referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, h.referer.c_str());
  // libcurl would add "Accept: */*"; the request carries only Host,
  // User-Agent, Accept-Encoding (and Referer after a redirect).
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers);
  if (s.resolve != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, s.resolve);
  return CURLE_OK;
}

void setProxyAndTls(CURL* e, const ClientSettings& s, const HopTarget& h) {
  // Set both explicitly, so libcurl never consults the environment itself:
  // "" means a direct connection.
  curl_easy_setopt(e, CURLOPT_PROXY, h.proxyURL.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // A proxy URL without a port means its scheme's port, not libcurl's 1080.
  if (!h.proxyURL.empty()) curl_easy_setopt(e, CURLOPT_PROXYPORT, static_cast<long>(h.proxyPort));
  // https goes through a CONNECT tunnel; plain http is sent to the proxy.
  curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, h.scheme == "https" ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!s.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, s.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, s.caFile.c_str());
  }
  if (!s.caDir.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, s.caDir.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, s.caDir.c_str());
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
}

void setLimitsAndCallbacks(CURL* e, Transfer& t, const HttpClientOptions& o,
                           Clock::duration remaining) {
  // libcurl has a single limit for the whole connect phase (TCP, proxy
  // tunnel and TLS); it gets the sum of both budgets as a backstop, and
  // runUntil splits it.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(o.connectTimeout + o.tlsHandshakeTimeout));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, ms(remaining) + 1000));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idleTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
}

struct RunEnd {
  Abort abort = Abort::None;
  CURLcode rc = CURLE_OK;
};

// Drives the transfer until libcurl ends it or one of the client's limits
// does: connectTimeout until one of the transfer's own sockets has a peer,
// then tlsHandshakeTimeout until the prereq callback says the request can be
// sent (through a proxy the CONNECT exchange counts as part of the
// handshake), and the deadline throughout. It wakes at least every 100 ms,
// so each limit is kept to within that.
RunEnd runUntil(CURLM* m, CURL* e, const Transfer& t, const HttpClientOptions& o,
                Clock::time_point deadline) {
  auto start = Clock::now();
  std::optional<Clock::time_point> connectedAt;  // when the TCP connect was seen done
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) return {Abort::MultiFailed};
    if (running == 0) break;
    auto now = Clock::now();
    if (now >= deadline) return {Abort::Deadline};
    if (!t.requestSent) {
      if (!connectedAt && anyConnected(t.sockets)) connectedAt = now;
      if (!connectedAt && now - start >= o.connectTimeout) return {Abort::ConnectTimeout};
      if (connectedAt && now - *connectedAt >= o.tlsHandshakeTimeout)
        return {Abort::HandshakeTimeout};
    }
    auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
    curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max(1L, ms(wait))), nullptr);
  }
  RunEnd end;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) end.rc = msg->data.result;
  return end;
}

std::string protoText(CURL* e) {
  long version = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  return version == CURL_HTTP_VERSION_2_0   ? "HTTP/2"
         : version == CURL_HTTP_VERSION_1_0 ? "HTTP/1.0"
                                            : "HTTP/1.1";
}

// host:port, with an IPv6 literal in brackets.
std::string hostPortText(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos && !host.starts_with("[");
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// "address:port" of the peer libcurl reached, else host:port of the one it
// dialled: the proxy's, when there is one.
std::string peerText(CURL* e, const HopTarget& h) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
  if (ip != nullptr && *ip != '\0') return hostPortText(ip, static_cast<int>(port));
  return h.proxyURL.empty() ? hostPortText(h.host, h.port) : hostPortText(h.proxyHost, h.proxyPort);
}

// What failureText needs of a transfer that ended so, read before e is
// removed from its multi handle.
FailureFacts factsOf(CURL* e, const Transfer& t, const RunEnd& end, const char* errbuf,
                     const HopTarget& h) {
  FailureFacts f;
  f.rc = end.rc;
  f.abort = end.abort;
  f.headerDone = t.hop->headerDone;
  f.headBegun = t.inBlock;
  f.tooBig = t.tooBig;
  f.decodeFailure = t.decodeFailure;
  f.maxBodyBytes = t.maxBody;
  f.detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(end.rc);
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &f.osErrno);
#ifdef _WIN32
  f.winsock = true;
#endif
  f.host = h.host;
  f.port = h.port;
  f.peer = peerText(e, h);
  f.viaProxy = !h.proxyURL.empty();
  f.proxyHost = h.proxyHost;
  f.proxyPort = h.proxyPort;
  return f;
}

}  // namespace

Hop performHop(CURL* e, CURLM* m, const ClientSettings& s, const HopTarget& h,
               Clock::time_point deadline) {
  Hop hop;
  auto remaining = deadline - Clock::now();
  if (remaining <= Clock::duration::zero()) {
    hop.cause = "timeout exceeded while awaiting headers";
    return hop;
  }
  Transfer t{};
  t.hop = &hop;
  t.maxBody = s.opts->maxBodyBytes;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_reset(e);
  if (CURLcode rc = setRequest(e, errbuf, s, h); rc != CURLE_OK) {
    hop.cause = std::string("cannot set up the transfer: ") + curl_easy_strerror(rc);
    return hop;
  }
  setProxyAndTls(e, s, h);
  setLimitsAndCallbacks(e, t, *s.opts, remaining);

  curl_multi_add_handle(m, e);
  RunEnd end = runUntil(m, e, t, *s.opts, deadline);
  hop.proto = protoText(e);
  FailureFacts f = factsOf(e, t, end, errbuf, h);
  // Removing an unfinished transfer closes its connection. The reset leaves
  // the pooled handle no pointer into this frame (errbuf, t).
  curl_multi_remove_handle(m, e);
  curl_easy_reset(e);
  if (end.abort == Abort::None && end.rc == CURLE_OK) {
    // libcurl lets a connection that closes inside the head end the transfer
    // as done; without the head's blank line there is no answer.
    if (!hop.headerDone) {
      hop.cause = "unexpected EOF";
      return hop;
    }
    if (t.gzip && !t.gzip->complete()) hop.bodyErr = Error("unexpected EOF");
    return hop;
  }

  std::string text = failureText(f);
  if (hop.headerDone) hop.bodyErr = Error(text);
  else hop.cause = std::move(text);
  return hop;
}

}  // namespace kerbday::httpclient
