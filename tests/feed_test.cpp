#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <algorithm>

#include "server.hpp"
#include "support/capture_log.hpp"
#include "support/feed_harness.hpp"
#include "support/joblist.hpp"
#include "support/recorder.hpp"

namespace kerbday {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LineSink;
using testing::ResponseRecorder;

using testing::Row;

std::string page(const std::vector<Row>& rows) { return testing::jobListPage(rows); }

const Row kBlack{"1234", "Empty Standard General Waste", "07/01/2019 07:00:00", "Refuse"};
const Row kGrey{"1235", "Empty Standard Mixed Recycling", "14/01/2019 07:00:00", "Recycling",
                "recyclable-bin-type"};

// A body that counts its closes and can fail to read.
class TestBody : public ReadCloser {
 public:
  TestBody(std::string data, std::atomic<int>& closes, Error readErr = Error())
      : data_(std::move(data)), closes_(closes), readErr_(std::move(readErr)) {}
  std::pair<std::size_t, Error> Read(std::span<char> buf) override {
    if (readErr_) return {0, readErr_};
    return data_.Read(buf);
  }
  void Close() override { ++closes_; }

 private:
  StringReader data_;
  std::atomic<int>& closes_;
  Error readErr_;
};

// The council as the tests want it: the next answer is set by the test.
struct FakeCouncil {
  std::mutex mu;
  std::string body;
  Error fetchErr, readErr;
  std::atomic<int> fetches{0}, closes{0};
  std::vector<std::string> uprns;

  FetchResult operator()(const std::string& uprn) {
    std::lock_guard<std::mutex> hold(mu);
    ++fetches;
    uprns.push_back(uprn);
    if (fetchErr) return {nullptr, fetchErr};
    return {std::make_unique<TestBody>(body, closes, readErr), Error()};
  }
};

// The feed against a fake council whose next answer the test sets.
struct Feed : testing::FeedHarness {
  FakeCouncil council;
  Feed() : FeedHarness([this](const std::string& uprn) { return council(uprn); }) {}
};

const char* const kFourFields[] = {"Content-Type", "Charset", "Content-Disposition", "Filename"};

void expectCalendar(const ResponseRecorder& w, std::vector<std::string> uids) {
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/calendar");
  EXPECT_EQ(w.sentHeader.Get("Charset"), "utf-8");
  EXPECT_EQ(w.sentHeader.Get("Content-Disposition"), "inline");
  EXPECT_EQ(w.sentHeader.Get("Filename"), "collections.ics");
  EXPECT_TRUE(w.body.starts_with("BEGIN:VCALENDAR\r\n")) << w.body;
  EXPECT_TRUE(w.body.ends_with("END:VCALENDAR\r\n")) << w.body;
  std::vector<std::string> got;
  for (std::size_t at = 0; (at = w.body.find("\r\nUID:", at)) != std::string::npos;) {
    at += 6;
    got.push_back(w.body.substr(at, w.body.find("\r\n", at) - at));
  }
  EXPECT_EQ(got, uids);
}

void expectBadRequest(const ResponseRecorder& w, std::string body) {
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, body);
  EXPECT_THAT(w.writes, ElementsAre(body.substr(0, body.size() - 1), "\n"));
  for (const char* f : kFourFields) EXPECT_FALSE(w.sentHeader.Has(f)) << f;
}

TEST(Feed, FirstRequestWhileCouncilIsUnreachable) {
  Feed f;
  f.council.fetchErr = Error("Get \"https://council.example/x\": connect: connection refused");
  expectBadRequest(f.get(), "No collection data found\n");
  EXPECT_THAT(f.lines(), ElementsAre("[INF] req:7 Fetching a fresh copy of data\n",
                                     "[ERR] req:7 Error fetching data: Get \"https://council.example/x\": "
                                     "connect: connection refused - serving stale cache...\n"));
  f.get();
  EXPECT_EQ(f.council.fetches, 2);
  EXPECT_THAT(f.council.uprns, ElementsAre("100012345678", "100012345678"));
}

TEST(Feed, RefreshThenServeFromCacheUntilOlderThanTheInterval) {
  Feed f;
  f.council.body = page({kGrey, kBlack});
  expectCalendar(f.get(), {"1234", "1235"});
  EXPECT_EQ(f.council.closes, 1);
  EXPECT_THAT(f.lines(), ElementsAre("[INF] req:7 Fetching a fresh copy of data\n"));

  f.now += 24h;  // exactly the interval: still young
  expectCalendar(f.get(), {"1234", "1235"});
  EXPECT_EQ(f.council.fetches, 1);
  EXPECT_THAT(f.lines(), ElementsAre("[DBG] req:7 Skipping update and serving data from cache\n"));

  f.now += 1ns;
  f.council.body = page({kGrey});
  expectCalendar(f.get(), {"1235"});  // replaced whole
  EXPECT_EQ(f.council.fetches, 2);
}

