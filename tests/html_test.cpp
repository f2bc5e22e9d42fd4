#include "platform/html.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

namespace kerbday::html {
namespace {

Selector sel(std::string_view text) {
  auto [s, err] = Selector::parse(text);
  EXPECT_FALSE(err) << text << ": " << err.message();
  return s;
}

// The id attributes of a selection, joined by spaces ("-" for none).
std::string ids(const Selection& s) {
  std::string out;
  s.each([&](std::size_t i, const Element& e) {
    if (i > 0) out += ' ';
    auto [id, ok] = e.attr("id");
    out += ok ? id : "-";
  });
  return out;
}

std::string idsOf(std::string_view page, std::string_view selector) {
  auto doc = Document::parse(std::string(page));
  return ids(doc->root().find(sel(selector)));
}

TEST(HtmlTree, StandardTreeConstruction) {
  const struct {
    std::string_view page, selector, want;
  } cases[] = {
      // html, head and body are implied around a fragment, tbody inside a table.
      {"<p id=p>x", "html", "-"},
      {"<p id=p>x", "head", "-"},
      {"<p id=p>x", "body", "-"},
      {"<table id=t><tr id=r><td>x</table>", "tbody", "-"},
      // An input straight in a row stays there only when it is hidden (in
      // any case); any other is moved out in front of the table.
      {"<table id=t><tr><input id=a type=HiDdEn><input id=b type=text><input id=c>"
       "<td><input id=d></table>",
       "input", "b c a d"},
      // Misplaced elements go in front of the table; the cells stay.
      {"<table id=t><tr><span id=s>x</span><td id=c>y</table>", "*[id]", "s t c"},
      // A table inside a cell of another comes after it in document order.
      {"<table id=o><tr><td><table id=i></table></td></tr></table>", "table", "o i"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(idsOf(c.page, c.selector), c.want) << c.page << " / " << c.selector;

  auto doc = Document::parse(
      "<div id=d><table id=t><tr id=r><input id=a type=hidden><input id=b>"
      "<span id=s>x</span><td id=c><input id=e></table></div>");
  Selection table = doc->root().find(sel("table"));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(ids(table.find(sel("input"))), "a e");
  EXPECT_EQ(ids(doc->root().find(sel("div")).find(sel("*"))), "b s t - r a c e");
  EXPECT_EQ(ids(doc->root().find(sel("tr")).find(sel("input"))), "a e");
}

TEST(HtmlTree, NamesAreLowerCase) {
  auto doc = Document::parse("<TABLE CLASS=Job><TR><Td><My-Widget ID=w DATA-X=1></My-Widget>");
  Selection t = doc->root().find(sel("table"));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].name(), "table");
  EXPECT_EQ(t.attr("class"), std::make_pair(std::string("Job"), true));
  Selection w = doc->root().find(sel("my-widget"));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].name(), "my-widget");
  EXPECT_EQ(w.attr("data-x").first, "1");
  EXPECT_EQ(ids(doc->root().find(sel("MY-WIDGET[data-x]"))), "w");
  EXPECT_TRUE(doc->root().find(sel("my-widge")).empty());
  EXPECT_TRUE(doc->root().find(sel("table.job")).empty());  // classes keep their case
}

TEST(HtmlFind, StartingElementsAreNotPartOfTheResult) {
  const std::string page =
      "<div id=a class=s><div id=b class=s><div id=c></div></div><div id=d></div></div>"
      "<div id=e class=s><div id=f></div></div><div id=g></div>";
  auto doc = Document::parse(page);
  Selection starts = doc->root().find(sel("div.s"));
  EXPECT_EQ(ids(starts), "a b e");
  // b lies below a, so it is found, but only once and in document order.
  EXPECT_EQ(ids(starts.find(sel("div"))), "b c d f");
  EXPECT_EQ(ids(starts.first().find(sel("div"))), "b c d");
  EXPECT_EQ(ids(starts[1].find(sel("div"))), "c");
  EXPECT_TRUE(starts.find(sel("p")).empty());
  EXPECT_TRUE(starts.find(sel("div")).find(sel("div.s")).empty());
}

TEST(HtmlFind, FirstAndAttributeOfEmptySelection) {
  auto doc = Document::parse("<p id=p>");
  Selection none = doc->root().find(sel("table"));
  EXPECT_TRUE(none.first().empty());
  EXPECT_EQ(none.attr("id"), std::make_pair(std::string(), false));
  EXPECT_EQ(doc->root().attr("id"), std::make_pair(std::string(), false));  // the document node
}

