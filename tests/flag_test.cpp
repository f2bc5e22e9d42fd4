/*
 * Checks the command-line parser through its three outcomes, Parsed, Error and Help, and through
 * the exact usage text. Most tests build a Service, which defines the program's four flags and
 * parses the given words at once; the test then reads the values through the pointers the
 * definitions returned. Flags must be defined before Parse runs, and the text in errorText and the
 * leftover words in args are read after it. Tests of layout and of definition errors use a bare
 * FlagSet instead.
 */
#include "platform/flag.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kerbday {
namespace {

using std::chrono::hours;

// Compared byte for byte. Entries are sorted by name and not by definition order, string defaults
// are quoted and duration defaults are not, and -uprn and -q show no default because theirs are
// empty and false.
constexpr std::string_view kUsage =
    "Usage of ./kerbday:\n"
    "  -http string\n"
    "    \tThe address and/or port to bind to the HTTP server (default \":8080\")\n"
    "  -q\tDisables all logging except for errors\n"
    "  -updateInterval duration\n"
    "    \tData younger than this value will be served from the cache (default 24h0m0s)\n"
    "  -uprn string\n"
    "    \tYour Unique Property Reference Number (UPRN)\n";

// The service's own command line, parsed from args.
struct Service {
  // flags has to stay the first member: the initializers below call it, and members are
  // initialized in the order they are declared.
  FlagSet flags{"./kerbday"};
  std::string* uprn = flags.String("uprn", "", "Your Unique Property Reference Number (UPRN)");
  Duration* updateInterval = flags.DurationFlag(
      "updateInterval", hours(24), "Data younger than this value will be served from the cache");
  std::string* http =
      flags.String("http", ":8080", "The address and/or port to bind to the HTTP server");
  bool* q = flags.Bool("q", false, "Disables all logging except for errors");
  FlagSet::Outcome outcome;
  // Keeps the argument strings alive as long as flags, since tests read flags.args() after the
  // constructor has returned.
  std::vector<std::string> words;

