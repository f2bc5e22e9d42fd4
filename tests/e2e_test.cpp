// The service end to end: the real binary, spoken to over raw HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/joblist.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/service_binary.hpp"
#include "support/standin.hpp"

namespace kerbday {
namespace {

using ::testing::HasSubstr;
using testing::Process;

const testing::ServiceBinary& kBinary = testing::serviceBinary();

// Starts the binary on loopback and learns its port from the log. If the expected line never shows
// up, port stays 0, so tests assert on it before the first ask.
struct Service {
  std::unique_ptr<Process> p;
  int port = 0;

  explicit Service(std::map<std::string, std::optional<std::string>> env,
                   std::vector<std::string> args = {}) {
    // emplace leaves an entry alone that the caller already supplied, so these are defaults only:
    // a test passing UPRN 42 keeps 42.
    env.emplace("NO_COLOR", std::nullopt);
    env.emplace("UPRN", "100012345678");
    // Port 0 lets the system pick a free one, so services can run side by side without clashing.
    args.push_back("-http=127.0.0.1:0");
    p = std::make_unique<Process>(kBinary.program, kBinary.argsWith(std::move(args)), std::move(env));
    // The path after the digits matters: stderr is read while the process is still writing, and
    // without it a port cut off in the middle could match.
    static const std::regex line(R"(Serving calendar at http://127\.0\.0\.1:(\d+)/collections\.ics\n)");
    testing::waitFor([&] {
      std::smatch m;
      std::string err = p->stderrText();
      if (std::regex_search(err, m, line)) port = std::stoi(m[1]);
      return port != 0;
    });
  }
  testing::Answer ask(const std::string& method, const std::string& target) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // An answer to HEAD has headers but no body, whatever length it announces, so the reader has
    // to know the method.
    return testing::exchange("127.0.0.1", port, req, method == "HEAD");
  }
};

// A proxy address on which nothing listens: every fetch fails at once, on loopback.
std::string deadProxy() { return "http://127.0.0.1:9"; }

// Spelling variants of the feed path redirect on GET but are 404 for POST and PUT, and the exact
// path answers other methods with 405 and an Allow header. A redirect keeps the query: Location
// carries it with a plain &, while the link in the HTML body has it escaped as &amp;.
TEST(Router, AnswersOfTheServiceForEverythingButTheFeed) {
  Service s({{"HTTPS_PROXY", deadProxy()}});
  ASSERT_NE(s.port, 0) << s.p->stderrText();

  const std::string redirectBody = "<a href=\"/collections.ics\">Moved Permanently</a>.\n\n";
  const struct {
    std::string method, target;
    int status;
    std::string location, allow, contentType, body;
  } cases[] = {
      {"GET", "/collections.ics/", 301, "/collections.ics", "", "text/html; charset=utf-8", redirectBody},
      {"GET", "/Collections.ICS", 301, "/collections.ics", "", "text/html; charset=utf-8", redirectBody},
      {"GET", "/COLLECTIONS.ICS/", 301, "/collections.ics", "", "text/html; charset=utf-8", redirectBody},
      {"GET", "//collections.ics", 301, "/collections.ics", "", "text/html; charset=utf-8", redirectBody},
      {"GET", "/./collections.ics", 301, "/collections.ics", "", "text/html; charset=utf-8", redirectBody},
      {"GET", "/a/../collections.ics", 301, "/collections.ics", "", "text/html; charset=utf-8", redirectBody},
      {"GET", "/collections.ics/?a=1&b=2", 301, "/collections.ics?a=1&b=2", "", "text/html; charset=utf-8",
       "<a href=\"/collections.ics?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
      {"GET", "/", 404, "", "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/collections", 404, "", "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/collections.ics", 405, "", "GET, OPTIONS", "text/plain; charset=utf-8", "Method Not Allowed\n"},
      {"DELETE", "/collections.ics", 405, "", "GET, OPTIONS", "text/plain; charset=utf-8", "Method Not Allowed\n"},
      {"HEAD", "/collections.ics", 405, "", "GET, OPTIONS", "text/plain; charset=utf-8", ""},
      {"OPTIONS", "/collections.ics", 200, "", "GET, OPTIONS", "", ""},
      {"POST", "/collections.ics/", 404, "", "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"PUT", "/Collections.ICS", 404, "", "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"OPTIONS", "/other", 404, "", "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "*", 405, "", "GET, OPTIONS", "text/plain; charset=utf-8", "Method Not Allowed\n"},
  };
  // An empty location, allow or contentType in the table is compared too, so a header that turns
  // up where none is expected fails the case.
  for (const auto& c : cases) {
    auto a = s.ask(c.method, c.target);
    std::string what = c.method + " " + c.target;
    EXPECT_EQ(a.status, c.status) << what;
    EXPECT_EQ(a.get("Location"), c.location) << what;
    EXPECT_EQ(a.get("Allow"), c.allow) << what;
    EXPECT_EQ(a.get("Content-Type"), c.contentType) << what;
    EXPECT_EQ(a.body, c.body) << what;
    EXPECT_EQ(a.get("Server"), "kerbday/0.2") << what;
    EXPECT_TRUE(a.has("Date")) << what;
  }

  // OPTIONS * is the HTTP server's own: no Server header, no request number.
  auto star = s.ask("OPTIONS", "*");
  EXPECT_EQ(star.status, 200);
  EXPECT_EQ(star.get("Content-Length"), "0");
  EXPECT_FALSE(star.has("Server"));
  EXPECT_EQ(s.p->stderrText().find("OPTIONS *"), std::string::npos);
}

TEST(Feed, UnreachableCouncilGives400AndNumberedLogLines) {
  Service s({{"HTTPS_PROXY", deadProxy()}});
  ASSERT_NE(s.port, 0) << s.p->stderrText();
  auto a = s.ask("GET", "/collections.ics?ignored=1");
  // The log speaks of a stale cache, but nothing has been fetched successfully yet, so there is no
  // calendar to fall back on and the answer is 400.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "No collection data found\n");
  EXPECT_EQ(a.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.get("Server"), "kerbday/0.2");
  EXPECT_FALSE(a.has("Filename"));
  auto b = s.ask("GET", "/collections.ics");
  EXPECT_EQ(b.status, 400);

  // The client can have its answer before the closing log line is readable, so the test waits for
  // the end of request 2 before it takes the log.
  testing::waitFor([&] { return s.p->stderrText().find("req:2 -->") != std::string::npos; });
  std::string err = s.p->stderrText();
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )";
  // The pieces join without gaps, so the four lines of request 1 and the first of request 2 must
  // follow each other directly. regex_search lets startup lines come before them and the rest of
  // request 2 after.
  const std::string want =
      stamp + R"(\[INF\] req:1 <-- GET /collections\.ics\?ignored=1 from 127\.0\.0\.1:\d+\n)" +
      stamp + R"(\[INF\] req:1 Fetching a fresh copy of data\n)" +
      stamp + R"(\[ERR\] req:1 Error fetching data: Get ".*100012345678": proxyconnect tcp: dial tcp )"
               R"(127\.0\.0\.1:9: connect: connection refused - serving stale cache\.\.\.\n)" +
      stamp + R"(\[WRN\] req:1 --> 400 \(Bad Request\) in [0-9.]+(ns|µs|ms|s)\n)" +
      stamp + R"(\[INF\] req:2 <-- GET /collections\.ics from 127\.0\.0\.1:\d+\n)";
  EXPECT_TRUE(std::regex_search(err, std::regex(want))) << err;
}

// A UPRN outside ASCII, from the environment or the command line, is fetched
// as the UTF-8 it was given.
TEST(Feed, AUPRNOutsideASCIIIsFetchedAsGiven) {
  // The literal is split before the d because d is a hex digit and would otherwise be read as part
  // of the \xB3 escape.
  const std::string uprn = "\xC5\x81\xC3\xB3" "d\xC5\xBA\xE2\x82\xAC";  // a Polish city and the euro sign
  for (bool fromFlag : {false, true}) {
    // In the flag run the environment holds 1 instead, so finding the long value in the log also
    // proves that the flag takes precedence.
    Service s({{"HTTPS_PROXY", deadProxy()}, {"UPRN", fromFlag ? "1" : uprn}},
              fromFlag ? std::vector<std::string>{"-uprn=" + uprn} : std::vector<std::string>{});
    ASSERT_NE(s.port, 0) << s.p->stderrText();
    EXPECT_EQ(s.ask("GET", "/collections.ics").status, 400);
    testing::waitFor([&] { return s.p->stderrText().find("req:1 -->") != std::string::npos; });
    // The error quotes the URL of the failed fetch, which shows the UPRN without any council. The
    // text on both sides pins the whole value: neither percent-encoding nor extra characters would
    // match.
    EXPECT_THAT(s.p->stderrText(), HasSubstr("uprn=" + uprn + "\": proxyconnect")) << fromFlag;
  }
}

// The service against the stand-in council, reached through its proxy as the
// release binary reaches the real one.
struct WithCouncil {
  // Declared before service and therefore destroyed after it, so the council outlives the process
  // that talks to it.
  testing::Standin council;
  std::unique_ptr<Service> service;
  const std::string uprn = "100012345678";

  explicit WithCouncil(std::vector<std::string> args = {},
                       std::map<std::string, std::optional<std::string>> env = {},
                       std::vector<std::string> councilArgs = {})
      : council(std::move(councilArgs)) {
    // Leaves service null. Tests must check council.failed() before they use service or log(),
    // which dereferences it.
    if (council.failed()) return;
    env.emplace("HTTPS_PROXY", council.proxyURL());
    env.emplace("SSL_CERT_FILE", council.caPath());
    env.emplace("NO_PROXY", std::nullopt);
    env.emplace("no_proxy", std::nullopt);
    service = std::make_unique<Service>(std::move(env), std::move(args));
  }
  std::string log() const { return service->p->stderrText(); }
  // Returns nothing when the text fails to appear; the expectation that follows in the test then
  // reports it with the log.
  void waitForLog(const std::string& text) const {
    testing::waitFor([&] { return log().find(text) != std::string::npos; });
  }
};

// Input for kCalendar, deliberately awkward: the latest date comes first, two rows share a start,
// one id and one description contain characters that calendar text must escape, and one
// description is too long for a single line.
const std::vector<testing::Row> kSchedule = {
    {"5,6;x", "Empty Standard Garden Waste", "31/12/2019 23:00:00", "Garden; see notes", "green-waste-bin-type"},
    {"99", "Empty Standard Mixed Recycling", "07/01/2019 07:00:00",
     "Please put the bin at the gate by 7am on the day of collection", "recyclable-bin-type"},
    {"1234", "Empty Standard General Waste", "07/01/2019 07:00:00", "Refuse", "non-recyclable-bin-type"},
};

std::string crlf(std::vector<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Events are ordered by start, and the two that tie come out as 1234, then 99, the reverse of
// their rows. Each lasts two hours, so the one at 23:00 on 31 December ends at 01:00 in the next
// year. The folded description breaks after 73 octets, 75 with its CRLF; of the two spaces on the
// next line the first marks the fold and the second belongs to the text.
const std::string kCalendar = crlf({
    "BEGIN:VCALENDAR",
    "PRODID:-//" KERBDAY_PUBLISHER_DOMAIN "/kerbday 0.2//EN",
    "VERSION:2.0",
    "BEGIN:VEVENT",
    "COLOR:black",
    "DESCRIPTION:Empty Standard General Waste Refuse",
    "DTEND;VALUE=DATE-TIME:20190107T090000",
    "DTSTAMP;VALUE=DATE-TIME:20190107T070000",
    "DTSTART;VALUE=DATE-TIME:20190107T070000",
    "SUMMARY:Black Bin (General Waste)",
    "UID:1234",
    "END:VEVENT",
    "BEGIN:VEVENT",
    "COLOR:silver",
    "DESCRIPTION:Empty Standard Mixed Recycling Please put the bin at the gate",
    "  by 7am on the day of collection",
    "DTEND;VALUE=DATE-TIME:20190107T090000",
    "DTSTAMP;VALUE=DATE-TIME:20190107T070000",
    "DTSTART;VALUE=DATE-TIME:20190107T070000",
    "SUMMARY:Grey Bin (Mixed Recycling)",
    "UID:99",
    "END:VEVENT",
    "BEGIN:VEVENT",
    "COLOR:saddlebrown",
    "DESCRIPTION:Empty Standard Garden Waste Garden\\; see notes",
    "DTEND;VALUE=DATE-TIME:20200101T010000",
    "DTSTAMP;VALUE=DATE-TIME:20191231T230000",
    "DTSTART;VALUE=DATE-TIME:20191231T230000",
    "SUMMARY:Brown Bin (Garden Waste)",
    "UID:5\\,6\\;x",
    "END:VEVENT",
    "END:VCALENDAR",
});

TEST(Feed, CalendarFromTheCouncilThenFromTheCache) {
  WithCouncil w;
  ASSERT_FALSE(w.council.failed()) << w.council.error();
  ASSERT_NE(w.service->port, 0) << w.log();
  w.council.setPage(w.uprn, testing::jobListPage(kSchedule));

  auto first = w.service->ask("GET", "/collections.ics");
  EXPECT_EQ(first.status, 200) << w.log();
  EXPECT_EQ(first.body, kCalendar);
  EXPECT_EQ(first.get("Content-Type"), "text/calendar");
  EXPECT_EQ(first.get("Charset"), "utf-8");
  EXPECT_EQ(first.get("Content-Disposition"), "inline");
  EXPECT_EQ(first.get("Filename"), "collections.ics");
  EXPECT_EQ(first.get("Server"), "kerbday/0.2");

  // Young: answered from memory, even when the council has changed its mind.
  w.council.setStatus(w.uprn, 500);
  // The council would now answer 500, so an unchanged body together with a hit count still at 1
  // shows that no second fetch took place.
  auto second = w.service->ask("GET", "/collections.ics");
  EXPECT_EQ(second.body, kCalendar);
  EXPECT_EQ(w.council.hits(w.uprn), 1);
  w.waitForLog("req:2 -->");
  EXPECT_THAT(w.log(), HasSubstr("[DBG] req:2 Skipping update and serving data from cache\n"));
  EXPECT_THAT(w.council.proxyLog().at(0), HasSubstr(":443"));
}

// Neither failure may leave anything in the cache, so each of the three requests fetches again and
// the last one succeeds. The two 400 bodies differ: a failed fetch without a cache says "No
// collection data found", a page that arrived without a job list says "no collection data found in
// HTML".
TEST(Feed, CouncilAnswersThatAreNotAJobList) {
  WithCouncil w;
  ASSERT_FALSE(w.council.failed()) << w.council.error();
  ASSERT_NE(w.service->port, 0) << w.log();

  // No page for this UPRN: the stand-in answers 404 "Not Found".
  auto missing = w.service->ask("GET", "/collections.ics");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "No collection data found\n");
  w.waitForLog("req:1 -->");
  EXPECT_THAT(w.log(), HasSubstr("[ERR] req:1 Error fetching data: error fetching data: Not Found - "
                                 "serving stale cache...\n"));

  w.council.setPage(w.uprn, "<html><body><h1>Service unavailable</h1></body></html>");
  auto notAList = w.service->ask("GET", "/collections.ics");
  EXPECT_EQ(notAList.status, 400);
  EXPECT_EQ(notAList.body, "no collection data found in HTML\n");
  EXPECT_EQ(notAList.get("Content-Type"), "text/plain; charset=utf-8");
  w.waitForLog("req:2 -->");
  EXPECT_THAT(w.log(), HasSubstr("[ERR] req:2 No data found for UPRN: 100012345678\n"));

  w.council.setPage(w.uprn, testing::jobListPage(kSchedule));
  // The body must equal the uncompressed one, so the service has to unpack the answer before
  // parsing it.
  w.council.setMode(w.uprn, "gzip");
  auto good = w.service->ask("GET", "/collections.ics");
  EXPECT_EQ(good.body, kCalendar);
  EXPECT_EQ(w.council.hits(w.uprn), 3);
}

TEST(Feed, AHostileCouncilErrorPageIsLoggedEscapedOnOneLine) {
  WithCouncil w;
  ASSERT_FALSE(w.council.failed()) << w.council.error();
  ASSERT_NE(w.service->port, 0) << w.log();
  w.council.setPage(w.uprn, "unused");
  w.council.setMode(w.uprn, "hostile-error");
  EXPECT_EQ(w.service->ask("GET", "/collections.ics").status, 400);
  w.waitForLog("req:1 -->");

  const std::string err = w.log();
  const std::string want =
      "[ERR] req:1 Error fetching data: error fetching data: <h1>Server Error</h1>\\n"
      "2026-12-20T14:03:07.250Z [INF] req:1 --> 200 (OK) in 1.2ms\\n"
      R"(\x1b[2J\x1b]0;owned\x07\x1b[31m\r\u009b0m\xff\xfe\u202eend - serving stale cache...)" "\n";
  EXPECT_THAT(err, HasSubstr(want));
  // Nothing but the service's own lines, each beginning with a timestamp,
  // and no ESC, CR, BEL, C1 CSI or stray octet anywhere (colour is off).
  const std::regex ownLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) \[(ALL|ERR|WRN|INF|DBG)\] .*)");
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, ownLine)) << line;
  EXPECT_EQ(err.find_first_of("\x1b\r\x07\xff"), std::string::npos) << err;
  // U+009B takes two octets, so it is searched as a pair. C2 alone may occur legitimately, for
  // instance in the micro sign of a logged duration.
  EXPECT_EQ(err.find("\xc2\x9b"), std::string::npos) << err;
}

