/*
 * Checks iCalendar output in two layers: collections turned into a component tree by EmitICal, and
 * trees turned into text by encodeICal. The text is collected in a StringWriter and split either
 * into physical lines, where folding shows, or into unfolded content lines, where names and values
 * are compared. Event tests go through calendarOf, while tests of escaping and folding build a
 * small tree by hand. The last two tests use a writer that fails each write, and several threads
 * that emit from one shared list.
 */
#include "ical.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "collection.hpp"

namespace kerbday {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The three parts are joined by literal concatenation, so KERBDAY_PUBLISHER_DOMAIN must expand to
// a string literal.
const std::string kProdID = "PRODID:-//" KERBDAY_PUBLISHER_DOMAIN "/kerbday 0.2//EN";

std::string encode(const CalendarComponent& c) {
  StringWriter w;
  encodeICal(w, c);
  return w.out;
}

// Physical lines without their CR LF; fails the test when a line lacks one.
std::vector<std::string> physicalLines(const std::string& text) {
  std::vector<std::string> lines;
  // Each search starts just after the previous CR LF, so text that ends in CR LF gives no extra
  // empty line, and empty text gives no lines. A lone CR or LF stays inside its line.
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "text does not end in CR LF: " << text.substr(pos);
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// Joins folded lines back into content lines.
std::vector<std::string> contentLines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : physicalLines(text)) {
    // Only one space is taken off a continuation line, since just that one belongs to the fold: "
    // by 7am" adds " by 7am". A leading space on the very first line has nothing to join and is
    // kept.
    if (!l.empty() && l[0] == ' ' && !out.empty()) {
      out.back() += l.substr(1);
    } else {
      out.push_back(l);
    }
  }
  return out;
}

// A component holding one property, so that its content line is name:value.
CalendarComponent withProperty(std::string name, std::string value) {
  CalendarComponent c;
  c.name = "X";
  c.properties.emplace(std::move(name), std::move(value));
  return c;
}

// The physical lines of the one property of withProperty(name, value).
std::vector<std::string> propertyLines(std::string name, std::string value) {
  auto lines = physicalLines(encode(withProperty(std::move(name), std::move(value))));
  EXPECT_GE(lines.size(), 3u);
  // EXPECT_GE records a failure but goes on, so the early return keeps the iterators below in
  // range. What is left after dropping BEGIN:X and END:X is the property, one entry per physical
  // line.
  if (lines.size() < 3) return {};
  return {lines.begin() + 1, lines.end() - 1};
}

std::string calendarOf(const std::vector<Collection>& cs) {
  auto list = NewCollections();
  for (const auto& c : cs) list->Add(c);
  // The tree that EmitICal returns lives until the end of this statement, by which time encode has
  // built its own string.
  return encode(*list->EmitICal());
}

// The property lines of the one event written for c.
std::vector<std::string> eventLines(const Collection& c) {
  auto lines = contentLines(calendarOf({c}));
  // One event makes 13 content lines: BEGIN:VCALENDAR, PRODID and VERSION, then BEGIN:VEVENT,
  // seven properties and END:VEVENT, then END:VCALENDAR. The properties are therefore at indexes 4
  // to 10.
  EXPECT_EQ(lines.size(), 13u);
  if (lines.size() != 13) return {};
  EXPECT_EQ(lines[3], "BEGIN:VEVENT");
  EXPECT_EQ(lines[11], "END:VEVENT");
  return {lines.begin() + 4, lines.end() - 2};
}

const Collection kRefuse{"1234", DateTime::fromCivil(2019, 1, 7, 7, 0, 0), GeneralWaste,
                         "Empty Standard General Waste", "Refuse"};

