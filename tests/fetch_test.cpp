// fetchRemote against the stand-in council. The origin is the build's
// council origin, reached the way the release binary reaches the stand-in:
// through its CONNECT proxy, trusting its test CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "server.hpp"
#include "support/council_env.hpp"

namespace kerbday {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Standin;
using testing::council;

const std::string kOrigin = KERBDAY_COUNCIL_ORIGIN;
const std::string kPath = "/MyCollectionDay/SearchByAjax/GetBartecJobList?uprn=";


struct Outcome {
  bool ok = false;
  std::string body;  // the page on success
  Error err;         // the fetch error, or the body's read error on success
};

Outcome fetch(const std::string& uprn) {
  Outcome o;
  auto [body, err] = fetchRemote(uprn);
  if (err) {
    EXPECT_EQ(body, nullptr) << uprn;
    o.err = err;
    return o;
  }
  o.ok = true;
  auto [text, readErr] = readAll(*body);
  body->Close();
  o.body = std::move(text);
  o.err = readErr;
  return o;
}

void page(const std::string& uprn, const std::string& body, int status = 200,
          const std::string& mode = "") {
  council->setPage(uprn, body);
  if (status != 200) council->setStatus(uprn, status);
  if (!mode.empty()) council->setMode(uprn, mode);
}

TEST(FetchRemote, OnlyExactly200Succeeds) {
  ASSERT_NE(council, nullptr);
  const struct {
    std::string uprn, body;
    int status;
    std::string mode;
    bool ok;
    std::string want;  // the body on success, else the error text
  } cases[] = {
      {"100", "<html><table></table></html>", 200, "", true, "<html><table></table></html>"},
      {"101", "", 200, "", true, ""},
      {"102", "{\"json\": true}", 200, "", true, "{\"json\": true}"},
      {"103", "Not Found", 404, "", false, "error fetching data: Not Found"},
      {"104", "", 500, "", false, "error fetching data: "},
      {"105", "created", 201, "", false, "error fetching data: created"},
      {"106", "", 204, "", false, "error fetching data: "},
      {"107", "moved along", 302, "noloc:307", false, "error fetching data: moved along"},
      {"108", "end of the chain", 200, "redirect:3", true, "end of the chain"},
      {"109", "<p>zipped</p>", 200, "gzip", true, "<p>zipped</p>"},
      {"110", "<p>zipped error</p>", 503, "gzip", false, "error fetching data: <p>zipped error</p>"},
  };
  for (const auto& c : cases) page(c.uprn, c.body, c.status, c.mode);
  for (const auto& c : cases) {
    Outcome o = fetch(c.uprn);
    EXPECT_EQ(o.ok, c.ok) << c.uprn << ": " << o.err.message();
    if (c.ok) {
      EXPECT_EQ(o.body, c.want) << c.uprn;
      EXPECT_FALSE(o.err) << c.uprn << ": " << o.err.message();
    } else {
      EXPECT_EQ(o.err.message(), c.want) << c.uprn;
    }
  }
}

TEST(FetchRemote, UnknownUprnIsTheCouncils404) {
  ASSERT_NE(council, nullptr);
  EXPECT_EQ(fetch("999").err.message(), "error fetching data: Not Found");
}

TEST(FetchRemote, RequestGoesToTheOriginWithTheUprnUnchanged) {
  ASSERT_NE(council, nullptr);
  page("200", "x");
  ASSERT_TRUE(fetch("200&extra=1").ok);
  auto log = council->requestLog("200");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].substr(0, log[0].find('\t')), kPath + "200&extra=1");
  EXPECT_THAT(log[0], HasSubstr("\taccept-encoding=gzip\t"));
  std::string host = kOrigin.substr(kOrigin.find("://") + 3);
  if (host.find(':') == std::string::npos) host += ":443";
  EXPECT_THAT(council->proxyLog(), ::testing::Contains(host));
}

// Bytes that would end the request line are encoded, so the council gets one
// well-formed request for an odd UPRN (and answers 404) instead of an
// injected header.
TEST(FetchRemote, UprnCannotBreakTheRequestLine) {
  ASSERT_NE(council, nullptr);
  page("300", "x");
  for (const std::string& uprn : std::vector<std::string>{"300 HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /", "300\nX: y", "300 ",
                           std::string("300\0x", 5), "300\x7f"}) {
    EXPECT_EQ(fetch(uprn).err.message(), "error fetching data: Not Found") << uprn;
  }
  EXPECT_EQ(council->hits("300"), 0);
}

// The 200 body is handed on unread, so its failure reaches whoever reads it
// (the client's tests pin each failure's text); a failing non-200 body still
// gives what arrived before the failure.
TEST(FetchRemote, BodyFailures) {
  ASSERT_NE(council, nullptr);
  std::string half(3000, 'h');
  page("500", half + half, 200, "reset");
  page("504", half + half, 500, "reset");
  Outcome ok = fetch("500");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.body, half);
  EXPECT_TRUE(testing::readsAsReset(ok.err.message())) << ok.err.message();
  EXPECT_EQ(fetch("504").err.message(), "error fetching data: " + half);
}

TEST(FetchRemote, LargeErrorBodyIsCutAt64KiB) {
  ASSERT_NE(council, nullptr);
  page("600", "x", 500, "big");
  EXPECT_EQ(fetch("600").err.message(), "error fetching data: " + std::string(64 * 1024, 'x'));
}

// The client's errors come back unchanged.
TEST(FetchRemote, ConnectionClosedWithoutAnswer) {
  ASSERT_NE(council, nullptr);
  page("700", "x", 200, "refuse");
  EXPECT_EQ(fetch("700").err.message(), "Get \"" + kOrigin + kPath + "700\": EOF");
}

}  // namespace
}  // namespace kerbday
