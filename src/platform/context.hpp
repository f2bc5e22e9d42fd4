// Request context: an immutable chain of values, each kept under a key type.
// Deriving a context never changes the one it came from, so a context may be
// shared freely between threads once made.
//
// Values are small and trivially copyable (a number, a pointer, a ShortText).
// A context holds its newest value in place and only the older ones on the
// heap, so the one value a request adds to an empty context costs no
// allocation, and copying such a context copies a few words.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

namespace kerbday {

// A text of at most capacity bytes, held in place: what a context carries
// where it needs a text (the request ID). A longer text is cut at capacity.
class ShortText {
 public:
  static constexpr std::size_t capacity = 22;

  ShortText() = default;
  explicit ShortText(std::string_view s) : size_(static_cast<std::uint8_t>(std::min(s.size(), capacity))) {
    std::memcpy(bytes_, s.data(), size_);
  }

  std::string_view view() const { return {bytes_, size_}; }

 private:
  char bytes_[capacity] = {};
  std::uint8_t size_ = 0;
};

class Context {
 public:
  Context() = default;  // the empty context

  // A new context that holds value under Key, in front of this one's values.
  template <class Key, class T>
  Context WithValue(const T& value) const {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= Entry::room &&
                      alignof(T) <= Entry::alignment,
                  "a context holds small trivially copyable values");
    Context c;
    c.older_ = newest_.key == nullptr ? older_ : std::make_shared<const Node>(Node{older_, newest_});
    c.newest_.key = &tag<Key>;
    c.newest_.type = &tag<T>;
    ::new (static_cast<void*>(c.newest_.bytes)) T(value);
    return c;
  }

  // The value most recently stored under Key, if it is a T; otherwise (no
  // value under Key, or one of another type) null. Valid while this context is.
  template <class Key, class T>
  const T* Value() const {
    const Entry* e = find(&tag<Key>);
    if (e == nullptr || e->type != &tag<T>) return nullptr;
    return std::launder(reinterpret_cast<const T*>(e->bytes));
  }

 private:
  // One object per type; its address names the type (for keys and values).
  template <class T>
  static constexpr char tag = 0;

  struct Entry {
    static constexpr std::size_t room = 24;
    static constexpr std::size_t alignment = alignof(std::uint64_t);
    const char* key = nullptr;  // null: no value
    const char* type = nullptr;
    alignas(alignment) unsigned char bytes[room] = {};
  };
  struct Node {
    std::shared_ptr<const Node> older;
    Entry entry;
  };

  const Entry* find(const char* key) const {
    if (newest_.key == key) return &newest_;
    for (const Node* n = older_.get(); n != nullptr; n = n->older.get())
      if (n->entry.key == key) return &n->entry;
    return nullptr;
  }

  Entry newest_;
  std::shared_ptr<const Node> older_;  // the values before newest_, newest first
};

}  // namespace kerbday
