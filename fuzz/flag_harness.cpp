// The service's command line from arbitrary words: every outcome must come
// with the text that belongs to it, and whatever was parsed must survive
// being written back as flags and parsed again.
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "platform/duration.hpp"
#include "platform/flag.hpp"
#include "platform/format.hpp"

namespace kerbday::fuzz {

namespace {

// Splits the input into words at NUL bytes, parses them with a FlagSet of four flags and checks
// the outcome. Service keeps the pointers through which the parsed values are read, and flags has
// to stay its first member because the initializers after it call it. Help and Error end with a
// check of the text; only Parsed goes on to the leftover words and a round trip through a second
// Service.
struct Service {
  FlagSet flags{"kerbday"};
  std::string* uprn = flags.String("uprn", "", "Your Unique Property Reference Number (UPRN)");
  Duration* updateInterval =
      flags.DurationFlag("updateInterval", std::chrono::hours(24),
                         "Data younger than this value will be served from the cache");
  std::string* http =
      flags.String("http", ":8080", "The address and/or port to bind to the HTTP server");
  bool* q = flags.Bool("q", false, "Disables all logging except for errors");
};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test comes first: for an s shorter than p the subtraction would wrap and substr would
// throw.
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

void flagArgs(Input data) {
  std::vector<std::string> words;
  std::string word;
  for (std::uint8_t b : data) {
    if (b == 0) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word.
      word.clear();
    } else {
      word.push_back(static_cast<char>(b));
    }
  }
  // The last word has no NUL after it: "a", NUL gives "a" and an empty word, while empty input
  // gives no words.
  if (!data.empty()) words.push_back(std::move(word));

  Service s;
  FlagSet::Outcome outcome = s.flags.Parse(words);
  const std::string usage = s.flags.usage();
  const std::string& text = s.flags.errorText();

  switch (outcome) {
    case FlagSet::Outcome::Help:
      FUZZ_CHECK(text == usage, text);
      return;
    case FlagSet::Outcome::Error: {
      FUZZ_CHECK(endsWith(text, "\n" + usage), text);
      // Cannot wrap, as the check above proved that text ends with a line feed and the usage.
      std::string_view message(text.data(), text.size() - usage.size() - 1);
      FUZZ_CHECK(startsWith(message, "flag provided but not defined: -") ||
                     startsWith(message, "bad flag syntax: -") ||
                     startsWith(message, "flag needs an argument: -") ||
                     (startsWith(message, "invalid value \"") &&
                      endsWith(message, " for flag -updateInterval: parse error")) ||
                     (startsWith(message, "invalid boolean value \"") &&
                      endsWith(message, " for -q: parse error")),
                 text);
      return;
    }
    case FlagSet::Outcome::Parsed:
      break;
  }

  FUZZ_CHECK(text.empty(), text);
  auto rest = s.flags.args();
  FUZZ_CHECK(rest.size() <= words.size(), "rest longer than the input");
  std::size_t used = words.size() - rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    FUZZ_CHECK(rest[i] == words[used + i], "rest is not the tail of the input");
  }
  // A leftover word such as "-x" is allowed only straight after "--"; a lone "-" may stop the
  // parse by itself.
  if (!rest.empty() && rest.front().size() >= 2 && rest.front()[0] == '-') {
    FUZZ_CHECK(used > 0 && words[used - 1] == "--", rest.front());
  }

  // Written back in canonical form, the values parse to themselves.
  Service again;
  // Covers both the "=" form and a value in the next word. The "--" keeps "-x" from being read as
  // a flag, leaving exactly one argument.
  std::vector<std::string> canonical = {
      "-uprn=" + *s.uprn, "--http", *s.http,
      "-updateInterval=" + formatDuration(*s.updateInterval),
      std::string("-q=") + (*s.q ? "true" : "false"), "--", "-x"};
  FUZZ_CHECK(again.flags.Parse(canonical) == FlagSet::Outcome::Parsed, again.flags.errorText());
  FUZZ_CHECK(*again.uprn == *s.uprn, *s.uprn);
  FUZZ_CHECK(*again.http == *s.http, *s.http);
  FUZZ_CHECK(*again.updateInterval == *s.updateInterval, formatDuration(*s.updateInterval));
  FUZZ_CHECK(*again.q == *s.q, "q");
  FUZZ_CHECK(again.flags.args().size() == 1, "stop after --");
}

}  // namespace kerbday::fuzz
