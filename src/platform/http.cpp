#include "platform/http.hpp"

#include <array>


namespace kerbday {

namespace {

constexpr std::array<bool, 256> tokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

}  // namespace

bool isTokenChar(unsigned char c) { return tokenChars[c]; }

std::string Headers::canonicalName(std::string_view name) {
  for (unsigned char c : name)
    if (!isTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

// Whether canonicalName(name) == name, without building it.
bool isCanonical(std::string_view name) {
  bool upper = true, same = true;
  for (unsigned char c : name) {
    if (!tokenChars[c]) return true;
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) same = false;
    upper = c == '-';
  }
  return same;
}

}  // namespace

std::size_t Headers::find(std::string_view canonical) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].first == canonical) return i;
    return fields_.size();
  }
  auto it = index_.find(canonical);
  return it == index_.end() ? fields_.size() : it->second;
}

void Headers::append(std::string key, std::string value) {
  if (!index_.empty()) {
    index_.emplace(key, fields_.size());
  } else if (fields_.size() + 1 == indexFrom) {
    for (std::size_t i = 0; i < fields_.size(); ++i) index_.emplace(fields_[i].first, i);
    index_.emplace(key, fields_.size());
  }
  // Most maps hold a handful of fields: start with room for them rather than
  // regrowing from one.
  if (fields_.capacity() == 0) fields_.reserve(initialFields);
  Field& f = fields_.emplace_back(std::move(key), std::vector<std::string>());
  f.second.push_back(std::move(value));
}

// Names are nearly always set in canonical form already: those are looked
// up as they are, and a text is made of one only when it is added.
void Headers::Set(std::string_view name, std::string value) {
  const bool canonical = isCanonical(name);
  std::string key = canonical ? std::string() : canonicalName(name);
  std::size_t i = find(canonical ? name : key);
  if (i == fields_.size()) return append(canonical ? std::string(name) : std::move(key), std::move(value));
  std::vector<std::string>& values = fields_[i].second;
  values.resize(1);
  values.front() = std::move(value);
}

void Headers::Add(std::string_view name, std::string value) {
  const bool canonical = isCanonical(name);
  std::string key = canonical ? std::string() : canonicalName(name);
  std::size_t i = find(canonical ? name : key);
  if (i < fields_.size()) fields_[i].second.push_back(std::move(value));
  else append(canonical ? std::string(name) : std::move(key), std::move(value));
}

const std::vector<std::string>* Headers::Values(std::string_view name) const {
  std::size_t i = isCanonical(name) ? find(name) : find(canonicalName(name));
  return i < fields_.size() ? &fields_[i].second : nullptr;
}

std::string Headers::Get(std::string_view name) const {
  const auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

void Headers::Del(std::string_view name) {
  std::size_t i = isCanonical(name) ? find(name) : find(canonicalName(name));
  if (i == fields_.size()) return;
  if (!index_.empty()) {
    index_.erase(index_.find(fields_[i].first));
    for (auto& [key, pos] : index_)
      if (pos > i) --pos;
  }
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
}

std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace kerbday