// Pins the line order and how fields are derived: DESCRIPTION is name, space and description,
// DTSTAMP repeats the start, and DTEND is two hours later, 07:00 to 09:00.
TEST(EmitICal, OneCollectionGivesTheWholeCalendarByteForByte) {
  EXPECT_EQ(calendarOf({kRefuse}),
            "BEGIN:VCALENDAR\r\n" + kProdID +
                "\r\n"
                "VERSION:2.0\r\n"
                "BEGIN:VEVENT\r\n"
                "COLOR:black\r\n"
                "DESCRIPTION:Empty Standard General Waste Refuse\r\n"
                "DTEND;VALUE=DATE-TIME:20190107T090000\r\n"
                "DTSTAMP;VALUE=DATE-TIME:20190107T070000\r\n"
                "DTSTART;VALUE=DATE-TIME:20190107T070000\r\n"
                "SUMMARY:Black Bin (General Waste)\r\n"
                "UID:1234\r\n"
                "END:VEVENT\r\n"
                "END:VCALENDAR\r\n");
}

TEST(EmitICal, EmptyCollectionsGiveFourLines) {
  EXPECT_EQ(calendarOf({}), "BEGIN:VCALENDAR\r\n" + kProdID + "\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n");
}

// "DESCRIPTION:" is 12 octets, the name 30, the joining space 1 and the text up to "gate" 30,
// which makes exactly 73. The next octet is itself a space, so the continuation line starts with
// two: the fold's and the text's.
TEST(EmitICal, LongDescriptionFoldsAfter73Octets) {
  Collection c{"1", DateTime::fromCivil(2019, 1, 8, 7, 0, 0), MixedRecycling,
               "Empty Standard Mixed Recycling",
               "Please put the bin at the gate by 7am on the day of collection"};
  auto text = calendarOf({c});
  EXPECT_NE(text.find("\r\nDESCRIPTION:Empty Standard Mixed Recycling Please put the bin at the gate"
                      "\r\n  by 7am on the day of collection\r\nDTEND;"),
            std::string::npos)
      << text;
}

TEST(EmitICal, EventFieldsFromTheCollection) {
  // Month, day, hour, minute and second all differ, so two fields swapped in the output would
  // show.
  const auto t = DateTime::fromCivil(2021, 3, 4, 5, 6, 7);
  const struct {
    const char* what;
    Collection c;
    // The seven property lines in the order they are written. A bin without a known kind still
    // gets a COLOR line, with nothing after the colon, and an empty description leaves the joining
    // space at the end of DESCRIPTION. In the year-end case 23:00:59 plus two hours is 01:00:59 on
    // 1 January, and the 999,999,999 ns do not round the second up.
    std::vector<std::string> want;
  } cases[] = {
      {"unknown bin",
       {"a", t, Unknown, "N", "D"},
       {"COLOR:", "DESCRIPTION:N D", "DTEND;VALUE=DATE-TIME:20210304T070607",
        "DTSTAMP;VALUE=DATE-TIME:20210304T050607", "DTSTART;VALUE=DATE-TIME:20210304T050607",
        "SUMMARY:Unknown Bin", "UID:a"}},
      {"bin out of range",
       {"a", t, Bin{7}, "N", "D"},
       {"COLOR:", "DESCRIPTION:N D", "DTEND;VALUE=DATE-TIME:20210304T070607",
        "DTSTAMP;VALUE=DATE-TIME:20210304T050607", "DTSTART;VALUE=DATE-TIME:20210304T050607",
        "SUMMARY:Unknown Bin", "UID:a"}},
      {"empty id and description",
       {"", t, GardenWaste, "Empty Standard General Waste", ""},
       {"COLOR:saddlebrown", "DESCRIPTION:Empty Standard General Waste ",
        "DTEND;VALUE=DATE-TIME:20210304T070607", "DTSTAMP;VALUE=DATE-TIME:20210304T050607",
        "DTSTART;VALUE=DATE-TIME:20210304T050607", "SUMMARY:Brown Bin (Garden Waste)", "UID:"}},
      {"zero time",
       {"z", DateTime{}, MixedRecycling, "N", "D"},
       {"COLOR:silver", "DESCRIPTION:N D", "DTEND;VALUE=DATE-TIME:00010101T020000",
        "DTSTAMP;VALUE=DATE-TIME:00010101T000000", "DTSTART;VALUE=DATE-TIME:00010101T000000",
        "SUMMARY:Grey Bin (Mixed Recycling)", "UID:z"}},
      {"end rolls into the next year, fraction dropped",
       {"y", DateTime::fromCivil(2019, 12, 31, 23, 0, 59, 999'999'999), GeneralWaste, "N", "D"},
       {"COLOR:black", "DESCRIPTION:N D", "DTEND;VALUE=DATE-TIME:20200101T010059",
        "DTSTAMP;VALUE=DATE-TIME:20191231T230059", "DTSTART;VALUE=DATE-TIME:20191231T230059",
        "SUMMARY:Black Bin (General Waste)", "UID:y"}},
      {"escaped id, name and description; a lone CR is a line break",
       {"a,b;c", t, GeneralWaste, "x\\y", "1\n2\r3"},
       {"COLOR:black", "DESCRIPTION:x\\\\y 1\\n2\\n3", "DTEND;VALUE=DATE-TIME:20210304T070607",
        "DTSTAMP;VALUE=DATE-TIME:20210304T050607", "DTSTART;VALUE=DATE-TIME:20210304T050607",
        "SUMMARY:Black Bin (General Waste)", "UID:a\\,b\\;c"}},
  };
  for (const auto& c : cases) EXPECT_THAT(eventLines(c.c), ElementsAreArray(c.want)) << c.what;
}

