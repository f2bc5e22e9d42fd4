/*
 * Runs refreshKind over pairs of fetch and parse errors and checks the outcome it picks; an error
 * that merely repeats the no-data text must count as a parse failure, so the match cannot go by
 * message.
 */
#include <gtest/gtest.h>

#include "refresh.hpp"
#include "server.hpp"

namespace kerbday {
namespace {

TEST(RefreshKind, FetchErrorFirstThenNoDataByIdentityThenOtherParseErrors) {
  using Kind = RefreshOutcome::Kind;
  const Error fetchErr("connect: connection refused");
  const Error sameTextAsNoData(errNoData().message());  // another error that reads the same
  const struct {
    const char* name;
    Error fetchErr, parseErr;
    Kind want;
  } cases[] = {
      {"fetch error", fetchErr, Error(), Kind::FetchFailed},
      {"no data", Error(), errNoData(), Kind::NoData},
      {"no data's text only", Error(), sameTextAsNoData, Kind::ParseFailed},
      {"read error", Error(), Error("unexpected EOF"), Kind::ParseFailed},
      {"page parsed", Error(), Error(), Kind::Refreshed},
  };
  // The name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(refreshKind(c.fetchErr, c.parseErr), c.want) << c.name;
}

}  // namespace
}  // namespace kerbday
