// The service binary's start-up: command-line errors, refused configurations,
// the listener, and the line that says where the calendar is served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
extern "C" {  // this glibc's header leaves out the C linkage
#include <sys/pidfd.h>
}
#include <sys/socket.h>

#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http_server.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/service_binary.hpp"

namespace kerbday {
namespace {

using testing::Process;

const testing::ServiceBinary& kBinary = testing::serviceBinary();

const std::string kUsage =
    "Usage of " + kBinary.argv0 + ":\n"
    "  -http string\n"
    "    \tThe address and/or port to bind to the HTTP server (default \":8080\")\n"
    "  -q\tDisables all logging except for errors\n"
    "  -updateInterval duration\n"
    "    \tData younger than this value will be served from the cache (default 24h0m0s)\n"
    "  -uprn string\n"
    "    \tYour Unique Property Reference Number (UPRN)\n";

// Log lines with their timestamps replaced by "TS".
std::string withoutTimestamps(const std::string& text) {
  static const std::regex stamp(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )");
  return std::regex_replace(text, stamp, "$1TS ");
}

struct RunResult {
  int status;
  std::string err;
};

RunResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
  env.emplace("UPRN", std::nullopt);
  env.emplace("NO_COLOR", std::nullopt);
  Process p(kBinary.program, kBinary.argsWith(std::move(args)), std::move(env));
  auto status = p.wait();
  EXPECT_TRUE(status.has_value()) << "still running";
  return {status.value_or(-1), p.stderrText()};
}

TEST(Startup, CommandLineErrorsPrintTheUsageAndExit2) {
  const struct { std::vector<std::string> args; std::string message; } cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help=1"}, ""},
      {{"-uprn=1", "-h"}, ""},
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"---uprn=1"}, "bad flag syntax: ---uprn=1\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-updateInterval=7d"}, "invalid value \"7d\" for flag -updateInterval: parse error\n"},
      {{"-updateInterval", "1e3h"}, "invalid value \"1e3h\" for flag -updateInterval: parse error\n"},
      {{"-q=yes"}, "invalid boolean value \"yes\" for -q: parse error\n"},
      {{"-uprn"}, "flag needs an argument: -uprn\n"},
      {{"-uprn=1", "--http"}, "flag needs an argument: -http\n"},
      // Words outside ASCII reach the messages as the UTF-8 they were typed as.
      {{"-\xC5\x81\xC3\xB3" "d\xC5\xBA"}, "flag provided but not defined: -\xC5\x81\xC3\xB3" "d\xC5\xBA\n"},
      {{"-q=\xC5\x81\xC3\xB3" "d\xC5\xBA\xE2\x82\xAC"},
       "invalid boolean value \"\xC5\x81\xC3\xB3" "d\xC5\xBA\xE2\x82\xAC\" for -q: parse error\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args, {{"UPRN", "1"}});
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.message + kUsage) << c.args[0];
  }
}

TEST(Startup, RefusedConfigurationsLogOneErrorAndExit1) {
  const std::string noUPRN = "TS [ERR] UPRN was not set. Set with \"UPRN\" env var or -uprn=\"your-uprn\" flag\n";
  const std::string tooShort = "TS [ERR] Invalid updateInterval set. Must be at least 24h\n";
  const std::string tooLong = "TS [ERR] Invalid updateInterval set. Must be at most 168h (7 days)\n";
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> envUPRN;
    std::string want;
  } cases[] = {
      {{}, std::nullopt, noUPRN},
      {{}, "", noUPRN},
      {{"-uprn="}, "", noUPRN},
      {{"-updateInterval=1h"}, std::nullopt, noUPRN},  // only the first failing check
      {{"-uprn=1", "-updateInterval=23h59m59s"}, std::nullopt, tooShort},
      {{"-uprn=1", "-updateInterval=-24h"}, std::nullopt, tooShort},
      {{"-uprn=1", "-updateInterval=0"}, std::nullopt, tooShort},
      {{"-updateInterval=168h0m0.000000001s"}, "1", tooLong},
      {{"-q", "-uprn", "1", "-updateInterval", "10000h"}, std::nullopt, tooLong},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args, {{"UPRN", c.envUPRN}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(withoutTimestamps(r.err), c.want);
  }
}

