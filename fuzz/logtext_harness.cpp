// Arbitrary bytes as the argument of a log line, written by the service's
// logger with colour on: the line keeps its framing, holds one line feed (its
// last octet), no other control but HTAB, no C1 control or bidirectional
// formatting character and nothing that is not UTF-8; and reading the
// escapes back gives the bytes again.
#include <chrono>
#include <string>
#include <string_view>

#include "check.hpp"
#include "log.hpp"
#include "text_oracle.hpp"

namespace kerbday::fuzz {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads \n, \r, \xNN and \uNNNN back; every other octet stands for itself.
// Only right for a text whose original held no backslash.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    FUZZ_CHECK(i + 1 < s.size(), "dangling backslash");
    const char e = s[++i];
    if (e == 'n' || e == 'r') {
      out += e == 'n' ? '\n' : '\r';
      continue;
    }
    FUZZ_CHECK(e == 'x' || e == 'u', std::string(s));
    const std::size_t digits = e == 'x' ? 2 : 4;
    FUZZ_CHECK(i + digits < s.size(), std::string(s));
    unsigned v = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      const int d = hexDigit(s[i + k]);
      FUZZ_CHECK(d >= 0, std::string(s));
      v = v << 4 | static_cast<unsigned>(d);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else if (v < 0x800) {
      FUZZ_CHECK(v >= 0x80, std::string(s));
      out += static_cast<char>(0xC0 | (v >> 6));
      out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (v >> 12));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (v & 0x3F));
    }
  }
  return out;
}

bool bidiFormatting(std::string_view ch) {
  return ch == "\xD8\x9C" || ch == "\xE2\x80\x8E" || ch == "\xE2\x80\x8F" ||
         (ch.size() == 3 && ch.substr(0, 2) == "\xE2\x80" && ch[2] >= '\xAA' && ch[2] <= '\xAE') ||
         (ch.size() == 3 && ch.substr(0, 2) == "\xE2\x81" && ch[2] >= '\xA6' && ch[2] <= '\xA9');
}

}  // namespace

void logText(Input data) {
  const std::string_view arg(reinterpret_cast<const char*>(data.data()), data.size());
  std::string line;
  LogEnvironment env{
      [&line](std::string_view l) { line = l; },
      [] { return std::chrono::system_clock::time_point(); },
      [](std::chrono::system_clock::time_point) { return 0; },
  };
  defaultLogger log(std::move(env), true, false);
  log.Log(LevelWarn, Context(), "<-- %s from %v", arg, Error(std::string(arg)));

  const std::string_view head = "1970-01-01T00:00:00.000Z \x1b[33m[WRN] <-- ";
  const std::string_view tail = "\x1b[0m\n";
  FUZZ_CHECK(line.starts_with(head) && line.ends_with(tail), line);
  const std::string_view body(line.data() + head.size(), line.size() - head.size() - tail.size());
  // The arguments may hold " from " themselves: the halves around the
  // middle one must be alike.
  FUZZ_CHECK(body.size() >= 6 && (body.size() - 6) % 2 == 0, line);
  const std::size_t from = (body.size() - 6) / 2;
  FUZZ_CHECK(body.substr(from, 6) == " from ", line);

  for (std::size_t i = 0; i < body.size();) {
    bool whole;
    const std::size_t n = sequenceAt(body, i, whole);
    const unsigned c = static_cast<unsigned char>(body[i]);
    FUZZ_CHECK(whole, "not UTF-8 at " + std::to_string(i));
    FUZZ_CHECK(c >= 0x20 || c == '\t', "control at " + std::to_string(i));
    FUZZ_CHECK(c != 0x7F && !isC1(body, i, n), "DEL or C1 at " + std::to_string(i));
    FUZZ_CHECK(!bidiFormatting(body.substr(i, n)), "bidi at " + std::to_string(i));
    i += n;
  }

  // Both arguments come out alike, and text that needs no escape is copied.
  const std::string_view first = body.substr(0, from);
  FUZZ_CHECK(body.substr(from + 6) == first, line);
  if (arg.find('\\') == std::string_view::npos) FUZZ_CHECK(unescape(first) == arg, line);
}

}  // namespace kerbday::fuzz
