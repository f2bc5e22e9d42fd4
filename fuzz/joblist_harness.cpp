// Job-list pages written from structured fuzz input, so the parser's result
// can be predicted exactly: which rows are kept, every field's text after the
// page's escaping, the bin of each name, each time, and how many lines the
// parse logs.
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "log.hpp"
#include "platform/format.hpp"
#include "platform/io.hpp"
#include "server.hpp"

namespace kerbday::fuzz {

namespace {

// Counts each call whatever its level and ignores the text, so the harness compares only how many
// lines a parse logs, not what they say.
class CountingLogger : public Logger {
 public:
  void logv(LogLevel, const Context&, std::string_view, std::span<const FormatArg>) override {
    ++lines;
  }
  std::size_t lines = 0;
};

constexpr std::string_view kNames[] = {"Empty Standard General Waste",
                                       "Empty Standard Mixed Recycling",
                                       "Empty Standard Garden Waste"};
constexpr std::string_view kTokens[] = {"non-recyclable-bin-type", "recyclable-bin-type",
                                        "green-waste-bin-type"};
constexpr std::string_view kWords[] = {"Id", "Name", "ScheduledStart", "JobDescription",
                                       "IsRescheduled"};

// Escapes only what a double-quoted attribute value needs. An ampersand left raw could start a
// character reference and read back as other text. Carriage returns pass through raw, which is why
// the prediction applies normalisedNewlines.
std::string attrEscaped(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// What an attribute value reads as: CR LF and lone CR become LF.
std::string normalisedNewlines(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a CR LF pair so that it yields one line feed: CR LF CR gives two, not
      // three.
      if (i + 1 < v.size() && v[i + 1] == '\n') ++i;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// The month must be 1 to 12, as it indexes the table; year 0 counts as leap, 1900 does not, 2000
// does.
unsigned daysIn(unsigned month, unsigned year) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// The ScheduledStart form, stated as a pattern and range checks.
bool readTime(const std::string& s, DateTime& out) {
  static const std::regex form(
      "([0-9]{2})/([0-9]{2})/([0-9]{4}) +([0-9]{1,2}):([0-9]{2}):([0-9]{2})(\\.([0-9]{1,9}))?");
  std::smatch m;
  if (!std::regex_match(s, m, form)) return false;
  unsigned day = std::stoul(m[1]), month = std::stoul(m[2]), year = std::stoul(m[3]);
  unsigned hour = std::stoul(m[4]), minute = std::stoul(m[5]), second = std::stoul(m[6]);
  // The month range is tested first because daysIn may only be called with a valid month.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  std::int32_t nsec = 0;
  if (m[8].matched) {
    std::string frac = m[8].str();
    // Pads on the right, since the digits are a decimal fraction: "25" becomes 250000000
    // nanoseconds. Nine digits at most still fit the 32-bit integer.
    frac.resize(9, '0');
    nsec = std::stoi(frac);
  }
  out = DateTime::fromCivil(static_cast<int>(year), month, day, hour, minute, second, nsec);
  return true;
}

// A time text in the page's form from a few control bytes, with its
// variations: one- or two-digit hours, several spaces, a fraction.
std::string timeText(std::string_view b) {
  // Bytes past the end read as 0, so control text of any length gives a time; an empty one gives
  // "01/01/0000 0:00:00".
  auto at = [&](std::size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0u; };
  unsigned month = at(0) % 12 + 1;
  unsigned year = (at(1) << 8 | at(2)) % 10000;
  // Reduced by the length of the chosen month, so the date exists: bytes 1, 7, 208, 28 give month
  // 2, year 2000 and day 29.
  unsigned day = at(3) % daysIn(month, year) + 1;
  unsigned hour = at(4) % 24, minute = at(5) % 60, second = at(6) % 60;
  unsigned style = at(7);
  char buf[64];
  // The style byte modulo 3 picks one to three spaces, bit 2 pads the hour to two digits, bit 3
  // adds a fraction and the high four bits set its length. Style 30 gives one space, a padded hour
  // and two fraction digits.
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04u%*s%0*u:%02u:%02u", day, month, year,
                static_cast<int>(1 + style % 3), "", (style & 4) ? 2 : 1, hour, minute, second);
  std::string s = buf;
  if (style & 8) {
    s.push_back('.');
    for (unsigned k = 0; k < 1 + (style >> 4) % 9; ++k) s.push_back(static_cast<char>('0' + (at(8 + k) % 10)));
  }
  return s;
}

// Bit k of absent, fields[k] and kWords[k] all refer to the same field, so the three must keep one
// order.
struct Row {
  unsigned tokens = 0;  // bit i: kTokens[i] on the row
  unsigned absent = 0;  // bit i: field kWords[i] left out
  bool absentByValue = false;  // left out as an input without value, not no input
  std::string fields[5];
};

}  // namespace

// Fields separated by NUL bytes, five to a row: control bytes, then the Id,
// Name, ScheduledStart and JobDescription texts.
void joblistRows(Input data) {
  std::vector<std::string> f(1);
  for (std::uint8_t b : data) {
    if (b == 0) {
      f.emplace_back();
    } else {
      f.back().push_back(static_cast<char>(b));
    }
  }
  std::vector<Row> rows;
  // An incomplete last group of fields is dropped, and rows past the 32nd are ignored.
  for (std::size_t i = 0; i + 5 <= f.size() && rows.size() < 32; i += 5) {
    const std::string& ctl = f[i];
    auto at = [&](std::size_t k) { return k < ctl.size() ? static_cast<unsigned char>(ctl[k]) : 0u; };
    Row r;
    // The low three bits choose the class tokens and the upper five the missing fields: byte 10
    // sets only the recyclable token and leaves out the Id.
    r.tokens = at(0) & 7;
    r.absent = (at(0) >> 3) & 31;
    r.absentByValue = at(1) & 1;
    r.fields[0] = f[i + 1];
    // Three of the eight values pick a known name, which arbitrary text would rarely spell; the
    // rest take the name from the input.
    r.fields[1] = (at(1) >> 1) % 8 < 3 ? std::string(kNames[(at(1) >> 1) % 8]) : f[i + 2];
    // The min keeps substr from throwing when the control field has fewer than three bytes;
    // timeText then works from an empty view.
    r.fields[2] = at(2) < 160 ? timeText(std::string_view(ctl).substr(std::min<std::size_t>(3, ctl.size())))
                              : f[i + 3];
    r.fields[3] = f[i + 4];
    r.fields[4] = "False";
    rows.push_back(std::move(r));
  }

  std::string page = "<!DOCTYPE html><html><body><form><table class=\"table full-job-list-for-posting\"><tbody>\n";
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const Row& r = rows[n];
    page += "<tr class=\"data-row";
    for (unsigned t = 0; t < 3; ++t) {
      if (r.tokens & (1u << t)) page += " " + std::string(kTokens[t]);
    }
    page += "\"><td>";
    for (unsigned k = 0; k < 5; ++k) {
      std::string name = "BartecSimplifiedJobList[" + std::to_string(n) + "]." + std::string(kWords[k]);
      if (r.absent & (1u << k)) {
        // Both ways of leaving a field out must have the same effect, as the prediction looks only
        // at the absent bits.
        if (r.absentByValue) page += "<input type=\"hidden\" name=\"" + name + "\">";
        continue;
      }
      page += "<input type=\"hidden\" name=\"" + name + "\" value=\"" + attrEscaped(r.fields[k]) + "\">";
    }
    page += "</td></tr>\n";
  }
  page += "</tbody></table></form></body></html>\n";

