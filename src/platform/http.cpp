#include "platform/http.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "platform/byte_class.hpp"
#include "platform/same_text.hpp"

namespace kerbday {

namespace {

constexpr std::array<bool, 256> tokenChars = alnumAnd("!#$%&'*+-.^_`|~");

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

// What isCanonical needs to know of a byte, as bits.
enum : std::uint8_t { lowerLetter = 1, upperLetter = 2, notToken = 4, hyphen = 8 };
constexpr std::array<std::uint8_t, 256> nameClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (!tokenChars[c]) t[c] = notToken;
    else if (c >= 'a' && c <= 'z') t[c] = lowerLetter;
    else if (c >= 'A' && c <= 'Z') t[c] = upperLetter;
    else if (c == '-') t[c] = hyphen;
  }
  return t;
}();

// Whether canonicalName(name) == name, without building it. Names are set
// many times a request, so this is one pass without branches on the bytes:
// at each position, the letter case that would be wrong there is noted.
bool isCanonical(std::string_view name) {
  unsigned seen = 0, wrong = 0, wrongHere = lowerLetter;
  for (unsigned char c : name) {
    const unsigned k = nameClass[c];
    seen |= k;
    wrong |= k & wrongHere;
    wrongHere = (k & hyphen) != 0 ? lowerLetter : upperLetter;
  }
  return (seen & notToken) != 0 || wrong == 0;
}

}  // namespace

Headers::Headers(const Headers& o)
    : fields_(o.fields_.begin(), o.fields_.begin() + static_cast<std::ptrdiff_t>(o.size_)),
      size_(o.size_),
      index_(o.index_),
      grown_(true) {}

Headers& Headers::operator=(const Headers& o) {
  if (this == &o) return *this;
  clear();
  if (o.size_ == 0) return *this;  // the storage kept stays as it is
  fields_.resize(std::max(fields_.size(), o.size_));
  std::copy(o.fields_.begin(), o.fields_.begin() + static_cast<std::ptrdiff_t>(o.size_),
            fields_.begin());
  size_ = o.size_;
  index_ = o.index_;
  // The copied texts are no larger than o's own.
  grown_ = o.grown_;
  // The storage kept behind the copied fields may hold their names.
  distinct_ = fields_.size() == size_;
  return *this;
}

Headers::Headers(Headers&& o) noexcept
    : fields_(std::move(o.fields_)),
      size_(std::exchange(o.size_, 0)),
      index_(std::move(o.index_)),
      grown_(std::exchange(o.grown_, false)),
      distinct_(std::exchange(o.distinct_, true)) {
  o.fields_.clear();
  o.index_.clear();
}

Headers& Headers::operator=(Headers&& o) noexcept {
  if (this != &o) {
    fields_ = std::move(o.fields_);
    size_ = std::exchange(o.size_, 0);
    index_ = std::move(o.index_);
    grown_ = std::exchange(o.grown_, false);
    distinct_ = std::exchange(o.distinct_, true);
    o.fields_.clear();
    o.index_.clear();
  }
  return *this;
}

namespace {

void releaseIfLarge(std::string& s, std::size_t bound) {
  if (s.capacity() > bound) std::string().swap(s);
}

}  // namespace

void Headers::clear() {
  // The fields themselves have distinct names; storage behind them that may
  // repeat one goes.
  if (!distinct_) fields_.resize(size_);
  if (fields_.size() > keptFields) {
    fields_.resize(keptFields);
    fields_.shrink_to_fit();
  }
  if (grown_) {
    // A long name is not emptied in place, where it would be a second empty
    // name: its field goes whole.
    std::erase_if(fields_, [](const Field& f) { return f.first.capacity() > keptBytes; });
    for (auto& [name, values] : fields_) {
      if (values.capacity() > keptValues) std::vector<std::string>().swap(values);
      for (std::string& v : values) releaseIfLarge(v, keptBytes);
    }
    grown_ = false;
  }
  distinct_ = true;
  size_ = 0;
  index_.clear();
}

