// A misbehaving council, seen through the whole feed: the real fetchRemote
// through the stand-in's proxy, the real parser and handler. Every fault must
// end with the last good calendar (or the no-data 400), quickly, without
// unbounded memory, and the next good answer must refresh as usual.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "server.hpp"
#include "support/joblist.hpp"
#include "support/recorder.hpp"
#include "support/council_env.hpp"
#include "support/feed_harness.hpp"

namespace kerbday {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::ResponseRecorder;
using testing::Row;
using testing::council;
using Feed = testing::FeedHarness;

const std::string kOrigin = KERBDAY_COUNCIL_ORIGIN;
const std::string kPath = "/MyCollectionDay/SearchByAjax/GetBartecJobList?uprn=";

const std::vector<Row> kGood = {
    {"9001", "Empty Standard General Waste", "07/01/2019 07:00:00", "Refuse"},
    {"9002", "Empty Standard Mixed Recycling", "14/01/2019 07:00:00", "Recycling",
     "recyclable-bin-type"},
};

// The most memory this process has held resident, in KiB.
long peakResidentKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
  return static_cast<long>(pmc.PeakWorkingSetSize / 1024);
#else
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
#endif
}

std::vector<std::string> uids(const std::string& ics) {
  std::vector<std::string> out;
  for (std::size_t at = 0; (at = ics.find("\r\nUID:", at)) != std::string::npos;) {
    at += 6;
    out.push_back(ics.substr(at, ics.find("\r\n", at) - at));
  }
  return out;
}

std::string malformedRows(int n) {
  std::string rows;
  for (int i = 0; i < n; ++i) {
    // Numbered wrongly, unknown kinds, unreadable dates, stray markup.
    rows += "<tr class=\"data-row x" + std::to_string(i) + "\"><td><input type=\"hidden\" name=\""
            "BartecSimplifiedJobList[" + std::to_string(i + 7) + "].Id\" value=\"" +
            std::to_string(i) + "\"><input name=\"BartecSimplifiedJobList[" + std::to_string(i) +
            "].ScheduledStart\" value=\"31/02/20x9\"><b><i></td>";
  }
  return "<html><body><table class=\"full-job-list-for-posting\">" + rows + "</table>";
}

// What the feed makes of each kind of failed refresh, with real faults through
// the real client: a fetch error and a body that fails while it is read serve
// the stale copy, a page without a job list is the no-data 400, and none of
// them touches the cache or cachedAt, so the next good answer refreshes. The
// wording of each fault is the client's and fetchRemote's, pinned in their
// tests; the gzip bomb is here for the memory bound of the whole feed.
TEST(CouncilFaults, StaleCacheOrNoDataAndTheNextGoodAnswerRefreshes) {
  ASSERT_NE(council, nullptr);
  // A page that would have replaced the calendar had it arrived whole.
  const std::string other = testing::jobListPage({
      {"9101", "Empty Standard General Waste", "21/01/2019 07:00:00", "Refuse"},
      {"9102", "Empty Standard Mixed Recycling", "28/01/2019 07:00:00", "Recycling"},
  });
  const struct {
    std::string name, body, mode;
    int wantStatus;   // 200: the calendar of the good page; 400: no-data answer
    std::string log;  // the error line
  } cases[] = {
      {"refuse", "x", "refuse", 200,
       "Error fetching data: Get \"" + kOrigin + kPath + "f-refuse\": EOF - serving stale cache..."},
      {"badgzip", other, "badgzip", 200,
       "Error parsing data: gzip: invalid block type - serving stale cache..."},
      {"bomb", "x", "bomb", 200,
       "Error parsing data: response body exceeds the limit of 33554432 bytes - serving stale cache..."},
      {"nojoblist", "<html><body><h1>Service unavailable</h1></body></html>", "", 400,
       "No data found for UPRN: f-nojoblist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string uprn = "f-" + c.name;
    Feed f(fetchRemote, uprn);
    council->setPage(uprn, testing::jobListPage(kGood));
    ResponseRecorder first = f.get();
    ASSERT_EQ(first.status, 200) << first.body;
    auto goodUids = uids(first.body);
    ASSERT_EQ(goodUids.size(), 2u);
    f.lines();

    f.now += 25h;
    council->setPage(uprn, c.body);
    council->setMode(uprn, c.mode);
    auto start = std::chrono::steady_clock::now();
    ResponseRecorder faulty = f.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(faulty.status, c.wantStatus) << faulty.body.substr(0, 200);
    if (c.wantStatus == 200) {
      EXPECT_EQ(uids(faulty.body), goodUids);
    } else {
      EXPECT_EQ(faulty.body, "no collection data found in HTML\n");
    }
    EXPECT_THAT(f.lines(), ElementsAre("[INF] req:7 Fetching a fresh copy of data\n",
                                       "[ERR] req:7 " + c.log + "\n"));

    // The cache stayed stale: the next request fetches again and, the
    // council being well again, refreshes.
    council->setMode(uprn, "");
    council->setPage(uprn, testing::jobListPage({kGood[0]}));
    long before = council->hits(uprn);
    ResponseRecorder healed = f.get();
    EXPECT_EQ(council->hits(uprn), before + 1);
    EXPECT_EQ(healed.status, 200);
    EXPECT_EQ(uids(healed.body), std::vector<std::string>{goodUids[0]});
  }
  EXPECT_LT(peakResidentKiB(), 512L * 1024) << "peak RSS in KiB";
}

TEST(CouncilFaults, ThousandsOfMalformedRowsAreServed) {
  ASSERT_NE(council, nullptr);
  Feed f(fetchRemote, "f-malformed");
  council->setPage("f-malformed", malformedRows(5000));
  auto start = std::chrono::steady_clock::now();
  ResponseRecorder w = f.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.body.starts_with("BEGIN:VCALENDAR\r\n"));
  EXPECT_TRUE(w.body.ends_with("END:VCALENDAR\r\n"));
}

}  // namespace
}  // namespace kerbday
