// The server record: the one set of state every request shares, and the
// operations on it (the feed, its cache, the page parser, the middleware).
//
// Everything but cache and cachedAt is written during start-up, before the
// listener exists, and only read afterwards. cache and cachedAt are read and
// replaced under cacheMu, which is never held across a fetch, a parse or the
// writing of an answer; each replacement gives them a new cacheVersion, by
// which a thread knows that the copy of them it answered from before still
// holds. refresh lets one refresh of them run at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "collection.hpp"
#include "kept_log.hpp"
#include "log.hpp"
#include "platform/duration.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/io.hpp"
#include "refresh.hpp"

namespace kerbday {

class Router;
class HttpClient;

// The parser's "no collection data" error; callers compare it by identity.
const Error& errNoData();

// Fetches the page of one UPRN: a body the caller closes, or an error.
using FetchResult = std::pair<std::unique_ptr<ReadCloser>, Error>;
using fetchFn = std::function<FetchResult(const std::string& uprn)>;

// The council's job-list page for uprn over HTTPS. Only a 200 answer succeeds;
// any other status is the error "error fetching data: " and the answer's body.
FetchResult fetchRemote(const std::string& uprn);

// When the cache was last refreshed. The zero value (never refreshed) is older
// than any interval; otherwise the age is measured on the monotonic clock.
struct CacheTime {
  DateTime wall;  // the zero date-time until the first refresh
  std::chrono::steady_clock::time_point mono{};
  bool isZero() const { return wall.isZero(); }
};

struct server {
  server();
  ~server();

  std::unique_ptr<kerbday::Logger> Logger;
  std::unique_ptr<Router> router;
  HttpClient* httpClient = nullptr;  // the process-wide default client; not owned
  std::string uprn;
  Duration updateInterval{0};
  std::shared_ptr<Collections> cache;  // guarded by cacheMu; never null
  CacheTime cachedAt;                  // guarded by cacheMu
  // Names the pair (cache, cachedAt): unique among all records' pairs, and
  // stored under cacheMu when they are replaced.
  std::atomic<std::uint64_t> cacheVersion{0};
  std::mutex cacheMu;
  RefreshGate refresh;  // the refresh running now, shared by the stale requests meanwhile

  // The monotonic clock the feed reads; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> monoNow = [] {
    return std::chrono::steady_clock::now();
  };

  template <class... A>
  void Log(LogLevel level, const Context& ctx, std::string_view format, const A&... args) {
    if (!logs(level, ctx)) return;
    if constexpr (sizeof...(A) == 0) {
      logv(level, ctx, format, {});
    } else {
      const FormatArg list[] = {FormatArg(args)...};
      logv(level, ctx, format, list);
    }
  }
  // Whether a line at level logged with ctx goes anywhere: to Logger, or
  // kept in the KeptLog that ctx carries.
  bool logs(LogLevel level, const Context& ctx) const {
    return Logger->writes(level) || keptLogOf(ctx) != nullptr;
  }
  // Logger's logv; a line logged with a context that carries a KeptLog is
  // also kept there.
  void logv(LogLevel level, const Context& ctx, std::string_view format, std::span<const FormatArg> args);

  // Registers the feed, GET /collections.ics, on router.
  void routes();
  void GET(std::string path, Handler handler);

  // The feed handler: refreshes the cache when it is older than
  // updateInterval, then answers with serveCollections.
  Handler handleCollections(fetchFn fetch);
  // Replaces cache and cachedAt, which only this does.
  void replaceCache(std::shared_ptr<Collections> fresh, CacheTime at);
  // Whether a cache refreshed at at is within updateInterval of monoNow().
  bool isYoung(const CacheTime& at);
  // The parts of the feed handler, in the order a request meets them.
  bool cacheIsYoung();
  std::shared_ptr<Collections> cachedCollections();
  void serveFromCache(ResponseWriter& w, const Context& ctx);
  // Fetches, parses and, on success, replaces the cache. body keeps the
  // fetched body for the caller to close after answering.
  RefreshOutcome refreshCache(const Context& ctx, const fetchFn& fetch, std::unique_ptr<ReadCloser>& body);
  void runRefresh(ResponseWriter& w, const Context& ctx, const fetchFn& fetch,
                  const std::shared_ptr<RefreshFlight>& flight);
  void shareRefresh(ResponseWriter& w, const Context& ctx, const RefreshFlight& flight);
  // Logs and answers the outcome of a refresh, as the request that ran it does.
  void answerRefresh(ResponseWriter& w, const Context& ctx, const RefreshOutcome& outcome);

  // Turns one job-list page into a new Collections. Fails with the read error
  // of r, or with errNoData() when the page holds no job-list table.
  std::pair<std::shared_ptr<Collections>, Error> parseCollections(const Context& ctx, Reader& r);

  // The middleware chain around next: mwReqID(mwRecover(mwServerHeader(mwLog(next)))).
  Handler middleware(Handler next);
  Handler mwReqID(Handler next);
  Handler mwRecover(Handler next);
  Handler mwServerHeader(Handler next);
  Handler mwLog(Handler next);
};

// The calendar of c with its header fields, or the 400 "No collection data
// found" answer when c is empty.
void serveCollections(ResponseWriter& w, Collections& c);

// Sends status, then body, then a line feed as a separate write; sets no header.
void write(ResponseWriter& w, int status, std::string_view body);

}  // namespace kerbday