std::size_t Headers::find(std::string_view canonical) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < size_; ++i)
      if (sameText(fields_[i].first, canonical)) return i;
    return size_;
  }
  auto it = index_.find(canonical);
  return it == index_.end() ? size_ : it->second;
}

void Headers::append(std::string_view name, NameIs form, std::string_view value) {
  // Most maps hold a handful of fields: start with room for them rather than
  // regrowing from one.
  if (fields_.capacity() == 0) fields_.reserve(initialFields);
  if (size_ == fields_.size()) fields_.emplace_back();
  // A kept field's texts are assigned rather than made anew, in their storage.
  auto& [key, values] = fields_[size_];
  grown_ = grown_ || name.size() > keptBytes || value.size() > keptBytes;
  if (form != NameIs::kept) {
    // A new name where another was kept: the storage behind may hold it.
    distinct_ = distinct_ && size_ + 1 == fields_.size();
    if (form == NameIs::canonical) key.assign(name);
    else key = canonicalName(name);
  }
  values.resize(1);
  values.front().assign(value);
  if (!index_.empty()) {
    index_.emplace(key, size_);
  } else if (size_ + 1 == indexFrom) {
    for (std::size_t i = 0; i <= size_; ++i) index_.emplace(fields_[i].first, i);
  }
  ++size_;
}

// Every stored name is canonical, so a name equal to one (a field's, or the
// kept storage's next in line) needs no look at its letters: a handler that
// sets the fields it set for its last answer finds each of them that way.
std::pair<std::size_t, Headers::NameIs> Headers::locate(std::string_view name) const {
  std::size_t i = find(name);
  if (i < size_) return {i, NameIs::canonical};
  if (size_ < fields_.size() && sameText(fields_[size_].first, name)) return {i, NameIs::kept};
  if (isCanonical(name)) return {i, NameIs::canonical};
  return {find(canonicalName(name)), NameIs::other};
}

void Headers::Set(std::string_view name, std::string_view value) {
  // A handler setting the fields of its last answer again, in their order:
  // each name is the next kept field's, and so in no field yet.
  if (distinct_ && size_ < fields_.size() && size_ + 1 < indexFrom && index_.empty() &&
      value.size() <= keptBytes && sameText(fields_[size_].first, name)) {
    std::vector<std::string>& values = fields_[size_++].second;
    if (values.size() != 1) values.resize(1);
    // Mostly the value too is the last answer's.
    if (!sameText(values.front(), value)) values.front().assign(value);
    return;
  }
  auto [i, form] = locate(name);
  if (i == size_) return append(name, form, value);
  grown_ = grown_ || value.size() > keptBytes;
  std::vector<std::string>& values = fields_[i].second;
  values.resize(1);
  values.front().assign(value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  auto [i, form] = locate(name);
  if (i == size_) return append(name, form, value);
  std::vector<std::string>& values = fields_[i].second;
  values.emplace_back(value);
  grown_ = grown_ || value.size() > keptBytes || values.size() > keptValues;
}

const std::vector<std::string>* Headers::Values(std::string_view name) const {
  std::size_t i = locate(name).first;
  return i < size_ ? &fields_[i].second : nullptr;
}

std::string Headers::Get(std::string_view name) const {
  const auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

void Headers::Del(std::string_view name) {
  std::size_t i = locate(name).first;
  if (i == size_) return;
  if (!index_.empty()) {
    index_.erase(index_.find(fields_[i].first));
    for (auto& [key, pos] : index_)
      if (pos > i) --pos;
  }
  // The removed field's storage moves behind the fields, for the next one.
  auto at = fields_.begin() + static_cast<std::ptrdiff_t>(i);
  std::rotate(at, at + 1, fields_.begin() + static_cast<std::ptrdiff_t>(size_));
  --size_;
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
