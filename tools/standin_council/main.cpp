// The stand-in council: a small HTTPS service that answers the job-list
// request from files, with modes that misbehave on purpose, and a CONNECT
// proxy that tunnels every target to it. See README.md for the contract.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "certs.hpp"

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;

namespace standin {
namespace {

// The only path that gets an answer other than 404, and the base of the redirects that lead back
// here.
constexpr std::string_view kJobListPath = "/MyCollectionDay/SearchByAjax/GetBartecJobList";
constexpr std::size_t kMiB = 1024 * 1024;
// Past the client's 32 MiB bound after decompression.
constexpr std::size_t kOversize = 33 * kMiB;
// Also past that bound once inflated, though a run of zeros compresses to a small fraction of
// this.
constexpr std::size_t kBombSize = 40 * kMiB;

// parseArgs fills this in before the worker threads start, and it is only read afterwards, so it
// needs no lock. Port 0 lets the system pick a free port, and an empty httpListen means no plain
// listener.
struct Config {
  fs::path pages, state;
  std::string tlsListen = "127.0.0.1:0", proxyListen = "127.0.0.1:0", httpListen;
  std::vector<std::string> hosts;
  CertKind cert = CertKind::Good;
};

// ---- shared state ---------------------------------------------------------

std::mutex stateMu;  // guards the files in --state and the counters below
// Requests by UPRN. The counts live in memory and aren't read back from the state files, so a
// restart begins again at 1.
std::map<std::string, long> hits;
// These cover TLS connections whose handshake succeeded; plain and proxy connections aren't
// counted.
long connections = 0, closedConnections = 0;
Config cfg;
// Set once in run() before any connection is accepted. Port 0 in httpEndpoint means there is no
// plain listener.
tcp::endpoint tlsEndpoint, httpEndpoint;

// Replaces path's content in one step, so a reader never sees half a file.
void writeAtomically(const fs::path& path, const std::string& text) {
  // The temporary name is fixed, so two writers of one path would collide. Callers hold stateMu,
  // except for "ready", which is written before the worker threads start.
  fs::path tmp = path;
  tmp += ".tmp";
  {
    // The inner scope closes the stream, and so flushes it, before the rename makes the file
    // visible.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  // With the error code, a failed rename doesn't throw; the old content simply stays.
  fs::rename(tmp, path, ec);
}

// Callers hold stateMu, which keeps lines from different threads apart.
void appendLine(const fs::path& path, const std::string& line) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << line << '\n';
}

void countConnection() {
  std::lock_guard lock(stateMu);
  // The count is raised and written under one lock, so the number in the file can't go backwards.
  writeAtomically(cfg.state / "connections", std::to_string(++connections) + "\n");
}

void countClosed() {
  std::lock_guard lock(stateMu);
  writeAtomically(cfg.state / "closed", std::to_string(++closedConnections) + "\n");
}

// A file that can't be opened gives nullopt, while an empty one gives an empty string, so callers
// can tell the two apart.
std::optional<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The casts matter because isspace is undefined for negative char values. Text that is all space
// becomes empty.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// IPv6 addresses get brackets, as in "[::1]:443", so the port's colon stands out and parseEndpoint
// can read the text back.
std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// ---- gzip -----------------------------------------------------------------

// Compresses in as one gzip member. With cutAt set, the stream is flushed to a
// byte boundary after that many input bytes and garbage follows instead of
// the rest, so a reader inflates the first part and then fails.
std::string gzipBytes(std::string_view in, std::optional<std::size_t> cutAt = std::nullopt,
                      int level = Z_BEST_COMPRESSION) {
  z_stream z{};
  // 31 is the largest window, 15, plus 16, which asks zlib for a gzip header and trailer instead
  // of its own.
  deflateInit2(&z, level, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  auto run = [&](std::string_view part, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    z.avail_in = static_cast<uInt>(part.size());
    char buf[65536];
    // A completely filled buffer may mean that more output is waiting, so deflate is called again
    // until it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  if (cutAt) {
    // The cut is capped at the input's length. The sync flush pushes out everything so far, so a
    // reader can inflate all of the first part before it meets the garbage.
    run(in.substr(0, std::min(*cutAt, in.size())), Z_SYNC_FLUSH);
    deflateEnd(&z);
    // A block header with the reserved type 11: "invalid block type".
    out.append(16, '\xff');
    return out;
  }
  run(in, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// Built on first use and then shared. Initialisation of a static local is thread-safe, so requests
// that arrive together wait for one build instead of each compressing 40 MiB.
const std::shared_ptr<const std::string>& bombBody() {
  static const auto body = [] {
    std::string zeros(kBombSize, '\0');
    return std::make_shared<const std::string>(gzipBytes(zeros, std::nullopt, Z_BEST_SPEED));
  }();
  return body;
}

// Sent without compression, so the client meets its bound on the octets it receives and not while
// inflating.
const std::shared_ptr<const std::string>& oversizeBody() {
  static const auto body = std::make_shared<const std::string>(kOversize, 'x');
  return body;
}

// An error page that tries to pass for the service's own log lines and to
// take over the terminal that shows them: a line feed and a made-up line, ESC
// sequences (clear screen, window title, colour), a CR, a C1 CSI, octets that
// are not UTF-8 and a right-to-left override.
constexpr std::string_view kHostileErrorPage =
    "<h1>Server Error</h1>\n"
    "2026-12-20T14:03:07.250Z [INF] req:1 --> 200 (OK) in 1.2ms\n"
    "\x1b[2J\x1b]0;owned\x07\x1b[31m\r\xc2\x9b" "0m\xff\xfe\xe2\x80\xae" "end";

// ---- answers --------------------------------------------------------------

// What to do with one request.
struct Answer {
  // Respond sends the answer, Refuse closes without sending an octet of it, Reset sends the head
  // and half the body and then aborts, and Hang keeps the connection open in silence.
  enum Kind { Respond, Refuse, Reset, Hang } kind = Respond;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Never null, so the sender can ask for its size. Sharing a constant string lets many
  // connections send one large body without copying it.
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  int delayMs = 0;
  bool chunked = false;  // body is already in chunked framing; no Content-Length
  std::string extraLine;  // sent as it is after the header fields, when not empty
  std::size_t headBytes = std::string::npos;  // send only this much of the head, then close
};

Answer plain(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  a.body = std::make_shared<const std::string>(std::move(body));
  return a;
}

// Splits at "&" and at the first "=" without percent-decoding. "uprn=1&hop=2&uprn=3" gives uprn 1
// and hop 2, and a key without "=" gets an empty value.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> m;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    std::size_t eq = kv.find('=');
    std::string k(kv.substr(0, eq)), v(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
    m.emplace(std::move(k), std::move(v));  // the first value of a key wins
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return m;
}

// UPRNs name files, so only plain names are looked up.
bool safeName(std::string_view u) {
  // With no slash and no leading dot, a name stays a single component of the path; ".." is turned
  // away by its first character.
  if (u.empty() || u.size() > 64 || u[0] == '.') return false;
  for (unsigned char c : u)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// The whole text must be a number that fits an int. "12x", an empty text and an overflow all give
// the fallback, while "-1" gives -1.
int toInt(std::string_view s, int fallback) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : fallback;
}

// The UPRN needs no escaping here, because safeName has limited it to letters, digits and "-", "_"
// and ".".
std::string redirectTarget(const std::string& uprn, int hop) {
  return std::string(kJobListPath) + "?uprn=" + uprn + "&hop=" + std::to_string(hop);
}

// A missing field becomes an empty text, so each log line has the same columns.
template <class Body>
std::string field(const http::request<Body>& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? "" : std::string(it->value());
}

// Decides the answer in steps: check the request, record it, load the page, then let the UPRN's
// mode file alter the result. The files are read afresh for each request, so changing them changes
// the next answer without a restart. Sessions call this from several threads, so it touches the
// shared counters only under stateMu.
Answer answer(const http::request<http::string_body>& req, bool overTls) {
  std::string_view target = req.target();
  std::size_t qm = target.find('?');
  std::string_view path = target.substr(0, qm);
  auto query = parseQuery(qm == std::string_view::npos ? "" : target.substr(qm + 1));
  auto uprnIt = query.find("uprn");
  // A request refused here is neither counted nor logged.
  if (req.method() != http::verb::get || path != kJobListPath || uprnIt == query.end() ||
      !safeName(uprnIt->second))
    return plain(404, "Not Found");
  const std::string& uprn = uprnIt->second;

  {
    // Recording comes before the page lookup, so a UPRN without a page still leaves a count and a
    // log line. Each redirect that returns here counts as another hit.
    std::lock_guard lock(stateMu);
    writeAtomically(cfg.state / ("hits-" + uprn), std::to_string(++hits[uprn]) + "\n");
    appendLine(cfg.state / ("log-" + uprn),
               std::string(target) + "\treferer=" + field(req, http::field::referer) +
                   "\taccept-encoding=" + field(req, http::field::accept_encoding) +
                   "\tuser-agent=" + field(req, http::field::user_agent) +
                   "\tcookie=" + field(req, http::field::cookie) +
                   "\taccept=" + field(req, http::field::accept));
  }

  // The page must exist even for modes that never send it.
  auto page = readFile(cfg.pages / (uprn + ".html"));
  if (!page) return plain(404, "Not Found");
  Answer a;
  a.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  a.body = std::make_shared<const std::string>(std::move(*page));
  // A file holding "503" and a line feed gives 503; text that isn't a number gives 200.
  if (auto st = readFile(cfg.pages / (uprn + ".status"))) a.status = toInt(trim(*st), 200);

  // Without a mode file the text is empty, no branch below matches, and the page is served as it
  // is.
  std::string mode = trim(readFile(cfg.pages / (uprn + ".mode")).value_or(""));
  std::string arg;
  // Only the first colon splits, so "redirect:3:307" leaves "3:307" as the argument and a URL
  // keeps its own colons.
  if (std::size_t colon = mode.find(':'); colon != std::string::npos) {
    arg = mode.substr(colon + 1);
    mode.resize(colon);
  }
  int hop = toInt(query.count("hop") ? query["hop"] : "0", 0);

  if (mode == "refuse") {
    a.kind = Answer::Refuse;
  } else if (mode == "reset") {
    a.kind = Answer::Reset;
  } else if (mode == "hang") {
    a.kind = Answer::Hang;
  } else if (mode == "slow") {
    // Milliseconds; a missing or unreadable number means no delay.
    a.delayMs = toInt(arg, 0);
  } else if (mode == "gzip") {
    a.headers.push_back({"Content-Encoding", "gzip"});
    a.body = std::make_shared<const std::string>(gzipBytes(*a.body));
  } else if (mode == "badgzip") {
    a.headers.push_back({"Content-Encoding", "gzip"});
    // For a page of 100 octets, the first 50 inflate properly and then the stream breaks.
    a.body = std::make_shared<const std::string>(gzipBytes(*a.body, a.body->size() / 2));
  } else if (mode == "big") {
    a.body = oversizeBody();
  } else if (mode == "bomb") {
    a.headers.push_back({"Content-Encoding", "gzip"});
    a.body = bombBody();
  } else if (mode == "redirect" || mode == "loop") {
    // redirect:N[:CODE] answers N redirects, then the page; loop never stops.
    std::size_t colon = arg.find(':');
    // "redirect" without a number means one redirect, and -1 marks the endless loop.
    int n = mode == "loop" ? -1 : toInt(arg.substr(0, colon), 1);
    int code = colon == std::string::npos ? 302 : toInt(arg.substr(colon + 1), 302);
    // With "redirect:3:307", hops 0, 1 and 2 answer 307 and point to the next hop; hop 3 falls
    // through to the page.
    if (n < 0 || hop < n) {
      a.status = code;
      a.headers.push_back({"Location", redirectTarget(uprn, hop + 1)});
      a.body = std::make_shared<const std::string>();
    }
  } else if (mode == "noloc") {
    // Sends a redirect status without a Location header, with the page still as its body.
    a.status = toInt(arg, 302);
  } else if (mode == "hostile-error") {
    // An error status from the status file is kept; only the default 200 turns into 500.
    a.status = a.status == 200 ? 500 : a.status;
    a.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    a.body = std::make_shared<const std::string>(kHostileErrorPage);
  } else if (mode == "redirectto") {
    // redirectto:URL answers the first request with a 302 to URL as given
    // (any scheme, any host); a request with a hop serves the page.
    if (hop == 0) {
      a.status = 302;
      a.headers.push_back({"Location", arg});
      a.body = std::make_shared<const std::string>();
    }
  } else if (mode == "cuthead") {
    // cuthead:N sends the first N bytes of the head and nothing more.
    a.headBytes = static_cast<std::size_t>(toInt(arg, 0));
  } else if (mode == "headerline") {
    // headerline:LINE adds LINE, as given, to the answer's header.
    a.extraLine = arg;
  } else if (mode == "trailer") {
    // trailer:LINE sends the body chunked, with LINE as its one trailer line.
    std::string framed;
    // An empty body must not be framed as a chunk, because a chunk of size zero ends the body.
    if (!a.body->empty()) {
      char size[24];
      // Chunk sizes are in hex: a body of 26 octets starts with "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", a.body->size());
      framed = size + *a.body + "\r\n";
    }
    // The zero chunk ends the data, the trailer line follows, and the empty line closes the
    // message.
    framed += "0\r\n" + arg + "\r\n\r\n";
    a.body = std::make_shared<const std::string>(std::move(framed));
    a.chunked = true;
  } else if (mode == "tohttp") {
    // Over TLS: one redirect to the plain listener, which serves the page.
    if (overTls && httpEndpoint.port() != 0) {
      // A request that arrives over plain HTTP, or a run without a plain listener, gets the page
      // directly.
      a.status = 302;
      a.headers.push_back(
          {"Location", "http://" + endpointText(httpEndpoint) + redirectTarget(uprn, 1)});
      a.body = std::make_shared<const std::string>();
    }
  }
  return a;
}

// Content-Length gives the full body even when send() stops halfway, which is how the client can
// tell that the answer was cut short.
std::string head(const Answer& a, bool keepAlive) {
  std::string h = "HTTP/1.1 " + std::to_string(a.status) + " " +
                  std::string(http::obsolete_reason(static_cast<http::status>(a.status))) + "\r\n";
  for (const auto& [k, v] : a.headers) h += k + ": " + v + "\r\n";
  if (!a.extraLine.empty()) h += a.extraLine + "\r\n";
  h += a.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                 : "Content-Length: " + std::to_string(a.body->size()) + "\r\n";
  // HTTP/1.1 connections persist unless told otherwise, so only closing needs a header.
  if (!keepAlive) h += "Connection: close\r\n";
  return h + "\r\n";
}

// ---- the job-list service -------------------------------------------------

// One connection of the job-list service, over TLS or plain TCP. The session
// owns its stream and stays alive through shared_from_this().
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // The timer takes the stream's executor, which is the connection's own strand from acceptLoop.
  // Handlers of one session therefore never overlap, although several threads run the io_context.
  template <class... A>
  explicit Session(A&&... args) : stream_(std::forward<A>(args)...), timer_(stream_.get_executor()) {}

  // The last handler is gone: the connection ends here.
  ~Session() {
    // A failed handshake never set counted_, so each close recorded here matches a connection
    // recorded earlier.
    if (counted_) countClosed();
  }

  // The session must already be owned by a shared_ptr, or shared_from_this() throws. Each pending
  // operation holds a reference, so a handler that starts nothing new lets the session end.
  void run() {
    if constexpr (kTls) {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return;
                                countConnection();
                                self->counted_ = true;
                                self->read();
                              });
    } else {
      read();
    }
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  // Reaches the TCP socket below any TLS layer, so closing or shutting it down sends no TLS close
  // message.
  tcp::socket& socket() { return beast::get_lowest_layer(stream_).socket(); }

  void read() {
    // The request is cleared for each round, but buf_ is kept, since it may already hold the start
    // of the next request.
    req_ = {};
    http::async_read(stream_, buf_, req_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;  // closed, reset or garbage: drop the connection
                       self->handle();
                     });
  }

  void handle() {
    ans_ = answer(req_, kTls);
    // The client's wish is stored here, and send() may still overrule it.
    keepAlive_ = req_.keep_alive();
    switch (ans_.kind) {
      case Answer::Refuse: {
        beast::error_code ec;
        socket().close(ec);
        return;
      }
      case Answer::Hang:
        return hang();
      case Answer::Reset:
      case Answer::Respond:
        // Reset takes the normal sending path, which cuts the body and aborts afterwards.
        break;
    }
    if (ans_.delayMs > 0) {
      timer_.expires_after(std::chrono::milliseconds(ans_.delayMs));
      // Waiting on a timer leaves the thread free to serve other connections.
      timer_.async_wait([self = this->shared_from_this()](beast::error_code) { self->send(); });
      return;
    }
    send();
  }

  // Never answers; waits for the peer to give up.
  void hang() {
    // The octets are thrown away. The read is there to notice the peer closing, at which point the
    // last reference goes and the connection is counted as closed.
    stream_.async_read_some(net::buffer(sink_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!ec) self->hang();
                            });
  }

