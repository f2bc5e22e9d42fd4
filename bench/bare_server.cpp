// The floor for load tests of servers that copy their answers into the
// socket: an epoll server that answers every request head with the same
// pre-built bytes (status line, headers and body, as captured from the
// service), one thread per core, each with its own SO_REUSEPORT listener.
// No parsing beyond finding the blank line that ends a head, no header map,
// no logging, no time limits: never run it beyond loopback.
//
//   bare_server PORT THREADS ANSWER_FILE [SPIN_NS]
//
// SPIN_NS: nanoseconds to spin at every request head, to see what a given
// amount of user-space work a request costs a server that does nothing else.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string answer;
std::chrono::nanoseconds spin{0};

void spinFor(std::chrono::nanoseconds d) {
  if (d.count() == 0) return;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < d) {
  }
}

struct Conn {
  int fd = -1;
  std::string in;        // bytes of a head not yet complete
  std::size_t owed = 0;  // answer bytes still to send, across answers
  std::size_t sentOfFirst = 0;
};

int listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    std::perror("bare_server: listen");
    std::exit(1);
  }
  return fd;
}

// Sends what is owed; false when the peer is gone.
bool flush(Conn& c) {
  while (c.owed > 0) {
    std::size_t off = c.sentOfFirst;
    std::size_t n = std::min(c.owed, answer.size() - off);
    ssize_t w = send(c.fd, answer.data() + off, n, MSG_NOSIGNAL);
    if (w < 0) return errno == EAGAIN;
    c.owed -= static_cast<std::size_t>(w);
    c.sentOfFirst = (off + static_cast<std::size_t>(w)) % answer.size();
  }
  return true;
}

// Reads what the peer sent and owes one answer per complete head.
bool readHeads(Conn& c) {
  char buf[16384];
  for (;;) {
    ssize_t r = recv(c.fd, buf, sizeof buf, 0);
    if (r == 0) return false;
    if (r < 0) return errno == EAGAIN;
    std::size_t from = c.in.size() < 3 ? 0 : c.in.size() - 3;
    c.in.append(buf, static_cast<std::size_t>(r));
    std::size_t end, consumed = 0;
    while ((end = c.in.find("\r\n\r\n", std::max(from, consumed))) != std::string::npos) {
      c.owed += answer.size();
      spinFor(spin);
      consumed = end + 4;
    }
    c.in.erase(0, consumed);
    if (c.in.size() > 65536) return false;
  }
}

void serveLoop(int port) {
  int lfd = listenOn(port);
  int ep = epoll_create1(0);
  epoll_event ev{EPOLLIN, {.fd = lfd}};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::vector<Conn> conns;  // by descriptor
  epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        while ((fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          if (conns.size() <= static_cast<std::size_t>(fd)) conns.resize(fd + 1024);
          conns[fd] = Conn{};
          conns[fd].fd = fd;
          epoll_event cev{EPOLLIN | EPOLLOUT | EPOLLET, {.fd = fd}};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      Conn& c = conns[fd];
      if (!readHeads(c) || !flush(c)) {
        close(fd);
        c = Conn{};
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s PORT THREADS ANSWER_FILE [SPIN_NS]\n", argv[0]);
    return 2;
  }
  std::ifstream f(argv[3], std::ios::binary);
  answer.assign(std::istreambuf_iterator<char>(f), {});
  if (answer.empty()) {
    std::fprintf(stderr, "bare_server: %s is empty or unreadable\n", argv[3]);
    return 1;
  }
  if (argc == 5) spin = std::chrono::nanoseconds(std::atol(argv[4]));
  int port = std::atoi(argv[1]);
  std::vector<std::thread> threads;
  for (int i = 0; i < std::atoi(argv[2]); ++i) threads.emplace_back(serveLoop, port);
  for (auto& t : threads) t.join();
}
