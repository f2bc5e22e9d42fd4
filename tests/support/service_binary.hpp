// The service binary that the start-up and end-to-end tests run: the build's
// own kerbday, or another build of it named by the environment, so that the
// same tests judge both. scripts/windows-tests sets
//   KERBDAY_TEST_BINARY    the program (kerbday.exe)
//   KERBDAY_TEST_LAUNCHER  what runs it (wine64); unset: it runs itself
//   KERBDAY_TEST_ARGV0     the invocation name it sees (its Windows path)
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace kerbday::testing {

struct ServiceBinary {
  std::string program;              // what is executed
  std::vector<std::string> prefix;  // arguments before the service's own
  std::string argv0;                // the name the usage listing shows
  bool foreign = false;             // not this build's binary (another platform's)

  std::vector<std::string> argsWith(std::vector<std::string> args) const {
    args.insert(args.begin(), prefix.begin(), prefix.end());
    return args;
  }
};

inline const ServiceBinary& serviceBinary() {
  static const ServiceBinary b = [] {
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v != nullptr ? v : "");
    };
    ServiceBinary r;
    std::string binary = env("KERBDAY_TEST_BINARY");
    if (binary.empty()) {
      r.program = KERBDAY_BINARY_DIR "/kerbday";
      r.argv0 = r.program;
      return r;
    }
    r.foreign = true;
    std::string launcher = env("KERBDAY_TEST_LAUNCHER");
    if (launcher.empty()) {
      r.program = binary;
    } else {
      r.program = launcher;
      r.prefix = {binary};
    }
    r.argv0 = env("KERBDAY_TEST_ARGV0");
    if (r.argv0.empty()) r.argv0 = binary;
    return r;
  }();
  return b;
}

}  // namespace kerbday::testing
