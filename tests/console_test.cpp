#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/narrow_stderr.hpp"
#endif

namespace kerbday {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(CygwinPtyName, SplitsAtDashesAndChecksFiveParts) {
  const struct {
    std::string_view name;
    bool want;
  } cases[] = {
      {"\\msys-1888ae32e00d56aa-pty0-to-master", true},
      {"\\cygwin-1888ae32e00d56aa-pty3-from-master", true},
      {"\\cygwin-x-pty-from-master", true},                       // "pty" alone
      {"\\msys-1888ae32e00d56aa-pty0-to-master-extra", true},     // later parts ignored
      {"\\msys-1888ae32e00d56aa-pty0-to-master-", true},
      {"\\msys-1888ae32e00d56aa-pty12abc-to-master", true},
      {"\\msys--pty0-to-master", false},                          // empty second part
      {"\\msys-1888ae32e00d56aa-tty0-to-master", false},
      {"\\msys-1888ae32e00d56aa-Pty0-to-master", false},
      {"\\msys-1888ae32e00d56aa-xpty0-to-master", false},
      {"\\msys-1888ae32e00d56aa-pty0-in-master", false},
      {"\\msys-1888ae32e00d56aa-pty0-To-master", false},
      {"\\msys-1888ae32e00d56aa-pty0-to-slave", false},
      {"\\msys-1888ae32e00d56aa-pty0-to-masterx", false},
      {"\\msys-1888ae32e00d56aa-pty0-to-Master", false},
      {"\\msys-1888ae32e00d56aa-pty0-to", false},                 // four parts
      {"\\msys-1888ae32e00d56aa-pty0-to-", false},                // fifth empty
      {"msys-1888ae32e00d56aa-pty0-to-master", false},            // no backslash
      {"\\MSYS-1888ae32e00d56aa-pty0-to-master", false},
      {"\\msys2-1888ae32e00d56aa-pty0-to-master", false},
      {"\\\\.\\pipe\\msys-1888ae32e00d56aa-pty0-to-master", false},  // full path
      {"\\Win32.Pipes.00000032.00000001", false},
      {"\\kerbday-test-pipe", false},
      {"", false},
      {"-----", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCygwinPtyName(c.name), c.want) << c.name;
}

sys_days day(int y, unsigned m, unsigned d) {
  return sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d));
}

// The decisions below are made once per process, so each case runs in a child
// process of its own and reports through its exit status.
constexpr int kColorOn = 10;
constexpr int kColorOff = 11;
// Written to standard error by the child of the StandardError test: an escape
// sequence, a line feed that must not become CR LF, UTF-8 and a NUL.
constexpr std::string_view kStderrBytes{"a\x1b[31m%s\n\xc2\xb5\0z", 12};

#ifdef _WIN32

// A test child is this program run again with KERBDAY_CONSOLE_CHILD set. It
// does its one job before GoogleTest starts and exits.
const bool childRan = [] {
  const char* job = std::getenv("KERBDAY_CONSOLE_CHILD");
  if (job == nullptr) return false;
  if (std::string_view(job) == "write") {
    writeStandardError(kStderrBytes);
    ::ExitProcess(0);
  }
  if (std::string_view(job) == "conout") {
    // Whether this process has a console at all, whatever its standard output.
    HANDLE con = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    ::ExitProcess(con != INVALID_HANDLE_VALUE && ::GetConsoleMode(con, &mode) ? kColorOn : kColorOff);
  }
  ::ExitProcess(terminalAllowsColor() ? kColorOn : kColorOff);
}();

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  bool valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

std::optional<std::string> wineVersion() {
  using Fn = const char*(__cdecl*)();
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll == nullptr ? nullptr
                             : reinterpret_cast<Fn>(
                                   reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
  if (fn == nullptr) return std::nullopt;
  return std::string(fn());
}

// Sets (or, with null, removes) an environment variable for the children
// started while it lives, and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buf[512];
    DWORD n = ::GetEnvironmentVariableW(name, buf, 512);
    if (n > 0 && n < 512) old_ = std::wstring(buf, n);
    ::SetEnvironmentVariableW(name, value);
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

std::wstring selfPath() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  return std::wstring(buf, n);
}

