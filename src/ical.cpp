#include "ical.hpp"

#include <chrono>
#include <cstdio>

#include "platform/utf8.hpp"

#ifndef KERBDAY_PUBLISHER_DOMAIN
#error "KERBDAY_PUBLISHER_DOMAIN must name the calendar publisher's domain"
#endif

namespace kerbday {

namespace {

constexpr std::size_t firstSegment = 73;  // octets before the first CR LF
constexpr std::size_t laterSegment = 72;  // after the folding space

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// What stands in a TEXT value for the octets at v[i]: the escape, the
// replacement or nothing, and how many octets it stands for. keep: the
// octets stay as they are.
struct TextPiece {
  std::string_view with;
  std::size_t size = 1;
  bool keep = false;
};

TextPiece textPiece(std::string_view v, std::size_t i) {
  switch (v[i]) {
    case '\\': return {"\\\\"};
    case ';': return {"\\;"};
    case ',': return {"\\,"};
    case '\t': return {{}, 1, true};
    case '\n': return {"\\n"};
    // A line break is one \n however it was written: LF, CR LF or a lone CR.
    case '\r': return {"\\n", i + 1 < v.size() && v[i + 1] == '\n' ? 2u : 1u};
    default: break;
  }
  const auto c = static_cast<unsigned char>(v[i]);
  if (c < 0x20 || c == 0x7F) return {};  // no controls but HTAB in TEXT
  if (c < 0x80) return {{}, 1, true};
  const auto [rune, n] = utf8::decode(v, i);
  if (rune == utf8::kInvalid) return {utf8::kReplacement, n};
  // The C1 controls are left out like the C0 ones: no calendar text means
  // them, and a client that shows the text on a terminal would obey them.
  if (rune <= 0x9F) return {{}, n};
  return {{}, n, true};
}

// Appends v as a TEXT value, in one pass: an inserted backslash is never
// looked at again. What comes out is UTF-8 without controls but HTAB.
void appendEscaped(std::string& out, std::string_view v) {
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < v.size();) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != ';' && c != ',') {
      ++i;
      continue;
    }
    const TextPiece p = textPiece(v, i);
    if (!p.keep) {
      out.append(v.data() + plain, i - plain);
      out.append(p.with);
      plain = i + p.size;
    }
    i += p.size;
  }
  out.append(v.data() + plain, v.size() - plain);
}

// Appends line folded into physical lines, each ended by CR LF.
void appendFolded(std::string& out, std::string_view line) {
  std::size_t pos = 0;
  std::size_t limit = firstSegment;
  while (line.size() - pos > limit) {
    std::size_t cut = pos + limit;
    while (cut > pos && utf8::isContinuation(line[cut])) --cut;
    // Values are UTF-8 by now, so a boundary lies within three octets; only a
    // name that is not could lack one. Cut it plainly rather than make a line
    // too long or a segment empty.
    if (cut == pos) cut = pos + limit;
    out.append(line.substr(pos, cut - pos));
    out.append("\r\n ");
    pos = cut;
    limit = laterSegment;
  }
  out.append(line.substr(pos));
  out.append("\r\n");
}

// Reuses its buffers from line to line so that a calendar costs no allocation
// per line once they have grown.
class Encoder {
 public:
  explicit Encoder(Writer& sink) : sink_(sink) {}

  void component(const CalendarComponent& c) {
    line_.assign("BEGIN:").append(c.name);
    flush();
    for (const auto& [name, value] : c.properties) {
      line_.assign(name);
      for (char& ch : line_) ch = asciiUpper(ch);
      line_.push_back(':');
      appendEscaped(line_, value);
      flush();
    }
    for (const auto& child : c.children) {
      if (child) component(*child);
    }
    line_.assign("END:").append(c.name);
    flush();
  }

 private:
  // Writes the content line in line_; failures are not ours to report, and a
  // reader that went away costs only the remaining writes.
  void flush() {
    if (line_.size() <= firstSegment) {
      line_.append("\r\n");
      (void)sink_.Write(line_);
      return;
    }
    out_.clear();
    appendFolded(out_, line_);
    (void)sink_.Write(out_);
  }

  Writer& sink_;
  std::string line_;  // the content line being built, unfolded
  std::string out_;   // its physical lines
};

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void encodeICal(Writer& sink, const CalendarComponent& c) {
  Encoder e(sink);
  e.component(c);
}

std::string icalDateTime(const DateTime& t) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t.sec);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> clock{t.sec - day};
  const int year = static_cast<int>(ymd.year());
  const unsigned hour = static_cast<unsigned>(clock.hours().count());
  const unsigned minute = static_cast<unsigned>(clock.minutes().count());
  const unsigned second = static_cast<unsigned>(clock.seconds().count());
  const unsigned month = static_cast<unsigned>(ymd.month());
  const unsigned dayOfMonth = static_cast<unsigned>(ymd.day());
  if (year < 0 || year > 9999) {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02u%02u%02u", year, month, dayOfMonth,
                          hour, minute, second);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  std::string s(15, 'T');
  put2(&s[0], static_cast<unsigned>(year) / 100);
  put2(&s[2], static_cast<unsigned>(year) % 100);
  put2(&s[4], month);
  put2(&s[6], dayOfMonth);
  put2(&s[9], hour);
  put2(&s[11], minute);
  put2(&s[13], second);
  return s;
}

std::string_view calendarProductID() { return "-//" KERBDAY_PUBLISHER_DOMAIN "/kerbday 0.2//EN"; }

}  // namespace kerbday