TEST(HtmlAttr, PresenceAndFirstOfDuplicates) {
  auto doc = Document::parse(
      "<input id=a value><input id=b value=\"\"><input id=c><input id=d value=1 value=2 VALUE=3>");
  const struct {
    std::string_view id, value;
    bool present;
  } cases[] = {{"a", "", true}, {"b", "", true}, {"c", "", false}, {"d", "1", true}};
  for (const auto& c : cases) {
    Selection in = doc->root().find(sel("#" + std::string(c.id)));
    ASSERT_EQ(in.size(), 1u) << c.id;
    EXPECT_EQ(in.attr("value"), std::make_pair(std::string(c.value), c.present)) << c.id;
  }
}

// The value attribute of the one input on a page that holds just it.
std::string valueOf(std::string_view tag) {
  auto doc = Document::parse(std::string(tag));
  Selection in = doc->root().find(sel("input"));
  EXPECT_EQ(in.size(), 1u) << tag;
  return in.attr("value").first;
}

TEST(HtmlAttr, ValuesAsThePageHadThem) {
  using namespace std::string_literals;
  const struct {
    std::string tag, want;
  } cases[] = {
      // character references, with the legacy rules inside attributes
      {R"(<input value="a&amp;b &lt;&gt; &quot;&#65;&#x42;&#X43;">)", R"(a&b <> "ABC)"},
      {R"(<input value="&amp &copy &notin; &ampx &amp=1 &nosuch;">)", "& \u00a9 \u2209 &ampx &amp=1 &nosuch;"},
      {R"(<input value="&#128; &#0; &#xD800; &#x110000;">)", "\u20ac \ufffd \ufffd \ufffd"},
      {"<input value='it&apos;s'>", "it's"},
      {"<input value=a&amp;b>", "a&b"},
      // line breaks written in the page become LF; a reference to CR stays CR
      {"<input value=\"a\r\nb\rc\nd&#13;e\">", "a\nb\nc\nd\re"},
      // bytes that are not UTF-8, NUL among them, are kept
      {"<input value=\"caf\xe9\">", "caf\xe9"},
      {"<input value=\"a\0b\">"s, "a\0b"s},
      {"<input value='\xff&amp;\xfe'>", "\xff&\xfe"},
      {"<input value=x\xff&amp;y>", "x\xff&y"},
      {"<input value=\"&amp\xff&#65\xfe&#\xfd\">", "&\xff" "A\xfe&#\xfd"},
      {"<input value=\"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82\">", "\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82"},
      {"<input value=\"a\r\n\xff\rb\">", "a\n\xff\nb"},
      // well-formed text passes unchanged, a literal U+FFFD and controls included
      {"<input value=\"\xef\xbf\xbd \xe2\x82\xac \x01\x7f \xef\xb7\x90\">", "\ufffd \u20ac \x01\x7f \ufdd0"},
      {"<input value=\"\xef\xbf\xbd\xff\">", "\ufffd\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueOf(c.tag), c.want) << c.tag;
}

TEST(HtmlClass, TokenTest) {
  const struct {
    std::string_view cls, token;
    bool want;
  } cases[] = {
      {"a b", "a", true},           {"a b", "b", true},          {"ab", "a", false},
      {"a-b", "a", false},          {"a\tb", "b", true},         {"a\nb", "a", true},
      {"a\r\nb", "b", true},        {"  a  ", "a", true},        {"A", "a", false},
      {"a\fb", "b", false},         {"", "a", false},
      {"non-recyclable-bin-type", "recyclable-bin-type", false},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse("<p class=\"" + std::string(c.cls) + "\">");
    Selection p = doc->root().find(sel("p"));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].hasClass(c.token), c.want) << '"' << c.cls << "\" " << c.token;
  }
  auto doc = Document::parse("<p>");
  EXPECT_FALSE(doc->root().find(sel("p"))[0].hasClass("a"));
}

TEST(HtmlSelector, ClassInSelectorSplitsAtFormFeedToo) {
  const struct {
    std::string_view cls;
    bool want;
  } cases[] = {{"x data-row", true}, {"x\fdata-row", true}, {"x\tdata-row\n", true},
               {"data-rows", false}, {"Data-row", false}, {"", false}};
  for (const auto& c : cases) {
    auto doc = Document::parse("<table><tr class=\"" + std::string(c.cls) + "\">");
    EXPECT_EQ(doc->root().find(sel("tr.data-row")).size(), c.want ? 1u : 0u) << c.cls;
  }
}

TEST(HtmlSelector, AttributeEquals) {
  const std::string page =
      R"(<input id=a name="BartecSimplifiedJobList[0].Id">)"
      R"(<input id=b name="BartecSimplifiedJobList[0].Id ">)"
      R"(<input id=c name="bartecsimplifiedjoblist[0].id">)"
      R"(<input id=d name="BartecSimplifiedJobList[10].Id">)"
      R"(<input id=e name='q"uote'><p id=f name="BartecSimplifiedJobList[0].Id">)"
      R"(<input id=g name="BartecSimplifiedJobList0Id"><input id=h NAME="x">)";
  const struct {
    std::string_view selector, want;
  } cases[] = {
      {R"(input[name="BartecSimplifiedJobList[0].Id"])", "a"},
      {R"(input[name='BartecSimplifiedJobList[0].Id'])", "a"},
      {R"(input[ name = "BartecSimplifiedJobList[0].Id" ])", "a"},
      {R"([name="BartecSimplifiedJobList[0].Id"])", "a f"},
      {R"(input[name="BartecSimplifiedJobList[1].Id"])", ""},
      {R"(input[name="q\"uote"])", "e"},
      {R"(input[name="\71 \"uote"])", "e"},
      {R"(input[NAME=x])", "h"},
      {R"(input[name])", "a b c d e g h"},
      {R"(*[name=x])", "h"},
      {R"(#d)", "d"},
      {R"(input#d[name])", "d"},
  };
  auto doc = Document::parse(page);
  for (const auto& c : cases)
    EXPECT_EQ(ids(doc->root().find(sel(c.selector))), c.want) << c.selector;
}