// Runs this program as a child doing `job`, with the given standard output
// and standard error, or in a console of its own when `newConsole` is set;
// returns its exit status, or -1 when it cannot start.
int runChild(const wchar_t* job, HANDLE out, HANDLE err, bool newConsole = false) {
  ScopedEnv mode(L"KERBDAY_CONSOLE_CHILD", job);
  std::wstring self = selfPath();
  std::wstring cmd = L"\"" + self + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (!newConsole) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = out;
    si.hStdError = err;
  }
  PROCESS_INFORMATION pi{};
  DWORD flags = newConsole ? CREATE_NEW_CONSOLE : 0;
  if (!::CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, !newConsole, flags, nullptr,
                        nullptr, &si, &pi))
    return -1;
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}

// Creates a named pipe and returns the client end, inheritable, for a child's
// standard output; the server end is kept in `server`.
HANDLE openNamedPipe(const std::wstring& path, Handle& server) {
  server.h = ::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  if (!server.valid()) return INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES sa = inheritable();
  return ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// Whether this system reports the name of a named pipe's handle; older wine
// releases do not.
bool pipeNamesReported() {
  Handle server;
  Handle client(openNamedPipe(
      L"\\\\.\\pipe\\kerbday-name-probe-" + std::to_wstring(::GetCurrentProcessId()), server));
  if (!client.valid()) return false;
  alignas(FILE_NAME_INFO) unsigned char buf[sizeof(FILE_NAME_INFO) + 512 * sizeof(WCHAR)];
  return ::GetFileInformationByHandleEx(client.h, FileNameInfo, buf, sizeof buf) != 0;
}

enum class Out { File, AnonymousPipe, NamedPipe };

struct ColorCase {
  const char* what;
  Out out;
  std::wstring pipe;  // the pipe's name, for Out::NamedPipe
  const wchar_t* term;  // null: TERM unset
  int want;
};

// The colour decision of a child whose standard output is as `c` says.
void expectChildDecision(const ColorCase& c) {
  SCOPED_TRACE(c.what);
  ScopedEnv term(L"TERM", c.term);
  Handle server, out;
  SECURITY_ATTRIBUTES sa = inheritable();
  switch (c.out) {
    case Out::File: {
      wchar_t dir[MAX_PATH], file[MAX_PATH];
      ASSERT_NE(::GetTempPathW(MAX_PATH, dir), 0u);
      ASSERT_NE(::GetTempFileNameW(dir, L"kbd", 0, file), 0u);
      out.h = ::CreateFileW(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &sa,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                            nullptr);
      break;
    }
    case Out::AnonymousPipe:
      ASSERT_TRUE(::CreatePipe(&server.h, &out.h, &sa, 0));
      ::SetHandleInformation(server.h, HANDLE_FLAG_INHERIT, 0);
      break;
    case Out::NamedPipe:
      out.h = openNamedPipe(L"\\\\.\\pipe\\" + c.pipe, server);
      break;
  }
  ASSERT_TRUE(out.valid()) << "error " << ::GetLastError();
  EXPECT_EQ(runChild(L"color", out.h, nullptr), c.want);
}

TEST(TerminalAllowsColor, StandardOutputNotAConsoleNorAPty) {
  const std::wstring pid = std::to_wstring(::GetCurrentProcessId());
  const ColorCase cases[] = {
      {"file", Out::File, L"", nullptr, kColorOff},
      {"anonymous pipe", Out::AnonymousPipe, L"", nullptr, kColorOff},
      {"plain named pipe", Out::NamedPipe, L"kerbday-test-" + pid + L"-stdout", nullptr, kColorOff},
      {"msys-like pipe to a slave", Out::NamedPipe, L"msys-1888ae32e00d56aa-pty0-to-slave", nullptr,
       kColorOff},
      {"msys pty, TERM=dumb", Out::NamedPipe, L"msys-1888ae32e00d56aa-pty0-to-master", L"dumb",
       kColorOff},
  };
  for (const auto& c : cases) expectChildDecision(c);
}

TEST(TerminalAllowsColor, StandardOutputACygwinOrMsysPty) {
  if (!pipeNamesReported()) {
    std::optional<std::string> wine = wineVersion();
    ASSERT_TRUE(wine.has_value()) << "GetFileInformationByHandleEx(FileNameInfo) fails on a pipe";
    GTEST_SKIP() << "wine " << *wine
                 << " does not report pipe names (GetFileInformationByHandleEx, FileNameInfo);"
                    " this test needs real Windows";
  }
  const ColorCase cases[] = {
      {"msys pty", Out::NamedPipe, L"msys-1888ae32e00d56aa-pty0-to-master", nullptr, kColorOn},
      {"cygwin pty", Out::NamedPipe, L"cygwin-1888ae32e00d56aa-pty3-from-master", nullptr, kColorOn},
      {"msys pty, TERM=DUMB", Out::NamedPipe, L"msys-1888ae32e00d56aa-pty0-to-master", L"DUMB",
       kColorOn},
      {"cygwin pty, TERM=xterm", Out::NamedPipe, L"cygwin-1888ae32e00d56aa-pty3-from-master",
       L"xterm", kColorOn},
  };
  for (const auto& c : cases) expectChildDecision(c);
}

TEST(TerminalAllowsColor, StandardOutputAConsole) {
  // The child gets this process's console as its standard output, or, when
  // there is none, a console of its own. wine has neither when it runs
  // without a terminal or a display.
  SECURITY_ATTRIBUTES sa = inheritable();
  Handle con(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  DWORD mode = 0;
  const bool newConsole = !con.valid() || !::GetConsoleMode(con.h, &mode);
  if (newConsole && runChild(L"conout", nullptr, nullptr, true) != kColorOn) {
    std::optional<std::string> wine = wineVersion();
    ASSERT_TRUE(wine.has_value()) << "a child in a new console has no usable console";
    GTEST_SKIP() << "wine " << *wine
                 << " offers no console here (no terminal, no display); run under a terminal";
  }
  const struct {
    const wchar_t* term;
    int want;
  } cases[] = {{nullptr, kColorOn}, {L"xterm", kColorOn}, {L"DUMB", kColorOn}, {L"dumb", kColorOff}};
  for (const auto& c : cases) {
    ScopedEnv term(L"TERM", c.term);
    EXPECT_EQ(runChild(L"color", con.h, nullptr, newConsole), c.want)
        << "TERM " << (c.term ? "set" : "unset") << (newConsole ? ", new console" : "");
  }
}

TEST(StandardError, BytesGoOutUnchangedInOneWrite) {
  Handle readEnd, writeEnd;
  SECURITY_ATTRIBUTES sa = inheritable();
  ASSERT_TRUE(::CreatePipe(&readEnd.h, &writeEnd.h, &sa, 0));
  ::SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  ASSERT_EQ(runChild(L"write", nullptr, writeEnd.h), 0);
  ::CloseHandle(writeEnd.h);
  writeEnd.h = INVALID_HANDLE_VALUE;
  std::string got;
  char buf[256];
  DWORD n = 0;
  while (::ReadFile(readEnd.h, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  EXPECT_EQ(got, kStderrBytes);
}

// The zone rules can only be checked when the host's zone is known; the
// Windows test script runs wine with TZ=America/New_York.
TEST(LocalUtcOffset, FollowsTheZoneRules) {
  DYNAMIC_TIME_ZONE_INFORMATION tz{};
  ::GetDynamicTimeZoneInformation(&tz);
  if (std::wstring_view(tz.TimeZoneKeyName) != L"Eastern Standard Time")
    GTEST_SKIP() << "the host's zone is not Eastern Standard Time";
  const struct {
    std::chrono::system_clock::time_point t;
    int want;
  } cases[] = {
      {day(2019, 1, 15) + 12h, -5 * 3600},
      {day(2019, 7, 1) + 12h, -4 * 3600},
      {day(2019, 3, 10) + 6h + 59min, -5 * 3600},  // 01:59 EST
      {day(2019, 3, 10) + 7h, -4 * 3600},          // 03:00 EDT
      {day(2019, 11, 3) + 5h + 59min, -4 * 3600},
      {day(2019, 11, 3) + 6h, -5 * 3600},
      {day(2006, 3, 20) + 12h, -5 * 3600},  // before 2007 daylight time began in April
      {day(2006, 4, 2) + 7h, -4 * 3600},
  };
  for (const auto& c : cases)
    EXPECT_EQ(localUtcOffset(c.t), c.want) << c.t.time_since_epoch().count();
}

#else  // POSIX

// Runs `job` in a forked child and returns its exit status.
template <class Job>
int inChild(Job job) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(job());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum class Out { Pipe, File, DevNull, Pty };

// In the child: makes standard output `out`, sets TERM, and answers.
int colorDecision(Out out, const char* term) {
  int fd = -1;
  switch (out) {
    case Out::Pipe: {
      int p[2];
      if (::pipe(p) != 0) return 1;
      fd = p[1];
      break;
    }
    case Out::File: {
      char path[] = "/tmp/kerbday-console-XXXXXX";
      fd = ::mkstemp(path);
      ::unlink(path);
      break;
    }
    case Out::DevNull:
      fd = ::open("/dev/null", O_WRONLY);
      break;
    case Out::Pty: {
      int master = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 2;
      const char* name = ::ptsname(master);
      fd = name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY);
      break;
    }
  }
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 3;
  if (term == nullptr) {
    ::unsetenv("TERM");
  } else {
    ::setenv("TERM", term, 1);
  }
  return terminalAllowsColor() ? kColorOn : kColorOff;
}

TEST(TerminalAllowsColor, OnlyATerminalOnStandardOutput) {
  const struct {
    const char* what;
    Out out;
    const char* term;
    int want;
  } cases[] = {
      {"pipe", Out::Pipe, "xterm", kColorOff},
      {"file", Out::File, "xterm", kColorOff},
      {"/dev/null", Out::DevNull, "xterm", kColorOff},
      {"pty", Out::Pty, "xterm", kColorOn},
      {"pty, TERM unset", Out::Pty, nullptr, kColorOn},
      {"pty, TERM=dumb", Out::Pty, "dumb", kColorOff},
      {"pty, TERM=DUMB", Out::Pty, "DUMB", kColorOn},
      {"pty, TERM=dumb2", Out::Pty, "dumb2", kColorOn},
      {"pty, TERM empty", Out::Pty, "", kColorOn},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inChild([&] { return colorDecision(c.out, c.term); }), c.want) << c.what;
}

TEST(StandardError, BytesGoOutUnchangedInOneWrite) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int status = inChild([&] {
    ::dup2(p[1], STDERR_FILENO);
    writeStandardError(kStderrBytes);
    return 0;
  });
  ::close(p[1]);
  ASSERT_EQ(status, 0);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  EXPECT_EQ(got, kStderrBytes);
}

// Lines written at once from several threads reach a pipe whole, also a
// line longer than what the pipe takes in one go: the kernel keeps only
// writes of up to PIPE_BUF octets together, and would let a short line of
// another thread in between the parts of a long one.
TEST(StandardError, ConcurrentLinesArriveWholeEvenWhenLong) {
  const std::string longLine = std::string(64 * 1024, 'L') + "\n";
  constexpr int kLong = 16, kShortThreads = 3, kShort = 2000;
  std::vector<std::function<void()>> writers{[&] {
    for (int i = 0; i < kLong; ++i) writeStandardError(longLine);
  }};
  for (int t = 0; t < kShortThreads; ++t)
    writers.emplace_back([] {
      for (int i = 0; i < kShort; ++i) writeStandardError("s\n");
    });
  auto counts = testing::lineCounts(testing::narrowStderrOf(writers));
  EXPECT_EQ(counts[longLine], kLong);
  EXPECT_EQ(counts["s\n"], kShortThreads * kShort);
  EXPECT_EQ(counts.size(), 2u) << "lines made of parts of two";
}

TEST(LocalUtcOffset, FollowsTheZoneRules) {
  const struct {
    const char* tz;
    std::chrono::system_clock::time_point t;
    int want;
  } cases[] = {
      {"UTC0", day(2019, 6, 1) + 13h, 0},
      {"EST5EDT,M3.2.0,M11.1.0", day(2019, 1, 15) + 12h, -5 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", day(2019, 7, 1) + 12h, -4 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", day(2019, 3, 10) + 6h + 59min + 59s, -5 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", day(2019, 3, 10) + 7h, -4 * 3600},
      {"GMT0BST,M3.5.0/1,M10.5.0", day(2019, 6, 1) + 13h, 3600},
      {"<+0530>-5:30", day(2019, 6, 1), 5 * 3600 + 30 * 60},
      {"<-0330>3:30", day(2019, 6, 1), -(3 * 3600 + 30 * 60)},
      // The zone database: before 2007 daylight time began in April.
      {"America/New_York", day(2006, 3, 20) + 12h, -5 * 3600},
      {"America/New_York", day(2019, 3, 20) + 12h, -4 * 3600},
  };
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(localUtcOffset(c.t), c.want) << c.tz;
  }
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

#endif

}  // namespace
}  // namespace kerbday
