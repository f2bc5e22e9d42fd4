// Durations: any text that parses must format and parse back to the same
// count, and every count must survive formatting and parsing.
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/duration.hpp"

namespace kerbday::fuzz {

namespace {

bool negativeText(std::string_view s) { return !s.empty() && s[0] == '-'; }

void roundTrip(Duration d) {
  std::string text = formatDuration(d);
  auto back = parseDuration(text);
  FUZZ_CHECK(back.has_value(), text);
  FUZZ_CHECK(back->count() == d.count(), text);
}

}  // namespace

void durationText(Input data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto d = parseDuration(text)) {
    if (negativeText(text)) {
      FUZZ_CHECK(d->count() <= 0, text);
    } else {
      FUZZ_CHECK(d->count() >= 0, text);
    }
    roundTrip(*d);

    // A zero term changes nothing; a sign in front of an unsigned text
    // gives the value or its negation.
    if (text != "0" && text != "+0" && text != "-0") {
      auto longer = parseDuration(std::string(text) + "0ns");
      FUZZ_CHECK(longer && *longer == *d, text);
    }
    if (!text.empty() && text[0] != '-' && text[0] != '+') {
      auto plus = parseDuration("+" + std::string(text));
      auto minus = parseDuration("-" + std::string(text));
      FUZZ_CHECK(plus && *plus == *d, text);
      FUZZ_CHECK(minus && minus->count() == -d->count(), text);
    }
  } else if (!text.empty() && text[0] != '-' && text[0] != '+') {
    // Rejected without a sign: only the one value past the maximum may come
    // back with a minus in front.
    if (auto minus = parseDuration("-" + std::string(text))) {
      FUZZ_CHECK(minus->count() == std::numeric_limits<std::int64_t>::min(), text);
    }
  }
  if (data.size() >= sizeof(std::int64_t)) {
    std::int64_t v;
    std::memcpy(&v, data.data(), sizeof v);
    roundTrip(Duration(v));
  }
}

}  // namespace kerbday::fuzz
