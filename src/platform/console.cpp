#include "platform/console.hpp"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

namespace kerbday {

void writeStandardError(std::string_view bytes) {
  ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
  (void)n;
}

int localUtcOffset(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return static_cast<int>(local.tm_gmtoff);
}

bool isCygwinPtyName(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dash = name.find('-', start);
    parts.push_back(name.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() < 5) return false;
  if (parts[0] != "\\msys" && parts[0] != "\\cygwin") return false;
  if (parts[1].empty()) return false;
  if (!parts[2].starts_with("pty")) return false;
  if (parts[3] != "from" && parts[3] != "to") return false;
  return parts[4] == "master";
}

bool terminalAllowsColor() {
  static const bool allowed = [] {
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    // No POSIX call reports a Cygwin pipe's name, so only a terminal counts.
    return ::isatty(STDOUT_FILENO) == 1;
  }();
  return allowed;
}

}  // namespace kerbday
