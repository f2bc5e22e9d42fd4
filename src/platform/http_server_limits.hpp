// The server's time limits: which one governs a connection's wait for more
// request bytes, decided from what the bytes that came last did, and how
// often a worker looks at its connections' deadlines.
#pragma once

#include <algorithm>
#include <chrono>
#include <initializer_list>

namespace kerbday::httpd {

enum class ReadWait {
  idle,  // between requests: the idle limit
  head,  // a request has begun: the head limit, which covers the whole request
};

struct ReadLimit {
  ReadWait wait;
  bool restart;  // the limit's clock starts now; otherwise it runs on
};

// before: the wait in force while the bytes came; answered: they completed
// at least one request; holdsInput: bytes of an unfinished request are kept.
// Bytes that leave nothing held (a stray line end, a body being discarded)
// do not restart the clock, so that a trickle cannot hold a connection.
constexpr ReadLimit nextReadLimit(ReadWait before, bool answered, bool holdsInput) {
  if (answered) return {holdsInput ? ReadWait::head : ReadWait::idle, true};
  if (before == ReadWait::idle && holdsInput) return {ReadWait::head, true};
  return {before, false};
}

// How often a worker with connections looks at their deadlines, given the
// limits (zero or less: none): often enough that none overstays its limit by
// more than an eighth of it, and no more than once a second.
constexpr std::chrono::nanoseconds sweepPeriod(std::chrono::nanoseconds head,
                                               std::chrono::nanoseconds idle,
                                               std::chrono::nanoseconds send) {
  std::chrono::nanoseconds least = std::chrono::seconds(8);
  for (auto d : {head, idle, send})
    if (d > std::chrono::nanoseconds::zero()) least = std::min(least, d);
  return std::clamp<std::chrono::nanoseconds>(least / 8, std::chrono::milliseconds(1),
                                              std::chrono::seconds(1));
}

}  // namespace kerbday::httpd
