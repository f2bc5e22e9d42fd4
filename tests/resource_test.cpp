// What hostile peers can make the HTTP server hold: idle connections,
// unfinished request heads, readers that take nothing and a crowd of
// requests to a handler that blocks. Descriptors, threads and memory stay
// under a bound while they try, and fall back once the server's limits have
// closed their connections.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_conn.hpp"
#include "platform/http_server.hpp"

namespace kerbday {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;  // their allocators count differently
#else
constexpr bool sanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool threadSanitized = true;
#else
constexpr bool threadSanitized = false;
#endif

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

struct Usage {
  std::size_t fds, threads;
  std::size_t rss;   // resident bytes
  std::size_t heap;  // bytes allocated and not freed
};

Usage usage() {
  std::size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  struct mallinfo2 m = ::mallinfo2();
  return {entries("/proc/self/fd"), entries("/proc/self/task"),
          resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), m.uordblks + m.hblkhd};
}

// Polls done until it holds or 20 s have passed; returns its last value.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    pollfd none{};
    ::poll(&none, 0, 10);
  }
  return done();
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends what the peer takes; a peer that has closed ends it.
void trySend(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST(ServerResources, HostilePeersAreBoundedAndReleasedByTheLimits) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Handler handler = [&](ResponseWriter& w, const Request& r) {
    if (r.path == "/block") {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return release; });
    }
    const std::string chunk(64 * 1024, 'a');
    long n = r.path == "/big" ? 256 : 1;
    for (long i = 0; i < n && !w.Write(chunk).second; ++i) {
    }
  };
  ServeOptions o;
  o.headTimeout = o.idleTimeout = o.sendTimeout = std::chrono::milliseconds(500);
  o.maxExtraThreads = 8;
  auto [l, err] = listen("tcp", "127.0.0.1:0");
  ASSERT_FALSE(err) << err.message();
  const int port = std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
  auto served = std::async(std::launch::async, [&] { return serve(*l, handler, o); });
  {
    // The server is up, with every thread and descriptor of its own.
    int fd = dial(port);
    trySend(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
  const Usage base = usage();

  const int idle = 200, heads = 20, readers = 10, blocked = 50;
  const std::size_t headBytes = 1'040'000;
  std::vector<int> peers;
  for (int i = 0; i < idle; ++i) peers.push_back(dial(port));
  const std::string field = "X-Pad: " + std::string(1000, 'p') + "\r\n";
  for (int i = 0; i < heads; ++i) {
    int fd = dial(port);
    peers.push_back(fd);
    trySend(fd, "GET / HTTP/1.1\r\nHost: x\r\n");
    for (std::size_t sent = 0; sent < headBytes; sent += field.size()) trySend(fd, field);
  }
  for (int i = 0; i < readers; ++i) {
    int fd = dial(port);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    peers.push_back(fd);
    trySend(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < blocked; ++i) {
    int fd = dial(port);
    peers.push_back(fd);
    trySend(fd, "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int fd : peers) ASSERT_GE(fd, 0);

  const Usage held = usage();
  // Each connection is two descriptors here, the peer's and the server's.
  EXPECT_LE(held.fds, base.fds + 2 * peers.size());
  EXPECT_LE(held.threads, base.threads + static_cast<std::size_t>(o.maxExtraThreads));
  // The thread sanitizer's state for each added thread would swamp the figure.
  if (!threadSanitized) {
    EXPECT_LE(held.rss, base.rss + 2 * heads * headBytes + peers.size() * 64 * 1024 + (32u << 20));
  }

  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  // The limits close every server end; the peers' ends are still open.
  EXPECT_TRUE(eventually([&] { return usage().fds <= base.fds + peers.size(); }))
      << usage().fds << " descriptors, " << base.fds << " at the start";
  EXPECT_TRUE(eventually([&] { return usage().threads <= base.threads; }))
      << usage().threads << " threads, " << base.threads << " at the start";
  if (!sanitized) {
    // Freed, not only closed, but for each thread's answer buffer.
    // (Resident memory falls less: the allocator keeps some freed pages of
    // each thread's arena for later.)
    const std::size_t buffers = base.threads * 2 * httpd::responseBufferSize;
    EXPECT_TRUE(eventually([&] { return usage().heap < base.heap + buffers + (1u << 20); }))
        << usage().heap << " bytes allocated, " << base.heap << " at the start";
  }
  for (int fd : peers) ::close(fd);
  EXPECT_TRUE(eventually([&] { return usage().fds <= base.fds; }));
  l->Close();
  served.wait();
}

}  // namespace
}  // namespace kerbday