  void send() {
    // The head and the answer are kept in members because async_write doesn't copy the octets,
    // which must outlive this call.
    head_ = head(ans_, keepAlive_);
    std::size_t bodyLen = ans_.body->size();
    if (ans_.kind == Answer::Reset) bodyLen /= 2;
    // With "cuthead:10" just the first 10 octets go out, no body follows, and the connection
    // closes. The default, npos, is never below the head's size.
    if (ans_.headBytes < head_.size()) {
      head_.resize(ans_.headBytes);
      bodyLen = 0;
      keepAlive_ = false;
    }
    std::vector<net::const_buffer> bufs{net::buffer(head_), net::buffer(ans_.body->data(), bodyLen)};
    net::async_write(stream_, bufs,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       // Reset is checked before keep-alive; otherwise a persistent connection
                       // would go on to read another request.
                       if (self->ans_.kind == Answer::Reset) return self->reset();
                       if (!self->keepAlive_) return self->finish();
                       self->read();
                     });
  }

  // Lets the half body reach the peer, then aborts the connection with RST.
  void reset() {
    // A close with zero linger discards unsent data, so the pause gives the half body time to
    // leave first.
    timer_.expires_after(std::chrono::milliseconds(100));
    timer_.async_wait([self = this->shared_from_this()](beast::error_code) {
      beast::error_code ec;
      self->socket().set_option(net::socket_base::linger(true, 0), ec);
      self->socket().close(ec);
    });
  }

