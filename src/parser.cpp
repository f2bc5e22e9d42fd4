// The council's job-list page: one table of scheduled jobs, one row per job,
// each field of a row in an input named after the row's position.
#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html.hpp"
#include "server.hpp"

namespace kerbday {

const Error& errNoData() {
  static const Error noData("no collection data found in HTML");
  return noData;
}

namespace {

constexpr std::string_view classBlack = "non-recyclable-bin-type";
constexpr std::string_view classSilver = "recyclable-bin-type";
constexpr std::string_view classGreen = "green-waste-bin-type";

// The job-list table and its rows; these selectors always compile.
const html::Selector& jobListSelector() {
  static const html::Selector sel = html::Selector::parse("table.full-job-list-for-posting").first;
  return sel;
}
const html::Selector& rowSelector() {
  static const html::Selector sel = html::Selector::parse("tr.data-row").first;
  return sel;
}

// Every input with a name; the field inputs of the rows are among them.
const html::Selector& namedInputSelector() {
  static const html::Selector sel = html::Selector::parse("input[name]").first;
  return sel;
}

// The field names of row n are fieldPrefix, n in decimal, "]." and one of
// these words, in the order the fields are read.
constexpr std::string_view fieldPrefix = "BartecSimplifiedJobList[";
constexpr std::array<std::string_view, 5> fieldWords = {"Id", "Name", "ScheduledStart",
                                                        "JobDescription", "IsRescheduled"};
enum Field { Id, Name, ScheduledStart, JobDescription, IsRescheduled };

// The row number and field that name is the name of, when it is one of a row
// below rows: n is written without sign or leading zeros, as the name of row
// n is.
bool fieldOf(std::string_view name, std::size_t rows, std::size_t& n, std::size_t& field) {
  if (!name.starts_with(fieldPrefix)) return false;
  name.remove_prefix(fieldPrefix.size());
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  const auto digits = static_cast<std::size_t>(end - name.data());
  if (ec != std::errc() || (digits > 1 && name[0] == '0') || n >= rows) return false;
  name.remove_prefix(digits);
  if (!name.starts_with("].")) return false;
  name.remove_prefix(2);
  for (field = 0; field < fieldWords.size(); ++field)
    if (name == fieldWords[field]) return true;
  return false;
}

// The field inputs of one job-list table, found in one walk of it and
// ordered by row number, field and document order. A search of each row's
// subtree would walk again every row nested inside it, and a page of rows
// nested in rows would cost the square of its size.
class FieldInputs {
 public:
  FieldInputs(const html::Selection& table, std::size_t rows) {
    table.find(namedInputSelector()).each([&](std::size_t, const html::Element& input) {
      std::size_t n, field;
      if (fieldOf(input.attr("name").first, rows, n, field)) named_.push_back({n, field, input});
    });
    // Stable: the inputs of one field stay in document order.
    std::stable_sort(named_.begin(), named_.end(), [](const Named& a, const Named& b) {
      return a.n != b.n ? a.n < b.n : a.field < b.field;
    });
  }

  // The value attribute of the first input below row named for field of row
  // n, with whether it is present; the empty text and false without one.
  std::pair<std::string, bool> value(const html::Element& row, std::size_t n, std::size_t field) const {
    auto first = std::lower_bound(named_.begin(), named_.end(), Named{n, field, row},
                                  [](const Named& a, const Named& b) {
                                    if (a.n != b.n) return a.n < b.n;
                                    if (a.field != b.field) return a.field < b.field;
                                    return a.input < b.input;
                                  });
    if (first == named_.end() || first->n != n || first->field != field ||
        !first->input.isBelow(row))
      return {std::string(), false};
    return first->input.attr("value");
  }

 private:
  struct Named {
    std::size_t n, field;
    html::Element input;
  };
  std::vector<Named> named_;
};

struct BinName {
  std::string_view name;
  Bin bin;
  std::string_view token;  // the kind token a row of this bin carries
};
constexpr std::array<BinName, 3> binNames = {{
    {"Empty Standard General Waste", GeneralWaste, classBlack},
    {"Empty Standard Mixed Recycling", MixedRecycling, classSilver},
    {"Empty Standard Garden Waste", GardenWaste, classGreen},
}};

bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t k = at; k < at + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[k] - '0');
  }
  return true;
}

