#include "platform/html.hpp"

#include <gumbo.h>

#include <cstdlib>
#include <cstring>

#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace kerbday::html {

namespace {

// The tree is allocated through these so that the destructor may rearrange it
// (see ~Document) knowing which allocator made each block.
void* gumboAlloc(void*, std::size_t size) { return std::malloc(size); }
void gumboFree(void*, void* p) { std::free(p); }

GumboOptions parseOptions() {
  GumboOptions o = kGumboDefaultOptions;
  o.allocator = gumboAlloc;
  o.deallocator = gumboFree;
  o.max_errors = 0;  // the parse errors are never read; do not collect them
  return o;
}

bool isElement(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The element name as written in the start tag, for elements the parser has
// no tag number for: the text after "<" up to whitespace, "/" or ">".
std::string_view rawTagName(const GumboElement& el) {
  std::string_view t(el.original_tag.data ? el.original_tag.data : "", el.original_tag.length);
  if (t.empty() || t[0] != '<') return {};
  t.remove_prefix(1);
  std::size_t n = 0;
  while (n < t.size() && std::strchr(" \t\n\f\r/>", t[n]) == nullptr) ++n;
  return t.substr(0, n);
}

bool equalsLower(std::string_view raw, std::string_view lowerName) {
  if (raw.size() != lowerName.size()) return false;
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (lower(raw[i]) != lowerName[i]) return false;
  return true;
}

// Whether the parser replaces this character with U+FFFD: NUL, the control
// characters other than tab, LF, FF and CR, DEL and the C1 controls, and the
// noncharacters.
bool replacedByParser(char32_t c) {
  return c == 0 || (c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xE && c <= 0x1F) ||
         (c >= 0x7F && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFF) == 0xFFFE ||
         (c & 0xFFFF) == 0xFFFF;
}

// Character references in runs of one attribute value, decoded by the parser
// itself so that every rule about them (legacy names without ";", numeric
// ranges) holds exactly: one small page with a br per run, each run in the
// value's own quotes (quote is 0 when the value was unquoted).
std::vector<std::string> decodeRuns(const std::vector<std::string_view>& runs, char quote) {
  std::string page;
  for (std::string_view run : runs) {
    page += "<br a=";
    if (quote) page += quote;
    page += run;
    if (quote) page += quote;
    page += '>';
  }
  std::vector<std::string> out;
  out.reserve(runs.size());
  GumboOptions o = parseOptions();
  GumboOutput* doc = gumbo_parse_with_options(&o, page.data(), page.size());
  const GumboVector& top = doc->root->v.element.children;
  for (unsigned k = 0; k < top.length; ++k) {
    auto* body = static_cast<const GumboNode*>(top.data[k]);
    if (!isElement(body) || body->v.element.tag != GUMBO_TAG_BODY) continue;
    const GumboVector& brs = body->v.element.children;
    for (unsigned j = 0; j < brs.length; ++j) {
      auto* br = static_cast<const GumboNode*>(brs.data[j]);
      if (!isElement(br)) continue;
      const GumboAttribute* attr = gumbo_get_attribute(&br->v.element.attributes, "a");
      out.emplace_back(attr ? attr->value : "");
    }
  }
  gumbo_destroy_output(&o, doc);
  out.resize(runs.size());
  return out;
}

void appendNormalisingBreaks(std::string& out, std::string_view run) {
  for (std::size_t k = 0; k < run.size(); ++k) {
    if (run[k] != '\r') {
      out += run[k];
    } else {
      out += '\n';
      if (k + 1 < run.size() && run[k + 1] == '\n') ++k;
    }
  }
}

// An attribute's value rebuilt from the page's own bytes. The parser puts
// U+FFFD in place of bytes that are not UTF-8 and of NUL; here those bytes
// are kept, and only the well-formed runs between them are decoded.
std::string sourceValue(const GumboAttribute& a, std::string_view source) {
  const char* p = a.original_value.data;
  std::size_t len = a.original_value.length;
  if (p == nullptr || p < source.data() || p + len > source.data() + source.size())
    return a.value;  // made by the parser, not taken from the page
  std::string_view raw(p, len);
  char quote = 0;
  if (raw.size() >= 2 && (raw[0] == '"' || raw[0] == '\'') && raw.back() == raw[0]) {
    quote = raw[0];
    raw = raw.substr(1, raw.size() - 2);
  }
  // Split into well-formed runs and the single bytes between them.
  struct Piece {
    std::string_view text;
    bool kept;  // a byte that is not UTF-8, copied as it is
  };
  std::vector<Piece> pieces;
  std::vector<std::string_view> withRefs;
  std::size_t runStart = 0;
  auto endRun = [&](std::size_t end) {
    if (end == runStart) return;
    std::string_view run = raw.substr(runStart, end - runStart);
    pieces.push_back({run, false});
    if (run.find('&') != std::string_view::npos) withRefs.push_back(run);
  };
  for (std::size_t i = 0; i < raw.size();) {
    auto [rune, n] = utf8::decode(raw, i);
    if (rune != utf8::kInvalid && !replacedByParser(rune)) {
      i += n;
      continue;
    }
    // Either way the parser would have put U+FFFD here; the page's bytes stay.
    endRun(i);
    pieces.push_back({raw.substr(i, n), true});
    runStart = i += n;
  }
  endRun(raw.size());

  std::vector<std::string> decoded;
  if (!withRefs.empty()) decoded = decodeRuns(withRefs, quote);
  std::string out;
  out.reserve(raw.size());
  std::size_t next = 0;
  for (const Piece& piece : pieces) {
    if (piece.kept) {
      out += piece.text;
    } else if (piece.text.find('&') != std::string_view::npos) {
      out += decoded[next++];
    } else {
      appendNormalisingBreaks(out, piece.text);
    }
  }
  return out;
}

bool isClassSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isSelectorSpace(char c) { return isClassSpace(c) || c == '\f'; }

// Whether token stands in list as a whole token between separators.
template <class Sep>
bool holdsToken(std::string_view list, std::string_view token, Sep sep) {
  for (std::size_t p = list.find(token); p != std::string_view::npos; p = list.find(token, p + 1)) {
    bool before = p == 0 || sep(list[p - 1]);
    bool after = p + token.size() == list.size() || sep(list[p + token.size()]);
    if (before && after) return true;
  }
  return false;
}

const GumboNode* gumboNode(const void* n) { return static_cast<const GumboNode*>(n); }

}  // namespace

// ---------------------------------------------------------------- Document

Document::Document(Key, std::string bytes) : source_(std::move(bytes)) {
  GumboOptions o = parseOptions();
  out_ = gumbo_parse_with_options(&o, source_.data(), source_.size());

  // Every element in document order, each with the end of its subtree, so a
  // query below an element is a scan of a slice of this array.
  struct Frame {
    const GumboVector* children;
    unsigned next;
    std::uint32_t slot;
  };
  nodes_.push_back({out_->document, 0, GUMBO_TAG_UNKNOWN});
  std::vector<Frame> stack{{&out_->document->v.document.children, 0, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.children->length) {
      nodes_[f.slot].end = static_cast<std::uint32_t>(nodes_.size());
      stack.pop_back();
      continue;
    }
    const GumboNode* c = gumboNode(f.children->data[f.next++]);
    if (!isElement(c)) continue;
    auto slot = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back({c, 0, c->v.element.tag});
    stack.push_back({&c->v.element.children, 0, slot});
  }
}

Document::~Document() {
  // The library frees a tree recursively, one stack frame per level, which a
  // page of deeply nested elements would overflow. Hang every node directly
  // from the document first, so that the freeing stays one level deep.
  GumboOptions o = parseOptions();
  std::vector<void*> all;
  std::vector<GumboNode*> pending{out_->document};
  while (!pending.empty()) {
    GumboNode* n = pending.back();
    pending.pop_back();
    GumboVector* ch = n->type == GUMBO_NODE_DOCUMENT ? &n->v.document.children
                      : isElement(n)                 ? &n->v.element.children
                                                     : nullptr;
    if (ch == nullptr) continue;
    for (unsigned k = 0; k < ch->length; ++k) {
      all.push_back(ch->data[k]);
      pending.push_back(static_cast<GumboNode*>(ch->data[k]));
    }
    ch->length = 0;  // the array itself is still freed with its node
  }
  GumboVector& top = out_->document->v.document.children;
  void** flat = static_cast<void**>(std::malloc(sizeof(void*) * (all.size() + 1)));
  if (flat != nullptr) {
    std::memcpy(flat, all.data(), sizeof(void*) * all.size());
    std::free(top.data);
    top.data = flat;
    top.length = static_cast<unsigned>(all.size());
    top.capacity = static_cast<unsigned>(all.size() + 1);
  }
  gumbo_destroy_output(&o, out_);
}

std::pair<std::unique_ptr<Document>, Error> Document::parse(Reader& r) {
  auto [bytes, err] = readAll(r);
  if (err) return {nullptr, err};
  return {parse(std::move(bytes)), Error()};
}

std::unique_ptr<Document> Document::parse(std::string bytes) {
  return std::make_unique<Document>(Key(), std::move(bytes));
}

// ----------------------------------------------------------------- Element

std::string Element::name() const {
  const Document::Node& n = doc_->nodes_[idx_];
  if (idx_ == 0) return "";
  if (n.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(static_cast<GumboTag>(n.tag));
  std::string s(rawTagName(gumboNode(n.node)->v.element));
  for (char& c : s) c = lower(c);
  return s;
}

bool Element::attrText(std::string_view name, std::string& scratch, std::string_view& out) const {
  if (idx_ == 0) return false;
  const GumboVector& attrs = gumboNode(doc_->nodes_[idx_].node)->v.element.attributes;
  for (unsigned k = 0; k < attrs.length; ++k) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[k]);
    if (name != a->name) continue;
    out = a->value;
    if (out.find("\xEF\xBF\xBD") != std::string_view::npos) {
      scratch = sourceValue(*a, doc_->source_);
      out = scratch;
    }
    return true;
  }
  return false;
}

