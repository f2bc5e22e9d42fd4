#include "server.hpp"

#include "kept_log.hpp"
#include "platform/router.hpp"

namespace kerbday {

server::server() : cache(NewCollections()) {}
server::~server() = default;

void server::logv(LogLevel level, const Context& ctx, std::string_view format,
                  std::span<const FormatArg> args) {
  Logger->logv(level, ctx, format, args);
  if (KeptLog* kept = keptLogOf(ctx)) kept->keep(level, format, args);
}

}  // namespace kerbday
