// Collections made of arbitrary texts, written as a calendar: the text must
// be UTF-8 without controls but HTAB, fold into lines of at most 75 octets
// without parting a character, and unfolding and unescaping it must give
// back every collection's fields, as TEXT holds them, in the sorted order.
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "collection.hpp"
#include "ical.hpp"
#include "platform/io.hpp"
#include "text_oracle.hpp"

namespace kerbday::fuzz {

namespace {

// Seconds from 0001-01-01 to 10000-01-01, less the two hours of an event, so
// that every time keeps a four-digit year.
constexpr std::uint64_t kSpan = 315'537'897'600ULL - 7'200;

// What a TEXT value holds once written and unescaped: line breaks (LF, CR
// LF, a lone CR) as LF, other C0 and C1 controls and DEL gone, each maximal
// subpart that is not UTF-8 as U+FFFD.
std::string textValue(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const unsigned c = static_cast<unsigned char>(raw[i]);
    if (c == '\r') {
      out += '\n';
      i += i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
      continue;
    }
    bool whole;
    const std::size_t n = sequenceAt(raw, i, whole);
    const bool control = c < 0x20 ? c != '\t' && c != '\n' : c == 0x7F || (whole && isC1(raw, i, n));
    if (!whole) out += "\xEF\xBF\xBD";
    else if (!control) out.append(raw.substr(i, n));
    i += n;
  }
  return out;
}

// Whether the written text is UTF-8 holding no control but HTAB.
bool cleanText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    bool whole;
    const std::size_t n = sequenceAt(s, i, whole);
    const unsigned c = static_cast<unsigned char>(s[i]);
    if (!whole || (c < 0x20 && c != '\t') || c == 0x7F) return false;
    if (isC1(s, i, n)) return false;
    i += n;
  }
  return true;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      FUZZ_CHECK(v[i] != '\n', "raw line feed in a value");
      out.push_back(v[i]);
      continue;
    }
    FUZZ_CHECK(i + 1 < v.size(), "dangling backslash");
    char e = v[++i];
    FUZZ_CHECK(e == '\\' || e == ';' || e == ',' || e == 'n', std::string(v));
    out.push_back(e == 'n' ? '\n' : e);
  }
  return out;
}