unsigned daysIn(unsigned month, unsigned year) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// DD/MM/YYYY, one or more spaces, H:MM:SS or HH:MM:SS, and an optional
// fraction of one to nine digits; the whole text, read as UTC.
bool parseScheduledStart(std::string_view s, DateTime& out) {
  unsigned day, month, year, hour, minute, second;
  if (!digits(s, 0, 2, day) || s.size() < 3 || s[2] != '/') return false;
  if (!digits(s, 3, 2, month) || s.size() < 6 || s[5] != '/') return false;
  if (!digits(s, 6, 4, year)) return false;
  std::size_t i = 10;
  if (i >= s.size() || s[i] != ' ') return false;
  while (i < s.size() && s[i] == ' ') ++i;
  std::size_t hourDigits = i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9' ? 2 : 1;
  if (!digits(s, i, hourDigits, hour)) return false;
  i += hourDigits;
  if (i >= s.size() || s[i] != ':' || !digits(s, i + 1, 2, minute)) return false;
  i += 3;
  if (i >= s.size() || s[i] != ':' || !digits(s, i + 1, 2, second)) return false;
  i += 3;
  std::int32_t nsec = 0;
  if (i < s.size()) {
    if (s[i] != '.') return false;
    std::size_t n = s.size() - i - 1;
    unsigned frac;
    if (n < 1 || n > 9 || !digits(s, i + 1, n, frac)) return false;
    for (std::size_t k = n; k < 9; ++k) frac *= 10;
    nsec = static_cast<std::int32_t>(frac);
  }
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  out = DateTime::fromCivil(static_cast<int>(year), month, day, hour, minute, second, nsec);
  return true;
}

}  // namespace

std::pair<std::shared_ptr<Collections>, Error> server::parseCollections(const Context& ctx,
                                                                       Reader& r) {
  auto [doc, err] = html::Document::parse(r);
  if (err) return {nullptr, err};

  html::Selection jobList = doc->root().find(jobListSelector());
  if (jobList.empty()) return {nullptr, errNoData()};
  if (jobList.size() > 1)
    Log(LevelWarn, ctx, "More than one collection list found in HTML... using first one only.");

  auto list = NewCollections();
  html::Selection table = jobList.first();
  html::Selection rows = table.find(rowSelector());
  FieldInputs fields(table, rows.size());
  rows.each([&](std::size_t collectionNum, const html::Element& row) {
    bool classBlackSet = row.hasClass(classBlack);
    bool classSilverSet = row.hasClass(classSilver);
    bool classGreenSet = row.hasClass(classGreen);

    std::array<std::string, 5> text;
    bool missing = false;
    for (std::size_t f = 0; f < fieldWords.size(); ++f) {
      auto [value, present] = fields.value(row, collectionNum, f);
      text[f] = std::move(value);
      missing = missing || !present;
    }
    if (missing) Log(LevelWarn, ctx, "Some data was unexpectedly missing in form");

    Bin bin = Unknown;
    bool classMismatch = false;
    for (const BinName& b : binNames) {
      if (text[Name] != b.name) continue;
      bin = b.bin;
      bool want[3] = {b.token == classBlack, b.token == classSilver, b.token == classGreen};
      classMismatch = want[0] != classBlackSet || want[1] != classSilverSet ||
                      want[2] != classGreenSet;
    }
    if (classMismatch)
      Log(LevelWarn, ctx, "Unexpected class for given bin %v %v", bin, row.attr("class").first);

    DateTime when;
    if (!parseScheduledStart(text[ScheduledStart], when)) {
      Log(LevelError, ctx, "Invalid date: %v", text[ScheduledStart]);
      when = DateTime{};
    }

    list->Add(Collection{std::move(text[Id]), when, bin, std::move(text[Name]),
                         std::move(text[JobDescription])});
  });
  return {list, Error()};
}

}  // namespace kerbday