// The form is eight date digits, T and six time digits, with no zone suffix. Half a second past
// 23:59:59 must not carry into the next day, and the 1969 case has a negative count of seconds
// since 1970.
TEST(ICalDateTime, ClockFieldsInFifteenCharacters) {
  const struct {
    DateTime t;
    std::string_view want;
  } cases[] = {
      {DateTime{}, "00010101T000000"},
      {DateTime::fromCivil(1970, 1, 1, 0, 0, 0), "19700101T000000"},
      {DateTime::fromCivil(2020, 2, 29, 23, 59, 59, 500'000'000), "20200229T235959"},
      {DateTime::fromCivil(9999, 12, 31, 23, 59, 59), "99991231T235959"},
      {DateTime::fromCivil(1969, 12, 31, 12, 30, 0), "19691231T123000"},
  };
  for (const auto& c : cases) EXPECT_EQ(icalDateTime(c.t), c.want);
}

std::vector<std::string> uids(const std::string& text) {
  std::vector<std::string> out;
  // Reading content lines rather than physical ones keeps a folded UID whole. The IDs come back as
  // written, so escaped characters would stay escaped.
  for (auto& l : contentLines(text)) {
    if (l.starts_with("UID:")) out.push_back(l.substr(4));
  }
  return out;
}

TEST(EmitICal, EventsInTimeThenBinOrderAndListLeftSorted) {
  const auto morning = DateTime::fromCivil(2019, 1, 7, 7, 0, 0);
  // The additions are out of order on purpose. Time decides first, so "later" comes last although
  // its bin sorts lowest; the three that share a time follow bin order: Unknown, GeneralWaste,
  // MixedRecycling.
  auto list = NewCollections();
  list->Add({"grey", morning, MixedRecycling, "N", "D"});
  list->Add({"later", morning.addSeconds(1), Unknown, "N", "D"});
  list->Add({"black", morning, GeneralWaste, "N", "D"});
  list->Add({"day before", morning.addSeconds(-86400), GardenWaste, "N", "D"});
  list->Add({"unknown", morning, Unknown, "N", "D"});
  const std::vector<std::string> want{"day before", "unknown", "black", "grey", "later"};

  const auto first = encode(*list->EmitICal());
  EXPECT_THAT(uids(first), ElementsAreArray(want));
  std::vector<std::string> listed;
  // The list is read after EmitICal, so this shows that emitting sorted the list itself and not
  // just the calendar.
  for (const auto& c : list->List()) listed.push_back(c.ID);
  EXPECT_THAT(listed, ElementsAreArray(want));
  // Less may not hold from an element to the one before it, which is what sorted means when equal
  // neighbours are allowed.
  for (std::int64_t i = 0; i + 1 < list->Len(); ++i) EXPECT_FALSE(list->Less(i + 1, i)) << i;
  // A second emit starts from the list already sorted and must give the same bytes.
  EXPECT_EQ(encode(*list->EmitICal()), first);
}