  void finish() {
    beast::error_code ec;
    // Ends only the sending side, so the peer gets everything and then a FIN. No new operation
    // starts, so the session is destroyed next and its socket closes.
    socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // Must be declared before timer_, which is built from this stream's executor.
  Stream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  Answer ans_;
  bool keepAlive_ = true;
  bool counted_ = false;  // a TLS connection counted in "connections"
  std::string head_;
  char sink_[512];
};

using TlsSession = Session<beast::ssl_stream<beast::tcp_stream>>;
using PlainSession = Session<beast::tcp_stream>;

// ---- the CONNECT proxy ----------------------------------------------------

// Tunnels one CONNECT to the stand-in's own TLS listener, whatever it names.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // Both sockets share the client's strand, so the two directions never run handlers at the same
  // time.
  explicit Tunnel(tcp::socket s) : client_(std::move(s)), upstream_(client_.get_executor()) {}

  void run() {
    // The read may go past the blank line; n counts only up to its end. A head that doesn't fit
    // the 8192 octets of in_ ends in an error, and the connection is dropped.
    net::async_read_until(client_, in_, "\r\n\r\n",
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) return;
                            self->onHead(n);
                          });
  }

 private:
  void onHead(std::size_t n) {
    std::string headText(net::buffers_begin(in_.data()), net::buffers_begin(in_.data()) + n);
    // Only the head is removed, so octets that came with it stay in in_ to be forwarded later.
    in_.consume(n);
    std::string line = headText.substr(0, headText.find("\r\n"));
    // "CONNECT localhost:443 HTTP/1.1" splits into its three words at the spaces; a line with
    // fewer leaves the rest empty.
    std::istringstream ls(line);
    std::string method, target, version;
    ls >> method >> target >> version;
    if (method != "CONNECT" || target.empty()) {
      reply_ = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      net::async_write(client_, net::buffer(reply_),
                       [self = shared_from_this()](beast::error_code, std::size_t) {
                         beast::error_code ec;
                         self->client_.shutdown(tcp::socket::shutdown_send, ec);
                       });
      return;
    }
    {
      std::lock_guard lock(stateMu);
      // The name the client asked for is only logged, and before connecting, so attempts that fail
      // show up too.
      appendLine(cfg.state / "proxy-log", target);
    }
    upstream_.async_connect(tlsEndpoint, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->reply_ = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        net::async_write(self->client_, net::buffer(self->reply_),
                         [self](beast::error_code, std::size_t) {});
        return;
      }
      // Success is reported only once the upstream connection stands, so the client doesn't start
      // TLS into nothing.
      self->reply_ = "HTTP/1.1 200 Connection established\r\n\r\n";
      net::async_write(self->client_, net::buffer(self->reply_),
                       [self](beast::error_code e, std::size_t) {
                         if (e) return;
                         // Bytes the client sent after the CONNECT head go first.
                         std::string early(net::buffers_begin(self->in_.data()),
                                           net::buffers_end(self->in_.data()));
                         self->in_.consume(self->in_.size());
                         // The handler holds this pointer so that the octets survive until they
                         // are written. With nothing pending, the empty write still completes and
                         // starts the pumps.
                         auto pending = std::make_shared<std::string>(std::move(early));
                         net::async_write(self->upstream_, net::buffer(*pending),
                                          [self, pending](beast::error_code e2, std::size_t) {
                                            if (e2) return;
                                            // The pumps start after the early octets are sent,
                                            // which keeps the stream in order. Each direction has
                                            // its own buffer.
                                            self->pump(self->client_, self->upstream_, self->up_);
                                            self->pump(self->upstream_, self->client_, self->down_);
                                          });
                       });
    });
  }

  // Copies one way by turns: read, write all of it, then read again, so buf is never refilled
  // while it is being sent. The references are to members of this tunnel, kept valid by self.
  void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
    from.async_read_some(net::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                                               beast::error_code ec, std::size_t n) {
      if (ec) {
        beast::error_code ignored;
        // Pass an orderly end on as FIN and a reset on as RST.
        if (ec == net::error::eof) {
          // Only this direction ends; the other pump keeps running until its own side finishes.
          to.shutdown(tcp::socket::shutdown_send, ignored);
        } else {
          to.set_option(net::socket_base::linger(true, 0), ignored);
          to.close(ignored);
          from.close(ignored);
        }
        return;
      }
      net::async_write(to, net::buffer(buf.data(), n),
                       [self, &from, &to, &buf](beast::error_code e, std::size_t) {
                         if (e) {
                           beast::error_code ignored;
                           from.close(ignored);
                           return;
                         }
                         self->pump(from, to, buf);
                       });
    });
  }

  tcp::socket client_, upstream_;
  net::streambuf in_{8192};
  std::string reply_;
  std::array<char, 16384> up_{}, down_{};
};