  explicit Service(std::vector<std::string> args) : words(std::move(args)) {
    outcome = flags.Parse(words);
  }
};

TEST(FlagUsage, ListsTheServiceFlagsSorted) { EXPECT_EQ(Service({}).flags.usage(), kUsage); }

// A one-letter Bool has its text on the same line; other entries put it on the next. Defaults of
// false, empty and zero are left out, while true and 1.5s are shown. Sorting goes by character
// code, which puts B before b.
TEST(FlagUsage, EntryLayoutAndDefaults) {
  FlagSet f("");
  f.Bool("b", true, "one letter");
  f.Bool("bb", false, "two letters");
  f.String("s", "say \"hi\"\n", "text");
  f.DurationFlag("d", std::chrono::milliseconds(1500), "wait");
  f.DurationFlag("z", Duration::zero(), "none");
  f.String("B", "", "upper case sorts first");
  EXPECT_EQ(f.usage(),
            "Usage of :\n"
            "  -B string\n    \tupper case sorts first\n"
            "  -b\tone letter (default true)\n"
            "  -bb\n    \ttwo letters\n"
            "  -d duration\n    \twait (default 1.5s)\n"
            "  -s string\n    \ttext (default \"say \\\"hi\\\"\\n\")\n"
            "  -z duration\n    \tnone\n");
}

// The %s in the name must come through as it is, so the name may not be used as a format string.
TEST(FlagUsage, InvocationNameIsUnchanged) {
  FlagSet f("C:\\bin\\kerb%sday.exe");
  EXPECT_EQ(f.usage(), "Usage of C:\\bin\\kerb%sday.exe:\n");
}

// Each row lists all four values, so a flag that changes another one's value is caught too. A
// value flag takes the next word whatever it looks like: in "-uprn -q" the UPRN becomes "-q" and q
// stays false. Only the first = separates name and value, so "-uprn=a=b" gives "a=b", and when a
// flag is repeated the last value wins. A bare 0 is the one duration here without a unit.
TEST(FlagParse, SetsValues) {
  const struct {
    std::vector<std::string> args;
    std::string uprn, http;
    Duration interval;
    bool q;
  } cases[] = {
      {{}, "", ":8080", hours(24), false},
      {{"-uprn", "123"}, "123", ":8080", hours(24), false},
      {{"-uprn=123"}, "123", ":8080", hours(24), false},
      {{"--uprn=123"}, "123", ":8080", hours(24), false},
      {{"--uprn", "123"}, "123", ":8080", hours(24), false},
      {{"-uprn="}, "", ":8080", hours(24), false},
      {{"-uprn", ""}, "", ":8080", hours(24), false},
      {{"-uprn=a=b"}, "a=b", ":8080", hours(24), false},
      {{"-uprn", "-q"}, "-q", ":8080", hours(24), false},
      {{"-uprn", "--"}, "--", ":8080", hours(24), false},
      {{"-http", "-"}, "", "-", hours(24), false},
      {{"-uprn=1", "-uprn=2"}, "2", ":8080", hours(24), false},
      {{"-http=:0", "-q"}, "", ":0", hours(24), true},
      {{"-updateInterval=168h"}, "", ":8080", hours(168), false},
      {{"-updateInterval", "1440m"}, "", ":8080", hours(24), false},
      {{"-updateInterval=-24h"}, "", ":8080", -hours(24), false},
      {{"-updateInterval=0"}, "", ":8080", Duration::zero(), false},
      {{"-q", "-q=false"}, "", ":8080", hours(24), false},
      {{"--q"}, "", ":8080", hours(24), true},
  };
  for (const auto& c : cases) {
    Service s(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(s.outcome, FlagSet::Outcome::Parsed);
    EXPECT_EQ(s.flags.errorText(), "");
    EXPECT_EQ(*s.uprn, c.uprn);
    EXPECT_EQ(*s.http, c.http);
    // Comparing counts makes a failure print plain numbers.
    EXPECT_EQ(s.updateInterval->count(), c.interval.count());
    EXPECT_EQ(*s.q, c.q);
  }
}

// These are the accepted spellings; mixed case such as tRUE is refused, as the error cases show.
TEST(FlagParse, BooleanSpellings) {
  const struct {
    std::string_view value;
    bool want;
  } cases[] = {{"1", true},  {"t", true},  {"T", true},  {"TRUE", true},  {"true", true},
               {"True", true}, {"0", false}, {"f", false}, {"F", false}, {"FALSE", false},
               {"false", false}, {"False", false}};
  for (const auto& c : cases) {
    // q is false by default, so a false spelling proves something only when an earlier -q has set
    // it to true.
    for (bool start : {false, true}) {
      std::vector<std::string> args;
      if (start) args.push_back("-q");
      args.push_back("-q=" + std::string(c.value));
      Service s(args);
      EXPECT_EQ(s.outcome, FlagSet::Outcome::Parsed) << c.value;
      EXPECT_EQ(*s.q, c.want) << c.value;
    }
  }
}

// Parsing ends at the first word that is not a flag, and the rest is kept in order. A lone "-" and
// an empty word count as such words and are kept, whereas the first "--" is dropped and a second
// one is kept. A Bool does not take the next word: "-q false" leaves q true and "false" in the
// rest.
TEST(FlagParse, StopsAtTheFirstNonFlag) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool q;
  } cases[] = {
      {{"extra", "-q"}, {"extra", "-q"}, false},
      {{"-q", "false"}, {"false"}, true},
      {{"-", "-q"}, {"-", "-q"}, false},
      {{"--", "-q"}, {"-q"}, false},
      {{"-q", "--", "--"}, {"--"}, true},
      {{"-q", "--"}, {}, true},
      {{"", "-q"}, {"", "-q"}, false},
  };
  for (const auto& c : cases) {
    Service s(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(s.outcome, FlagSet::Outcome::Parsed);
    EXPECT_EQ(*s.q, c.q);
    EXPECT_THAT(std::vector<std::string>(s.flags.args().begin(), s.flags.args().end()),
                ::testing::ElementsAreArray(c.rest));
  }
}

// The first mistake ends parsing, so "-x -h" is an error and not a request for help. Messages name
// a flag with one dash however it was typed, but a syntax error repeats the whole word.
// 9223372036.854775808s is 2^63 nanoseconds, one more than a signed 64-bit count can hold. Refused
// values are quoted with escapes, so a tab shows as \t.
TEST(FlagParse, ErrorsGiveTheMessageThenTheUsage) {
  const struct {
    std::vector<std::string> args;
    std::string_view message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-Q"}, "flag provided but not defined: -Q"},
      {{"-uprn123"}, "flag provided but not defined: -uprn123"},
      {{"-x", "-h"}, "flag provided but not defined: -x"},
      {{"---q"}, "bad flag syntax: ---q"},
      {{"-=q"}, "bad flag syntax: -=q"},
      {{"--=q"}, "bad flag syntax: --=q"},
      {{"-="}, "bad flag syntax: -="},
      {{"-q", "---uprn=1"}, "bad flag syntax: ---uprn=1"},
      {{"-uprn"}, "flag needs an argument: -uprn"},
      {{"--http"}, "flag needs an argument: -http"},
      {{"-updateInterval"}, "flag needs an argument: -updateInterval"},
      {{"-updateInterval=7d"}, "invalid value \"7d\" for flag -updateInterval: parse error"},
      {{"-updateInterval", "24"}, "invalid value \"24\" for flag -updateInterval: parse error"},
      {{"-updateInterval="}, "invalid value \"\" for flag -updateInterval: parse error"},
      {{"--updateInterval", "-q"}, "invalid value \"-q\" for flag -updateInterval: parse error"},
      {{"-updateInterval=9223372036.854775808s"},
       "invalid value \"9223372036.854775808s\" for flag -updateInterval: parse error"},
      {{"-updateInterval=\"1h\tx"},
       "invalid value \"\\\"1h\\tx\" for flag -updateInterval: parse error"},
      {{"-q=yes"}, "invalid boolean value \"yes\" for -q: parse error"},
      {{"-q="}, "invalid boolean value \"\" for -q: parse error"},
      {{"--q=tRUE"}, "invalid boolean value \"tRUE\" for -q: parse error"},
      {{"-q=a\\b"}, "invalid boolean value \"a\\\\b\" for -q: parse error"},
  };
  for (const auto& c : cases) {
    Service s(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(s.outcome, FlagSet::Outcome::Error);
    EXPECT_EQ(s.flags.errorText(), std::string(c.message) + "\n" + std::string(kUsage));
  }
}

// Help applies when no flag of that name is defined, and a value after = makes no difference. In
// the last case -h stops parsing before the unknown -x can become an error.
TEST(FlagParse, HelpGivesOnlyTheUsage) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-h=1"}, {"-help=no"}, {"-q", "-h", "-x"},
  };
  for (const auto& args : cases) {
    Service s(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(s.outcome, FlagSet::Outcome::Help);
    EXPECT_EQ(s.flags.errorText(), kUsage);
  }
}

// Defining h takes away its special meaning: it sets its own value and the outcome is Parsed.
TEST(FlagParse, DefinedHelpIsAnOrdinaryFlag) {
  FlagSet f("x");
  bool* h = f.Bool("h", false, "mine");
  std::vector<std::string> args{"-h"};
  EXPECT_EQ(f.Parse(args), FlagSet::Outcome::Parsed);
  EXPECT_TRUE(*h);
}

// Names are shared between flag types, so a Bool cannot reuse a String's name. An empty name, a
// leading dash or an = could not be told apart from the syntax when parsing, so these are refused
// at definition.
TEST(FlagDefine, RejectsDuplicateAndMalformedNames) {
  FlagSet f("x");
  f.String("a", "", "");
  EXPECT_THROW(f.Bool("a", false, ""), std::logic_error);
  EXPECT_THROW(f.String("", "", ""), std::logic_error);
  EXPECT_THROW(f.String("-a", "", ""), std::logic_error);
  EXPECT_THROW(f.String("a=b", "", ""), std::logic_error);
}

}  // namespace
}  // namespace kerbday