TEST(HtmlSelector, RejectsWhatItCannotRead) {
  const std::string_view bad[] = {
      "",          " ",        "div p",       "div > p",  "a, b",        "div:first-child",
      "[name",     "[name=\"x]", "[name~=x]", "[name=x y]", ".",         "div.",
      "[=x]",      "#",        "div..a",      "div.1a",   "[name=\"a\nb\"]", "a|b",
  };
  for (std::string_view s : bad) {
    auto [selector, err] = Selector::parse(s);
    EXPECT_TRUE(err) << '"' << s << '"';
  }
  const std::string_view good[] = {"table.full-job-list-for-posting", "tr.data-row", "*",
                                   " p ", "p.a.b", "-x", "--x", "\\31 x", "p[a][b=c]"};
  for (std::string_view s : good) {
    auto [selector, err] = Selector::parse(s);
    EXPECT_FALSE(err) << '"' << s << '"' << err.message();
  }
}

class FailingReader : public Reader {
 public:
  explicit FailingReader(Error err) : err_(std::move(err)) {}
  std::pair<std::size_t, Error> Read(std::span<char> buf) override {
    if (calls_++ == 0) {
      buf[0] = '<';
      return {1, Error()};
    }
    return {0, err_};
  }

 private:
  Error err_;
  int calls_ = 0;
};

TEST(HtmlDocument, ReadErrorIsReturnedUnchanged) {
  Error boom("connection reset");
  FailingReader r(boom);
  auto [doc, err] = Document::parse(r);
  EXPECT_TRUE(err == boom);
  EXPECT_EQ(doc, nullptr);

  StringReader ok("<p id=x>");
  auto [doc2, err2] = Document::parse(ok);
  EXPECT_FALSE(err2);
  ASSERT_NE(doc2, nullptr);
  EXPECT_EQ(ids(doc2->root().find(sel("p"))), "x");
}

// Runs f on a thread with a small stack, as a server's worker may have.
void onSmallStack(void (*f)()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<void (**)()>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &f), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(HtmlDocument, DeeplyNestedPageOnSmallStack) {
  onSmallStack([] {
    std::string page = "<table class=t><tr><td>";
    for (int i = 0; i < 100000; ++i) page += "<span>";
    page += "<input id=deep name=n value=v>";
    auto doc = Document::parse(std::move(page));
    Selection in = doc->root().find(sel("table.t")).find(sel("input[name=n]"));
    EXPECT_EQ(in.attr("value").first, "v");
  });
}

}  // namespace
}  // namespace kerbday::html
