// Standard error as the narrowest pipe, for tests of lines written from
// several threads at once: a write longer than the pipe goes in many parts,
// so anything that lets another write fall between them shows. POSIX only.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kerbday::testing {

// Runs each writer on a thread of its own in a forked child whose standard
// error is a one-page pipe, and returns every octet the child wrote there.
template <class Writer>
std::string narrowStderrOf(const std::vector<Writer>& writers) {
  int p[2];
  if (::pipe(p) != 0) return "no pipe";
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], STDERR_FILENO);
    ::close(p[0]);
    ::close(p[1]);
    std::vector<std::thread> threads;
    for (const Writer& w : writers) threads.emplace_back(w);
    for (auto& t : threads) t.join();
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

// How often each line occurs in text; a line that two writes made is one of
// its own, unlike any line written.
inline std::map<std::string, int> lineCounts(std::string_view text) {
  std::map<std::string, int> counts;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size() - 1;
    ++counts[std::string(text.substr(at, end + 1 - at))];
    at = end + 1;
  }
  return counts;
}

}  // namespace kerbday::testing
