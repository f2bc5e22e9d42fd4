// Raw bytes of one connection given to the HTTP server, with no socket: the
// server must never crash, must answer only with well-formed HTTP/1.x
// answers, and must answer the same whichever pieces the bytes arrive in.
#include <stdexcept>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/http_server_fuzz.hpp"

namespace kerbday::fuzz {

namespace {

// The answers with their Date values blanked, which are the only bytes
// allowed to differ between two runs.
std::string withoutDates(std::string s) {
  for (std::size_t at = 0; (at = s.find("\r\nDate: ", at)) != std::string::npos;) {
    std::size_t end = s.find("\r\n", at + 2);
    if (end == std::string::npos) break;
    s.erase(at + 8, end - at - 8);
    at += 8;
  }
  return s;
}

// A handler whose answer depends on the request, so that framing, sniffing,
// HEAD and failures are all reached.
void answer(ResponseWriter& w, const Request& r) {
  std::string_view p = r.path;
  if (p.ends_with("/throw")) throw std::runtime_error("handler failure");
  if (p.ends_with("/big")) {
    w.Header().Set("Content-Type", "text/calendar");
    std::string chunk(4096, 'x');
    for (int i = 0; i < 20; ++i) w.Write(chunk);
    return;
  }
  if (p.ends_with("/twice")) {
    w.WriteHeader(404);
    w.WriteHeader(500);
  }
  if (p.ends_with("/empty")) return;
  w.Header().Set("X-Echo", r.requestURI);
  w.Write(r.method);
  w.Write(" ");
  w.Write(r.path);
}

}  // namespace

// The first byte picks the size of the pieces of the second run; the rest is
// what the client sent.
void connectionBytes(Input data) {
  if (data.empty()) return;
  std::size_t piece = 1 + data[0] % 16;
  std::string_view in(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1);
  const Handler h = answer;

  std::string whole = serveConnectionBytes(in, h, 0);
  std::string pieces = serveConnectionBytes(in, h, piece);
  FUZZ_CHECK(withoutDates(whole) == withoutDates(pieces), "answers depend on how the bytes arrive");
  if (!whole.empty()) {
    FUZZ_CHECK(whole.starts_with("HTTP/1.1 ") || whole.starts_with("HTTP/1.0 "), whole.substr(0, 40));
    // No answer carries a line feed without its carriage return in its head.
    std::size_t headEnd = whole.find("\r\n\r\n");
    std::string_view head = std::string_view(whole).substr(0, headEnd);
    for (std::size_t i = 0; i < head.size(); ++i)
      if (head[i] == '\n') FUZZ_CHECK(i > 0 && head[i - 1] == '\r', "bare line feed in the head");
  }
}

}  // namespace kerbday::fuzz
