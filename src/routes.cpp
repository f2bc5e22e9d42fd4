/*
 * Puts the feed handler, fed by fetchRemote, on router, which must be set beforehand.
 */
#include "platform/router.hpp"
#include "server.hpp"

namespace kerbday {

void server::routes() { GET("/collections.ics", handleCollections(fetchRemote)); }

void server::GET(std::string path, Handler handler) {
  router->Handle("GET", std::move(path), std::move(handler));
}

}  // namespace kerbday
