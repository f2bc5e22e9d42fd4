// Entry point for fuzzing the HTTP server's handling of a connection's raw
// bytes, with no socket involved.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace kerbday {

// Feeds input to one connection in pieces of at most piece bytes (0: all at
// once) and returns every byte the server wrote back, up to the point where
// it would close the connection. Date fields are real; compare around them.
std::string serveConnectionBytes(std::string_view input, const Handler& handler,
                                 std::size_t piece = 0);

}  // namespace kerbday
