#include "server.hpp"

#include "platform/router.hpp"

namespace kerbday {

server::server() : cache(NewCollections()) {}
server::~server() = default;

}  // namespace kerbday