TEST(EncodeICal, PropertiesInOctetOrderThenChildrenInOrder) {
  CalendarComponent root;
  root.name = "A";
  // Ordering goes by the property key, not by the finished line: "A" comes before "A-Y", although
  // ':' sorts after '-' and "A:3" would follow "A-Y:4". '-' is 0x2D and ';' is 0x3B, so "A-Y"
  // precedes "A;X=1". The lower-case name is written in capitals.
  root.properties = {{"B", "1"}, {"A;X=1", "2"}, {"A", "3"}, {"A-Y", "4"}, {"x-lower", "5"}};
  // C2 goes in before C1, so sorting the children by name would fail the test.
  for (const char* n : {"C2", "C1"}) {
    auto child = std::make_unique<CalendarComponent>();
    child->name = n;
    root.children.push_back(std::move(child));
  }
  root.children.front()->children.push_back(std::make_unique<CalendarComponent>());
  root.children.front()->children.back()->name = "G";
  EXPECT_THAT(physicalLines(encode(root)),
              ElementsAre("BEGIN:A", "A:3", "A-Y:4", "A;X=1:2", "B:1", "X-LOWER:5", "BEGIN:C2",
                          "BEGIN:G", "END:G", "END:C2", "BEGIN:C1", "END:C1", "END:A"));
}

// A backslash followed by n must become two backslashes and n, while a real line feed becomes one
// backslash and n. Replacing line feeds first and backslashes in a second pass would double the
// backslash just written. Tabs and colons stay as they are.
TEST(EncodeICal, EscapesValuesInOnePass) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a,b", R"(a\,b)"},    {"a;b", R"(a\;b)"},         {R"(a\b)", R"(a\\b)"},
      {"x\ny", R"(x\ny)"},   {R"(\n)", R"(\\n)"},        {R"(\,)", R"(\\\,)"},
      {"\n\n", R"(\n\n)"},   {"tab\tcolon:", "tab\tcolon:"},
      {"", ""},              {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(propertyLines("P", c.in), ElementsAre("P:" + c.want)) << c.in;
  }
}

// The first line holds 73 octets and each further one a space plus 72, so lengths 73, 145 and 217
// fill their lines exactly. One octet more opens a line of size 2: 146 gives 73, 73 and 2.
TEST(EncodeICal, FoldsByLineLength) {
  const struct {
    std::size_t length;
    std::vector<std::size_t> physical;  // octets of each physical line without CR LF
  } cases[] = {
      {2, {2}},           {73, {73}},         {74, {73, 2}},       {144, {73, 72}},
      {145, {73, 73}},    {146, {73, 73, 2}}, {217, {73, 73, 73}}, {218, {73, 73, 73, 2}},
  };
  for (const auto& c : cases) {
    // Two octets go to "P:", so the shortest case has an empty value.
    const std::string value(c.length - 2, 'v');
    auto lines = propertyLines("P", value);
    std::vector<std::size_t> got;
    for (const auto& l : lines) got.push_back(l.size());
    EXPECT_THAT(got, ElementsAreArray(c.physical)) << c.length;
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i][0], ' ') << c.length;
    EXPECT_THAT(contentLines(encode(withProperty("P", value))),
                ElementsAre("BEGIN:X", "P:" + value, "END:X"))
        << c.length;
  }
}

