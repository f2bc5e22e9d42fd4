/*
 * Drives the collections handler one request at a time or many at once, and checks the answer, the
 * log lines and the number of council fetches together, since the three show whether an answer was
 * fresh, cached or stale. A test sets what the fake council says next, moves the clock by hand and
 * calls get; the handler then fetches or serves what it holds. The later tests hold or slow a
 * fetch so that several requests meet in one refresh. The fake's answer and the harness clock are
 * plain fields, so they are changed only between requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <utility>

#include "server.hpp"
#include "support/council_env.hpp"
#include "support/feed_harness.hpp"
#include "support/joblist.hpp"
#include "support/recorder.hpp"

namespace kerbday {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::ResponseRecorder;

using testing::Row;

std::string page(const std::vector<Row>& rows) { return testing::jobListPage(rows); }

// The two dates are a week apart and written day first, as 14/01/2019 shows. Tests list kGrey
// before kBlack to see that the calendar does not simply keep the page's order.
const Row kBlack{"1234", "Empty Standard General Waste", "07/01/2019 07:00:00", "Refuse"};
const Row kGrey{"1235", "Empty Standard Mixed Recycling", "14/01/2019 07:00:00", "Recycling",
                "recyclable-bin-type"};

// A body that counts its closes and can fail to read.
class TestBody : public ReadCloser {
 public:
  // closes is held by reference, so the counter must outlive the body. A default Error tests false
  // and means that reads succeed.
  TestBody(std::string data, std::atomic<int>& closes, Error readErr = Error())
      : data_(std::move(data)), closes_(closes), readErr_(std::move(readErr)) {}
  // A set readErr fails the very first read with 0 bytes, so the parser gets nothing of data_.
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
  // Guards uprns and the making of an answer when requests fetch from several threads. Tests set
  // body and the errors without it, which is sound only while no fetch can be running.
  std::mutex mu;
  std::string body;
  // fetchErr fails the fetch itself and yields no body to close; readErr lets the fetch succeed
  // and fails later, while the page is being read.
  Error fetchErr, readErr;
  std::atomic<int> fetches{0}, closes{0};
  std::vector<std::string> uprns;

  // Counts and records the call before looking at fetchErr, so failed fetches show up in fetches
  // and uprns too.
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
  // The base is built before council exists. The lambda therefore only stores this, and touches
  // council once a request makes it fetch; it also ties the handler to this object's address.
  Feed() : FeedHarness([this](const std::string& uprn) { return council(uprn); }) {}
};

const char* const kFourFields[] = {"Content-Type", "Charset", "Content-Disposition", "Filename"};

// Checks a whole calendar answer; uids must be in the order the events are written, not just the
// same set.
void expectCalendar(const ResponseRecorder& w, std::vector<std::string> uids) {
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/calendar");
  EXPECT_EQ(w.sentHeader.Get("Charset"), "utf-8");
  EXPECT_EQ(w.sentHeader.Get("Content-Disposition"), "inline");
  EXPECT_EQ(w.sentHeader.Get("Filename"), "collections.ics");
  EXPECT_TRUE(w.body.starts_with("BEGIN:VCALENDAR\r\n")) << w.body;
  EXPECT_TRUE(w.body.ends_with("END:VCALENDAR\r\n")) << w.body;
  std::vector<std::string> got;
  // The pattern is 6 characters long, so at += 6 lands on the first character of the ID. The next
  // search starts there and can still use the line break that ends this ID.
  for (std::size_t at = 0; (at = w.body.find("\r\nUID:", at)) != std::string::npos;) {
    at += 6;
    got.push_back(w.body.substr(at, w.body.find("\r\n", at) - at));
  }
  EXPECT_EQ(got, uids);
}

// body must end in a newline and so cannot be empty. It has to arrive as two writes: "No
// collection data found\n" is expected as the text and then "\n". None of the calendar's header
// fields may be left on the error.
void expectBadRequest(const ResponseRecorder& w, std::string body) {
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, body);
  EXPECT_THAT(w.writes, ElementsAre(body.substr(0, body.size() - 1), "\n"));
  for (const char* f : kFourFields) EXPECT_FALSE(w.sentHeader.Has(f)) << f;
}

// With nothing cached, the fallback to the stale cache has no collections to offer and ends in a
// 400. The second get must fetch again, because a failed fetch does not make the empty cache count
// as young.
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
  // The checks on lines() here and after the next request expect just what was logged since the
  // previous call.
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

// Cached answers come from a per-thread copy of the cache: on one thread,
// each record must still serve its own cache, and the one it has now.
TEST(Feed, CachedAnswersOnOneThreadAreEachRecordsCurrentCache) {
  auto a = std::make_unique<Feed>();
  Feed b;
  a->council.body = page({kBlack});
  b.council.body = page({kGrey});
  // Round 0 fetches for both records and round 1 reads both caches in turn, so a copy kept for the
  // wrong record would show the other one's ID.
  for (int round = 0; round < 2; ++round) {  // the first round refreshes
    expectCalendar(a->get(), {"1234"});
    expectCalendar(b.get(), {"1235"});
  }
  // Only b's clock moves, so b refreshes while a stays young and must still give its first answer.
  b.now += 25h;
  b.council.body = page({kGrey, kBlack});
  expectCalendar(b.get(), {"1234", "1235"});
  expectCalendar(b.get(), {"1234", "1235"});
  expectCalendar(a->get(), {"1234"});

  a = std::make_unique<Feed>();  // a new record, likely where the old one was
  a->council.body = page({});
  expectBadRequest(a->get(), "No collection data found\n");
  expectBadRequest(a->get(), "No collection data found\n");
  EXPECT_EQ(a->council.fetches, 1);
  EXPECT_EQ(b.council.fetches, 2);
}

// A page without a job list is answered with its own 400 even though older collections are held.
// The cache keeps both its contents and its age, as the later fallback and the third fetch show.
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
  // Two fetches, two closes: the body is closed when parsing fails as well.
  EXPECT_EQ(f.council.closes, 2);

  // Still stale, and the old collections are still there for the fallback.
  f.council.fetchErr = Error("down");
  expectCalendar(f.get(), {"1234"});
  EXPECT_EQ(f.council.fetches, 3);
}

// Unlike a page without a job list, a body that breaks off while being read falls back to the old
// collections with a 200.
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

// An empty list is a valid answer: it is stored, so the second 400 comes from the cache without a
// fetch.
TEST(Feed, EmptyJobListIsStoredAndMakesTheCacheYoung) {
  Feed f;
  f.council.body = page({});
  expectBadRequest(f.get(), "No collection data found\n");
  expectBadRequest(f.get(), "No collection data found\n");
  EXPECT_EQ(f.council.fetches, 1);
}

// The lines of one request, in order.
std::vector<std::string> linesOf(const std::vector<std::string>& lines, const std::string& id) {
  std::vector<std::string> out;
  // The spaces around the ID matter: without the last one, request 1 would also collect the lines
  // of requests 10 to 16.
  for (const auto& l : lines)
    if (l.find(" req:" + id + " ") != std::string::npos) out.push_back(l);
  return out;
}

// Each such line is a request that found the cache stale, so the count tells a held fetch how many
// requests have got that far.
std::size_t fetchingLines(const std::vector<std::string>& lines) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.ends_with(" Fetching a fresh copy of data\n");
  }));
}

// For each outcome, one request fills the cache with kBlack, the clock makes it stale, and 16
// requests then arrive together. The council may see one hit, yet each request must give the same
// answer and log the outcome under its own ID.
TEST(Feed, StaleRequestsDuringARefreshShareItsOneFetch) {
  ASSERT_NE(testing::council, nullptr);
  constexpr int kRequests = 16;
  // 31 February does not exist. The row is still kept, logged as invalid, and expected ahead of
  // the dated one.
  const Row kBadDate{"1236", "Empty Standard General Waste", "31/02/2019 07:00:00", "Refuse"};
  const struct {
    std::string name, page, mode;
    int status;
    int wantStatus;
    std::vector<std::string> wantUids;  // for a 200
    std::string wantBody;               // for a 400
    std::vector<std::string> wantLines; // after "Fetching a fresh copy of data"; ID is the request's
  } cases[] = {
      {"refreshed", page({kGrey, kBadDate}), "slow:200", 200, 200, {"1236", "1235"}, "",
       {"[ERR] req:ID Invalid date: 31/02/2019 07:00:00\n"}},
      {"fetchfails", "down", "slow:200", 500, 200, {"1234"}, "",
       {"[ERR] req:ID Error fetching data: error fetching data: down - serving stale cache...\n"}},
      {"nojoblist", "<html><body><p>Sorry</p></body></html>", "slow:200", 200, 400, {},
       "no collection data found in HTML\n", {"[ERR] req:ID No data found for UPRN: s-nojoblist\n"}},
      {"parsefails", page({kGrey}), "badgzip", 200, 200, {"1234"}, "",
       {"[ERR] req:ID Error parsing data: gzip: invalid block type - serving stale cache...\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uprn = "s-" + c.name;
    // The fetch lambda is needed to build the harness it waits on, so it goes through a pointer
    // that is filled in afterwards. gather stays false for the first request, which would
    // otherwise wait for 16 lines that cannot come.
    testing::FeedHarness* harness = nullptr;
    bool gather = false;
    // Lets the fetch go only once every request is in, so all of them find it running.
    testing::FeedHarness f([&](const std::string& u) {
      if (gather) harness->waitForLines([&](const auto& lines) { return fetchingLines(lines) >= kRequests; });
      return fetchRemote(u);
    }, uprn);
    harness = &f;
    testing::council->setPage(uprn, page({kBlack}));
    ASSERT_EQ(f.get("0").status, 200);
    // Drops the first request's line, so that the line total at the end covers the 16 requests
    // alone.
    f.lines();
    f.now += 25h;
    testing::council->setPage(uprn, c.page);
    testing::council->setStatus(uprn, c.status);
    testing::council->setMode(uprn, c.mode);
    const long before = testing::council->hits(uprn);
    gather = true;

    std::vector<ResponseRecorder> answers(kRequests);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of a vector that is already full size, so no lock is
    // needed; the joins come before any slot is read.
    for (int i = 0; i < kRequests; ++i) threads.emplace_back([&, i] { answers[i] = f.get(std::to_string(i + 1)); });
    for (auto& t : threads) t.join();

    EXPECT_EQ(testing::council->hits(uprn), before + 1);
    const auto lines = f.lines();
    for (int i = 0; i < kRequests; ++i) {
      const std::string id = std::to_string(i + 1);
      std::vector<std::string> want = {"[INF] req:" + id + " Fetching a fresh copy of data\n"};
      // l is a copy because replace changes it. The first "ID" in each template is the one after
      // "req:".
      for (std::string l : c.wantLines) want.push_back(l.replace(l.find("ID"), 2, id));
      EXPECT_EQ(linesOf(lines, id), want);
      if (c.wantStatus == 200) {
        expectCalendar(answers[i], c.wantUids);
      } else {
        expectBadRequest(answers[i], c.wantBody);
      }
    }
    // With one outcome line per case this is 16 * 2 = 32, which also rules out lines that carry
    // some other ID.
    EXPECT_EQ(lines.size(), kRequests * (1 + c.wantLines.size()));
  }
}

// A fetch that the test holds until it lets it go.
struct HeldFetch {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, inside = false, release = false;

  // Returns at once while hold is false, so the request that fills the cache passes. Otherwise it
  // reports that it is inside and sleeps; the wait gives up mu, which lets waitInside and letGo
  // take it.
  void pass() {
    std::unique_lock<std::mutex> lock(mu);
    if (!hold) return;
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }
  void waitInside() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(mu);
    // release is not reset, so one HeldFetch can hold back one stretch of fetches only.
    release = true;
    cv.notify_all();
  }
};

// Request 1 is held inside its fetch while request 2 waits for it. After 1ms request 2 falls back
// to the old 1234, and request 1 still stores and serves 1235 once released.
TEST(Feed, AWaiterGivesUpAtTheBoundAndServesTheStaleCache) {
  Feed f;
  HeldFetch held;
  f.h = f.s.handleCollections([&](const std::string& uprn) {
    held.pass();
    return f.council(uprn);
  });
  f.s.refresh.waitBound = 1ms;
  f.council.body = page({kBlack});
  f.get();
  f.now += 25h;
  f.council.body = page({kGrey});
  held.hold = true;
  ResponseRecorder first;
  std::thread runner([&] { first = f.get("1"); });
  // Without this, request 2 could arrive first and become the one that is held, blocking the test
  // thread before letGo.
  held.waitInside();

  expectCalendar(f.get("2"), {"1234"});
  EXPECT_THAT(linesOf(f.lines(), "2"),
              ElementsAre("[INF] req:2 Fetching a fresh copy of data\n",
                          "[ERR] req:2 Error fetching data: gave up after 1ms waiting for the fetch already "
                          "in progress - serving stale cache...\n"));
  held.letGo();
  runner.join();
  expectCalendar(first, {"1235"});
  // One fetch filled the cache and one was held; the request that gave up made none of its own.
  EXPECT_EQ(f.council.fetches, 2);
}

TEST(Feed, ARefreshThatThrowsFailsItsSharersAndLeavesTheGateOpen) {
  Feed f;
  bool fail = true;
  f.h = f.s.handleCollections([&](const std::string& uprn) {
    if (fail) {
      // Holds the throw back until both requests have announced a fetch, so the failure happens
      // with the second one already on its way in.
      f.waitForLines([](const auto& lines) { return fetchingLines(lines) >= 2; });
      throw std::runtime_error("boom");
    }
    return f.council(uprn);
  });
  f.s.refresh.waitBound = 20s;
  // An exception that leaves a thread's function ends the program, so it is caught here and handed
  // back as text.
  auto thrown = [&](const std::string& id) {
    try {
      f.get(id);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("nothing thrown");
  };
  std::string a, b;
  std::thread t1([&] { a = thrown("1"); });
  std::thread t2([&] { b = thrown("2"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "boom");
  EXPECT_EQ(b, "boom");

  fail = false;
  f.council.body = page({kBlack});
  expectCalendar(f.get("3"), {"1234"});
  // The throwing fetch does not reach the council, so the one count belongs to request 3, which
  // shows that a failure does not block later refreshes.
  EXPECT_EQ(f.council.fetches, 1);
}

TEST(Feed, ARequestThatFindsTheRefreshJustDoneServesTheCache) {
  Feed f;
  f.council.body = page({kBlack});
  f.get();
  f.now += 25h;
  f.council.body = page({kGrey});
  f.lines();
  // Another request refreshes between this one's look at the cache and its
  // turn at the gate.
  bool interleave = true;
  // The first clock reading of request 1 runs the whole of request 2. exchange clears the flag
  // before the nested call, whose own clock reading would otherwise start yet another request.
  f.s.monoNow = [&] {
    if (std::exchange(interleave, false)) f.get("2");
    return f.now;
  };
  expectCalendar(f.get("1"), {"1235"});
  EXPECT_EQ(f.council.fetches, 2);
  EXPECT_THAT(linesOf(f.lines(), "1"), ElementsAre("[DBG] req:1 Skipping update and serving data from cache\n"));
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
  // The threads read the time while others advance it, so it comes from an atomic count of hours
  // and not from the plain f.now.
  f.s.monoNow = [&] { return std::chrono::steady_clock::time_point(std::chrono::hours(1000 + clock.load())); };
  std::atomic<int> calls{0};
  f.h = f.s.handleCollections([&](const std::string&) -> FetchResult {
    int n = ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(n % 5));  // a slow council
    // Odd calls give schedule A and even calls schedule B, so each refresh replaces every ID in
    // the cache.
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
    // Together with the check below this catches a mixture: 40 events, and the first ID of exactly
    // one schedule.
    EXPECT_EQ(begins, 40u);
    bool a0 = a.body.find("UID:A0\r\n") != std::string::npos;
    bool b0 = a.body.find("UID:B0\r\n") != std::string::npos;
    EXPECT_NE(a0, b0) << "one schedule, whole";
  }
  // How many refreshes happen depends on thread timing, so only the first one, into an empty
  // cache, can be relied on.
  EXPECT_GE(calls.load(), 1);
}

}  // namespace
}  // namespace kerbday
