// Request context: an immutable chain of values, each kept under a key type.
// Deriving a context never changes the one it came from, so a context may be
// shared freely between threads once made.
#pragma once

#include <any>
#include <memory>
#include <typeindex>
#include <typeinfo>

namespace kerbday {

class Context {
 public:
  Context() = default;  // the empty context

  // A new context that holds value under Key, in front of this one's values.
  template <class Key>
  Context WithValue(std::any value) const {
    return Context(std::make_shared<const Node>(Node{node_, typeid(Key), std::move(value)}));
  }

  // The value most recently stored under Key, or null when there is none.
  template <class Key>
  const std::any* Value() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get())
      if (n->key == typeid(Key)) return &n->value;
    return nullptr;
  }

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::type_index key;
    std::any value;
  };
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace kerbday
