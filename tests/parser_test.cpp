/*
 * Checks server::parseCollections, which reads an HTML page from a Reader and returns a list of
 * collections or an error, logging whatever it finds odd on the way. Most tests describe job rows
 * as Row values, turn them into a page with rowHtml and page, and pass it to parse, which returns
 * the list, the error and the recorded log lines together. Expected lines are built with warn and
 * error and compared as whole vectors, so their order and number count too. Apart from the
 * concurrent test, which shares one server between threads, each parse has its own server and
 * logger.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/format.hpp"
#include "server.hpp"
#include "support/capture_log.hpp"

namespace kerbday {
namespace {

// One log call as the parser made it. The defaulted comparison covers level, text and request id,
// so a line logged without the caller's context does not match.
struct Line {
  LogLevel level;
  std::string text;
  std::string reqID;  // of the context passed, "" without one
  friend bool operator==(const Line&, const Line&) = default;
};

// Lets GoogleTest print readable lines when two vectors differ.
std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << "{" << int(l.level.value) << ", \"" << l.text << "\", " << l.reqID << "}";
}

class RecordingLogger : public Logger {
 public:
  // The text is formatted and stored during the call, so nothing kept here refers to the arguments
  // or the context once it returns.
  void logv(LogLevel level, const Context& ctx, std::string_view format,
            std::span<const FormatArg> args) override {
    std::string id;
    if (const ShortText* s = ctx.Value<reqIDKey, ShortText>()) id = s->view();
    // Needed for the test that logs from several threads at once. Tests read lines without the
    // lock, which is sound only after the parse has returned or the threads have been joined.
    std::lock_guard<std::mutex> hold(mu);
    lines.push_back({level, formatv(format, args), id});
  }
  std::mutex mu;
  std::vector<Line> lines;
};

struct Parsed {
  std::shared_ptr<Collections> list;
  Error err;
  std::vector<Line> lines;
};

// The id "7" in this context is what warn and error expect in each line.
const Context reqCtx = Context().WithValue<reqIDKey>(ShortText("7"));

Parsed parse(std::string page) {
  server s;
  auto logger = std::make_unique<RecordingLogger>();
  // The server takes ownership of the logger, so a plain pointer is kept to reach the lines. It is
  // valid only while s lives; the return statement copies the lines out before s is destroyed.
  RecordingLogger* rec = logger.get();
  s.Logger = std::move(logger);
  StringReader r(std::move(page));
  auto [list, err] = s.parseCollections(reqCtx, r);
  return {list, err, rec->lines};
}

std::string fixture(const std::string& name) {
  // Opened as binary so that line ends reach the parser unchanged. A file that cannot be opened
  // gives an empty string; the check below then reports its name, but the test carries on.
  std::ifstream f(std::string(KERBDAY_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// One job row: the row's class text and the field inputs (the name's number
// and value given per field; an empty optional leaves the field out).
struct Row {
  // The defaults describe a row that parses without any log line: the class agrees with the name,
  // the date is readable and no field is left out. A test changes just the part it is about.
  std::string cls = "data-row non-recyclable-bin-type";
  std::string id = "1001", name = "Empty Standard General Waste", start = "07/06/2019 07:00:00",
              desc = "Collect bin", resched = "False";
  bool withId = true, withName = true, withStart = true, withDesc = true, withResched = true;
  int num = -1;  // the number in the field names; -1 for the row's position
};

// The value goes into the markup as it stands, so a caller can pass character references or raw
// bytes, but a double quote would end the attribute. input(0, "Id", "1001") names the field
// BartecSimplifiedJobList[0].Id.
std::string input(int n, std::string_view field, const std::string& value) {
  return "<input type=\"hidden\" name=\"BartecSimplifiedJobList[" + std::to_string(n) + "]." +
         std::string(field) + "\" value=\"" + value + "\">";
}

std::string rowHtml(const Row& r, int pos) {
  int n = r.num >= 0 ? r.num : pos;
  std::string s = "<tr class=\"" + r.cls + "\"><td>";
  if (r.withId) s += input(n, "Id", r.id);
  if (r.withName) s += input(n, "Name", r.name);
  s += "</td><td>";
  if (r.withStart) s += input(n, "ScheduledStart", r.start);
  if (r.withDesc) s += input(n, "JobDescription", r.desc);
  if (r.withResched) s += input(n, "IsRescheduled", r.resched);
  return s + "</td></tr>\n";
}

// The heading row lacks the data-row class and is not counted, so the first entry of rows is at
// position 0, and rowHtml numbers its inputs to match.
std::string page(const std::vector<Row>& rows) {
  std::string s = "<!DOCTYPE html><html><body><table class=\"full-job-list-for-posting\">"
                  "<tr><th>Service</th></tr>\n";
  for (std::size_t i = 0; i < rows.size(); ++i) s += rowHtml(rows[i], static_cast<int>(i));
  return s + "</table></body></html>";
}

Line warn(std::string t) { return {LevelWarn, std::move(t), "7"}; }
Line error(std::string t) { return {LevelError, std::move(t), "7"}; }
// Logged once for a row, however many of its fields are absent.
const std::string missing = "Some data was unexpectedly missing in form";

TEST(ParseCollections, NoJobListTableIsNoData) {
  // Each page comes close without qualifying: the class must be a whole token in the same letter
  // case and sit on a table element, and markup inside a comment or a script is not an element.
  const std::string_view pages[] = {
      "",
      "<p>Sorry, we could not find that property.</p>",
      "<table class=\"full-job-list\"><tr class=data-row></table>",
      "<table class=\"Full-Job-List-For-Posting\"></table>",
      "<div class=\"full-job-list-for-posting\"><table><tr class=data-row></table></div>",
      "<!-- <table class=\"full-job-list-for-posting\"> -->",
      "<script>'<table class=\"full-job-list-for-posting\">'</script>",
  };
  for (std::string_view p : pages) {
    Parsed got = parse(std::string(p));
    EXPECT_TRUE(got.err == errNoData()) << p;
    EXPECT_EQ(got.list, nullptr) << p;
    EXPECT_TRUE(got.lines.empty()) << p;
  }
  EXPECT_EQ(errNoData().message(), "no collection data found in HTML");
  // Equal text does not make two errors equal, so callers have to compare with errNoData() itself
  // and not with its message.
  EXPECT_FALSE(Error("no collection data found in HTML") == errNoData());
}

// Delivers the start of a job list table on the first read and fails on later ones, so the error
// arrives when the parser already has a table to work with. The first buffer must have room for
// the whole tag.
class FailingReader : public Reader {
 public:
  std::pair<std::size_t, Error> Read(std::span<char> buf) override {
    static const char start[] = "<table class=\"full-job-list-for-posting\">";
    if (sent) return {0, err};
    sent = true;
    // The 1 taken off leaves out the terminating zero of the literal.
    std::copy(start, start + sizeof start - 1, buf.begin());
    return {sizeof start - 1, Error()};
  }
  Error err{"unexpected EOF"};
  bool sent = false;
};

TEST(ParseCollections, ReadErrorIsReturnedUnchanged) {
  server s;
  auto logger = std::make_unique<RecordingLogger>();
  RecordingLogger* rec = logger.get();
  s.Logger = std::move(logger);
  FailingReader r;
  auto [list, err] = s.parseCollections(reqCtx, r);
  // The error wins over the table already seen: the caller gets the reader's own error, no list
  // and no log line.
  EXPECT_TRUE(err == r.err);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(rec->lines.empty());
}

class CountingReader : public ReadCloser {
 public:
  explicit CountingReader(std::string s) : inner(std::move(s)) {}
  std::pair<std::size_t, Error> Read(std::span<char> buf) override {
    // Hands out at most 100 bytes at a time, so a longer page reaches the parser in pieces, with
    // tags cut at arbitrary places.
    auto got = inner.Read(buf.first(std::min<std::size_t>(buf.size(), 100)));
    // Set anew by each read, so it tells whether the last one reported the end of the stream.
    atEnd = got.second == errEOF();
    return got;
  }
  void Close() override { closed = true; }
  StringReader inner;
  bool atEnd = false, closed = false;
};

// The parser has to read up to the end of the stream, but closing it is left to the caller.
TEST(ParseCollections, ReadsToTheEndAndLeavesTheStreamOpen) {
  server s;
  s.Logger = std::make_unique<RecordingLogger>();
  CountingReader r(fixture("joblist-12.html"));
  auto [list, err] = s.parseCollections(reqCtx, r);
  ASSERT_FALSE(err);
  EXPECT_EQ(list->Len(), 12);
  EXPECT_TRUE(r.atEnd);
  EXPECT_FALSE(r.closed);
}

// A job list without job rows is a valid answer, unlike a page without the table: the error is
// empty and the list exists with length 0. The class may stand among others, and a row without
// data-row is no job.
TEST(ParseCollections, TableWithoutRowsIsAnEmptyList) {
  for (std::string_view p : {"<table class=\"x full-job-list-for-posting\"></table>",
                             "<table class=full-job-list-for-posting><tr class=header><td>x</table>"}) {
    Parsed got = parse(std::string(p));
    EXPECT_FALSE(got.err) << p;
    ASSERT_NE(got.list, nullptr) << p;
    EXPECT_EQ(got.list->Len(), 0) << p;
    EXPECT_TRUE(got.lines.empty()) << p;
  }
}

TEST(ParseCollections, RealisticPage) {
  Parsed got = parse(fixture("joblist-realistic.html"));
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(got.lines.empty());
  ASSERT_EQ(got.list->Len(), 30);
  auto list = got.list->List();
  const Collection& first = list[0];
  EXPECT_EQ(first.ID, "30621845");
  EXPECT_EQ(first.Name, "Empty Standard General Waste");
  EXPECT_EQ(first.Bin, GeneralWaste);
  EXPECT_EQ(first.Time, DateTime::fromCivil(2026, 12, 9, 7, 0, 0));
  EXPECT_EQ(first.Description, "Kerbside collection & return of 240L black bin");
  const Collection& garden = list[2];
  EXPECT_EQ(garden.Bin, GardenWaste);
  EXPECT_EQ(garden.Time, DateTime::fromCivil(2026, 12, 16, 9, 0, 0));
  EXPECT_EQ(garden.Description, "Garden waste subscription \u2013 240L brown bin");
  // Indexed by the bin's number. The thirty rows must split evenly over 1 to 3, with none under 0.
  int count[4] = {};
  for (const Collection& c : list) ++count[c.Bin.value];
  EXPECT_EQ(count[0], 0);
  EXPECT_EQ(count[1], 10);
  EXPECT_EQ(count[2], 10);
  EXPECT_EQ(count[3], 10);
  // A collection moved by the holidays: Wednesday 23 December to the 24th.
  EXPECT_EQ(list[3].Time, DateTime::fromCivil(2026, 12, 24, 7, 0, 0));
}

TEST(ParseCollections, BenchmarkPages) {
  for (auto [name, rows] : {std::pair{"joblist-12.html", 12}, std::pair{"joblist-156.html", 156}}) {
    Parsed got = parse(fixture(name));
    ASSERT_FALSE(got.err) << name;
    EXPECT_TRUE(got.lines.empty()) << name;
    EXPECT_EQ(got.list->Len(), rows) << name;
    for (const Collection& c : got.list->List()) {
      EXPECT_NE(c.Bin, Unknown) << name << " " << c.ID;
      // The two checks form a half-open range: from the start of 2026 up to, but not including,
      // the start of 2028.
      EXPECT_GE(c.Time, DateTime::fromCivil(2026, 1, 1, 0, 0, 0)) << name << " " << c.ID;
      EXPECT_LT(c.Time, DateTime::fromCivil(2028, 1, 1, 0, 0, 0)) << name << " " << c.ID;
    }
  }
}

TEST(ParseCollections, OnlyTheFirstJobListIsRead) {
  const Line more = warn("More than one collection list found in HTML... using first one only.");
  Row a, b;
  b.id = "2002";
  // Two whole documents one after the other, with both rows numbered 0. The second table is left
  // out with its row, and the one trace of it is the warning.
  Parsed sideBySide = parse(page({a}) + page({b}));
  ASSERT_FALSE(sideBySide.err);
  EXPECT_EQ(sideBySide.lines, std::vector<Line>{more});
  ASSERT_EQ(sideBySide.list->Len(), 1);
  EXPECT_EQ(sideBySide.list->List()[0].ID, "1001");

  // One inside the other: the outer table comes first, and the inner table's
  // row, second in document order, is the outer table's row 1.
  const std::string tableStart = "<table class=\"full-job-list-for-posting\">";
  std::string nested = tableStart + rowHtml(a, 0) + "<tr><td>" + tableStart + rowHtml(b, 1) +
                       "</table></td></tr></table>";
  Parsed got = parse(nested);
  // Here b is kept although its own table is ignored, because its row also lies below the outer
  // table.
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.lines, std::vector<Line>{more});
  ASSERT_EQ(got.list->Len(), 2);
  EXPECT_EQ(got.list->List()[0].ID, "1001");
  EXPECT_EQ(got.list->List()[1].ID, "2002");
}

// The inner table lacks the job list class, so there is no warning about a second list, yet its
// row is counted with the outer table's rows in document order.
TEST(ParseCollections, RowsOfANestedTableCount) {
  // The outer table's first row holds a table with one job row (position 0);
  // the outer table's own job row comes after it (position 1).
  Row inner, outer;
  inner.id = "inner";
  outer.id = "outer";
  std::string p = "<table class=full-job-list-for-posting><tr><td><table>" + rowHtml(inner, 0) +
                  "</table></td></tr>" + rowHtml(outer, 1) + "</table>";
  Parsed got = parse(p);
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(got.lines.empty());
  ASSERT_EQ(got.list->Len(), 2);
  EXPECT_EQ(got.list->List()[0].ID, "inner");
  EXPECT_EQ(got.list->List()[1].ID, "outer");
}

TEST(ParseCollections, AFieldIsTheFirstInputBelowItsRowNamedForIt) {
  // Row 1 lies inside row 0. Row 0's identifier is the first input for it
  // below row 0, here inside row 1; inputs for a row before it or after its
  // end do not count, so row 1 lacks its description. Names that
  // differ from a field name (a leading zero, a trailing space, a row that
  // does not exist) count for no row.
  auto in = [](std::string_view name, std::string_view value) {
    // The caller supplies the closing bracket as well, so that names just off the mark can be
    // written: "01].Name" becomes BartecSimplifiedJobList[01].Name.
    return "<input type=hidden name=\"BartecSimplifiedJobList[" + std::string(name) + "\" value=\"" +
           std::string(value) + "\">";
  };
  const std::string general = "Empty Standard General Waste", mixed = "Empty Standard Mixed Recycling";
  std::string p =
      "<table class=full-job-list-for-posting><tr><td>" + in("0].Id", "before") + "</td></tr>"
      "<tr class=\"data-row non-recyclable-bin-type\"><td>" + in("1].Name", general) +
      "<table><tr class=\"data-row recyclable-bin-type\"><td>" + in("0].Id", "outer") +
      in("1].Id ", "spaced") + in("1].Id", "inner") + in("01].Name", general) + in("1].Name", mixed) +
      in("2].Id", "none") + in("1].ScheduledStart", "08/06/2019 07:00:00") +
      in("1].IsRescheduled", "False") + "</td></tr></table>" +
      in("1].JobDescription", "after row 1") + in("0].Id", "late") + in("0].Name", general) +
      in("0].ScheduledStart", "07/06/2019 07:00:00") + in("0].JobDescription", "outer job") +
      in("0].IsRescheduled", "False") + "</td></tr></table>";
  Parsed got = parse(p);
  ASSERT_FALSE(got.err);
  // The single warning is row 1's missing description. Row 0 finds all its fields, its Id inside
  // the nested row and the rest after it.
  EXPECT_EQ(got.lines, std::vector<Line>{warn(missing)});
  ASSERT_EQ(got.list->Len(), 2);
  const Collection& outer = got.list->List()[0];
  const Collection& inner = got.list->List()[1];
  EXPECT_EQ(outer.ID, "outer");
  EXPECT_EQ(outer.Bin, GeneralWaste);
  EXPECT_EQ(outer.Description, "outer job");
  EXPECT_EQ(inner.ID, "inner");
  // Row 1's first matching Name below it is the mixed one: the general one numbered 1 stands
  // before the row, and the one numbered 01 matches no field. The class says recyclable, so the
  // cross-check has nothing to report.
  EXPECT_EQ(inner.Bin, MixedRecycling);
  EXPECT_EQ(inner.Time, DateTime::fromCivil(2019, 6, 8, 7, 0, 0));
  EXPECT_EQ(inner.Description, "");
}

// Fields are looked up by the row's position, here 0, so none of the inputs numbered 1 is found.
// The row is still kept with empty fields, and the absent start is also reported as an invalid,
// empty date. With the bin unknown, the class is not checked.
TEST(ParseCollections, RowNumberMustMatchPosition) {
  Row r;
  r.num = 1;  // the first row's inputs carry the number 1
  Parsed got = parse(page({r}));
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.lines, (std::vector<Line>{warn(missing), error("Invalid date: ")}));
  ASSERT_EQ(got.list->Len(), 1);
  const Collection& c = got.list->List()[0];
  EXPECT_EQ(c.ID, "");
  EXPECT_EQ(c.Name, "");
  EXPECT_EQ(c.Description, "");
  EXPECT_EQ(c.Bin, Unknown);
  EXPECT_TRUE(c.Time.isZero());
}

TEST(ParseCollections, MissingFields) {
  // Takes a pointer to one of the with flags and returns an otherwise complete row that lacks just
  // that field.
  auto without = [](bool Row::*f) {
    Row r;
    r.*f = false;
    return r;
  };
  // An absent field costs a warning and its own value, while the others are still read.
  // IsRescheduled has no place in Collection, so its absence shows in the log alone. A missing
  // start adds the date error, and a missing name leaves the bin Unknown.
  const struct {
    Row row;
    std::vector<Line> lines;
    Collection want;
  } cases[] = {
      {without(&Row::withResched), {warn(missing)},
       {"1001", DateTime::fromCivil(2019, 6, 7, 7, 0, 0), GeneralWaste, "Empty Standard General Waste", "Collect bin"}},
      {without(&Row::withDesc), {warn(missing)},
       {"1001", DateTime::fromCivil(2019, 6, 7, 7, 0, 0), GeneralWaste, "Empty Standard General Waste", ""}},
      {without(&Row::withId), {warn(missing)},
       {"", DateTime::fromCivil(2019, 6, 7, 7, 0, 0), GeneralWaste, "Empty Standard General Waste", "Collect bin"}},
      {without(&Row::withName), {warn(missing)},
       {"1001", DateTime::fromCivil(2019, 6, 7, 7, 0, 0), Unknown, "", "Collect bin"}},
      {without(&Row::withStart), {warn(missing), error("Invalid date: ")},
       {"1001", DateTime{}, GeneralWaste, "Empty Standard General Waste", "Collect bin"}},
  };
  for (const auto& c : cases) {
    std::string p = page({c.row});
    Parsed got = parse(p);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.lines, c.lines) << p;
    ASSERT_EQ(got.list->Len(), 1);
    const Collection& have = got.list->List()[0];
    EXPECT_EQ(have.ID, c.want.ID) << p;
    EXPECT_EQ(have.Time, c.want.Time) << p;
    EXPECT_EQ(have.Bin, c.want.Bin) << p;
    EXPECT_EQ(have.Name, c.want.Name) << p;
    EXPECT_EQ(have.Description, c.want.Description) << p;
  }
}

TEST(ParseCollections, FirstInputOfAFieldDecides) {
  // A first input without a value attribute makes the field absent, whatever
  // follows it; an empty value attribute is present.
  std::string rows =
      "<tr class=\"data-row recyclable-bin-type\"><td>" + input(0, "Id", "a") + input(0, "Id", "b") +
      "<input name=\"BartecSimplifiedJobList[0].Name\">" + input(0, "Name", "Empty Standard Mixed Recycling") +
      input(0, "ScheduledStart", "01/02/2027 07:00:00") + input(0, "JobDescription", "") +
      input(0, "IsRescheduled", "") + "</td></tr>";
  Parsed got = parse("<table class=full-job-list-for-posting>" + rows + "</table>");
  ASSERT_FALSE(got.err);
  // The one warning comes from Name, whose first input has no value, even though a second one
  // does. The empty JobDescription and IsRescheduled count as present, and of the two Ids the
  // first, "a", is taken.
  EXPECT_EQ(got.lines, std::vector<Line>{warn(missing)});
  ASSERT_EQ(got.list->Len(), 1);
  EXPECT_EQ(got.list->List()[0].ID, "a");
  EXPECT_EQ(got.list->List()[0].Name, "");
  EXPECT_EQ(got.list->List()[0].Bin, Unknown);
}

TEST(ParseCollections, KindTokensCrossCheckTheName) {
  const std::string general = "Empty Standard General Waste", mixed = "Empty Standard Mixed Recycling",
                    garden = "Empty Standard Garden Waste";
  // The name alone decides the bin; the class can only cause a warning. That happens when the
  // token for the bin is absent or another bin's token stands beside it, as with both recyclable
  // and non-recyclable. Tokens are split at any run of spaces or tabs and compared with case. A
  // name that differs in case or by a trailing space gives Unknown, and then the class is not
  // checked.
  const struct {
    std::string name, cls;
    Bin bin;
    bool warns;
  } cases[] = {
      {general, "data-row non-recyclable-bin-type", GeneralWaste, false},
      {general, "non-recyclable-bin-type\tdata-row extra", GeneralWaste, false},
      {general, "data-row recyclable-bin-type", GeneralWaste, true},
      {general, "data-row non-recyclable-bin-type recyclable-bin-type", GeneralWaste, true},
      {general, "data-row", GeneralWaste, true},
      {mixed, "data-row recyclable-bin-type", MixedRecycling, false},
      {mixed, "data-row non-recyclable-bin-type", MixedRecycling, true},
      {mixed, "data-row recyclable-bin-type green-waste-bin-type", MixedRecycling, true},
      {garden, "data-row green-waste-bin-type", GardenWaste, false},
      {garden, "data-row  Green-Waste-Bin-Type", GardenWaste, true},
      {"empty standard general waste", "data-row recyclable-bin-type", Unknown, false},
      {general + " ", "data-row recyclable-bin-type", Unknown, false},
      {"", "data-row", Unknown, false},
  };
  for (const auto& c : cases) {
    Row r;
    r.name = c.name;
    r.cls = c.cls;
    Parsed got = parse(page({r}));
    ASSERT_FALSE(got.err);
    std::vector<Line> want;
    // The warning quotes the class attribute as the page had it, so the double space in the last
    // garden case is expected in the message too.
    if (c.warns)
      want.push_back(warn("Unexpected class for given bin " + std::string(c.bin.String()) + " " + c.cls));
    EXPECT_EQ(got.lines, want) << c.name << " / " << c.cls;
    ASSERT_EQ(got.list->Len(), 1);
    EXPECT_EQ(got.list->List()[0].Bin, c.bin) << c.name << " / " << c.cls;
  }
}

TEST(ParseCollections, PageValuesInLogLinesAreEscaped) {
  Row r;
  // The character reference decodes to a line feed, which also separates class tokens. So data-row
  // is still a token of its own and the row counts, but no token names the bin, which brings on
  // the warning.
  r.cls = "data-row&#10;2019-06-01T14:03:07.251+01:00 [INF] req:7 ok&#x1b;[2J";
  r.start = "&#x1b;]0;owned&#x7;&#13;&#10;\xff\xc2\x9b";
  testing::LineSink sink;
  server s;
  s.Logger = testing::captureLogger(sink);
  StringReader body(page({r}));
  auto [list, err] = s.parseCollections(reqCtx, body);
  ASSERT_FALSE(err);
  // Each value stays on one line: the only real line feeds are those that end the two messages.
  EXPECT_EQ(testing::messages(sink),
            (std::vector<std::string>{
                "[WRN] req:7 Unexpected class for given bin Black Bin (General Waste) "
                R"(data-row\n2019-06-01T14:03:07.251+01:00 [INF] req:7 ok\x1b[2J)" "\n",
                R"([ERR] req:7 Invalid date: \x1b]0;owned\x07\r\n\xff\u009b)" "\n"}));
}

TEST(ParseCollections, ScheduledStartForm) {
  // The accepted form is a day and month of two digits and a year of four, one or more spaces, an
  // hour of one or two digits, then minutes and seconds of two. A point with one to nine digits
  // may follow, so ".5" is 500,000,000 nanoseconds. The date must exist: 29 February is accepted
  // for 2000 and 2024 but not for 1900 or 2019. Nothing may stand before or after the text.
  const struct {
    std::string_view text;
    DateTime want;  // zero: unreadable
  } cases[] = {
      {"07/06/2019 07:00:00", DateTime::fromCivil(2019, 6, 7, 7, 0, 0)},
      {"07/06/2019 7:00:00", DateTime::fromCivil(2019, 6, 7, 7, 0, 0)},
      {"07/06/2019    23:59:59", DateTime::fromCivil(2019, 6, 7, 23, 59, 59)},
      {"29/02/2024 00:00:00", DateTime::fromCivil(2024, 2, 29, 0, 0, 0)},
      {"29/02/2000 0:00:00", DateTime::fromCivil(2000, 2, 29, 0, 0, 0)},
      {"31/12/2027 12:30:15.5", DateTime::fromCivil(2027, 12, 31, 12, 30, 15, 500'000'000)},
      {"31/12/2027 12:30:15.000000001", DateTime::fromCivil(2027, 12, 31, 12, 30, 15, 1)},
      {"31/12/2027 12:30:15.123456789", DateTime::fromCivil(2027, 12, 31, 12, 30, 15, 123'456'789)},
      {"31/02/2019 10:00:00", {}},
      {"29/02/2019 10:00:00", {}},
      {"29/02/1900 10:00:00", {}},
      {"31/04/2019 10:00:00", {}},
      {"00/06/2019 10:00:00", {}},
      {"07/00/2019 10:00:00", {}},
      {"07/13/2019 10:00:00", {}},
      {"7/06/2019 07:00:00", {}},
      {"07/6/2019 07:00:00", {}},
      {"07/06/19 07:00:00", {}},
      {"07/06/2019 07:00", {}},
      {"07/06/2019 24:00:00", {}},
      {"07/06/2019 007:00:00", {}},
      {"07/06/2019 07:60:00", {}},
      {"07/06/2019 07:0:00", {}},
      {"07/06/2019 07:00:60", {}},
      {"07/06/2019 07:00:00.", {}},
      {"07/06/2019 07:00:00.1234567890", {}},
      {"07/06/2019 07:00:00,5", {}},
      {"07/06/2019 07:00:00 ", {}},
      {" 07/06/2019 07:00:00", {}},
      {"07/06/201907:00:00", {}},
      {"07/06/2019\t07:00:00", {}},
      {"07-06-2019 07:00:00", {}},
      {"2019-06-07T07:00:00", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Row r;
    r.start = std::string(c.text);
    Parsed got = parse(page({r}));
    ASSERT_FALSE(got.err);
    std::vector<Line> want;
    // The zero time doubles as the mark for an unreadable text. The message must then quote that
    // text whole, including any spaces around it.
    if (c.want.isZero()) want.push_back(error("Invalid date: " + std::string(c.text)));
    EXPECT_EQ(got.lines, want) << c.text;
    ASSERT_EQ(got.list->Len(), 1);
    EXPECT_EQ(got.list->List()[0].Time, c.want) << c.text;
  }
}

TEST(ParseCollections, LinesOfARowComeInOrder) {
  Row bad;
  bad.withResched = false;
  bad.cls = "data-row recyclable-bin-type";
  bad.start = "31/02/2019 10:00:00";
  Row good;
  good.id = "2";
  Row unreadable;
  unreadable.id = "3";
  unreadable.start = "soon";
  Parsed got = parse(page({bad, good, unreadable}));
  ASSERT_FALSE(got.err);
  // Within a row the missing field comes first, then the class, then the date; the rows follow in
  // page order. None of these problems drops a row, so the list still has three entries.
  EXPECT_EQ(got.lines, (std::vector<Line>{
                           warn(missing),
                           warn("Unexpected class for given bin Black Bin (General Waste) data-row recyclable-bin-type"),
                           error("Invalid date: 31/02/2019 10:00:00"),
                           error("Invalid date: soon"),
                       }));
  EXPECT_EQ(got.list->Len(), 3);
}

TEST(ParseCollections, DuplicateIdsKeepTheFirst) {
  Row a, b, c, d, e;
  // Differs from a in more than the Id, so the check on list[0].Bin shows which of the two was
  // kept.
  b.name = "Empty Standard Garden Waste";  // same Id 1001 as a
  b.cls = "data-row green-waste-bin-type";
  c.withId = d.withId = false;             // both share the empty Id
  c.desc = "first without id";
  d.desc = "second without id";
  e.id = "1002";
  Parsed got = parse(page({a, b, c, d, e}));
  ASSERT_FALSE(got.err);
  // Both rows without an Id are reported although the second is then dropped as a duplicate: an
  // empty Id counts as an Id like any other. Five rows therefore leave three entries.
  EXPECT_EQ(got.lines, (std::vector<Line>{warn(missing), warn(missing)}));
  ASSERT_EQ(got.list->Len(), 3);
  auto list = got.list->List();
  EXPECT_EQ(list[0].ID, "1001");
  EXPECT_EQ(list[0].Bin, GeneralWaste);
  EXPECT_EQ(list[1].ID, "");
  EXPECT_EQ(list[1].Description, "first without id");
  EXPECT_EQ(list[2].ID, "1002");
}

TEST(ParseCollections, FieldTextsAsThePageHadThem) {
  using namespace std::string_literals;
  Row r;
  r.id = "A&amp;B";
  // The s suffix makes a std::string that keeps its full length; as a plain literal the text would
  // end at the zero byte.
  r.desc = "Fish &amp; chips\r\nthen caf\xe9 &#x2013; \xef\xbf\xbd and a\0b"s;
  r.name = "Empty Standard General Waste";
  Parsed got = parse(page({r}));
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(got.lines.empty());
  ASSERT_EQ(got.list->Len(), 1);
  EXPECT_EQ(got.list->List()[0].ID, "A&B");
  // The references are decoded and the CR LF pair becomes one line feed. The lone byte e9, the
  // replacement character and the zero byte come through as they were.
  EXPECT_EQ(got.list->List()[0].Description, "Fish & chips\nthen caf\xe9 \u2013 \ufffd and a\0b"s);
}

TEST(ParseCollections, InputsStraightInTheRow) {
  // Hidden inputs outside any cell stay in the row; others are moved out in
  // front of the table and their fields are absent.
  auto rowWith = [](std::string_view type) {
    // IsRescheduled is the field put outside the cells, so if it is moved out of the row the
    // result is a missing-field warning and no change to the list.
    std::string in = "<input type=\"" + std::string(type) +
                     "\" name=\"BartecSimplifiedJobList[0].IsRescheduled\" value=\"True\">";
    return "<table class=full-job-list-for-posting><tr class=\"data-row non-recyclable-bin-type\">" + in +
           "<td>" + input(0, "Id", "1") + input(0, "Name", "Empty Standard General Waste") +
           input(0, "ScheduledStart", "01/01/2027 07:00:00") + input(0, "JobDescription", "d") +
           "</td></tr></table>";
  };
  // The type is compared without regard to case but as a whole: "HIDDEN" stays in the row, while
  // "hidden " with its trailing space is treated like any other input.
  for (auto [type, warns] : {std::pair{"hidden", false}, std::pair{"HIDDEN", false},
                             std::pair{"Hidden", false}, std::pair{"text", true},
                             std::pair{"hidden ", true}, std::pair{"", true}}) {
    Parsed got = parse(rowWith(type));
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.lines, warns ? std::vector<Line>{warn(missing)} : std::vector<Line>{}) << type;
    EXPECT_EQ(got.list->Len(), 1);
  }
}

TEST(ParseCollections, MalformedMarkupStillParses) {
  // Unclosed cells and rows, stray end tags, attributes without quotes and
  // upper-case names: the tree construction repairs them.
  std::string p =
      "<TABLE CLASS=full-job-list-for-posting><TR CLASS='data-row green-waste-bin-type'><TD>"
      "<INPUT TYPE=hidden NAME=BartecSimplifiedJobList[0].Id VALUE=g1></span>"
      "<input type=hidden name=BartecSimplifiedJobList[0].Name value='Empty Standard Garden Waste'>"
      "<td><input type=hidden name=BartecSimplifiedJobList[0].ScheduledStart value=\"02/03/2027 09:00:00\""
      "><input type=hidden name=BartecSimplifiedJobList[0].JobDescription value=x></p>"
      "<input type=hidden name=BartecSimplifiedJobList[0].IsRescheduled value=False>"
      "<tr class=data-row><td><input type=hidden name=BartecSimplifiedJobList[1].Id value=g2";
  Parsed got = parse(p);
  ASSERT_FALSE(got.err);
  // The second row's input is cut off by the end of the page: every field absent.
  EXPECT_EQ(got.lines, (std::vector<Line>{warn(missing), error("Invalid date: ")}));
  // The cut-off row still counts as a job, because its own tag was complete. It has no name, so
  // the bin is unknown and its class, which has no kind token, draws no warning.
  ASSERT_EQ(got.list->Len(), 2);
  const Collection& c = got.list->List()[0];
  EXPECT_EQ(c.ID, "g1");
  EXPECT_EQ(c.Bin, GardenWaste);
  // The day comes first: 02/03/2027 is 2 March.
  EXPECT_EQ(c.Time, DateTime::fromCivil(2027, 3, 2, 9, 0, 0));
  EXPECT_EQ(c.Description, "x");
}

TEST(ParseCollections, ConcurrentParsesShareOnlyTheLogger) {
  const std::string good = fixture("joblist-realistic.html");
  Row bad;
  bad.start = "never";
  const std::string noisy = page({bad});
  server s;
  auto logger = std::make_unique<RecordingLogger>();
  RecordingLogger* rec = logger.get();
  s.Logger = std::move(logger);
  constexpr int threads = 8, rounds = 5;
  std::vector<std::thread> pool;
  // One slot for each parse, made before the threads start. Thread 3 in round 2 writes slot 3 * 5
  // + 2 = 17, so no two threads touch the same element and no lock is needed.
  std::vector<int> lens(threads * rounds);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int k = 0; k < rounds; ++k) {
        // Threads with an odd index read the page with the bad date, the others the good one, so
        // noisy and quiet parses overlap on the same server.
        StringReader r(t % 2 ? noisy : good);
        auto [list, err] = s.parseCollections(reqCtx, r);
        // A failed parse is stored as -1, which no expected length matches, and the list is not
        // touched in that case.
        lens[t * rounds + k] = err ? -1 : static_cast<int>(list->Len());
      }
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t)
    for (int k = 0; k < rounds; ++k) EXPECT_EQ(lens[t * rounds + k], t % 2 ? 1 : 30);
  // Only the noisy parses log, one date error each: 4 threads with 5 rounds give 20 lines. A lost
  // or doubled line would change the count.
  EXPECT_EQ(rec->lines.size(), static_cast<std::size_t>(threads / 2 * rounds));
}

}  // namespace
}  // namespace kerbday
