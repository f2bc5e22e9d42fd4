#include "platform/http_client.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>

#include <curl/curl.h>

#include "platform/format.hpp"
#include "platform/http_client_redirect.hpp"
#include "platform/http_client_text.hpp"
#include "platform/http_client_transfer.hpp"

namespace kerbday {
namespace {

using httpclient::Clock;
using httpclient::getenvText;
using httpclient::lower;

struct CurlCleanup { void operator()(CURL* c) const { curl_easy_cleanup(c); } };
struct CurlMultiCleanup { void operator()(CURLM* m) const { curl_multi_cleanup(m); } };
struct CurlUrlCleanup { void operator()(CURLU* u) const { curl_url_cleanup(u); } };
struct CurlSlistCleanup { void operator()(curl_slist* l) const { curl_slist_free_all(l); } };
struct CurlFree { void operator()(char* p) const { curl_free(p); } };
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using CurlMultiHandle = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistCleanup>;
using CurlString = std::unique_ptr<char, CurlFree>;

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return "";
  CurlString owned(p);
  return owned.get();
}

// curl_global_init, once for the process: "" or why it failed (the same
// answer on every call).
const std::string& globalInitOnce() {
  static const std::string why = [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    return rc == CURLE_OK ? std::string()
                          : "curl_global_init failed (code " + std::to_string(static_cast<int>(rc)) + ")";
  }();
  return why;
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

  // Initialises libcurl and reads the environment, at the first request;
  // false, with the reason in *why, when libcurl cannot be used.
  bool prepareOnce(std::string* why) {
    std::call_once(prepared, [this] {
      proxy = ProxyConfig::fromEnvironment();
      settings.opts = &opts;
      settings.caFile = getenvText("SSL_CERT_FILE");
#ifndef _WIN32
      // Schannel has no CA directory; SSL_CERT_FILE is the one setting there.
      settings.caDir = getenvText("SSL_CERT_DIR");
#endif
      if (!globalInitOnce().empty()) return;
      const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
      settings.userAgent = std::string("libcurl/") + (v != nullptr ? v->version : LIBCURL_VERSION);
      for (const auto& r : opts.resolve) {
        curl_slist* l = curl_slist_append(resolve.get(), r.c_str());
        if (l != nullptr) {
          (void)resolve.release();
          resolve.reset(l);
        }
      }
      headers.reset(curl_slist_append(nullptr, "Accept:"));
      if (headers) curl_slist_append(headers.get(), "Accept-Encoding: gzip");
      settings.resolve = resolve.get();
      settings.headers = headers.get();
    });
    *why = globalInitOnce();
    return why->empty();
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
    h->easy.reset(curl_easy_init());
    h->multi.reset(curl_multi_init());
    if (!h->easy || !h->multi) return nullptr;
    curl_multi_setopt(h->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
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

  HttpClientOptions opts;

  std::once_flag prepared;  // the fields below are set once, at the first request
  ProxyConfig proxy;
  CurlSlist resolve;
  CurlSlist headers;
  httpclient::ClientSettings settings;

  std::mutex mu;  // guards idle, stopping, reaper
  std::condition_variable cv;
  std::deque<std::unique_ptr<PooledHandle>> idle;  // oldest first
  bool stopping = false;
  std::thread reaper;
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {}

HttpClient::~HttpClient() = default;

namespace {

// url as an error text names it, the text being one that may be logged: a
// password in its user information shows as "***", the user name as it is.
// Read from the text alone, so that it holds for a URL that does not parse.
std::string passwordHidden(const std::string& url) {
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return url;
  std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// Where the proxy URL t.proxyURL leads, or why it leads nowhere: it does not
// parse, names no host, or has a scheme libcurl cannot speak to a proxy. The
// setting is named as it is, its password hidden.
std::string proxyTarget(httpclient::HopTarget& t) {
  auto invalid = [&](const std::string& why) {
    return "invalid proxy address " + quote(passwordHidden(t.proxyURL)) + ": " + why;
  };
  CurlUrl p(curl_url());
  if (!p) return "out of memory";
  if (CURLUcode uc = curl_url_set(p.get(), CURLUPART_URL, t.proxyURL.c_str(), CURLU_NON_SUPPORT_SCHEME);
      uc != CURLUE_OK)
    return invalid(curl_url_strerror(uc));
  std::string scheme = lower(urlPart(p.get(), CURLUPART_SCHEME));
  static const std::string_view known[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(known), std::end(known), scheme) == std::end(known))
    return invalid("unsupported protocol scheme " + quote(scheme));
  t.proxyHost = urlPart(p.get(), CURLUPART_HOST);
  if (t.proxyHost.empty()) return invalid("no host");
  std::string port = urlPart(p.get(), CURLUPART_PORT);
  t.proxyPort = port.empty() ? proxyDefaultPort(t.proxyURL) : std::atoi(port.c_str());
  return "";
}

// The request for url, or why it cannot be made.
std::string targetOf(CURLU* url, const ProxyConfig& proxy, httpclient::HopTarget& t) {
  t.url = url;
  t.scheme = lower(urlPart(url, CURLUPART_SCHEME));
  if (t.scheme != "http" && t.scheme != "https")
    return "unsupported protocol scheme \"" + t.scheme + "\"";
  t.host = urlPart(url, CURLUPART_HOST);
  if (t.host.empty()) return "no Host in request URL";
  t.port = std::atoi(urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  t.proxyURL = proxyFor(proxy, t.host, t.port, t.scheme);
  return t.proxyURL.empty() ? "" : proxyTarget(t);
}

// url without credentials or fragment, as a Referer or an error text shows it.
std::string shownURL(CURLU* url) {
  CurlUrl u(curl_url_dup(url));
  if (!u) return "";
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return urlPart(u.get(), CURLUPART_URL);
}

// The facts of the redirect decision for hop, the answer to request number
// requests of the chain, made to from. When Location parses, next is the
// URL it names.
httpclient::RedirectFacts redirectFacts(CURLU* from, const httpclient::Hop& hop, int requests,
                                        CurlUrl& next) {
  httpclient::RedirectFacts f;
  f.status = hop.status;
  f.requests = requests;
  if (!httpclient::isRedirect(hop.status)) return f;
  f.location = hop.header.Get("Location");
  if (f.location.empty()) return f;
  next.reset(curl_url_dup(from));
  CURLUcode uc = next ? curl_url_set(next.get(), CURLUPART_URL, f.location.c_str(),
                                     CURLU_NON_SUPPORT_SCHEME)
                      : CURLUE_OUT_OF_MEMORY;
  if (uc != CURLUE_OK) {
    f.parseError = curl_url_strerror(uc);
    return f;
  }
  f.targetScheme = lower(urlPart(next.get(), CURLUPART_SCHEME));
  f.targetShown = shownURL(next.get());
  return f;
}

HttpResponse finalAnswer(httpclient::Hop& hop, const std::string& url) {
  HttpResponse resp;
  resp.status = hop.status;
  resp.header = std::move(hop.header);
  resp.url = url;
  resp.proto = std::move(hop.proto);
  resp.body = std::make_unique<BufferedBody>(std::move(hop.body), std::move(hop.bodyErr));
  return resp;
}

}  // namespace

std::pair<HttpResponse, Error> HttpClient::Impl::get(const std::string& url, const RequestOptions& ropts) {
  auto limit = ropts.timeout.count() > 0 ? ropts.timeout : opts.totalTimeout;
  auto deadline = Clock::now() + limit;

  std::string current = url;
  std::string referer;
  auto fail = [&](const std::string& cause) {
    return std::pair<HttpResponse, Error>(HttpResponse{},
                                          Error("Get " + quote(passwordHidden(current)) + ": " + cause));
  };

  if (std::string why; !prepareOnce(&why)) return fail(why);
  CurlUrl u(curl_url());
  if (!u) return fail("out of memory");
  if (CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      uc != CURLUE_OK)
    return fail(std::string("invalid URL: ") + curl_url_strerror(uc));

  for (int n = 1;; ++n) {
    httpclient::HopTarget target;
    if (std::string why = targetOf(u.get(), proxy, target); !why.empty()) return fail(why);
    target.referer = referer;
    target.httpsOnly = n > 1;
    auto handle = acquire();
    if (!handle) return fail("cannot create a transfer handle");
    httpclient::Hop hop =
        httpclient::performHop(handle->easy.get(), handle->multi.get(), settings, target, deadline);
    release(std::move(handle));
    if (!hop.cause.empty()) return fail(hop.cause);

    CurlUrl next;
    httpclient::RedirectFacts facts = redirectFacts(u.get(), hop, n, next);
    httpclient::RedirectStep step = httpclient::redirectStep(facts);
    if (step.kind == httpclient::RedirectStep::Fail) return fail(step.cause);
    if (step.kind == httpclient::RedirectStep::Final) return {finalAnswer(hop, current), Error()};
    referer = shownURL(u.get());
    u = std::move(next);
    current = urlPart(u.get(), CURLUPART_URL);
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
