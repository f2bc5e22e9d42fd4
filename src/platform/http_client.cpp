#include "platform/http_client.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/curl_library.hpp"
#include "platform/format.hpp"
#include "platform/socket_error.hpp"

namespace kerbday {
namespace {

struct CurlCleanup { void operator()(CURL* c) const { curl().easy_cleanup(c); } };
struct CurlMultiCleanup { void operator()(CURLM* m) const { curl().multi_cleanup(m); } };
struct CurlUrlCleanup { void operator()(CURLU* u) const { curl().url_cleanup(u); } };
struct CurlSlistCleanup { void operator()(curl_slist* l) const { curl().slist_free_all(l); } };
struct CurlFree { void operator()(char* p) const { curl().free(p); } };
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using CurlMultiHandle = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistCleanup>;
using CurlString = std::unique_ptr<char, CurlFree>;

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string getenvText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The first of the names that is set to something non-empty.
std::string getenvAny(const char* upper, const char* lowerName) {
  std::string v = getenvText(upper);
  return v.empty() ? getenvText(lowerName) : v;
}

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl().url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return "";
  CurlString owned(p);
  return owned.get();
}

// The body of the final answer, held in memory. It ends with errEOF(), or
// with the failure that cut the transfer short.
class BufferedBody : public ReadCloser {
 public:
  BufferedBody(std::string data, Error tail) : data_(std::move(data)), tail_(std::move(tail)) {}

  std::pair<std::size_t, Error> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return {0, tail_ ? tail_ : errEOF()};
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

  void Close() override {
    data_.clear();
    data_.shrink_to_fit();
    pos_ = 0;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  Error tail_;
};

// A parsed IP address: 4 or 16 bytes.
struct IPAddr {
  unsigned char b[16] = {};
  int len = 0;
};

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
  if (colon != std::string::npos && s.find(':', colon + 1) == std::string::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
}

bool noProxyMatches(const std::string& list, const std::string& host, int port) {
  IPAddr hostIP;
  bool hostIsIP = parseIP(host, hostIP);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string entry = lower(trim(std::string_view(list).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start)));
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
    if (!ePort.empty() && ePort != std::to_string(port)) continue;
    IPAddr eIP;
    if (parseIP(eHost, eIP)) {
      if (hostIsIP && eIP.len == hostIP.len && std::memcmp(eIP.b, hostIP.b, eIP.len) == 0)
        return true;
      continue;
    }
    if (eHost.rfind("*.", 0) == 0) eHost.erase(0, 1);
    if (eHost.empty()) continue;
    if (eHost.front() == '.') {
      if (host.size() > eHost.size() && host.ends_with(eHost)) return true;
    } else if (host == eHost || (host.size() > eHost.size() && host.ends_with("." + eHost))) {
      return true;
    }
  }
  return false;
}

// Go-style wording for what failed before an answer arrived.
std::string errnoText(long e) {
  if (e == 0) return "";
#ifdef _WIN32
  // libcurl reports Winsock's code; say it as Linux does.
  return socketErrorText(static_cast<int>(e));
#else
  return lower(std::strerror(static_cast<int>(e)));
#endif
}

// What broke a read: the system's reason when libcurl's text names one (it
// reports the last errno, which after a reset can belong to a later write).
std::string readFailure(const std::string& detail, long osErrno) {
#ifndef _WIN32
  for (int e : {ECONNRESET, ECONNABORTED, ETIMEDOUT, EPIPE})
    if (detail.find(std::strerror(e)) != std::string::npos) return errnoText(e);
#endif
  return osErrno != 0 ? errnoText(osErrno) : detail;
}

}  // namespace