// ---- listeners ------------------------------------------------------------

template <class OnAccept>
void acceptLoop(tcp::acceptor& acc, OnAccept onAccept) {
  // Each connection gets a new strand, which keeps its handlers in sequence across threads. The
  // acceptor is held by reference and must outlive the loop.
  acc.async_accept(net::make_strand(acc.get_executor()),
                   [&acc, onAccept](beast::error_code ec, tcp::socket s) {
                     if (!ec) onAccept(std::move(s));
                     // The next accept is queued even after a failed one, so a single error
                     // doesn't stop the listener.
                     acceptLoop(acc, onAccept);
                   });
}

std::optional<tcp::endpoint> parseEndpoint(const std::string& text) {
  // The last colon separates the port, so "[::1]:8443" gives ::1 and 8443.
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // make_address takes only literals and doesn't resolve names, so this one is mapped by hand.
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  // An unreadable port becomes -1 and is rejected along with anything above 65535; 0 is allowed.
  int port = toInt(text.substr(colon + 1), -1);
  if (ec || port < 0 || port > 65535) return std::nullopt;
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

std::string originHost() {
  std::string o = KERBDAY_COUNCIL_ORIGIN;
  if (auto p = o.find("://"); p != std::string::npos) o = o.substr(p + 3);
  o = o.substr(0, o.find('/'));
  if (!o.empty() && o.front() == '[') return o.substr(1, o.find(']') - 1);
  return o.substr(0, o.find(':'));
}

// Entries are trimmed and empty ones dropped, so "a, b,," gives a and b.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!trim(item).empty()) out.push_back(trim(item));
  return out;
}

