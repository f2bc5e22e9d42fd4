// Durations: signed 64-bit counts of nanoseconds, their compact text form and
// the parser of the command line's duration values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kerbday {

using Duration = std::chrono::duration<std::int64_t, std::nano>;

// The compact form: 0s; 850ns, 45.2µs (U+00B5), 162.31ms below a second;
// 2.5s, 1m3.2s, 24h0m0s from a second on.
std::string formatDuration(Duration d);

// Parses an optional sign and one or more decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, μs, ms, s, m, h), or a lone "0".
// Returns nothing for any other text or a value beyond 64 bits of nanoseconds.
std::optional<Duration> parseDuration(std::string_view text);

}  // namespace kerbday
