// HTML documents and simple selector queries over them.
//
// Document::parse builds a tree by the HTML standard's parsing algorithm
// (implied elements, misplaced table content moved in front of the table, and
// so on); malformed markup never fails. Bytes are taken as UTF-8 without any
// character-set detection, and attribute values come out as the page had them:
// character references decoded, CR LF and lone CR turned into LF, and bytes
// that are not UTF-8 (NUL included) left as they were. Element and attribute
// names are lower case.
//
// A Document is immutable once parsed and may be queried from several threads
// at once. Selections and Elements refer to their Document and must not
// outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/io.hpp"

struct GumboInternalOutput;
struct GumboInternalNode;

namespace kerbday::html {

class Document;
class Element;
class Selection;

// A compiled simple selector: an element name or "*", followed by any number
// of ".class", "#id", "[attr]" and "[attr=value]" tests (the value an
// identifier or a quoted string), all of which must hold. Combinators, lists
// and pseudo-classes are not supported. Element and attribute names are
// compared in lower case; classes, ids and values exactly. ".c" holds when
// the class attribute, split at spaces, tabs, CR, LF and form feeds, holds c.
class Selector {
 public:
  // The compiled form of text, or an error naming what could not be read.
  static std::pair<Selector, Error> parse(std::string_view text);

  bool matches(const Element& e) const;

 private:
  struct Test {
    enum Kind : std::uint8_t { Class, Exists, Equals } kind;
    std::string name;   // the class, or the attribute's name
    std::string value;  // for Equals
  };
  bool anyName_ = true;
  int tag_ = 0;          // the parser's tag number when the name is a known one
  bool knownTag_ = false;
  std::string name_;     // lower case; empty with anyName_
  std::vector<Test> tests_;
};

// One element of a Document: a cheap handle.
class Element {
 public:
  // The element's name in lower case.
  std::string name() const;
  // The value of the attribute called name (lower case), with true; the empty
  // text with false when the element has no such attribute.
  std::pair<std::string, bool> attr(std::string_view name) const;
  // Whether the class attribute, with tab, CR and LF read as spaces, holds
  // token as a whole space-separated token (case-sensitive). False without a
  // class attribute.
  bool hasClass(std::string_view token) const;
  // Every element below this one that matches sel, in document order.
  Selection find(const Selector& sel) const;
  // Whether this element lies below other (other itself is not below
  // other). Both must belong to the same Document.
  bool isBelow(const Element& other) const;
  // Document order: a before b when a's start tag comes first.
  friend bool operator<(const Element& a, const Element& b) { return a.idx_ < b.idx_; }

 private:
  friend class Document;
  friend class Selection;
  friend class Selector;
  Element(const Document* d, std::uint32_t i) : doc_(d), idx_(i) {}
  // Like attr, without a copy when the parser's own text can be used as it
  // is; otherwise the value is built in scratch. out refers to one or the
  // other.
  bool attrText(std::string_view name, std::string& scratch, std::string_view& out) const;
  const Document* doc_;
  std::uint32_t idx_;  // position in document order
};

// Elements of one Document in document order, each at most once.
class Selection {
 public:
  std::size_t size() const { return idx_.size(); }
  bool empty() const { return idx_.empty(); }
  Element operator[](std::size_t i) const { return Element(doc_, idx_[i]); }

  // Every element below the elements of this selection that matches sel, in
  // document order and each once; an element of this selection itself is
  // never part of the result (unless it lies below another one).
  Selection find(const Selector& sel) const;
  // The first element only, or an empty selection.
  Selection first() const;
  // The attribute of the first element; the empty text with false when the
  // selection is empty or that element lacks the attribute.
  std::pair<std::string, bool> attr(std::string_view name) const;

  // Calls f(index, element) for each element in order, index from 0.
  template <class F>
  void each(F&& f) const {
    for (std::size_t i = 0; i < idx_.size(); ++i) f(i, Element(doc_, idx_[i]));
  }

 private:
  friend class Document;
  friend class Element;
  Selection(const Document* d, std::vector<std::uint32_t> idx) : doc_(d), idx_(std::move(idx)) {}
  const Document* doc_;
  std::vector<std::uint32_t> idx_;
};

class Document {
 public:
  // Reads all of r and parses it. The only failure is an error from reading
  // (other than the end of the stream), returned unchanged; then no tree is
  // built.
  static std::pair<std::unique_ptr<Document>, Error> parse(Reader& r);
  // Parses bytes held in memory; never fails.
  static std::unique_ptr<Document> parse(std::string bytes);

  // Made only by parse.
  struct Key {
   private:
    friend class Document;
    Key() = default;
  };
  Document(Key, std::string bytes);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The document node: the starting point for queries over the whole page.
  Selection root() const { return Selection(this, {0}); }

 private:
  friend class Element;
  friend class Selection;
  friend class Selector;
  struct Node {
    const GumboInternalNode* node;
    std::uint32_t end;  // one past the last element below this one
    int tag;
  };

  std::string source_;  // the parsed bytes; attribute source spans point here
  GumboInternalOutput* out_ = nullptr;
  std::vector<Node> nodes_;  // the document node, then every element in document order
};

}  // namespace kerbday::html
