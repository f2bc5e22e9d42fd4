// Starting the service (or a tool) as a child process in tests: arguments,
// extra environment, standard error captured to a file, and waiting for a
// condition on that output with a deadline instead of sleeping.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kerbday::testing {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls cond every few milliseconds until it holds or the deadline passes.
inline bool waitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class Process {
 public:
  // Starts program with args; env entries are added to (or, with an empty
  // optional, removed from) the current environment.
  Process(std::string program, std::vector<std::string> args,
          std::map<std::string, std::optional<std::string>> env = {}) {
    char tmpl[] = "/tmp/kerbday-proc-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp");
    errPath_ = tmpl;
    outPath_ = errPath_ + ".out";
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      for (const auto& [k, v] : env) {
        if (v) setenv(k.c_str(), v->c_str(), 1);
        else unsetenv(k.c_str());
      }
      int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      dup2(out, 1);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      std::vector<char*> argv;
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(fd);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    kill();
    unlink(errPath_.c_str());
    unlink(outPath_.c_str());
  }

  pid_t pid() const { return pid_; }
  std::string stderrText() const { return readFile(errPath_); }
  std::string stdoutText() const { return readFile(outPath_); }

  // The exit status, waiting up to the deadline; nothing if still running.
  std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    if (status_) return status_;
    waitFor([&] {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      }
      return false;
    }, deadline);
    return status_;
  }

  void kill() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  std::string errPath_, outPath_;
  std::optional<int> status_;
};

}  // namespace kerbday::testing
