// Under wine, a Windows test program runs a Linux program (the stand-in
// council) as a child: wine starts a program that is not a Windows one with
// the host's exec, but gives back no handle to wait for it or end it. So the
// child runs under /bin/sh, which writes the program's process id to a file
// when it starts and its exit status to another when it ends; ending it is
// another Linux program (kill) started the same way. `timeout` bounds its
// life should the test never end it.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// setenv and unsetenv as on POSIX, for the tests that set the client's
// environment (removing with _putenv_s also clears the process environment
// that libcurl reads).
inline int setenv(const char* name, const char* value, int) { return ::_putenv_s(name, value); }
inline int unsetenv(const char* name) { return ::_putenv_s(name, ""); }

namespace kerbday::testing {

// The host path of a Windows path under wine ("Z:\tmp\x" -> "/tmp/x"); empty
// when not running under wine.
inline std::string hostPath(const std::filesystem::path& p) {
  using Convert = char*(__cdecl*)(const wchar_t*);
  static const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) return "";
  char* unix = convert(std::filesystem::absolute(p).wstring().c_str());
  if (unix == nullptr) return "";
  std::string out = unix;
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return out;
}

inline bool underWine() {
  return ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

class WineChild {
 public:
  // Starts argv (host paths) with standard output and error to outFile; pid
  // and exit status files go into dir. False, with the reason, on failure.
  bool start(const std::vector<std::string>& argv, const std::filesystem::path& outFile,
             const std::filesystem::path& dir, std::string& why) {
    dir_ = dir;
    std::string script = "timeout 600";
    for (const auto& a : argv) script += " " + quote(a);
    script += " >" + quote(hostPath(outFile)) + " 2>&1 & echo $! >" + quote(hostPath(dir / "pid.tmp")) +
              " && mv " + quote(hostPath(dir / "pid.tmp")) + " " + quote(hostPath(dir / "pid")) +
              "; wait $!; echo $? >" + quote(hostPath(dir / "exit.tmp")) + " && mv " +
              quote(hostPath(dir / "exit.tmp")) + " " + quote(hostPath(dir / "exit"));
    if (!spawn({"/bin/sh", "-c", script})) {
      why = "cannot start /bin/sh through wine";
      return false;
    }
    started_ = true;
    return true;
  }

  // The exit status once the program has ended.
  std::optional<int> exitStatus() const {
    std::ifstream in(dir_ / "exit");
    int status = 0;
    if (!started_ || !(in >> status)) return std::nullopt;
    return status;
  }

  // Ends the program (SIGTERM) and waits up to 10 s for it; its status, or -1.
  int stop() {
    if (!started_) return -1;
    started_ = false;
    std::string pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid.empty() && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(dir_ / "pid");
      in >> pid;
      if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid.empty()) return -1;
    spawn({"/bin/kill", "-TERM", pid});
    started_ = true;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto s = exitStatus()) {
        started_ = false;
        return *s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    started_ = false;
    return -1;
  }

 private:
  // Single quotes for the shell, which wine's command line keeps inside the
  // one double-quoted argument.
  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  static bool spawn(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const auto& a : argv) {
      if (!cmd.empty()) cmd += ' ';
      std::string q = "\"";
      for (char c : a) q += c == '"' ? std::string("\\\"") : std::string(1, c);
      cmd += q + "\"";
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return false;
    if (pi.hProcess != nullptr) ::CloseHandle(pi.hProcess);
    if (pi.hThread != nullptr) ::CloseHandle(pi.hThread);
    return true;
  }

  std::filesystem::path dir_;
  bool started_ = false;
};

}  // namespace kerbday::testing
