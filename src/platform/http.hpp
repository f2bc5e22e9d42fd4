// The vocabulary shared by the HTTP server, the router and the handlers:
// header maps, the response writer, the request and the handler type.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/io.hpp"

namespace kerbday {

// Header fields by canonical name ("content-type" is kept as "Content-Type"),
// each with one or more values, in the order the names were first set.
// Past a few names, finding one takes time logarithmic in their number, so a
// request with a great many distinct fields costs no more than n log n.
// clear() keeps the storage of the fields it removes, so a map that is
// cleared and filled again with like fields allocates nothing.
class Headers {
 public:
  using Field = std::pair<std::string, std::vector<std::string>>;

  Headers() = default;
  Headers(const Headers& o);
  Headers& operator=(const Headers& o);
  Headers(Headers&& o) noexcept;
  Headers& operator=(Headers&& o) noexcept;
  ~Headers() = default;

  // Replaces every value of name with value. Neither may view a text of
  // this map's own.
  void Set(std::string_view name, std::string_view value);
  // Adds value after any values name already has; as Set, no view of the
  // map's own texts.
  void Add(std::string_view name, std::string_view value);
  // The first value of name, or the empty text.
  std::string Get(std::string_view name) const;
  // All values of name, or null.
  const std::vector<std::string>* Values(std::string_view name) const;
  // As Values, for a name already in canonical form ("Content-Length").
  const std::vector<std::string>* canonicalValues(std::string_view canonical) const {
    std::size_t i = find(canonical);
    return i < size_ ? &fields_[i].second : nullptr;
  }
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  void Del(std::string_view name);

  std::span<const Field> fields() const { return {fields_.data(), size_}; }
  bool empty() const { return size_ == 0; }
  void clear();

  // "content-type" -> "Content-Type": the first letter and every letter after
  // a hyphen in upper case, the rest in lower case. A name holding a space or
  // a byte that is not a token character is returned unchanged.
  static std::string canonicalName(std::string_view name);

 private:
  // Names are looked for in fields_ itself until there are this many.
  static constexpr std::size_t indexFrom = 16;
  // Room made for fields when the first one is added.
  static constexpr std::size_t initialFields = 8;
  // What clear() keeps: this many fields, texts of at most keptBytes, at most
  // keptValues values a field. A large head once seen does not stay pinned.
  static constexpr std::size_t keptFields = 16;
  static constexpr std::size_t keptBytes = 256;
  static constexpr std::size_t keptValues = 4;

  // What a name is to the map: in canonical form, in canonical form and
  // already the name of the storage kept for the next field, or neither.
  enum class NameIs { canonical, kept, other };

  // The position in fields_ of a canonical name, or size_.
  std::size_t find(std::string_view canonical) const;
  // The position of name's field (size_: none), and what name is.
  std::pair<std::size_t, NameIs> locate(std::string_view name) const;
  // Appends a field whose name is not there yet.
  void append(std::string_view name, NameIs form, std::string_view value);
  // The first size_ entries are the fields; the rest is storage kept by clear
  // and Del for the fields added next.
  std::vector<Field> fields_;
  std::size_t size_ = 0;
  // Canonical name -> position in fields_, once there are indexFrom names.
  // Ordered rather than hashed: the names come from peers, and an unkeyed
  // hash can be flooded with names that collide.
  std::map<std::string, std::size_t, std::less<>> index_;
  // Whether a text or value list may have grown past what clear() keeps.
  bool grown_ = false;
  // Whether no two entries of fields_, kept storage included, have one name.
  // A map filled again in the order of its last fields keeps it, and then a
  // name equal to the next kept field's is in no field before it.
  bool distinct_ = true;
};

// The writer a handler answers through. Header() may be changed until the
// first WriteHeader or Write; Write without WriteHeader sends 200 first.
class ResponseWriter : public Writer {
 public:
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int code) = 0;
  std::pair<std::size_t, Error> Write(std::string_view bytes) override = 0;
  // Writes *bytes as Write would. A writer may keep the buffer itself rather
  // than a copy until the answer has gone out, so it must not change again.
  virtual std::pair<std::size_t, Error> WriteShared(std::shared_ptr<const std::string> bytes) {
    return Write(*bytes);
  }
};

struct Request {
  std::string method;      // "GET"
  std::string requestURI;  // the request target exactly as in the request line
  std::string path;        // the target's path, percent-escapes decoded
  std::string rawQuery;    // the text after the first "?", undecoded
  bool forceQuery = false; // the target ended in "?" with nothing after it
  std::string proto;       // "HTTP/1.1"
  std::string host;        // the Host field
  std::string remoteAddr;  // "192.0.2.10:51234", "[::1]:51234"
  Headers header;
  Context ctx;

  const Context& context() const { return ctx; }
  // A copy that differs only in carrying c.
  Request WithContext(Context c) const {
    Request r = *this;
    r.ctx = std::move(c);
    return r;
  }
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Whether c may stand in an HTTP token (a method or a field name).
bool isTokenChar(unsigned char c);

// The standard reason phrase of an HTTP status code; "" for unknown codes.
std::string_view statusText(int code);

}  // namespace kerbday