// Splits the text into content lines, checking the folding on the way.
std::vector<std::string> unfold(const std::string& text) {
  FUZZ_CHECK(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n", "no final CR LF");
  std::vector<std::string> physical;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find("\r\n", pos);
    physical.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  std::vector<std::string> lines;
  std::vector<std::vector<std::size_t>> cuts;  // where each line was cut
  for (const std::string& p : physical) {
    FUZZ_CHECK(p.size() + 2 <= 75, p);
    if (!p.empty() && p[0] == ' ' && !lines.empty()) {
      FUZZ_CHECK(p.size() >= 2, "empty continuation line");
      cuts.back().push_back(lines.back().size());
      lines.back().append(p, 1);
    } else {
      lines.push_back(p);
      cuts.emplace_back();
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::size_t prev = 0, limit = 73;
    for (std::size_t cut : cuts[i]) {
      // A segment is as long as it may be, less the octets of a character
      // that would otherwise be parted.
      FUZZ_CHECK(cut - prev <= limit, l);
      FUZZ_CHECK(!isContinuation(l[cut]), l);
      FUZZ_CHECK(cut - prev + 3 >= limit, l);
      prev = cut;
      limit = 72;
    }
    FUZZ_CHECK(l.size() - prev > 0, l);
    FUZZ_CHECK(cuts[i].empty() || l.size() - prev <= limit, l);
    if (cuts[i].empty()) FUZZ_CHECK(l.size() <= 73, l);
  }
  return lines;
}

struct Fields {
  std::string name, value;
};

Fields split(const std::string& line) {
  std::size_t colon = line.find(':');
  FUZZ_CHECK(colon != std::string::npos, line);
  FUZZ_CHECK(cleanText(line), line);
  return {line.substr(0, colon), unescape(std::string_view(line).substr(colon + 1))};
}

// Reads fields separated by NUL bytes, four to a collection: a meta field
// (bin kind, then up to five bytes of time), the ID, the name and the
// description.
std::vector<Collection> collectionsOf(Input data) {
  std::vector<std::string> fields(1);
  for (std::uint8_t b : data) {
    if (b == 0) {
      fields.emplace_back();
    } else {
      fields.back().push_back(static_cast<char>(b));
    }
  }
  std::vector<Collection> out;
  for (std::size_t i = 0; i + 4 <= fields.size() && out.size() < 64; i += 4) {
    const std::string& meta = fields[i];
    Collection c;
    c.Bin.value = meta.empty() ? 0 : static_cast<std::uint8_t>(meta[0]) % 5;
    std::uint64_t t = 0;
    for (std::size_t k = 1; k < meta.size() && k < 6; ++k) {
      t = t << 8 | static_cast<unsigned char>(meta[k]);
    }
    c.Time = DateTime{DateTime::zeroSeconds() + std::chrono::seconds(t % kSpan), 0};
    c.ID = fields[i + 1];
    c.Name = fields[i + 2];
    c.Description = fields[i + 3];
    out.push_back(std::move(c));
  }
  return out;
}

std::string write(Collections& c) {
  auto cal = c.EmitICal();
  StringWriter w;
  encodeICal(w, *cal);
  return w.out;
}

}  // namespace

void icalCollections(Input data) {
  const std::vector<Collection> given = collectionsOf(data);
  auto collections = NewCollections();
  std::map<std::string, const Collection*> byID;  // the first of each ID is kept
  for (const Collection& c : given) {
    byID.try_emplace(c.ID, &c);
    collections->Add(c);
  }
  // Distinct IDs may be written alike (one with a control, one without).
  std::map<std::string, std::vector<const Collection*>> byUID;
  for (const auto& [id, c] : byID) byUID[textValue(id)].push_back(c);

  const std::string text = write(*collections);
  const std::vector<std::string> lines = unfold(text);

  static const char* const kEvent[] = {"BEGIN", "COLOR", "DESCRIPTION", "DTEND;VALUE=DATE-TIME",
                                       "DTSTAMP;VALUE=DATE-TIME", "DTSTART;VALUE=DATE-TIME",
                                       "SUMMARY", "UID", "END"};
  FUZZ_CHECK(lines.size() == 4 + 9 * byID.size(), text);
  FUZZ_CHECK(lines[0] == "BEGIN:VCALENDAR", lines[0]);
  FUZZ_CHECK(lines[1] == "PRODID:" + std::string(calendarProductID()), lines[1]);
  FUZZ_CHECK(lines[2] == "VERSION:2.0", lines[2]);
  FUZZ_CHECK(lines.back() == "END:VCALENDAR", lines.back());

  bool ties = false;
  const Collection* previous = nullptr;
  std::map<std::string, int> seen;
  for (std::size_t e = 0; e < byID.size(); ++e) {
    std::map<std::string, std::string> props;
    for (std::size_t k = 0; k < 9; ++k) {
      Fields f = split(lines[3 + 9 * e + k]);
      FUZZ_CHECK(f.name == kEvent[k], f.name);
      props[f.name] = f.value;
    }
    FUZZ_CHECK(props["BEGIN"] == "VEVENT" && props["END"] == "VEVENT", "event bounds");
    auto it = byUID.find(props["UID"]);
    FUZZ_CHECK(it != byUID.end(), props["UID"]);
    // Among collections that were written alike, the sort puts the lowest
    // bin value first (two values print as the unknown bin).
    const Collection* found = nullptr;
    for (const Collection* candidate : it->second) {
      if (seen[candidate->ID] == 0 &&
          props["DESCRIPTION"] == textValue(candidate->Name + " " + candidate->Description) &&
          props["DTSTART;VALUE=DATE-TIME"] == icalDateTime(candidate->Time) &&
          props["SUMMARY"] == candidate->Bin.String() &&
          (found == nullptr || candidate->Bin.value < found->Bin.value)) {
        found = candidate;
      }
    }
    FUZZ_CHECK(found != nullptr, "no collection for the event " + props["UID"]);
    ++seen[found->ID];
    const Collection& c = *found;
    FUZZ_CHECK(props["SUMMARY"] == c.Bin.String(), props["SUMMARY"]);
    FUZZ_CHECK(props["COLOR"] == c.Bin.Color(), props["COLOR"]);
    FUZZ_CHECK(props["DTSTART;VALUE=DATE-TIME"] == icalDateTime(c.Time), "DTSTART");
    FUZZ_CHECK(props["DTSTAMP;VALUE=DATE-TIME"] == icalDateTime(c.Time), "DTSTAMP");
    FUZZ_CHECK(props["DTEND;VALUE=DATE-TIME"] == icalDateTime(c.Time.addSeconds(7200)), "DTEND");
    if (previous) {
      FUZZ_CHECK(previous->Time < c.Time ||
                     (previous->Time == c.Time && previous->Bin.value <= c.Bin.value),
                 "events out of order");
      ties = ties || (previous->Time == c.Time && previous->Bin == c.Bin);
    }
    previous = &c;
  }

  // Written again, the sorted list gives the same text unless some tie.
  if (!ties) FUZZ_CHECK(write(*collections) == text, "second writing differs");
}

}  // namespace kerbday::fuzz