TEST(Feed, PageWithoutJobListAnswers400AndKeepsTheOldCache) {
  Feed f;
  f.council.body = page({kBlack});
  f.get();
  f.now += 25h;
  f.council.body = "<html><body><p>Sorry</p></body></html>";
  expectBadRequest(f.get(), "no collection data found in HTML\n");
  EXPECT_THAT(f.lines(), ElementsAre("[INF] req:7 Fetching a fresh copy of data\n",
                                     "[INF] req:7 Fetching a fresh copy of data\n",
                                     "[ERR] req:7 No data found for UPRN: 100012345678\n"));
  EXPECT_EQ(f.council.closes, 2);

  // Still stale, and the old collections are still there for the fallback.
  f.council.fetchErr = Error("down");
  expectCalendar(f.get(), {"1234"});
  EXPECT_EQ(f.council.fetches, 3);
}

TEST(Feed, OtherParseFailureServesTheStaleCache) {
  Feed f;
  f.council.body = page({kBlack});
  f.get();
  f.now += 25h;
  f.council.readErr = Error("unexpected EOF");
  expectCalendar(f.get(), {"1234"});
  EXPECT_THAT(f.lines(), ElementsAre("[INF] req:7 Fetching a fresh copy of data\n",
                                     "[INF] req:7 Fetching a fresh copy of data\n",
                                     "[ERR] req:7 Error parsing data: unexpected EOF - serving stale cache...\n"));
  EXPECT_EQ(f.council.closes, 2);
  f.get();
  EXPECT_EQ(f.council.fetches, 3);  // a failed refresh leaves the cache stale
}

TEST(Feed, EmptyJobListIsStoredAndMakesTheCacheYoung) {
  Feed f;
  f.council.body = page({});
  expectBadRequest(f.get(), "No collection data found\n");
  expectBadRequest(f.get(), "No collection data found\n");
  EXPECT_EQ(f.council.fetches, 1);
}

TEST(Feed, ConcurrentStaleRequestsEachFetchAndGetACompleteCalendar) {
  Feed f;
  f.council.body = page({kBlack, kGrey});
  // Hold every fetch until both requests are inside one.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  f.h = f.s.handleCollections([&](const std::string& uprn) {
    {
      std::unique_lock<std::mutex> hold(mu);
      ++inside;
      cv.notify_all();
      cv.wait(hold, [&] { return inside >= 2; });
    }
    return f.council(uprn);
  });
  ResponseRecorder a, b;
  std::thread t1([&] { a = f.get(); });
  std::thread t2([&] { b = f.get(); });
  t1.join();
  t2.join();
  EXPECT_EQ(f.council.fetches, 2);
  expectCalendar(a, {"1234", "1235"});
  expectCalendar(b, {"1234", "1235"});
}

TEST(Feed, StressRefreshesWhileCalendarsAreWritten) {
  Feed f;
  // Two schedules that alternate, so refreshes keep replacing the cache.
  std::vector<Row> weekA, weekB;
  for (int i = 0; i < 40; ++i) {
    Row r = i % 2 ? kGrey : kBlack;
    r.id = "A" + std::to_string(i);
    weekA.push_back(r);
    r.id = "B" + std::to_string(i);
    weekB.push_back(r);
  }
  const std::string pageA = page(weekA), pageB = page(weekB);
  std::atomic<long> clock{0};
  f.s.monoNow = [&] { return std::chrono::steady_clock::time_point(std::chrono::hours(1000 + clock.load())); };
  std::atomic<int> calls{0};
  f.h = f.s.handleCollections([&](const std::string&) -> FetchResult {
    int n = ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(n % 5));  // a slow council
    return {std::make_unique<StringReader>(n % 2 ? pageA : pageB), Error()};
  });

  constexpr int kRequests = 200;
  std::vector<ResponseRecorder> answers(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      if (i % 10 == 0) clock += 25;  // the cache goes stale again now and then
      answers[i] = f.get();
    });
  }
  for (auto& t : threads) t.join();

  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200);
    ASSERT_TRUE(a.body.starts_with("BEGIN:VCALENDAR\r\n"));
    ASSERT_TRUE(a.body.ends_with("END:VCALENDAR\r\n"));
    std::size_t begins = 0;
    for (std::size_t at = 0; (at = a.body.find("BEGIN:VEVENT", at)) != std::string::npos; ++at) ++begins;
    EXPECT_EQ(begins, 40u);
    bool a0 = a.body.find("UID:A0\r\n") != std::string::npos;
    bool b0 = a.body.find("UID:B0\r\n") != std::string::npos;
    EXPECT_NE(a0, b0) << "one schedule, whole";
  }
  EXPECT_GE(calls.load(), 1);
}

}  // namespace
}  // namespace kerbday
