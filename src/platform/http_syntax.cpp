/*
 * Checks, compares and parses header text without allocating; trimSpace returns a view into its
 * argument, valid only as long as that text.
 */
#include "platform/http_syntax.hpp"

#include "platform/http.hpp"

namespace kerbday::httpd {

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only A to Z are folded, whatever the locale; bytes from 0x80 on must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {
bool isTokenBoundary(char c) { return c == ' ' || c == ',' || c == '\t'; }
}  // namespace

bool hasToken(std::string_view v, std::string_view token) {
  // An empty token would otherwise match at the first boundary.
  if (token.size() > v.size() || token.empty()) return false;
  for (std::size_t i = 0; i + token.size() <= v.size(); ++i) {
    // Both neighbours must be separators or the ends of v: "close" matches in "keep-alive, close"
    // at i = 12, but not in "closed".
    if (i > 0 && !isTokenBoundary(v[i - 1])) continue;
    std::size_t end = i + token.size();
    if (end < v.size() && !isTokenBoundary(v[end])) continue;
    if (equalFold(v.substr(i, token.size()), token)) return true;
  }
  return false;
}

std::optional<std::int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (unsigned char c : s) {
    if (!isDigit(c)) return std::nullopt;
    // Tested before multiplying, as signed overflow is undefined: after 922337203685477580 a 7
    // still fits (INT64_MAX), an 8 is refused.
    if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace kerbday::httpd