TEST(Startup, ListenerFailureIsTheWholeLogLine) {
  // A port this test holds, so that the service finds it in use.
  auto [held, heldErr] = listen("tcp", "127.0.0.1:0");
  ASSERT_FALSE(heldErr) << heldErr.message();
  const std::string binds[] = {"8080", "127.0.0.1:99999", "[::1", "192.0.2.1:80", "127.0.0.1:%d%s", held->Addr()};
  for (const std::string& bind : binds) {
    // The listener's own words for this address, as the service must log them.
    auto [l, err] = listen("tcp", bind);
    ASSERT_TRUE(err) << bind;
    RunResult r = run({"-uprn=1", "-http=" + bind});
    EXPECT_EQ(r.status, 1) << bind;
    EXPECT_EQ(withoutTimestamps(r.err), "TS [ERR] " + err.message() + "\n");
  }
}

// The system's reasons read the same on every platform the service builds for.
TEST(Startup, ListenerErrorsInTheSameWordsEverywhere) {
  // A port this process holds, on loopback.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string port = std::to_string(ntohs(a.sin_port));

  const struct { std::string bind, want; } cases[] = {
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {"192.0.2.1:80", "listen tcp 192.0.2.1:80: bind: cannot assign requested address"},
      {"8080", "listen tcp: address 8080: missing port in address"},
  };
  for (const auto& c : cases) {
    RunResult r = run({"-uprn=1", "-http=" + c.bind});
    EXPECT_EQ(r.status, 1) << c.bind;
    EXPECT_EQ(withoutTimestamps(r.err), "TS [ERR] " + c.want + "\n");
  }
  ::close(held);
}

// Starts the service on a free port and returns it with that port (0 when it
// exited or never said where it serves).
std::pair<std::unique_ptr<Process>, int> startService(std::vector<std::string> args,
                                                      std::map<std::string, std::optional<std::string>> env) {
  env.emplace("NO_COLOR", std::nullopt);
  auto p = std::make_unique<Process>(kBinary.program, kBinary.argsWith(std::move(args)), std::move(env));
  std::smatch m;
  static const std::regex line(R"(\[ALL\] Serving calendar at http://(.*):(\d+)/collections\.ics\n)");
  int port = 0;
  testing::waitFor([&] {
    std::string err = p->stderrText();
    if (std::regex_search(err, m, line)) port = std::stoi(m[2]);
    return port != 0 || p->wait(std::chrono::milliseconds(0)).has_value();  // or it has exited
  });
  return {std::move(p), port};
}

