/*
 * Expands templates with percent verbs over typed arguments, and quotes text with escapes.
 * appendFormat copies plain runs and passes each verb's argument to helpers that choose by the
 * type the argument actually holds. A verb with no argument or an unsuitable one, and arguments
 * left over, put a marker into the output instead of failing. The TextArgs choice travels down to
 * appendText and affects argument text only; the template's own text is copied unchanged.
 */
#include "platform/format.hpp"

#include <charconv>

#include "platform/hex.hpp"
#include "platform/overloaded.hpp"
#include "platform/terminal_text.hpp"
#include "platform/utf8.hpp"

namespace kerbday {

namespace {

// The longest value, the minimum, takes 20 characters, so to_chars cannot run out of room and ec
// needs no check.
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

// The one place where how takes effect; the other helpers only pass it on, so argument text has to
// be appended through here.
void appendText(std::string& out, std::string_view s, TextArgs how) {
  if (how == TextArgs::terminalSafe) appendTerminalSafe(out, s);
  else out.append(s);
}

// The natural text of an argument, as %v prints it.
void appendValue(std::string& out, const FormatArg::Value& v, TextArgs how) {
  // Numbers, durations and booleans bypass how, since their text is produced by the formatting
  // itself. A new alternative in Value needs a branch here and in kindName.
  std::visit(overloaded{
                 [&](std::string_view s) { appendText(out, s, how); },
                 [&](const std::string& s) { appendText(out, s, how); },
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

// Call only when isText(v) holds, as std::get throws for other kinds. The view points into v or at
// the text v refers to, so it must not outlive them.
std::string_view textOf(const FormatArg::Value& v) {
  if (const auto* s = std::get_if<std::string_view>(&v)) return *s;
  return std::get<std::string>(v);
}

// "%!d(string=abc)": the marker for a verb that does not suit its argument.
void badVerb(std::string& out, char verb, const FormatArg::Value& v, TextArgs how) {
  out.append("%!");
  out.push_back(verb);
  out.push_back('(');
  out.append(kindName(v));
  out.push_back('=');
  appendValue(out, v, how);
  out.push_back(')');
}

// Decides by fixed ranges, not by a full Unicode table: a code point outside them counts as
// printable even if it is unassigned.
bool isPrintableRune(char32_t cp) {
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
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((cp & 0xFFFF) >= 0xFFFE) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xE0000) return false;  // tags, variation selectors, private use
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = utf8::decode(s, i);
    // Bytes that do not decode are written one by one in hexadecimal, so the output still shows
    // exactly what was there.
    if (cp == utf8::kInvalid) {
      for (std::size_t k = i; k < i + n; ++k) {
        out += "\\x";
        hex::appendByte(out, static_cast<unsigned char>(s[k]));
      }
    } else if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintableRune(cp)) {
      // Copies the original bytes, so no encoding step is needed.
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
        default:
          if (cp < 0x80) {
            out += "\\x";
            hex::append(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            hex::append(out, cp, 4);
          } else {
            out += "\\U";
            hex::append(out, cp, 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

void appendFormat(std::string& out, std::string_view format, std::span<const FormatArg> args,
                  TextArgs how) {
  // Index of the next unused argument; after the loop it tells how many were left over.
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      // Copy the run of plain text up to the next verb in one go.
      std::size_t end = format.find('%', i);
      if (end == std::string_view::npos) end = format.size();
      out.append(format.substr(i, end - i));
      // The loop's ++i then lands on the "%" itself, or on the end.
      i = end - 1;
      continue;
    }
    // A "%" that ends the template has no verb: "50%" gives "50%!(NOVERB)".
    if (i + 1 == format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    // A verb is the single character after "%"; widths and flags do not exist. "%5d" with 7 reads
    // "5" as the verb and gives "%!5(int=7)d".
    char verb = format[++i];
    // Handled before the argument check, because "%%" uses up no argument.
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
    // The argument is used up even if the verb does not suit it, so later verbs still meet their
    // own arguments.
    const FormatArg::Value& v = args[next++].value();
    switch (verb) {
      case 'v':
        appendValue(out, v, how);
        break;
      case 's':
        if (isText(v) || std::holds_alternative<Duration>(v)) appendValue(out, v, how);
        else badVerb(out, verb, v, how);
        break;
      case 'd':
        // A Duration prints here as its bare nanosecond count: 1.5 seconds give 1500000000, where
        // %s and %v give 1.5s.
        if (const auto* si = std::get_if<std::int64_t>(&v)) appendInt(out, *si);
        else if (const auto* ui = std::get_if<std::uint64_t>(&v)) appendUint(out, *ui);
        else if (const auto* d = std::get_if<Duration>(&v)) appendInt(out, d->count());
        else badVerb(out, verb, v, how);
        break;
      case 'q':
        // Quoting comes first, so how is applied to the already escaped text.
        if (isText(v)) appendText(out, quote(textOf(v)), how);
        else badVerb(out, verb, v, how);
        break;
      default:
        badVerb(out, verb, v, how);
        break;
    }
  }
  // Left-over arguments are listed with their kinds: "x" with 7 and true gives "x%!(EXTRA int=7,
  // bool=true)".
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      out.append(kindName(args[k].value()));
      out.push_back('=');
      appendValue(out, args[k].value(), how);
    }
    out.push_back(')');
  }
}

}  // namespace kerbday