TEST(Feed, AHostileDescriptionComesOutAsCalendarText) {
  WithCouncil w;
  ASSERT_FALSE(w.council.failed()) << w.council.error();
  ASSERT_NE(w.service->port, 0) << w.log();
  w.council.setPage(w.uprn, testing::jobListPage({{"1", "Empty Standard General Waste", "07/01/2019 07:00:00",
                                                   "one&#13;&#10;two&#13;three&#x1b;[2J&#x7;\xff\xfe\xc2\x9bx"}}));
  auto a = w.service->ask("GET", "/collections.ics");
  EXPECT_EQ(a.status, 200) << w.log();
  // CR LF and a lone CR each become one escaped line break. ESC, BEL and U+009B vanish, leaving
  // the harmless-looking [2J as plain text, and the two invalid octets turn into one U+FFFD each.
  EXPECT_THAT(a.body, HasSubstr("\r\nDESCRIPTION:Empty Standard General Waste one\\ntwo\\nthree[2J"
                                "\xEF\xBF\xBD\xEF\xBF\xBDx\r\n"));
}

TEST(Feed, CertificatesTheCAFileDoesNotVouchForAreRefused) {
  for (const char* kind : {"wrong-host", "unknown-ca", "expired"}) {
    WithCouncil w({}, {}, {"--cert", kind});
    ASSERT_FALSE(w.council.failed()) << w.council.error();
    ASSERT_NE(w.service->port, 0) << w.log();
    // The page is a good one, so a service that accepted the certificate would answer 200 and the
    // test would notice.
    w.council.setPage(w.uprn, testing::jobListPage(kSchedule));
    auto a = w.service->ask("GET", "/collections.ics");
    EXPECT_EQ(a.status, 400) << kind;
    EXPECT_EQ(a.body, "No collection data found\n") << kind;
    w.waitForLog("req:1 -->");
    // Other fetch errors lead to the same 400, so the log has to name certificate verification as
    // the cause. The hit count of 0 below shows that the connection ended before the page was
    // requested.
    EXPECT_THAT(w.log(), HasSubstr("100012345678\": tls: failed to verify certificate: ")) << kind;
    EXPECT_EQ(w.council.hits(w.uprn), 0) << kind;
  }
}

// A flag that is present but empty must not count as a value. The council has a page for 42 only,
// so the 200 and the single hit show that the UPRN came from the environment.
TEST(Feed, EmptyFlagFallsBackToTheEnvironment) {
  WithCouncil w({"-uprn="}, {{"UPRN", "42"}});
  ASSERT_FALSE(w.council.failed()) << w.council.error();
  ASSERT_NE(w.service->port, 0) << w.log();
  w.council.setPage("42", testing::jobListPage(kSchedule));
  EXPECT_EQ(w.service->ask("GET", "/collections.ics").status, 200);
  EXPECT_EQ(w.council.hits("42"), 1);
}

}  // namespace
}  // namespace kerbday
