// The job-list page parser on arbitrary bytes: it must not fail on markup,
// must give the same list however the body arrives, and every collection it
// keeps must be consistent with the rules for names, bins and times.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "log.hpp"
#include "platform/io.hpp"
#include "server.hpp"

namespace kerbday::fuzz {

namespace {

class CountingLogger : public Logger {
 public:
  void logv(LogLevel level, const Context&, std::string_view format,
            std::span<const FormatArg>) override {
    FUZZ_CHECK(level == LevelWarn || level == LevelError, std::string(format));
    ++lines;
  }
  std::size_t lines = 0;
};

// Hands out the body a few bytes at a time.
class TrickleReader : public Reader {
 public:
  TrickleReader(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  std::pair<std::size_t, Error> Read(std::span<char> buf) override {
    if (data_.empty()) return {0, errEOF()};
    std::size_t n = std::min({buf.size(), step_, data_.size()});
    std::copy_n(data_.begin(), n, buf.begin());
    data_.remove_prefix(n);
    return {n, Error()};
  }

 private:
  std::string_view data_;
  std::size_t step_;
};

struct Parsed {
  std::shared_ptr<Collections> list;
  Error err;
  std::size_t logLines = 0;
};

Parsed parse(Reader& r) {
  server s;
  auto logger = std::make_unique<CountingLogger>();
  CountingLogger* counter = logger.get();
  s.Logger = std::move(logger);
  auto [list, err] = s.parseCollections(Context(), r);
  return {list, err, counter->lines};
}

Bin binOf(std::string_view name) {
  if (name == "Empty Standard General Waste") return GeneralWaste;
  if (name == "Empty Standard Mixed Recycling") return MixedRecycling;
  if (name == "Empty Standard Garden Waste") return GardenWaste;
  return Unknown;
}

}  // namespace

void pageBytes(Input data) {
  std::string_view page(reinterpret_cast<const char*>(data.data()), data.size());
  StringReader whole{std::string(page)};
  Parsed a = parse(whole);

  if (a.err) {
    FUZZ_CHECK(a.err == errNoData(), a.err.message());
    FUZZ_CHECK(a.list == nullptr, "a list beside an error");
    FUZZ_CHECK(a.logLines == 0, "log lines for a page without a job list");
  } else {
    FUZZ_CHECK(a.list != nullptr, "no list and no error");
    // Without the table's class in the bytes (and no character reference
    // that could spell it), there is no job list to find.
    FUZZ_CHECK(page.find("full-job-list-for-posting") != std::string_view::npos ||
                   page.find('&') != std::string_view::npos,
               "job list found without its class");
    std::set<std::string> ids;
    for (const Collection& c : a.list->List()) {
      FUZZ_CHECK(ids.insert(c.ID).second, "duplicate ID " + c.ID);
      FUZZ_CHECK(c.Bin == binOf(c.Name), c.Name);
      FUZZ_CHECK(c.Time.nsec >= 0 && c.Time.nsec <= 999'999'999, "nanoseconds out of range");
      FUZZ_CHECK(c.Time.isZero() || (c.Time.sec >= DateTime::fromCivil(0, 1, 1, 0, 0, 0).sec &&
                                     c.Time.sec < DateTime::fromCivil(10000, 1, 1, 0, 0, 0).sec),
                 "time beyond four-digit years");
    }
    // The first row is always kept, so an empty list means no rows: at most
    // the warning about a second table.
    FUZZ_CHECK(a.list->Len() > 0 || a.logLines <= 1, "log lines without rows");
  }

  // The same body read in small pieces gives the same outcome.
  TrickleReader trickle(page, 1 + data.size() % 7);
  Parsed b = parse(trickle);
  FUZZ_CHECK(a.err == b.err, "outcome depends on read sizes");
  FUZZ_CHECK(a.logLines == b.logLines, "log depends on read sizes");
  if (a.list) {
    auto x = a.list->List(), y = b.list->List();
    FUZZ_CHECK(x.size() == y.size(), "length depends on read sizes");
    for (std::size_t i = 0; i < x.size(); ++i) {
      FUZZ_CHECK(x[i].ID == y[i].ID && x[i].Name == y[i].Name &&
                     x[i].Description == y[i].Description && x[i].Time == y[i].Time &&
                     x[i].Bin == y[i].Bin,
                 "collection depends on read sizes");
    }
  }
}

}  // namespace kerbday::fuzz
