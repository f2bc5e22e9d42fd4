#include "platform/format.hpp"

#include <charconv>
#include <cstdio>

namespace kerbday {

namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void appendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The natural text of an argument, as %v prints it.
void appendValue(std::string& out, const FormatArg::Value& v) {
  std::visit(overloaded{
                 [&](std::string_view s) { out.append(s); },
                 [&](const std::string& s) { out.append(s); },
                 [&](std::int64_t i) { appendInt(out, i); },
                 [&](std::uint64_t u) { appendUint(out, u); },
                 [&](Duration d) { out.append(formatDuration(d)); },
                 [&](bool b) { out.append(b ? "true" : "false"); },
             },
             v);
}

std::string_view kindName(const FormatArg::Value& v) {
  return std::visit(overloaded{
                        [](std::string_view) { return std::string_view("string"); },
                        [](const std::string&) { return std::string_view("string"); },
                        [](std::int64_t) { return std::string_view("int"); },
                        [](std::uint64_t) { return std::string_view("uint"); },
                        [](Duration) { return std::string_view("duration"); },
                        [](bool) { return std::string_view("bool"); },
                    },
                    v);
}

bool isText(const FormatArg::Value& v) {
  return std::holds_alternative<std::string_view>(v) || std::holds_alternative<std::string>(v);
}

std::string_view textOf(const FormatArg::Value& v) {
  if (const auto* s = std::get_if<std::string_view>(&v)) return *s;
  return std::get<std::string>(v);
}

// "%!d(string=abc)": the marker for a verb that does not suit its argument.
void badVerb(std::string& out, char verb, const FormatArg::Value& v) {
  out.append("%!");
  out.push_back(verb);
  out.push_back('(');
  out.append(kindName(v));
  out.push_back('=');
  appendValue(out, v);
  out.push_back(')');
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and 1 for a byte that does not start a valid sequence.
std::pair<long, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n;
  long cp;
  long min;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return {-1, 1};
  if (i + n > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

bool isPrintableRune(long cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  // Spaces other than the ASCII one, format characters, private use and
  // noncharacters are written as escapes, like the controls.
  switch (cp) {
    case 0xA0: case 0xAD: case 0x061C: case 0x06DD: case 0x070F: case 0x1680: case 0x180E:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (cp >= 0x0600 && cp <= 0x0605) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if ((cp & 0xFFFF) >= 0xFFFE) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xE0000) return false;  // tags, variation selectors, private use
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    if (cp < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintableRune(cp)) {
      out.append(s.substr(i, n));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          char buf[16];
          if (cp < 0x80) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          else if (cp < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          out += buf;
        }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

void appendFormat(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      // Copy the run of plain text up to the next verb in one go.
      std::size_t end = format.find('%', i);
      if (end == std::string_view::npos) end = format.size();
      out.append(format.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (i + 1 == format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const FormatArg::Value& v = args[next++].value();
    switch (verb) {
      case 'v':
        appendValue(out, v);
        break;
      case 's':
        if (isText(v) || std::holds_alternative<Duration>(v)) appendValue(out, v);
        else badVerb(out, verb, v);
        break;
      case 'd':
        if (const auto* si = std::get_if<std::int64_t>(&v)) appendInt(out, *si);
        else if (const auto* ui = std::get_if<std::uint64_t>(&v)) appendUint(out, *ui);
        else if (const auto* d = std::get_if<Duration>(&v)) appendInt(out, d->count());
        else badVerb(out, verb, v);
        break;
      case 'q':
        if (isText(v)) out.append(quote(textOf(v)));
        else badVerb(out, verb, v);
        break;
      default:
        badVerb(out, verb, v);
        break;
    }
  }
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      out.append(kindName(args[k].value()));
      out.push_back('=');
      appendValue(out, args[k].value());
    }
    out.push_back(')');
  }
}

}  // namespace kerbday
