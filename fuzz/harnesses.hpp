// Fuzz harness bodies. Each takes one input from the fuzzer (or a saved
// crash input from the regression test), drives one unit with it and checks
// what must hold for every input. A broken property throws FuzzFailure, which
// the fuzzer reports as a crash and GoogleTest as a failed test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace kerbday::fuzz {

struct FuzzFailure : std::logic_error {
  using std::logic_error::logic_error;
};

using Input = std::span<const std::uint8_t>;

// Words separated by NUL bytes, parsed as the service's command line.
void flagArgs(Input data);
// Text parsed as a duration; eight bytes read as a count formatted and parsed.
void durationText(Input data);
// Collections from NUL-separated fields, written as a calendar.
void icalCollections(Input data);
// A method, a decoded path and a query, dispatched by the service's router.
void routerDispatch(Input data);
// Page bytes given to the job-list parser.
void pageBytes(Input data);
// Job-list pages written from structured input, parsed and compared with
// what their rows say.
void joblistRows(Input data);
// Bytes as the texts of a log line's arguments.
void logText(Input data);
// A connection's raw bytes given to the HTTP server.
void connectionBytes(Input data);

}  // namespace kerbday::fuzz
