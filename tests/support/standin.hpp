// Runs the stand-in council as a child process for a test: fresh temporary
// pages and state directories, started in the constructor, ready when the
// constructor returns (or failed(), with the reason), killed in the
// destructor. Not for use from several threads at once.
//
//   kerbday::testing::Standin council;
//   ASSERT_FALSE(council.failed()) << council.error();
//   council.setPage("100", "<html>...</html>");
//   council.setMode("100", "gzip");
//   ... council.url("100") ... council.hits("100") ...
#pragma once

#ifdef _WIN32
#include <random>

#include "support/wine_child.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


namespace kerbday::testing {

// Where the build put the stand-in; targets that use this header get
// KERBDAY_STANDIN_PATH, others find it at the top of the build tree. A
// Windows test program under wine runs the Linux build's, which the
// environment's KERBDAY_STANDIN names.
inline std::string standinPath() {
#ifdef _WIN32
  const char* p = std::getenv("KERBDAY_STANDIN");
  return p != nullptr ? p : "";
#elif defined(KERBDAY_STANDIN_PATH)
  return KERBDAY_STANDIN_PATH;
#elif defined(KERBDAY_BINARY_DIR)
  return std::string(KERBDAY_BINARY_DIR) + "/standin_council";
#else
  return "standin_council";
#endif
}

// Whether text holds the HTTPS client's words for a body cut by the "reset"
// mode: a reset; under wine also the short body, as wine hands a Linux
// socket's reset that comes after the last bytes to Schannel as the peer's
// close.
inline bool readsAsReset(const std::string& text) {
  if (text.find("connection reset by peer") != std::string::npos) return true;
#ifdef _WIN32
  if (underWine() && text.find("unexpected EOF") != std::string::npos) return true;
#endif
  return false;
}

class Standin {
 public:
  // extraArgs go after --pages and --state, e.g. {"--cert", "expired"}.
  explicit Standin(std::vector<std::string> extraArgs = {},
                   std::chrono::milliseconds readyWithin = std::chrono::seconds(20)) {
    start(extraArgs, readyWithin);
  }

  ~Standin() {
    stop();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

 private:
  void start(const std::vector<std::string>& extraArgs, std::chrono::milliseconds readyWithin) {
    namespace fs = std::filesystem;
#ifdef _WIN32
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kerbday-standin-" + std::to_string(rd()));
    std::error_code made;
    if (!fs::create_directory(root_, made)) {
      error_ = "cannot make " + root_.string();
      root_.clear();
      return;
    }
#else
    std::string tmpl = (fs::temp_directory_path() / "kerbday-standin-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    root_ = tmpl;
#endif
    pages_ = root_ / "pages";
    state_ = root_ / "state";
    fs::create_directories(pages_);
    fs::create_directories(state_);

#ifdef _WIN32
    if (standinPath().empty() || hostPath(root_).empty()) {
      error_ = "the stand-in runs only under wine, named by KERBDAY_STANDIN";
      return;
    }
    std::vector<std::string> args = {standinPath(), "--pages", hostPath(pages_), "--state",
                                     hostPath(state_)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    if (!child_.start(args, root_ / "stdout", root_, error_)) return;
#else
    std::vector<std::string> args = {standinPath(), "--pages", pages_.string(), "--state",
                                     state_.string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string outPath = (root_ / "stdout").string();

    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::close(fd);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid_ < 0) {
      error_ = "fork failed";
      return;
    }
#endif

    // Poll for the ready file; the stand-in writes it by rename, so once it
    // exists it is complete.
    auto deadline = std::chrono::steady_clock::now() + readyWithin;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(state_ / "ready")) {
        parseReady();
        return;
      }
#ifdef _WIN32
      if (child_.exitStatus()) {
#else
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
#endif
        error_ = "standin_council exited before it was ready (" + standinPath() + ")";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    error_ = "standin_council was not ready in time";
  }

 public:
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Stops the stand-in now; returns its exit status (-1 if it was not running).
  int stop() {
#ifdef _WIN32
    return child_.stop();
#else
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
  }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // "127.0.0.1:PORT" of the HTTPS listener, the proxy and (with --http-listen)
  // the plain listener.
  const std::string& tlsAddr() const { return tls_; }
  const std::string& proxyAddr() const { return proxy_; }
  const std::string& httpAddr() const { return http_; }
  std::string tlsPort() const { return tls_.substr(tls_.rfind(':') + 1); }
  std::string proxyURL() const { return "http://" + proxy_; }
  std::string caPath() const { return (state_ / "ca.pem").string(); }
  const std::filesystem::path& pagesDir() const { return pages_; }
  const std::filesystem::path& stateDir() const { return state_; }

  // The job-list URL for uprn on host (default: the listener's address).
  std::string url(const std::string& uprn, const std::string& host = "") const {
    std::string authority = host.empty() ? tls_ : host + ":" + tlsPort();
    return "https://" + authority + "/MyCollectionDay/SearchByAjax/GetBartecJobList?uprn=" + uprn;
  }

  // Answers for uprn: the body, a status other than 200, a mode (see the
  // stand-in's README). An empty status or mode removes the file.
  void setPage(const std::string& uprn, const std::string& body) const {
    write(pages_ / (uprn + ".html"), body);
  }
  void setStatus(const std::string& uprn, int status) const {
    write(pages_ / (uprn + ".status"), std::to_string(status));
  }
  void setMode(const std::string& uprn, const std::string& mode) const {
    std::error_code ec;
    if (mode.empty()) std::filesystem::remove(pages_ / (uprn + ".mode"), ec);
    else write(pages_ / (uprn + ".mode"), mode);
  }

  // Job-list requests seen for uprn.
  long hits(const std::string& uprn) const { return number(state_ / ("hits-" + uprn)); }
  // One line per request for uprn: target, then referer=, accept-encoding=,
  // user-agent=, cookie=, accept= separated by tabs.
  std::vector<std::string> requestLog(const std::string& uprn) const {
    return lines(state_ / ("log-" + uprn));
  }
  // The CONNECT targets the proxy saw, in order.
  std::vector<std::string> proxyLog() const { return lines(state_ / "proxy-log"); }
  // TLS connections accepted so far, and how many of them have ended.
  long connections() const { return number(state_ / "connections"); }
  long closedConnections() const { return number(state_ / "closed"); }

 private:
  static void write(const std::filesystem::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static long number(const std::filesystem::path& p) {
    std::string s = read(p);
    return s.empty() ? 0 : std::stol(s);
  }
  static std::vector<std::string> lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void parseReady() {
    std::istringstream in(read(state_ / "ready"));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("tls=", 0) == 0) tls_ = l.substr(4);
      if (l.rfind("proxy=", 0) == 0) proxy_ = l.substr(6);
      if (l.rfind("http=", 0) == 0) http_ = l.substr(5);
    }
    if (tls_.empty() || proxy_.empty()) error_ = "ready file without addresses";
  }

  std::filesystem::path root_, pages_, state_;
#ifdef _WIN32
  WineChild child_;
#else
  pid_t pid_ = -1;
#endif
  std::string tls_, proxy_, http_, error_;
};

}  // namespace kerbday::testing