TEST(EncodeICal, FoldingKeepsCharactersWhole) {
  const std::string e = "\xC3\xA9";  // é
  // The 73rd and 74th octets form one character: it starts the next line.
  EXPECT_THAT(propertyLines("P", std::string(70, 'a') + e + "b"),
              ElementsAre("P:" + std::string(70, 'a'), " " + e + "b"));
  // A four-octet character straddling the second cut.
  const std::string g = "\xF0\x9F\x97\x91";  // wastebasket
  // "P:" and 71 letters fill the first line. The space and 70 letters make 71 on the second, where
  // four more octets would reach 75, over the limit of 73, so the whole character moves on.
  EXPECT_THAT(propertyLines("P", std::string(71, 'a') + std::string(70, 'b') + g + "c"),
              ElementsAre("P:" + std::string(71, 'a'), " " + std::string(70, 'b'), " " + g + "c"));
}

// Every physical line within 75 octets with its CR LF, none empty after the
// folding space, no character parted, and unfolding gives the content line
// P:written back.
void expectSoundFolding(const std::string& value, const std::string& written) {
  const auto text = encode(withProperty("P", value));
  const auto lines = physicalLines(text);
  // ASSERT_GE leaves only this helper; the calling test carries on with its next value.
  ASSERT_GE(lines.size(), 3u);
  // The first and last lines are BEGIN:X and END:X, so the loop covers just the property's own
  // lines.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_LE(lines[i].size() + 2, 75u) << i;
    if (i > 1) {
      EXPECT_GE(lines[i].size(), 2u) << i;
      EXPECT_EQ(lines[i][0], ' ');
      // Octets of the form 10xxxxxx continue a UTF-8 character, so one right after the folding
      // space would mean that a character was split.
      EXPECT_NE(static_cast<unsigned char>(lines[i][1]) & 0xC0, 0x80) << i;
    }
  }
  EXPECT_THAT(contentLines(text), ElementsAre("BEGIN:X", "P:" + written, "END:X"));
}

TEST(EncodeICal, FoldingMixedWidthText) {
  const std::string chars[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x97\x91", "b"};
  // The prefix and the starting character both change with shift, so the cuts fall at different
  // places in characters of one to four octets. Stepping by 7 modulo 5 visits all five entries in
  // the order 0, 2, 4, 1, 3. None of them needs escaping, so the value is also the expected text.
  for (std::size_t shift = 0; shift < 8; ++shift) {
    std::string v(shift, 'x');
    for (std::size_t i = 0; v.size() < 700; ++i) v += chars[(i * 7 + shift) % 5];
    expectSoundFolding(v, v);
  }
}

// Only the control characters themselves go, so the printable rest of an escape sequence, such as
// "[2J", stays. U+0080 to U+009F, written C2 80 to C2 9F, count as controls, while C2 A0 is kept.
// Surrogates (ED A0 80) and values above U+10FFFF (F4 90 80 80) are not UTF-8 and give one U+FFFD
// per octet.
TEST(EncodeICal, TextValuesAreUtf8WithoutControls) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in, want;
  } cases[] = {
      // Line breaks, however written, are one \n each.
      {"a\r\nb", R"(a\nb)"},
      {"a\rb", R"(a\nb)"},
      {"a\r\r\nb", R"(a\n\nb)"},
      {"a\n\rb", R"(a\n\nb)"},
      {"\r", R"(\n)"},
      // Other controls are left out; HTAB stays.
      {"x\x1b[2Jy\x1b]0:t\x07", "x[2Jy]0:t"},
      {std::string("a\0b\x7f\x01\x1f", 6), "ab"},
      {"\xC2\x9B" "31m\xC2\x85\xC2\x80\xC2\x9F", "31m"},
      {"tab\tkept", "tab\tkept"},
      // Valid text without controls is written as it is.
      {"caf\xC3\xA9\xC2\xA0\xE2\x80\xAE\xF0\x9F\x97\x91", "caf\xC3\xA9\xC2\xA0\xE2\x80\xAE\xF0\x9F\x97\x91"},
      // One U+FFFD for each maximal subpart that is not UTF-8.
      {"\xFF\xFE", fffd + fffd},
      {"\xE2\x82" "A", fffd + "A"},
      {"\xF0\x9F\x97", fffd},
      {"\xC0\xAF", fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xE2\x82\r\n,", fffd + R"(\n\,)"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(propertyLines("P", c.in), ElementsAre("P:" + c.want)) << testing::PrintToString(c.in);
  }
}

