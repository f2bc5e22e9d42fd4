// Log lines kept to be logged again under another request's context: the
// lines one request's parse logged, repeated for every request that shares
// that parse's outcome, so each request's log reads as if it had parsed the
// page itself.
//
// One thread keeps lines; once it is done (and has published the KeptLog to
// other threads under a lock), any number of threads may replay it at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"

namespace kerbday {

// The key under which a context carries the KeptLog (a KeptLog*) that the
// lines logged with it are kept in.
struct keptLogKey {};

class KeptLog {
 public:
  // Keeps one line: its level, format and arguments, copied.
  void keep(LogLevel level, std::string_view format, std::span<const FormatArg> args);

  // Logs every kept line again through logger, in order, with ctx.
  void replay(Logger& logger, const Context& ctx) const;

  bool empty() const { return bytes_.empty(); }

 private:
  // A hostile page can make its parse log millions of short lines, so the
  // lines are packed into one buffer rather than kept as objects: the level,
  // the index of the format (the formats are the few texts of the code), the
  // argument count, then each argument as a kind byte and its bytes.
  std::string bytes_;
  std::vector<std::string> formats_;
};

// The KeptLog that ctx carries, or null.
KeptLog* keptLogOf(const Context& ctx);

}  // namespace kerbday
