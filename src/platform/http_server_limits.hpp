// Which time limit governs a connection's wait for more request bytes,
// decided from what the bytes that came last did.
#pragma once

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

}  // namespace kerbday::httpd
