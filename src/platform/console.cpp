#include "platform/console.hpp"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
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
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#endif

namespace kerbday {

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

namespace {

bool termIsDumb() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string_view(term) == "dumb";
}

}  // namespace

#ifdef _WIN32

void ignoreBrokenPipes() {}

void keepStandardStreamsOpen() {}

void writeStandardError(std::string_view bytes) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  // A log line is far below 4 GiB; the clamp only keeps the cast honest.
  DWORD size = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  ::WriteFile(h, bytes.data(), size, &written, nullptr);
}

namespace {

// FILETIME ticks are 100 ns since 1601-01-01 UTC.
constexpr long long kTicksPerSecond = 10'000'000;
constexpr long long kUnixEpochTicks = 116'444'736'000'000'000;

long long filetimeTicks(const FILETIME& ft) {
  return static_cast<long long>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime);
}

// The name Windows reports for a pipe handle, such as
// "\msys-1888ae32e00d56aa-pty0-to-master", in UTF-8; empty when it cannot be read.
std::string pipeName(HANDLE h) {
  // FILE_NAME_INFO ends in a flexible array; keep the buffer aligned for it.
  alignas(FILE_NAME_INFO) unsigned char buf[sizeof(FILE_NAME_INFO) + 1024 * sizeof(WCHAR)];
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buf);
  if (!::GetFileInformationByHandleEx(h, FileNameInfo, info, sizeof buf)) return {};
  int wideLen = static_cast<int>(info->FileNameLength / sizeof(WCHAR));
  if (wideLen <= 0) return {};
  int len = ::WideCharToMultiByte(CP_UTF8, 0, info->FileName, wideLen, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<std::size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, info->FileName, wideLen, out.data(), len, nullptr, nullptr);
  return out;
}

}  // namespace

int localUtcOffset(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  long long secs = duration_cast<seconds>(t.time_since_epoch()).count();
  long long ticks = kUnixEpochTicks + secs * kTicksPerSecond;
  if (ticks < 0) return 0;  // before 1601: outside what the zone API covers
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (!::FileTimeToSystemTime(&ft, &utc)) return 0;
  // The active zone with the rules of that instant's year, daylight saving
  // included: a zone's rules change over the years. (Not
  // SystemTimeToTzSpecificLocalTimeEx, which wine does not implement.)
  TIME_ZONE_INFORMATION zone{};
  const TIME_ZONE_INFORMATION* rules = nullptr;
  if (::GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone)) rules = &zone;
  if (!::SystemTimeToTzSpecificLocalTime(rules, &utc, &local)) return 0;
  FILETIME localFt{};
  if (!::SystemTimeToFileTime(&local, &localFt)) return 0;
  return static_cast<int>((filetimeTicks(localFt) - ticks) / kTicksPerSecond);
}

bool terminalAllowsColor() {
  static const bool allowed = [] {
    if (termIsDumb()) return false;
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    if (::GetConsoleMode(out, &mode)) return true;
    // Cygwin and MSYS terminals hand their programs a named pipe, not a console.
    if (::GetFileType(out) != FILE_TYPE_PIPE) return false;
    return isCygwinPtyName(pipeName(out));
  }();
  return allowed;
}

#else

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

void keepStandardStreamsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free number, which is fd itself.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

namespace {

// The kernel keeps a write of up to PIPE_BUF octets together whatever else
// is written at the time; a longer one goes into a pipe in parts as the
// reader makes room, and a line of another thread could fall between them.
// So short writes share the stream and a long one has it to itself. A long
// write waiting keeps new short ones back, or a steady flow of them could
// hold it off for as long as the flow lasts. Never destroyed: a line may be
// written while the process ends.
#ifdef PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP
pthread_rwlock_t streamTurns = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
#else
pthread_rwlock_t streamTurns = PTHREAD_RWLOCK_INITIALIZER;
#endif

}  // namespace

void writeStandardError(std::string_view bytes) {
  const bool whole = bytes.size() <= PIPE_BUF;
  if (whole) ::pthread_rwlock_rdlock(&streamTurns);
  else ::pthread_rwlock_wrlock(&streamTurns);
  ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
  (void)n;
  ::pthread_rwlock_unlock(&streamTurns);
}

int localUtcOffset(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return static_cast<int>(local.tm_gmtoff);
}

bool terminalAllowsColor() {
  static const bool allowed = [] {
    if (termIsDumb()) return false;
    // No POSIX call reports a Cygwin pipe's name, so only a terminal counts.
    return ::isatty(STDOUT_FILENO) == 1;
  }();
  return allowed;
}

#endif

}  // namespace kerbday
