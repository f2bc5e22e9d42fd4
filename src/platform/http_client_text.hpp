// Small text helpers shared by the HTTPS client's source files. Internal to
// the client.
#pragma once

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kerbday::httpclient {

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The variable's value, or "" when it is unset.
inline std::string getenvText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace kerbday::httpclient
