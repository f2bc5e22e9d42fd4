#include "server.hpp"

#include "kept_log.hpp"
#include "platform/router.hpp"

namespace kerbday {

namespace {

// A number no other cache state of any server record has had, so that a
// thread's copy of one record's cache never passes for another record's.
std::uint64_t newCacheVersion() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

server::server() { replaceCache(NewCollections(), CacheTime{}); }
server::~server() = default;

void server::replaceCache(std::shared_ptr<Collections> fresh, CacheTime at) {
  std::lock_guard<std::mutex> hold(cacheMu);
  cache = std::move(fresh);
  cachedAt = at;
  cacheVersion.store(newCacheVersion(), std::memory_order_release);
}

void server::logv(LogLevel level, const Context& ctx, std::string_view format,
                  std::span<const FormatArg> args) {
  Logger->logv(level, ctx, format, args);
  if (KeptLog* kept = keptLogOf(ctx)) kept->keep(level, format, args);
}

}  // namespace kerbday