TEST(EncodeICal, FoldingTextThatWasNotUtf8OrHeldLineBreaks) {
  const std::string fffd = "\xEF\xBF\xBD";
  auto times = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Lone continuation octets each become a three-octet U+FFFD, so the text grows before it is
  // folded. A leading E2 takes two octets of the run and leaves 198; a leading C3 takes one and
  // leaves 199.
  const std::string run(200, '\x80');
  const struct {
    std::string in, written;
  } cases[] = {
      {run, times(fffd, 200)},
      // E2 80 80 is U+2000, C3 80 is U+00C0: the rest of the run is not UTF-8.
      {"\xE2" + run, "\xE2\x80\x80" + times(fffd, 198)},
      {"ab\xC3" + run + "cd", "ab\xC3\x80" + times(fffd, 199) + "cd"},
      {std::string(71, 'a') + run, std::string(71, 'a') + times(fffd, 200)},
      {times("\r\n", 60), times(R"(\n)", 60)},
      {std::string(70, 'a') + times("\r", 5) + "\xE2\x82" + std::string(70, 'b'),
       std::string(70, 'a') + times(R"(\n)", 5) + fffd + std::string(70, 'b')},
  };
  for (const auto& c : cases) expectSoundFolding(c.in, c.written);
}

// Records each write and fails it.
class FailingWriter : public Writer {
 public:
  std::pair<std::size_t, Error> Write(std::string_view bytes) override {
    // The view is copied into a string, because the bytes it points to need not outlive the call.
    writes.emplace_back(bytes);
    return {0, Error("broken pipe")};
  }
  std::vector<std::string> writes;
};

TEST(EncodeICal, WritesEachContentLineAndGoesOnAfterFailures) {
  Collection longer = kRefuse;
  longer.ID = "2";
  // This makes a DESCRIPTION of 12 + 28 + 1 + 100 = 141 octets, long enough to fold once.
  longer.Description = std::string(100, 'r');
  auto list = NewCollections();
  list->Add(kRefuse);
  list->Add(longer);
  const auto cal = list->EmitICal();
  FailingWriter sink;
  encodeICal(sink, *cal);

  const auto want = encode(*cal);
  std::string all;
  for (const auto& w : sink.writes) all += w;
  EXPECT_EQ(all, want);
  // There is one write per content line, not per physical line, so a folded line arrives whole
  // with its inner CR LF. The count also shows that no failed write was repeated or ended the
  // output.
  EXPECT_EQ(sink.writes.size(), contentLines(want).size());
  for (const auto& w : sink.writes) EXPECT_TRUE(w.ends_with("\r\n")) << w;
}

TEST(EmitICal, ConcurrentWritersOfOneCollectionsAgree) {
  auto list = NewCollections();
  for (int i = 0; i < 200; ++i) {
    // 37 and 200 have no common factor, so i * 37 % 200 takes each value from 0 to 199 once. All
    // times differ, which fixes the order, and the list starts unsorted while four threads emit
    // from it.
    const auto t = DateTime::fromCivil(2020, 1, 1, 7, 0, 0).addSeconds((i * 37 % 200) * 3600);
    list->Add({std::to_string(i), t, Bin{static_cast<std::uint8_t>(i % 4)}, "N", "D"});
  }
  std::string outs[4];
  std::vector<std::thread> threads;
  // Each thread writes to its own string, and the strings are read only after every join.
  for (auto& out : outs) threads.emplace_back([&list, &out] { out = encode(*list->EmitICal()); });
  for (auto& t : threads) t.join();
  for (const auto& out : outs) EXPECT_EQ(out, outs[0]);
  // Agreement alone would also hold for four equally broken outputs, so the size is checked too:
  // four calendar lines and nine for each event, 1804 in all.
  EXPECT_EQ(contentLines(outs[0]).size(), 4u + 9u * 200u);
}

}  // namespace
}  // namespace kerbday