std::pair<std::string, bool> Element::attr(std::string_view name) const {
  std::string scratch;
  std::string_view v;
  if (!attrText(name, scratch, v)) return {std::string(), false};
  return {std::string(v), true};
}

bool Element::hasClass(std::string_view token) const {
  std::string scratch;
  std::string_view cls;
  if (!attrText("class", scratch, cls)) return false;
  return holdsToken(cls, token, isClassSpace);
}

Selection Element::find(const Selector& sel) const { return Selection(doc_, {idx_}).find(sel); }

bool Element::isBelow(const Element& other) const {
  return idx_ > other.idx_ && idx_ < doc_->nodes_[other.idx_].end;
}

// --------------------------------------------------------------- Selection

Selection Selection::find(const Selector& sel) const {
  std::vector<std::uint32_t> found;
  if (doc_ == nullptr) return Selection(doc_, std::move(found));
  std::uint32_t covered = 0;  // the end of the last subtree scanned
  for (std::uint32_t start : idx_) {
    if (start < covered) continue;  // below an earlier start: already scanned
    std::uint32_t end = doc_->nodes_[start].end;
    for (std::uint32_t i = start + 1; i < end; ++i)
      if (sel.matches(Element(doc_, i))) found.push_back(i);
    covered = end;
  }
  return Selection(doc_, std::move(found));
}