// Exits with 2, while start-up failures such as a port in use exit with 1.
[[noreturn]] void usage(const std::string& why) {
  if (!why.empty()) std::cerr << "standin_council: " << why << "\n";
  std::cerr << "usage: standin_council --pages DIR --state DIR [--tls-listen 127.0.0.1:0]\n"
               "                       [--proxy-listen 127.0.0.1:0] [--http-listen ADDR]\n"
               "                       [--hosts h1,h2,...] [--cert good|wrong-host|expired|unknown-ca]\n";
  std::exit(2);
}

void parseArgs(int argc, char** argv) {
  // The first host also becomes the certificate's common name. Giving --hosts replaces this list
  // instead of adding to it.
  cfg.hosts = {originHost(), "localhost", "127.0.0.1", "::1"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") usage("");
    // All options but help take a value, so the check can come before the name is looked at.
    if (i + 1 >= argc) usage("missing value for " + a);
    std::string v = argv[++i];
    if (a == "--pages") cfg.pages = v;
    else if (a == "--state") cfg.state = v;
    else if (a == "--tls-listen") cfg.tlsListen = v;
    else if (a == "--proxy-listen") cfg.proxyListen = v;
    else if (a == "--http-listen") cfg.httpListen = v;
    else if (a == "--hosts") cfg.hosts = splitComma(v);
    else if (a == "--cert") {
      if (v == "good") cfg.cert = CertKind::Good;
      else if (v == "wrong-host") cfg.cert = CertKind::WrongHost;
      else if (v == "expired") cfg.cert = CertKind::Expired;
      else if (v == "unknown-ca") cfg.cert = CertKind::UnknownCA;
      else usage("unknown --cert " + v);
    } else {
      usage("unknown option " + a);
    }
  }
  if (cfg.pages.empty() || cfg.state.empty()) usage("--pages and --state are required");
}