  // The prediction.
  std::size_t wantLines = 0;
  std::vector<Collection> want;
  std::set<std::string> ids;
  for (const Row& r : rows) {
    std::string text[5];
    for (unsigned k = 0; k < 5; ++k) {
      // A missing field is predicted as empty text, so a row without an Id has the empty string as
      // its ID.
      if (!(r.absent & (1u << k))) text[k] = normalisedNewlines(r.fields[k]);
    }
    // One line for the row, however many of its fields are missing.
    if (r.absent) ++wantLines;
    Bin bin = Unknown;
    for (unsigned b = 0; b < 3; ++b) {
      if (text[1] != kNames[b]) continue;
      bin = Bin{static_cast<std::uint8_t>(b + 1)};
      // The row must carry its own bin's token and no other; tokens 3 on a general waste row cost
      // a line. Rows with an unknown name log nothing about tokens.
      if (r.tokens != (1u << b)) ++wantLines;
    }
    DateTime when;
    if (!readTime(text[2], when)) {
      // Comes on top of the line for missing fields, so a row lacking only its ScheduledStart
      // counts two.
      ++wantLines;
      when = DateTime{};
    }
    // The first row with an ID wins. A later duplicate is left out of the list, but its lines have
    // already been counted above.
    if (ids.insert(text[0]).second) want.push_back(Collection{text[0], when, bin, text[1], text[3]});
  }

  server s;
  auto logger = std::make_unique<CountingLogger>();
  // Taken before ownership moves to the server; the pointer is good only while s keeps that
  // logger.
  CountingLogger* counter = logger.get();
  s.Logger = std::move(logger);
  StringReader body(page);
  auto [list, err] = s.parseCollections(Context(), body);
  FUZZ_CHECK(!err, err.message());
  FUZZ_CHECK(list != nullptr, "no list");
  auto got = list->List();
  FUZZ_CHECK(got.size() == want.size(), page);
  // Compares by position, so the parser must also keep the rows in page order.
  for (std::size_t i = 0; i < want.size(); ++i) {
    FUZZ_CHECK(got[i].ID == want[i].ID, quote(got[i].ID) + " want " + quote(want[i].ID));
    FUZZ_CHECK(got[i].Name == want[i].Name, quote(got[i].Name) + " want " + quote(want[i].Name));
    FUZZ_CHECK(got[i].Description == want[i].Description,
               quote(got[i].Description) + " want " + quote(want[i].Description));
    FUZZ_CHECK(got[i].Bin == want[i].Bin, got[i].Name);
    FUZZ_CHECK(got[i].Time == want[i].Time, "Time of row " + std::to_string(i) + " " + page);
  }
  FUZZ_CHECK(counter->lines == wantLines,
             std::to_string(counter->lines) + " lines, want " + std::to_string(wantLines));
}

}  // namespace kerbday::fuzz