ProxyConfig ProxyConfig::fromEnvironment() {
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
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (isLoopback(host) || noProxyMatches(cfg.noProxy, host, port)) return "";
  // A bare "host:port" means a plain HTTP proxy.
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

namespace {

// What one request of a redirect chain produced.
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

struct Transfer {
  Hop* hop;
  std::size_t maxBody;
  bool tooBig = false;
  bool requestSent = false;  // connected (TLS and tunnel included) and sending
  std::vector<curl_socket_t> sockets;  // opened for this transfer
};

// Records the sockets a transfer opens, so the loop can tell when one of
// them has finished its TCP connect.
curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
  curl_socket_t s = ::socket(a->family, a->socktype, a->protocol);
  if (s == CURL_SOCKET_BAD) return s;
  try {
    static_cast<Transfer*>(p)->sockets.push_back(s);
  } catch (...) {
#ifdef _WIN32
    ::closesocket(s);
#else
    ::close(s);
#endif
    return CURL_SOCKET_BAD;
  }
  return s;
}

bool anyConnected(const std::vector<curl_socket_t>& sockets) {
  for (curl_socket_t s : sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  Hop& h = *t->hop;
  if (line.starts_with("HTTP/")) {
    h.header.clear();
    h.headerDone = false;
    h.status = 0;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) h.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (h.headerDone) return size * n;  // trailers
  std::string text = trim(line);
  if (text.empty()) {
    if (h.status >= 200) h.headerDone = true;
    return size * n;
  }
  std::size_t colon = text.find(':');
  if (colon != std::string::npos && colon > 0)
    h.header.Add(trim(std::string_view(text).substr(0, colon)),
                 trim(std::string_view(text).substr(colon + 1)));
  return size * n;
}

size_t onBodyBytes(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string& body = t->hop->body;
  std::size_t len = size * n;
  std::size_t take = std::min(len, t->maxBody - std::min(t->maxBody, body.size()));
  if (body.capacity() < body.size() + take) {
    // Grow by doubling, but never past the bound: a body at the limit then
    // costs the bound, not twice it.
    body.reserve(std::min(t->maxBody, std::max(body.size() + take, 2 * body.capacity())));
  }
  body.append(data, take);
  if (take < len) {
    t->tooBig = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  return len;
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

}  // namespace

// One pooled transfer handle. Each has its own multi handle, which holds the
// connection cache; with room for one connection there, every idle handle
// keeps at most one idle connection, so the pool's size bounds them.
struct PooledHandle {
  CurlHandle easy;
  CurlMultiHandle multi;  // destroyed first: closes its connections
  Clock::time_point lastUsed;
};

struct HttpClient::Impl {
  explicit Impl(const HttpClientOptions& o) : opts(o) {}

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (reaper.joinable()) reaper.join();
  }

  // Loads libcurl and reads the environment, at the first request; false,
  // with the reason in *why, when libcurl cannot be used.
  bool prepareOnce(std::string* why) {
    std::call_once(prepared, [this] {
      proxy = ProxyConfig::fromEnvironment();
      caFile = getenvText("SSL_CERT_FILE");
      caDir = getenvText("SSL_CERT_DIR");
      if (loadCurl(nullptr) == nullptr) return;
      const curl_version_info_data* v = curl().version_info(CURLVERSION_NOW);
      userAgent = std::string("libcurl/") + (v != nullptr ? v->version : LIBCURL_VERSION);
      for (const auto& r : opts.resolve) {
        curl_slist* l = curl().slist_append(resolve.get(), r.c_str());
        if (l != nullptr) {
          (void)resolve.release();
          resolve.reset(l);
        }
      }
      noAccept.reset(curl().slist_append(nullptr, "Accept:"));
    });
    return loadCurl(why) != nullptr;  // the loader keeps its one answer
  }

  std::unique_ptr<PooledHandle> acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<PooledHandle>();
    h->easy.reset(curl().easy_init());
    h->multi.reset(curl().multi_init());
    if (!h->easy || !h->multi) return nullptr;
    curl().multi_setopt(h->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    return h;
  }

  void release(std::unique_ptr<PooledHandle> h) {
    std::unique_ptr<PooledHandle> evicted;
    {
      std::lock_guard lock(mu);
      if (stopping || opts.maxIdleConnections == 0) return;
      h->lastUsed = Clock::now();
      idle.push_back(std::move(h));
      if (idle.size() > opts.maxIdleConnections) {
        evicted = std::move(idle.front());
        idle.pop_front();
      }
      if (!reaper.joinable()) reaper = std::thread([this] { reap(); });
    }
    cv.notify_all();
  }

  // Closes handles, and so their connections, once idle for idleTimeout.
  void reap() {
    std::unique_lock lock(mu);
    while (!stopping) {
      std::vector<std::unique_ptr<PooledHandle>> expired;
      auto now = Clock::now();
      while (!idle.empty() && idle.front()->lastUsed + opts.idleTimeout <= now) {
        expired.push_back(std::move(idle.front()));
        idle.pop_front();
      }
      if (!expired.empty()) {
        lock.unlock();
        expired.clear();
        lock.lock();
        continue;
      }
      if (idle.empty()) cv.wait(lock);
      else cv.wait_until(lock, idle.front()->lastUsed + opts.idleTimeout);
    }
  }

  // Get without the exception guard.
  std::pair<HttpResponse, Error> get(const std::string& url, const RequestOptions& ropts);

  // Runs one GET of url on handle h, until it ends or deadline passes.
  Hop perform(PooledHandle& h, CURLU* url, const std::string& host, int port,
              const std::string& referer, Clock::time_point deadline);

  HttpClientOptions opts;
  std::string userAgent;
  CurlSlist resolve;
  CurlSlist noAccept;

  std::once_flag prepared;
  ProxyConfig proxy;
  std::string caFile, caDir;

  std::mutex mu;  // guards idle, stopping, reaper
  std::condition_variable cv;
  std::deque<std::unique_ptr<PooledHandle>> idle;  // oldest first
  bool stopping = false;
  std::thread reaper;
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {}

HttpClient::~HttpClient() = default;

Hop HttpClient::Impl::perform(PooledHandle& h, CURLU* url, const std::string& host, int port,
                              const std::string& referer, Clock::time_point deadline) {
  Impl& impl = *this;
  const HttpClientOptions& o = impl.opts;
  Hop hop;
  Transfer t{&hop, o.maxBodyBytes, false, false, {}};
  char errbuf[CURL_ERROR_SIZE] = "";
  CURL* e = h.easy.get();
  curl().easy_reset(e);

  std::string scheme = lower(urlPart(url, CURLUPART_SCHEME));
  std::string proxyURL = proxyFor(impl.proxy, host, port, scheme);
  auto ms = [](auto d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (remaining.count() <= 0) {
    hop.cause = "timeout exceeded while awaiting headers";
    return hop;
  }

  setopt<CURLOPT_CURLU>(e, url);
  setopt<CURLOPT_PROTOCOLS_STR>(e, "http,https");
  setopt<CURLOPT_NOSIGNAL>(e, 1L);
  setopt<CURLOPT_ERRORBUFFER>(e, errbuf);
  setopt<CURLOPT_HTTPGET>(e, 1L);
  setopt<CURLOPT_FOLLOWLOCATION>(e, 0L);  // redirects are followed in Get
  setopt<CURLOPT_HTTP_VERSION>(e, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  setopt<CURLOPT_ACCEPT_ENCODING>(e, "gzip");
  setopt<CURLOPT_USERAGENT>(e, impl.userAgent.c_str());
  if (!referer.empty()) setopt<CURLOPT_REFERER>(e, referer.c_str());
  // Set both explicitly, so libcurl never consults the environment itself:
  // "" means a direct connection.
  setopt<CURLOPT_PROXY>(e, proxyURL.c_str());
  setopt<CURLOPT_NOPROXY>(e, "");
  // https goes through a CONNECT tunnel; plain http is sent to the proxy.
  setopt<CURLOPT_HTTPPROXYTUNNEL>(e, scheme == "https" ? 1L : 0L);
  setopt<CURLOPT_SUPPRESS_CONNECT_HEADERS>(e, 1L);
  if (!impl.caFile.empty()) {
    setopt<CURLOPT_CAINFO>(e, impl.caFile.c_str());
    setopt<CURLOPT_PROXY_CAINFO>(e, impl.caFile.c_str());
  }
  if (!impl.caDir.empty()) {
    setopt<CURLOPT_CAPATH>(e, impl.caDir.c_str());
    setopt<CURLOPT_PROXY_CAPATH>(e, impl.caDir.c_str());
  }
  setopt<CURLOPT_SSL_VERIFYPEER>(e, 1L);
  setopt<CURLOPT_SSL_VERIFYHOST>(e, 2L);
  // libcurl has a single limit for the whole connect phase (TCP, proxy
  // tunnel and TLS), and reports the TCP connect time only once all of it is
  // done. It gets the sum of both budgets as a backstop; the loop below
  // splits it: connectTimeout until one of the transfer's own sockets has a
  // peer (getpeername), then tlsHandshakeTimeout until the prereq callback
  // says the request can be sent. Through a proxy the CONNECT exchange counts
  // as part of the handshake. The loop wakes at least every 100 ms, so
  // either limit is kept to within that.
  setopt<CURLOPT_CONNECTTIMEOUT_MS>(e, ms(o.connectTimeout + o.tlsHandshakeTimeout));
  setopt<CURLOPT_TIMEOUT_MS>(e, std::max(1L, ms(remaining) + 1000));
  setopt<CURLOPT_MAXAGE_CONN>(e, static_cast<long>(o.idleTimeout.count()));
  setopt<CURLOPT_TCP_KEEPALIVE>(e, 1L);
  setopt<CURLOPT_HEADERFUNCTION>(e, onHeader);
  setopt<CURLOPT_HEADERDATA>(e, &t);
  setopt<CURLOPT_WRITEFUNCTION>(e, onBody);
  setopt<CURLOPT_WRITEDATA>(e, &t);
  setopt<CURLOPT_PREREQFUNCTION>(e, onPrereq);
  setopt<CURLOPT_PREREQDATA>(e, &t);
  setopt<CURLOPT_OPENSOCKETFUNCTION>(e, onOpenSocket);
  setopt<CURLOPT_OPENSOCKETDATA>(e, &t);
  if (impl.resolve) setopt<CURLOPT_RESOLVE>(e, impl.resolve.get());
  // libcurl would add "Accept: */*"; the request carries only Host,
  // User-Agent, Accept-Encoding (and Referer after a redirect).
  setopt<CURLOPT_HTTPHEADER>(e, impl.noAccept.get());

  CURLM* m = h.multi.get();
  curl().multi_add_handle(m, e);
  auto start = Clock::now();
  std::optional<Clock::time_point> connectedAt;  // when the TCP connect was seen done
  std::string abortCause;
  for (;;) {
    int running = 0;
    if (curl().multi_perform(m, &running) != CURLM_OK) {
      abortCause = "transfer failed";
      break;
    }
    if (running == 0) break;
    auto now = Clock::now();
    if (now >= deadline) {
      abortCause = "timeout";
      break;
    }
    if (!t.requestSent) {
      if (!connectedAt && anyConnected(t.sockets)) connectedAt = now;
      if (!connectedAt && now - start >= o.connectTimeout) {
        abortCause = "dial tcp " + host + ":" + std::to_string(port) + ": i/o timeout";
        break;
      }
      if (connectedAt && now - *connectedAt >= o.tlsHandshakeTimeout) {
        abortCause = "TLS handshake timeout";
        break;
      }
    }
    auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
    curl().multi_poll(m, nullptr, 0, static_cast<int>(std::max(1L, ms(wait))), nullptr);
  }

  CURLcode rc = CURLE_OK;
  if (abortCause.empty()) {
    int left = 0;
    while (CURLMsg* msg = curl().multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
  }
  long version = 0;
  curl().easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  hop.proto = version == CURL_HTTP_VERSION_2_0   ? "HTTP/2"
              : version == CURL_HTTP_VERSION_1_0 ? "HTTP/1.0"
                                                 : "HTTP/1.1";
  long osErrno = 0;
  curl().easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
  char* ip = nullptr;
  long primaryPort = 0;
  curl().easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
  curl().easy_getinfo(e, CURLINFO_PRIMARY_PORT, &primaryPort);
  std::string peer = ip != nullptr && *ip != '\0'
                         ? (std::strchr(ip, ':') ? "[" + std::string(ip) + "]" : std::string(ip)) +
                               ":" + std::to_string(primaryPort)
                         : host + ":" + std::to_string(port);
  // Removing an unfinished transfer closes its connection.
  curl().multi_remove_handle(m, e);

  std::string detail = errbuf[0] != '\0' ? errbuf : curl().easy_strerror(rc);
  if (abortCause.empty() && rc == CURLE_OK) return hop;

  if (hop.headerDone) {
    // The answer is here; its body is what failed.
    std::string why;
    if (t.tooBig) {
      why = "response body exceeds the limit of " + std::to_string(o.maxBodyBytes) + " bytes";
    } else if (abortCause == "timeout") {
      why = "timeout exceeded while reading body";
    } else if (!abortCause.empty()) {
      why = abortCause;
    } else if (rc == CURLE_PARTIAL_FILE) {
      why = "unexpected EOF";
    } else if (rc == CURLE_BAD_CONTENT_ENCODING) {
      std::size_t colon = detail.rfind(": ");
      why = "gzip: " + (colon == std::string::npos ? detail : detail.substr(colon + 2));
    } else if (rc == CURLE_RECV_ERROR) {
      why = "read " + peer + ": " + readFailure(detail, osErrno);
    } else {
      why = detail;
    }
    hop.bodyErr = Error(why);
    return hop;
  }

  std::string via = proxyURL.empty() ? "" : "proxyconnect tcp: ";
  if (abortCause == "timeout") {
    hop.cause = "timeout exceeded while awaiting headers";
  } else if (!abortCause.empty()) {
    hop.cause = abortCause;
  } else {
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
        hop.cause = "dial tcp: lookup " + host + ": no such host";
        break;
      case CURLE_COULDNT_CONNECT:
        hop.cause = via + "dial tcp " + peer + ": connect: " +
                    (osErrno != 0 ? errnoText(osErrno) : detail);
        break;
      case CURLE_GOT_NOTHING:
        hop.cause = "EOF";
        break;
      case CURLE_OPERATION_TIMEDOUT:
        hop.cause = "timeout exceeded while awaiting headers";
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
        hop.cause = "tls: failed to verify certificate: " + detail;
        break;
      case CURLE_SSL_CONNECT_ERROR:
        hop.cause = "tls: handshake failed: " + detail;
        break;
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        hop.cause = "read " + peer + ": " + readFailure(detail, osErrno);
        break;
      default:
        hop.cause = detail;
    }
  }
  return hop;
}

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::pair<HttpResponse, Error> HttpClient::Impl::get(const std::string& url, const RequestOptions& ropts) {
  constexpr int maxRequests = 10;
  auto limit = ropts.timeout.count() > 0 ? ropts.timeout : opts.totalTimeout;
  auto deadline = Clock::now() + limit;

  std::string current = url;
  std::string referer;
  auto fail = [&](const std::string& cause) {
    return std::pair<HttpResponse, Error>(HttpResponse{}, Error("Get " + quote(current) + ": " + cause));
  };

  if (std::string why; !prepareOnce(&why)) return fail(why);
  CurlUrl u(curl().url());
  if (!u) return fail("out of memory");
  if (CURLUcode uc = curl().url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      uc != CURLUE_OK)
    return fail(std::string("invalid URL: ") + curl().url_strerror(uc));

  for (int n = 1;; ++n) {
    std::string scheme = lower(urlPart(u.get(), CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https")
      return fail("unsupported protocol scheme \"" + scheme + "\"");
    std::string host = urlPart(u.get(), CURLUPART_HOST);
    if (host.empty()) return fail("no Host in request URL");
    int port = std::atoi(urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());

    auto handle = acquire();
    if (!handle) return fail("cannot create a transfer handle");
    Hop hop = perform(*handle, u.get(), host, port, referer, deadline);
    release(std::move(handle));
    if (!hop.cause.empty()) return fail(hop.cause);

    if (isRedirect(hop.status)) {
      std::string loc = hop.header.Get("Location");
      if (loc.empty()) {
        if (hop.status != 307 && hop.status != 308)
          return fail(std::to_string(hop.status) + " response missing Location header");
      } else {
        CurlUrl next(curl().url_dup(u.get()));
        if (!next) return fail("out of memory");
        if (CURLUcode uc = curl().url_set(next.get(), CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME);
            uc != CURLUE_OK)
          return fail("failed to parse Location header \"" + loc + "\": " + curl().url_strerror(uc));
        if (n >= maxRequests) return fail("stopped after 10 redirects");
        // The Referer is the previous URL without credentials or fragment,
        // and is left out when going from https to plain http.
        std::string nextScheme = lower(urlPart(next.get(), CURLUPART_SCHEME));
        if (scheme == "https" && nextScheme == "http") {
          referer.clear();
        } else {
          CurlUrl ref(curl().url_dup(u.get()));
          curl().url_set(ref.get(), CURLUPART_USER, nullptr, 0);
          curl().url_set(ref.get(), CURLUPART_PASSWORD, nullptr, 0);
          curl().url_set(ref.get(), CURLUPART_FRAGMENT, nullptr, 0);
          referer = urlPart(ref.get(), CURLUPART_URL);
        }
        u = std::move(next);
        current = urlPart(u.get(), CURLUPART_URL);
        continue;
      }
    }

    HttpResponse resp;
    resp.status = hop.status;
    resp.header = std::move(hop.header);
    resp.url = current;
    resp.proto = std::move(hop.proto);
    resp.body = std::make_unique<BufferedBody>(std::move(hop.body), std::move(hop.bodyErr));
    return {std::move(resp), Error()};
  }
}

std::pair<HttpResponse, Error> HttpClient::Get(const std::string& url, const RequestOptions& opts) {
  try {
    return impl_->get(url, opts);
  } catch (const std::exception& e) {
    return {HttpResponse{}, Error("Get " + quote(url) + ": " + e.what())};
  }
}

HttpClient& defaultHttpClient() {
  // Never destroyed: request threads may still be fetching while the
  // process exits.
  static HttpClient* const client = std::make_unique<HttpClient>().release();
  return *client;
}

}  // namespace kerbday
