#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bin.hpp"
#include "kept_log.hpp"
#include "support/capture_log.hpp"

namespace kerbday {
namespace {

using namespace std::chrono_literals;

Context request(const std::string& id) { return Context().WithValue<reqIDKey>(ShortText(id)); }

// Logs the same lines straight to one logger and, kept and replayed under
// another request's context, to another: the replayed lines must read the
// same but for the request ID.
TEST(KeptLog, ReplayedLinesReadAsTheOriginalsWithTheirOwnRequestID) {
  testing::LineSink direct, replayed;
  auto straight = testing::captureLogger(direct);
  auto again = testing::captureLogger(replayed);
  KeptLog kept;
  const std::string owned = "a\x01z";  // control bytes and all
  auto both = [&](LogLevel level, std::string_view format, std::vector<FormatArg> args) {
    straight->logv(level, request("5"), format, args);
    kept.keep(level, format, args);
  };
  both(LevelWarn, "Some data was unexpectedly missing in form", {});
  both(LevelWarn, "Unexpected class for given bin %v %v", {FormatArg(MixedRecycling), FormatArg(owned)});
  both(LevelError, "Invalid date: %v", {FormatArg(std::string_view(""))});
  both(LevelInfo, "%d %d %v %s %v", {FormatArg(std::numeric_limits<std::int64_t>::min()),
                                     FormatArg(std::numeric_limits<std::uint64_t>::max()),
                                     FormatArg(Duration(1500ms)), FormatArg(true), FormatArg(false)});
  both(LevelDebug, "100%% %d", {FormatArg("not a number")});
  both(LevelWarn, "Some data was unexpectedly missing in form", {});
  ASSERT_FALSE(kept.empty());

  kept.replay(*again, request("42"));
  auto want = testing::messages(direct);
  for (auto& l : want) l.replace(l.find("req:5 "), 6, "req:42 ");
  EXPECT_EQ(testing::messages(replayed), want);
}

}  // namespace
}  // namespace kerbday