Selection Selection::first() const {
  if (idx_.empty()) return Selection(doc_, {});
  return Selection(doc_, {idx_[0]});
}

std::pair<std::string, bool> Selection::attr(std::string_view name) const {
  if (idx_.empty()) return {std::string(), false};
  return (*this)[0].attr(name);
}

// ---------------------------------------------------------------- Selector

namespace {

class SelectorReader {
 public:
  explicit SelectorReader(std::string_view s) : s_(s) {}

  bool done() const { return i_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool more(std::size_t ahead = 0) const { return i_ + ahead < s_.size(); }
  void skip() { ++i_; }
  void skipSpace() {
    while (!done() && isSelectorSpace(peek())) ++i_;
  }

  static bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  static bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-'; }
  bool atEscape(std::size_t ahead = 0) const {
    return peek(ahead) == '\\' && more(ahead + 1) && peek(ahead + 1) != '\n' &&
           peek(ahead + 1) != '\r' && peek(ahead + 1) != '\f';
  }
  bool atIdent() const {
    std::size_t k = peek() == '-' ? 1 : 0;
    if (k == 1 && peek(1) == '-') return true;
    return (more(k) && isNameStart(peek(k))) || atEscape(k);
  }

  // An identifier with its escapes resolved; false when there is none here.
  bool ident(std::string& out) {
    if (!atIdent()) return false;
    out.clear();
    while (!done()) {
      if (atEscape()) {
        escape(out);
      } else if (isNameChar(peek())) {
        out += peek();
        skip();
      } else {
        break;
      }
    }
    return true;
  }

  // A quoted string at the current quote character; false when unterminated
  // or broken by a raw line break.
  bool string(std::string& out) {
    char q = peek();
    skip();
    out.clear();
    while (!done()) {
      char c = peek();
      if (c == q) {
        skip();
        return true;
      }
      if (c == '\n' || c == '\r' || c == '\f') return false;
      if (c == '\\') {
        if (!more(1)) {
          skip();
          continue;
        }
        char n = peek(1);
        if (n == '\n' || n == '\f') {  // a continued line
          i_ += 2;
          continue;
        }
        if (n == '\r') {
          i_ += peek(2) == '\n' ? 3 : 2;
          continue;
        }
        escape(out);
        continue;
      }
      out += c;
      skip();
    }
    return false;
  }

 private:
  static void appendCodePoint(std::string& out, std::uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    utf8::append(out, cp);
  }
  // A backslash escape: up to six hex digits and one optional space, or the
  // next character as it is.
  void escape(std::string& out) {
    skip();  // the backslash
    if (hex::value(peek()) < 0) {
      out += peek();
      skip();
      return;
    }
    std::uint32_t cp = 0;
    for (int k = 0; k < 6 && !done() && hex::value(peek()) >= 0; ++k) {
      cp = cp * 16 + static_cast<std::uint32_t>(hex::value(peek()));
      skip();
    }
    if (peek() == '\r' && peek(1) == '\n') {
      i_ += 2;
    } else if (!done() && isSelectorSpace(peek())) {
      skip();
    }
    appendCodePoint(out, cp);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::pair<Selector, Error> Selector::parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::pair<Selector, Error>(
        Selector(), Error("invalid selector \"" + std::string(text) + "\": " + std::string(why)));
  };
  Selector sel;
  SelectorReader in(text);
  in.skipSpace();
  std::string word;
  bool any = false;
  if (in.peek() == '*' && in.more()) {
    in.skip();
    any = true;
  } else if (in.ident(word)) {
    for (char& c : word) c = lower(c);
    sel.anyName_ = false;
    sel.name_ = word;
    GumboTag t = gumbo_tagn_enum(word.data(), static_cast<unsigned>(word.size()));
    sel.knownTag_ = t != GUMBO_TAG_UNKNOWN;
    sel.tag_ = t;
    any = true;
  }
  while (!in.done() && !isSelectorSpace(in.peek())) {
    char c = in.peek();
    if (c == '.' || c == '#') {
      in.skip();
      if (!in.ident(word)) return fail(c == '.' ? "expected a class name" : "expected an id");
      if (c == '.') {
        sel.tests_.push_back({Test::Class, word, ""});
      } else {
        sel.tests_.push_back({Test::Equals, "id", word});
      }
    } else if (c == '[') {
      in.skip();
      in.skipSpace();
      std::string attrName;
      if (!in.ident(attrName)) return fail("expected an attribute name");
      for (char& ch : attrName) ch = lower(ch);
      in.skipSpace();
      if (in.peek() == ']' && in.more()) {
        in.skip();
        sel.tests_.push_back({Test::Exists, attrName, ""});
      } else if (in.peek() == '=' && in.more()) {
        in.skip();
        in.skipSpace();
        std::string value;
        if (in.peek() == '"' || in.peek() == '\'') {
          if (!in.string(value)) return fail("unterminated string");
        } else if (!in.ident(value)) {
          return fail("expected an attribute value");
        }
        in.skipSpace();
        if (in.peek() != ']' || !in.more()) return fail("expected ]");
        in.skip();
        sel.tests_.push_back({Test::Equals, attrName, value});
      } else {
        return fail("unsupported attribute test");
      }
    } else {
      return fail("unsupported syntax");
    }
    any = true;
  }
  in.skipSpace();
  if (!any) return fail("empty");
  if (!in.done()) return fail("combinators are not supported");
  return {std::move(sel), Error()};
}

bool Selector::matches(const Element& e) const {
  if (e.idx_ == 0) return false;  // the document node is no element
  const Document::Node& n = e.doc_->nodes_[e.idx_];
  if (!anyName_) {
    if (knownTag_) {
      if (n.tag != tag_) return false;
    } else if (n.tag != GUMBO_TAG_UNKNOWN ||
               !equalsLower(rawTagName(gumboNode(n.node)->v.element), name_)) {
      return false;
    }
  }
  std::string scratch;
  std::string_view v;
  for (const Test& t : tests_) {
    if (!e.attrText(t.kind == Test::Class ? std::string_view("class") : t.name, scratch, v))
      return false;
    switch (t.kind) {
      case Test::Class:
        if (!holdsToken(v, t.name, isSelectorSpace)) return false;
        break;
      case Test::Exists:
        break;
      case Test::Equals:
        if (v != t.value) return false;
        break;
    }
  }
  return true;
}

}  // namespace kerbday::html
