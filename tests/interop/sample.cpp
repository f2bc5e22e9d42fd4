// Writes a sample calendar through EmitICal and encodeICal, and beside it the
// events a reader must find in it, for the interop readers in this directory.
//
//   ical_interop_sample DIR   ->  DIR/calendar.ics, DIR/expected.json
//
// The sample holds every bin kind, an empty ID, characters that need escaping,
// a folded description with a character at the fold, and the zero date-time.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "collection.hpp"
#include "ical.hpp"

namespace kerbday {
namespace {

class FileWriter : public Writer {
 public:
  explicit FileWriter(std::ofstream& f) : f_(f) {}
  std::pair<std::size_t, Error> Write(std::string_view bytes) override {
    f_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return {bytes.size(), Error()};
  }

 private:
  std::ofstream& f_;
};

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += ch;  // UTF-8 passes through
    }
  }
  return out + "\"";
}

// [year, month, day, hour, minute, second]
std::string jsonFields(const DateTime& t) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t.sec);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> clock{t.sec - day};
  return "[" + std::to_string(static_cast<int>(ymd.year())) + "," +
         std::to_string(static_cast<unsigned>(ymd.month())) + "," +
         std::to_string(static_cast<unsigned>(ymd.day())) + "," +
         std::to_string(clock.hours().count()) + "," + std::to_string(clock.minutes().count()) +
         "," + std::to_string(clock.seconds().count()) + "]";
}

// Whether some continuation line starts with the lead octet of a multi-octet
// character, i.e. a fold fell next to a character it had to keep whole.
bool foldsAtCharacter(const std::string& text) {
  for (std::size_t p = text.find("\r\n "); p != std::string::npos; p = text.find("\r\n ", p + 1)) {
    if (p + 3 < text.size() && static_cast<unsigned char>(text[p + 3]) >= 0xC0) return true;
  }
  return false;
}

int run(const std::string& dir) {
  auto list = NewCollections();
  list->Add({"1234", DateTime::fromCivil(2019, 1, 7, 7, 0, 0), GeneralWaste,
             "Empty Standard General Waste", "Refuse"});
  list->Add({"5678", DateTime::fromCivil(2019, 1, 8, 7, 0, 0), MixedRecycling,
             "Empty Standard Mixed Recycling",
             "Please put the bin at the gate by 7am on the day of collection"});
  list->Add({"", DateTime::fromCivil(2019, 12, 31, 23, 0, 0), GardenWaste, "Empty Garden Waste",
             "Commas, semicolons; back\\slashes, a literal \\n and\na line feed"});
  list->Add({"bulky;1,2\\3", DateTime{}, Unknown, "Empty Bulky Waste",
             "Sperrm\xC3\xBCll: K\xC3\xBChlschr\xC3\xA4nke, M\xC3\xB6""bel und Ger\xC3\xA4te "
             "\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC "
             "an die Stra\xC3\x9F""e \xE2\x80\x94 gr\xC3\xB6\xC3\x9F""ere Teile nur nach "
             "Absprache \xE2\x99\xBB \xF0\x9F\x97\x91 \xE2\x82\xAC"});
  list->Add({"7", DateTime::fromCivil(2020, 2, 29, 8, 30, 15), Bin{7}, "Empty Something",
             "Odd kind"});

  const auto cal = list->EmitICal();
  std::ofstream ics(dir + "/calendar.ics", std::ios::binary | std::ios::trunc);
  FileWriter sink(ics);
  encodeICal(sink, *cal);
  ics.close();

  StringWriter text;
  encodeICal(text, *cal);
  if (!foldsAtCharacter(text.out)) {
    std::cerr << "sample: no fold lands on a multi-octet character; adjust the sample text\n";
    return 1;
  }

  std::ofstream json(dir + "/expected.json", std::ios::binary | std::ios::trunc);
  json << "[\n";
  bool first = true;
  for (const auto& c : list->List()) {
    json << (first ? "" : ",\n") << "{\"uid\":" << jsonString(c.ID)
         << ",\"summary\":" << jsonString(c.Bin.String())
         << ",\"color\":" << jsonString(c.Bin.Color())
         << ",\"description\":" << jsonString(c.Name + " " + c.Description)
         << ",\"start\":" << jsonFields(c.Time)
         << ",\"end\":" << jsonFields(c.Time.addSeconds(7200)) << "}";
    first = false;
  }
  json << "\n]\n";
  json.close();
  if (!ics || !json) {
    std::cerr << "sample: cannot write to " << dir << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kerbday

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ical_interop_sample DIR\n";
    return 2;
  }
  return kerbday::run(argv[1]);
}