TEST(Startup, ServesOnTheChosenPortAndSaysWhere) {
  for (bool quiet : {false, true}) {
    std::vector<std::string> args = {"-http=:0"};
    if (quiet) args.push_back("-q");
    auto [p, port] = startService(args, {{"UPRN", "1"}});
    ASSERT_NE(port, 0) << p->stderrText();
    EXPECT_EQ(withoutTimestamps(p->stderrText()),
              "TS [ALL] Serving calendar at http://[::]:" + std::to_string(port) + "/collections.ics\n");
    // Dual-stack: IPv4 and IPv6 loopback both reach it.
    EXPECT_EQ(testing::exchange("127.0.0.1", port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);
    EXPECT_EQ(testing::exchange("::1", port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);
  }
  auto [p, port] = startService({"-http=127.0.0.1:0"}, {{"UPRN", "1"}});
  EXPECT_EQ(withoutTimestamps(p->stderrText()),
            "TS [ALL] Serving calendar at http://127.0.0.1:" + std::to_string(port) + "/collections.ics\n");
}

// Started with standard error closed, the service must not let the next
// descriptor it opens take number 2: its log lines would go there.
TEST(Startup, AClosedStandardErrorIsNotTakenByAnotherDescriptor) {
  if (kBinary.foreign) GTEST_SKIP() << "looks into the service's own process";
  int port = 0;
  {  // a port free a moment ago
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    port = a.local_endpoint().port();
  }
  std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2>&-", kBinary.program,
                                   "-http=127.0.0.1:" + std::to_string(port)};
  Process p("/bin/sh", args, {{"UPRN", "1"}});
  ASSERT_TRUE(testing::waitFor([&] {
    try {
      return testing::exchange("127.0.0.1", port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status == 404;
    } catch (const std::exception&) {
      return false;  // not listening yet
    }
  })) << "never served";
  char target[256] = {};
  std::string link = "/proc/" + std::to_string(p.pid()) + "/fd/2";
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  EXPECT_EQ(std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0), "/dev/null");
}

// A copy of the listening socket on port that process pid holds, taken with
// pidfd_getfd; -1 when none is found.
int listenerOf(pid_t pid, int port) {
  int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) return -1;
  int found = -1;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = pidfd_getfd(pidfd, std::atoi(e->d_name), 0);
      if (fd < 0) continue;
      int accepting = 0;
      socklen_t alen = sizeof accepting;
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      if (found < 0 && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) == 0 && accepting &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.ss_family == AF_INET &&
          ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port) == port) {
        found = fd;
      } else {
        ::close(fd);
      }
    }
    ::closedir(d);
  }
  ::close(pidfd);
  return found;
}

TEST(Startup, AnAcceptThatFailsForGoodEndsServingWithOneErrorLine) {
  if (kBinary.foreign) GTEST_SKIP() << "takes the listener from the service's own process";
  auto [p, port] = startService({"-http=127.0.0.1:0"}, {{"UPRN", "1"}});
  ASSERT_NE(port, 0) << p->stderrText();
  int listener = listenerOf(p->pid(), port);
  ASSERT_GE(listener, 0) << "no listening socket found in the service";
  // Shut down, a listening socket refuses every accept with EINVAL: not a
  // failure that waiting mends.
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  ::close(listener);
  EXPECT_EQ(p->wait(), 1);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(withoutTimestamps(p->stderrText()),
            "TS [ALL] Serving calendar at http://" + addr + "/collections.ics\n"
            "TS [ERR] Error from HTTP server: accept tcp " + addr + ": accept4: invalid argument\n");
}

TEST(Startup, IntervalsAtTheBoundsAreAccepted) {
  for (std::string interval : {"24h", "1440m", "168h", "10080m"}) {
    auto [p, port] = startService({"-http=127.0.0.1:0", "-updateInterval=" + interval}, {{"UPRN", "1"}});
    EXPECT_NE(port, 0) << interval << ": " << p->stderrText();
  }
}

TEST(Startup, ParsingStopsAtTheFirstNonFlag) {
  // "extra" ends parsing, so -q stays false and arrival lines are logged; "-q false"
  // sets -q and stops at "false", so they are not.
  const struct { std::vector<std::string> args; bool quiet; } cases[] = {
      {{"-http=127.0.0.1:0", "extra", "-q"}, false},
      {{"-http=127.0.0.1:0", "-q", "false"}, true},
      {{"-http=127.0.0.1:0", "--", "-q"}, false},
      {{"-http=127.0.0.1:0", "-q=0"}, false},
      {{"-http=127.0.0.1:0", "-q=T", "-q=F", "-q"}, true},
  };
  for (const auto& c : cases) {
    auto [p, port] = startService(c.args, {{"UPRN", "1"}});
    ASSERT_NE(port, 0) << p->stderrText();
    testing::exchange("127.0.0.1", port, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    testing::waitFor([&, &p = p] { return c.quiet || p->stderrText().find("-->") != std::string::npos; });
    EXPECT_EQ(p->stderrText().find("<-- GET /nothing") == std::string::npos, c.quiet) << c.args[1];
  }
}

}  // namespace
}  // namespace kerbday