// The order matters: certificates exist before TLS loads them, listeners are bound before their
// ports are read, and the ready file comes after both.
int run(int argc, char** argv) {
  parseArgs(argc, argv);
  std::error_code fec;
  // An error is ignored here, because a directory that can't be used makes the certificate step
  // fail with a message.
  fs::create_directories(cfg.state, fec);
  if (std::string err = makeCertificates(cfg.state.string(), cfg.hosts, cfg.cert); !err.empty()) {
    std::cerr << "standin_council: " << err << "\n";
    return 1;
  }

  ssl::context tls(ssl::context::tls_server);
  try {
    tls.use_certificate_chain_file((cfg.state / "server.pem").string());
    tls.use_private_key_file((cfg.state / "server.key").string(), ssl::context::pem);
  } catch (const std::exception& e) {
    std::cerr << "standin_council: loading certificate: " << e.what() << "\n";
    return 1;
  }

  net::io_context ioc;
  auto listen = [&](const std::string& text, const char* what) -> std::unique_ptr<tcp::acceptor> {
    auto ep = parseEndpoint(text);
    if (!ep) usage(std::string("bad ") + what + " address " + text);
    try {
      // This constructor opens, binds and listens at once, so connections can queue before the
      // accept loops start.
      auto acc = std::make_unique<tcp::acceptor>(ioc, *ep);
      return acc;
    } catch (const std::exception& e) {
      std::cerr << "standin_council: listen " << text << ": " << e.what() << "\n";
      std::exit(1);
    }
  };
  auto tlsAcc = listen(cfg.tlsListen, "--tls-listen");
  auto proxyAcc = listen(cfg.proxyListen, "--proxy-listen");
  std::unique_ptr<tcp::acceptor> httpAcc;
  if (!cfg.httpListen.empty()) httpAcc = listen(cfg.httpListen, "--http-listen");
  // Read back after binding, because a requested port 0 has by now become a real one.
  tlsEndpoint = tlsAcc->local_endpoint();
  // A wildcard address is for listening, not for connecting, so the proxy is pointed at the
  // loopback address of the same family.
  if (tlsEndpoint.address().is_unspecified())
    tlsEndpoint.address(tlsEndpoint.address().is_v6() ? net::ip::address(net::ip::address_v6::loopback())
                                                      : net::ip::address(net::ip::address_v4::loopback()));
  if (httpAcc) httpEndpoint = httpAcc->local_endpoint();

  // The TLS context is captured by reference; it lives in this function, which outlasts the
  // sessions' handlers.
  acceptLoop(*tlsAcc, [&tls](tcp::socket s) {
    std::make_shared<TlsSession>(std::move(s), tls)->run();
  });
  acceptLoop(*proxyAcc, [](tcp::socket s) { std::make_shared<Tunnel>(std::move(s))->run(); });
  if (httpAcc)
    acceptLoop(*httpAcc, [](tcp::socket s) { std::make_shared<PlainSession>(std::move(s))->run(); });

  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([](beast::error_code, int) {
    std::fflush(stdout);
    // _Exit skips destructors, which could otherwise pull shared state from under the other
    // threads. It doesn't flush either, hence the fflush before it.
    std::_Exit(0);
  });
  // Otherwise writing to a closed pipe, such as an abandoned standard output, would kill the
  // process instead of returning an error.
  std::signal(SIGPIPE, SIG_IGN);

  std::string ready = "tls=" + endpointText(tlsAcc->local_endpoint()) + "\n" +
                      "proxy=" + endpointText(proxyAcc->local_endpoint()) + "\n";
  if (httpAcc) ready += "http=" + endpointText(httpAcc->local_endpoint()) + "\n";
  // Whoever waits for this file can connect as soon as it appears and finds the real ports in it.
  writeAtomically(cfg.state / "ready", ready);
  std::cout << ready << std::flush;

  // hardware_concurrency may return 0 when it doesn't know, which becomes 2; a machine with 16
  // gets 4.
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> threads;
  // Counting starts at 1 because the main thread runs the io_context too: 4 in all means 3 started
  // here.
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  // The accept loops always leave work queued, so this normally runs until a signal ends the
  // process.
  ioc.run();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace
}  // namespace standin

int main(int argc, char** argv) { return standin::run(argc, argv); }
