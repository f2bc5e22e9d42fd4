// The HTTPS client against the stand-in council over real TLS on loopback,
// directly and through its CONNECT proxy.
#include "platform/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client_failure.hpp"
#include "platform/http_client_redirect.hpp"
#include "support/loopback_socket.hpp"
#include "support/standin.hpp"

namespace kerbday {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Standin;

constexpr std::string_view kPath = "/MyCollectionDay/SearchByAjax/GetBartecJobList?uprn=";

// The environment a client reads at its first request. Empty values unset.
void setClientEnv(const std::string& caFile, const std::string& proxy = "",
                  const std::string& noProxy = "") {
  auto set = [](const char* name, const std::string& v) {
    if (v.empty()) ::unsetenv(name);
    else ::setenv(name, v.c_str(), 1);
  };
  // Unset first: on Windows https_proxy and HTTPS_PROXY are one variable.
  for (const char* n : {"https_proxy", "no_proxy", "SSL_CERT_DIR", "HTTP_PROXY", "http_proxy",
                        "ALL_PROXY", "all_proxy"})
    ::unsetenv(n);
  set("SSL_CERT_FILE", caFile);
  set("HTTPS_PROXY", proxy);
  set("NO_PROXY", noProxy);
}

std::unique_ptr<HttpClient> clientFor(const Standin& s, const std::string& proxy = "",
                                      const std::string& noProxy = "",
                                      HttpClientOptions opts = {}) {
  setClientEnv(s.caPath(), proxy, noProxy);
  return std::make_unique<HttpClient>(std::move(opts));
}

struct Fetched {
  int status = 0;
  std::string body;
  Error getErr, readErr;
  HttpResponse resp;
};

Fetched get(HttpClient& c, const std::string& url, RequestOptions opts = {}) {
  Fetched f;
  auto [resp, err] = c.Get(url, opts);
  f.getErr = err;
  if (err) return f;
  f.status = resp.status;
  auto [body, readErr] = readAll(*resp.body);
  f.body = std::move(body);
  f.readErr = readErr;
  resp.body->Close();
  f.resp = std::move(resp);
  return f;
}

// A loopback port with nothing listening on it.
int closedPort() {
  loopback::startSockets();
  loopback::Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  loopback::closeSocket(fd);
  return ntohs(a.sin_port);
}

std::string field(const std::string& logLine, const std::string& name) {
  std::size_t p = logLine.find("\t" + name + "=");
  if (p == std::string::npos) return "<absent>";
  p += name.size() + 2;
  return logLine.substr(p, logLine.find('\t', p) - p);
}

TEST(HttpClient, StatusAndBodyAsSent) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  const struct {
    std::string uprn, body;
    int status;
  } cases[] = {
      {"ok", "<html>jobs</html>", 200}, {"empty", "", 200},    {"text", "not html at all", 200},
      {"missing", "Not Found", 404},    {"err", "", 500},      {"created", "made", 201},
      {"nocontent", "", 204},           {"teapot", "short and stout", 418},
  };
  for (const auto& c : cases) {
    if (c.uprn != "missing") s.setPage(c.uprn, c.body);
    if (c.status != 200 && c.uprn != "missing") s.setStatus(c.uprn, c.status);
  }
  auto client = clientFor(s);
  for (const auto& c : cases) {
    Fetched f = get(*client, s.url(c.uprn));
    ASSERT_FALSE(f.getErr) << c.uprn << ": " << f.getErr.message();
    EXPECT_EQ(f.status, c.status) << c.uprn;
    EXPECT_EQ(f.body, c.body) << c.uprn;
    EXPECT_FALSE(f.readErr) << c.uprn << ": " << f.readErr.message();
    EXPECT_EQ(f.resp.url, s.url(c.uprn));
  }
}

// The status is the first line of the answer's header. A later field line,
// or a trailer, that looks like a status line changes neither the status nor
// the header.
TEST(HttpClient, OnlyTheFirstLineIsTheStatusLine) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  const struct {
    std::string uprn, mode;
    int status;
  } cases[] = {
      {"field", "headerline:HTTP/1.1 500: Internal Server Error", 200},
      {"field404", "headerline:HTTP/1.1 200: OK", 404},
      {"trailer", "trailer:HTTP/1.1 500 Internal: Server Error", 200},
      {"trailer404", "trailer:HTTP/1.1 200 OK: yes", 404},
      {"late", "trailer:X-Late: 1", 200},
  };
  for (const auto& c : cases) {
    s.setPage(c.uprn, "<html>" + c.uprn + "</html>");
    if (c.status != 200) s.setStatus(c.uprn, c.status);
    s.setMode(c.uprn, c.mode);
  }
  auto client = clientFor(s);
  for (const auto& c : cases) {
    Fetched f = get(*client, s.url(c.uprn));
    ASSERT_FALSE(f.getErr) << c.uprn << ": " << f.getErr.message();
    EXPECT_EQ(f.status, c.status) << c.uprn;
    EXPECT_EQ(f.body, "<html>" + c.uprn + "</html>") << c.uprn;
    EXPECT_FALSE(f.readErr) << c.uprn << ": " << f.readErr.message();
    EXPECT_EQ(f.resp.header.Get("Content-Type"), "text/html; charset=utf-8") << c.uprn;
    EXPECT_EQ(f.resp.header.Get("X-Late"), "") << c.uprn;
  }
}

TEST(HttpClient, SendsOnlyUserAgentAndGzip) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  s.setPage("100", "x");
  auto client = clientFor(s);
  {
    Error err = get(*client, s.url("100")).getErr;
    ASSERT_FALSE(err) << err.message();
  }
  auto log = s.requestLog("100");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith(std::string(kPath) + "100\t"));
  EXPECT_EQ(field(log[0], "accept-encoding"), "gzip");
  EXPECT_THAT(field(log[0], "user-agent"), StartsWith("libcurl/"));
  EXPECT_EQ(field(log[0], "cookie"), "");
  EXPECT_EQ(field(log[0], "referer"), "");
  EXPECT_EQ(field(log[0], "accept"), "");
}

TEST(HttpClient, GzipBodyArrivesDecompressed) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  std::string page = "<table>" + std::string(5000, 'r') + "</table>";
  s.setPage("100", page);
  s.setMode("100", "gzip");
  auto client = clientFor(s);
  Fetched f = get(*client, s.url("100"));
  ASSERT_FALSE(f.getErr) << f.getErr.message();
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, page);
  EXPECT_FALSE(f.readErr) << f.readErr.message();
}

// A gzip body is read as gzip readers do: members back to back are one body,
// and a stream that stops inside a member (the trailer included) is cut
// short, whatever the framing said. Other encodings were not asked for, and
// their bodies arrive as sent.
TEST(HttpClient, GzipBodiesEndWhereTheirLastMemberEnds) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  const std::string one = "<table><tr><td>one</td></tr></table>";
  const std::string oneGz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\x29\x49\x4c\xca\x49\xb5\xb3\x29\x29\x02\xe2"
      "\x14\xbb\xfc\xbc\x54\x1b\x7d\x20\x0d\x24\x8a\x40\x04\x58\x12\x00\xe5\x5c\x6c\xb9\x24\x00"
      "\x00\x00",
      46);
  const std::string twoGz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\x29\xb0\x2b\x29\xcf\xb7\xd1\x2f\xb0\x03\x00"
      "\x1e\x83\x71\x83\x0a\x00\x00\x00",
      30);
  const struct {
    std::string uprn, sent, encoding;
    std::string wantBody, wantErr;  // wantErr "" for a clean end
  } cases[] = {
      {"100", oneGz, "gzip", one, ""},
      {"101", oneGz + twoGz, "GZIP", one + "<p>two</p>", ""},
      {"102", oneGz.substr(0, oneGz.size() - 4), "gzip", one, "unexpected EOF"},
      {"103", oneGz.substr(0, 20), "gzip", "", "unexpected EOF"},
      {"104", oneGz + "junk", "gzip", one, "gzip: invalid header"},
      {"105", "sent as it is", "br", "sent as it is", ""},
      {"106", "", "gzip", "", ""},
  };
  for (const auto& c : cases) {
    s.setPage(c.uprn, c.sent);
    s.setMode(c.uprn, "headerline:Content-Encoding: " + c.encoding);
  }
  auto client = clientFor(s);
  for (const auto& c : cases) {
    Fetched f = get(*client, s.url(c.uprn));
    ASSERT_FALSE(f.getErr) << c.uprn << ": " << f.getErr.message();
    EXPECT_EQ(f.status, 200) << c.uprn;
    if (c.uprn == "103") {
      EXPECT_EQ(f.body, one.substr(0, f.body.size())) << c.uprn;
    } else {
      EXPECT_EQ(f.body, c.wantBody) << c.uprn;
    }
    EXPECT_EQ(f.readErr ? f.readErr.message() : "", c.wantErr) << c.uprn;
  }
}

// Failures after the header belong to the body: Get succeeds and reading
// ends in an error other than the end of the stream, after what did arrive.
TEST(HttpClient, BodyFailuresAreReadErrors) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  std::string page(4000, 'p');
  const struct {
    std::string mode;
    std::string wantErr;
    std::size_t wantBytes;  // what the reader gets before the error
  } cases[] = {
      {"badgzip", "gzip: invalid block type", 2000},
      {"reset", "connection reset by peer", 2000},
      {"big", "response body exceeds the limit of 33554432 bytes", 32u << 20},
      {"bomb", "response body exceeds the limit of 33554432 bytes", 32u << 20},
  };
  for (const auto& c : cases) {
    s.setPage(c.mode, page);
    s.setMode(c.mode, c.mode);
  }
  auto client = clientFor(s);
  for (const auto& c : cases) {
    Fetched f = get(*client, s.url(c.mode));
    ASSERT_FALSE(f.getErr) << c.mode << ": " << f.getErr.message();
    EXPECT_EQ(f.status, 200) << c.mode;
    ASSERT_TRUE(f.readErr) << c.mode;
    EXPECT_NE(f.readErr, errEOF()) << c.mode;
    if (c.mode == "reset") {
      EXPECT_TRUE(testing::readsAsReset(f.readErr.message())) << f.readErr.message();
    } else {
      EXPECT_THAT(f.readErr.message(), HasSubstr(c.wantErr)) << c.mode;
    }
    EXPECT_EQ(f.body.size(), c.wantBytes) << c.mode;
    if (c.wantBytes <= page.size()) {
      EXPECT_EQ(f.body, page.substr(0, c.wantBytes)) << c.mode;
    }
  }
}

TEST(HttpClient, BodyBoundIsConfigurable) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  s.setPage("100", std::string(1000, 'a'));
  s.setPage("101", std::string(1001, 'a'));
  HttpClientOptions o;
  o.maxBodyBytes = 1000;
  auto client = clientFor(s, "", "", o);
  Fetched fits = get(*client, s.url("100"));
  EXPECT_FALSE(fits.readErr) << fits.readErr.message();
  EXPECT_EQ(fits.body.size(), 1000u);
  Fetched over = get(*client, s.url("101"));
  EXPECT_EQ(over.readErr.message(), "response body exceeds the limit of 1000 bytes");
}

TEST(HttpClient, FailuresBeforeAnAnswerAreGetErrors) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  s.setPage("100", "x");
  s.setMode("100", "refuse");
  auto client = clientFor(s);
  Fetched refused = get(*client, s.url("100"));
  EXPECT_EQ(refused.getErr.message(), "Get \"" + s.url("100") + "\": EOF");

  std::string port = std::to_string(closedPort());
  std::string url = "https://127.0.0.1:" + port + "/x?uprn=1";
  EXPECT_EQ(get(*client, url).getErr.message(),
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + port + ": connect: connection refused");
}

// A head that ends before its blank line is no answer, whatever of it came.
TEST(HttpClient, AHeadCutShortIsAGetError) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  // The head: "HTTP/1.1 200 OK\r\n" (17), "Content-Type: text/html; charset=utf-8\r\n"
  // (40), then Content-Length and the blank line.
  const struct {
    std::string uprn;
    int bytes;
  } cases[] = {{"inField", 22}, {"afterField", 57}, {"inLastField", 65}};
  for (const auto& c : cases) {
    s.setPage(c.uprn, "x");
    s.setMode(c.uprn, "cuthead:" + std::to_string(c.bytes));
  }
  auto client = clientFor(s);
  for (const auto& c : cases) {
    Fetched f = get(*client, s.url(c.uprn));
    EXPECT_EQ(f.getErr.message(), "Get \"" + s.url(c.uprn) + "\": unexpected EOF") << c.bytes;
  }
}

TEST(HttpClient, UnusableURLs) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  auto client = clientFor(s);
  std::string base = "https://" + s.tlsAddr() + std::string(kPath);
  const struct {
    std::string url, want;
  } cases[] = {
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"not a url", "Get \"not a url\": invalid URL: "},
      {base + "1 2", "Get \"" + base + "1 2\": invalid URL: "},
      // Control bytes are escaped in the message, so it stays one line.
      {base + "1\r\nX-Injected: y", "Get \"" + base + "1\\r\\nX-Injected: y\": invalid URL: "},
  };
  for (const auto& c : cases) {
    Fetched f = get(*client, c.url);
    EXPECT_THAT(f.getErr.message(), StartsWith(c.want)) << c.url;
  }
  EXPECT_EQ(s.hits("1"), 0);
}

TEST(HttpClient, TimeLimitsEndEveryRequest) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  s.setPage("hang", "x");
  s.setMode("hang", "hang");
  s.setPage("slow", "late but fine");
  s.setMode("slow", "slow:50");
  auto client = clientFor(s);

  auto start = std::chrono::steady_clock::now();
  Fetched hung = get(*client, s.url("hang"), {std::chrono::milliseconds(300)});
  EXPECT_EQ(hung.getErr.message(),
            "Get \"" + s.url("hang") + "\": timeout exceeded while awaiting headers");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  Fetched slow = get(*client, s.url("slow"), {std::chrono::seconds(20)});
  EXPECT_FALSE(slow.getErr) << slow.getErr.message();
  EXPECT_EQ(slow.body, "late but fine");
}

// The proxy listener accepts TCP and then waits for a CONNECT head that a
// TLS client never sends, so the handshake stalls after the connect.
TEST(HttpClient, StalledHandshakeHitsTheHandshakeLimit) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  HttpClientOptions o;
  o.tlsHandshakeTimeout = std::chrono::milliseconds(300);
  auto client = clientFor(s, "", "", o);
  std::string url = "https://" + s.proxyAddr() + "/";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(*client, url).getErr.message(), "Get \"" + url + "\": TLS handshake timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HttpClient, CertificateFailures) {
  for (const char* kind : {"expired", "wrong-host", "unknown-ca"}) {
    Standin s({"--cert", kind});
    ASSERT_FALSE(s.failed()) << s.error();
    s.setPage("100", "x");
    auto client = clientFor(s);
    Fetched f = get(*client, s.url("100"));
    EXPECT_THAT(f.getErr.message(),
                StartsWith("Get \"" + s.url("100") + "\": tls: failed to verify certificate: "))
        << kind;
    EXPECT_EQ(s.hits("100"), 0) << kind;
  }
}

// The roots a client trusts: the system's, or SSL_CERT_FILE (every other
// test), or a hashed SSL_CERT_DIR as c_rehash makes it. Schannel has no CA
// directory, and under wine trusts anything when no CA file is given.
#ifndef _WIN32
TEST(HttpClient, TrustedRootsFromTheEnvironment) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  s.setPage("100", "x");
  auto withCA = s.stateDir() / "certs", withoutCA = s.stateDir() / "empty";
  std::filesystem::create_directories(withCA);
  std::filesystem::create_directories(withoutCA);
  std::string cmd = "openssl x509 -hash -noout -in " + s.caPath();
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  ASSERT_TRUE(p);
  char hash[64] = "";
  ASSERT_NE(std::fgets(hash, sizeof hash, p.get()), nullptr);
  std::string h = hash;
  h.erase(h.find_last_not_of("\r\n") + 1);
  std::filesystem::copy_file(s.caPath(), withCA / (h + ".0"));
  const struct {
    std::string name, certDir;
    bool trusted;
  } cases[] = {
      {"system roots", "", false},
      {"SSL_CERT_DIR with the test CA", withCA.string(), true},
      {"SSL_CERT_DIR without it", withoutCA.string(), false},
  };
  for (const auto& c : cases) {
    setClientEnv("");
    if (!c.certDir.empty()) ::setenv("SSL_CERT_DIR", c.certDir.c_str(), 1);
    HttpClient client;
    Fetched f = get(client, s.url("100"));
    ::unsetenv("SSL_CERT_DIR");
    if (c.trusted) {
      EXPECT_FALSE(f.getErr) << c.name << ": " << f.getErr.message();
      EXPECT_EQ(f.body, "x") << c.name;
    } else {
      EXPECT_THAT(f.getErr.message(), HasSubstr("tls: failed to verify certificate: ")) << c.name;
    }
  }
}
#endif

TEST(HttpClient, FollowsRedirectsWithReferer) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  for (int code : {301, 302, 303, 307, 308}) {
    std::string u = "r" + std::to_string(code);
    s.setPage(u, "final " + u);
    s.setMode(u, "redirect:2:" + std::to_string(code));
  }
  auto client = clientFor(s);
  for (int code : {301, 302, 303, 307, 308}) {
    std::string u = "r" + std::to_string(code);
    Fetched f = get(*client, s.url(u));
    ASSERT_FALSE(f.getErr) << code << ": " << f.getErr.message();
    EXPECT_EQ(f.status, 200) << code;
    EXPECT_EQ(f.body, "final " + u) << code;
    EXPECT_EQ(f.resp.url, s.url(u) + "&hop=2") << code;
    auto log = s.requestLog(u);
    ASSERT_EQ(log.size(), 3u) << code;
    EXPECT_EQ(field(log[0], "referer"), "") << code;
    EXPECT_EQ(field(log[1], "referer"), s.url(u)) << code;
    EXPECT_EQ(field(log[2], "referer"), s.url(u) + "&hop=1") << code;
  }
}

TEST(HttpClient, AtMostTenRequestsPerChain) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  s.setPage("nine", "after nine redirects");
  s.setMode("nine", "redirect:9");
  s.setPage("ten", "never reached");
  s.setMode("ten", "redirect:10");
  s.setPage("loop", "x");
  s.setMode("loop", "loop");
  auto client = clientFor(s);

  Fetched nine = get(*client, s.url("nine"));
  EXPECT_FALSE(nine.getErr) << nine.getErr.message();
  EXPECT_EQ(nine.body, "after nine redirects");
  EXPECT_EQ(s.hits("nine"), 10);

  for (std::string u : {"ten", "loop"}) {
    // The error names the tenth request, the one answered with a redirect.
    EXPECT_EQ(get(*client, s.url(u)).getErr.message(),
              "Get \"" + s.url(u) + "&hop=9\": stopped after 10 redirects");
    EXPECT_EQ(s.hits(u), 10) << u;
  }
}

// 301, 302 and 303 need a target; a 307 or 308 without one is the answer.
TEST(HttpClient, RedirectWithoutLocation) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  const struct {
    int code;
    bool final;
  } cases[] = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  for (const auto& c : cases) {
    std::string u = "n" + std::to_string(c.code);
    s.setPage(u, "body of " + u);
    s.setMode(u, "noloc:" + std::to_string(c.code));
  }
  auto client = clientFor(s);
  for (const auto& c : cases) {
    std::string u = "n" + std::to_string(c.code);
    Fetched f = get(*client, s.url(u));
    if (c.final) {
      EXPECT_FALSE(f.getErr) << c.code << ": " << f.getErr.message();
      EXPECT_EQ(f.status, c.code);
      EXPECT_EQ(f.body, "body of " + u);
    } else {
      EXPECT_EQ(f.getErr.message(), "Get \"" + s.url(u) + "\": " + std::to_string(c.code) +
                                        " response missing Location header");
    }
  }
}

// A redirect may change the host but not leave https: plain http would drop
// TLS and could aim the client at a loopback service (this program itself).
TEST(HttpClient, RedirectsOnlyToHttps) {
  Standin s({"--http-listen", "127.0.0.1:0"});
  ASSERT_FALSE(s.failed()) << s.error();
  const std::string path(kPath);
  const std::string plain = "http://" + s.httpAddr() + path;
  const struct {
    std::string uprn, mode;
    std::string refused;  // the target named in the error; "" when followed
  } cases[] = {
      {"tohttp", "tohttp", plain + "tohttp&hop=1"},
      {"upper", "redirectto:HTTP://" + s.httpAddr() + path + "upper&hop=1", plain + "upper&hop=1"},
      {"creds", "redirectto:http://u:secret@" + s.httpAddr() + path + "creds&hop=1#f",
       plain + "creds&hop=1"},
      {"ftp", "redirectto:ftp://127.0.0.1/x", "ftp://127.0.0.1/x"},
      {"file", "redirectto:file:///etc/passwd", "file:///etc/passwd"},
      {"otherhost", "redirectto:https://localhost:" + s.tlsPort() + path + "otherhost&hop=1", ""},
      {"relative", "redirectto://localhost:" + s.tlsPort() + path + "relative&hop=1", ""},
  };
  for (const auto& c : cases) {
    s.setPage(c.uprn, "page of " + c.uprn);
    s.setMode(c.uprn, c.mode);
  }
  auto client = clientFor(s);
  for (const auto& c : cases) {
    Fetched f = get(*client, s.url(c.uprn));
    if (c.refused.empty()) {
      EXPECT_FALSE(f.getErr) << c.uprn << ": " << f.getErr.message();
      EXPECT_EQ(f.body, "page of " + c.uprn) << c.uprn;
      auto log = s.requestLog(c.uprn);
      ASSERT_EQ(log.size(), 2u) << c.uprn;
      EXPECT_EQ(field(log[1], "referer"), s.url(c.uprn)) << c.uprn;
    } else {
      EXPECT_EQ(f.getErr.message(), "Get \"" + s.url(c.uprn) + "\": redirect to \"" + c.refused +
                                        "\" refused: not https")
          << c.uprn;
      EXPECT_EQ(s.hits(c.uprn), 1) << c.uprn;  // the plain listener was never asked
    }
  }
}

// The error text may reach a log: a password in the URL it names is hidden,
// the user name kept.
TEST(HttpClient, AnErrorTextHidesThePasswordOfItsURL) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  const std::string path(kPath);
  const std::string target = "localhost:" + s.tlsPort() + path;
  const struct {
    std::string uprn, userinfo, shown;
  } cases[] = {
      {"pw", "u:secret@", "u:***@"},
      {"pwempty", "u:@", "u:***@"},
      {"user", "u@", "u@"},
  };
  for (const auto& c : cases) {
    s.setPage(c.uprn, "x");
    s.setMode(c.uprn, "redirectto:https://" + c.userinfo + target + c.uprn + "next");
    s.setPage(c.uprn + "next", "x");
    s.setMode(c.uprn + "next", "noloc:302");
  }
  auto client = clientFor(s);
  for (const auto& c : cases) {
    EXPECT_EQ(get(*client, s.url(c.uprn)).getErr.message(),
              "Get \"https://" + c.shown + target + c.uprn + "next\": 302 response missing Location header")
        << c.uprn;
  }
}

TEST(HttpClient, ReusesConnections) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  s.setPage("100", "x");
  s.setPage("101", "y");
  auto client = clientFor(s);
  for (const char* u : {"100", "101", "100"}) {
    Error err = get(*client, s.url(u)).getErr;
    ASSERT_FALSE(err) << u << ": " << err.message();
  }
  EXPECT_EQ(s.connections(), 1);
  EXPECT_EQ(s.closedConnections(), 0);

  HttpClientOptions noPool;
  noPool.maxIdleConnections = 0;
  auto fresh = clientFor(s, "", "", noPool);
  for (const char* u : {"100", "101"}) {
    Error err = get(*fresh, s.url(u)).getErr;
    ASSERT_FALSE(err) << u << ": " << err.message();
  }
  EXPECT_EQ(s.connections(), 3);
}

TEST(HttpClient, IdleConnectionsAreClosed) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  s.setPage("100", "x");
  HttpClientOptions o;
  o.idleTimeout = std::chrono::seconds(1);
  auto client = clientFor(s, "", "", o);
  Error err = get(*client, s.url("100")).getErr;
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.connections(), 1);
  // The stand-in sees the close once the client's idle time has run out.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (s.closedConnections() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s.closedConnections(), 1);
  // The next request opens a new connection.
  err = get(*client, s.url("100")).getErr;
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.connections(), 2);
}

TEST(HttpClient, ConcurrentRequestsShareOneClient) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  constexpr int kThreads = 12, kEach = 5;
  for (int i = 0; i < kThreads; ++i) s.setPage("t" + std::to_string(i), "page " + std::to_string(i));
  s.setMode("t0", "gzip");
  s.setMode("t1", "redirect:3");
  auto client = clientFor(s);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::string u = "t" + std::to_string(i);
      for (int k = 0; k < kEach; ++k) {
        Fetched f = get(*client, s.url(u));
        if (f.getErr || f.readErr || f.body != "page " + std::to_string(i))
          failures[i] += f.getErr.message() + f.readErr.message() + " body=" + f.body + "; ";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
  EXPECT_LE(s.connections(), kThreads);
}

// nginx offers h2 by ALPN; the stand-in offers nothing and gets HTTP/1.1.
// The Windows build's libcurl has no HTTP/2 (and there is no nginx to fork).
#ifndef _WIN32
TEST(HttpClient, Http2WhenTheServerOffersIt) {
  const char* nginx = "/usr/sbin/nginx";
  if (::access(nginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  Standin s;  // for its certificates, and as the HTTP/1.1 server
  ASSERT_FALSE(s.failed()) << s.error();
  s.setPage("100", "one point one");
  auto dir = s.stateDir() / "nginx";
  std::filesystem::create_directories(dir);
  int port = closedPort();
  std::string d = dir.string(), st = s.stateDir().string();
  {
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log; events { worker_connections 16; }\n"
         << "http { access_log off; client_body_temp_path " << d << "/b; proxy_temp_path " << d
         << "/p; fastcgi_temp_path " << d << "/f; uwsgi_temp_path " << d << "/u; scgi_temp_path "
         << d << "/s;\n server { listen 127.0.0.1:" << port << " ssl http2; ssl_certificate " << st
         << "/server.pem; ssl_certificate_key " << st << "/server.key;\n"
         << " gzip on; gzip_min_length 1; gzip_types text/plain;\n"
         << " location / { return 200 \"two\"; } } }\n";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string conf = d + "/nginx.conf";
    ::execl(nginx, nginx, "-p", d.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  // Ready once it accepts connections.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up) << "nginx did not start; see " << d << "/error.log";

  auto client = clientFor(s);
  Fetched two = get(*client, "https://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(two.getErr) << two.getErr.message();
  EXPECT_EQ(two.resp.proto, "HTTP/2");
  EXPECT_EQ(two.resp.header.Get("Content-Encoding"), "gzip");  // and decoded here
  EXPECT_EQ(two.body, "two");
  EXPECT_FALSE(two.readErr) << two.readErr.message();
  Fetched one = get(*client, s.url("100"));
  ASSERT_FALSE(one.getErr) << one.getErr.message();
  EXPECT_EQ(one.resp.proto, "HTTP/1.1");
  EXPECT_EQ(one.body, "one point one");
}
#endif

// ---- proxy ----------------------------------------------------------------

// Which requests the environment sends through the CONNECT proxy. The
// stand-in's proxy tunnels every CONNECT to its own TLS listener, so a
// tunnelled request for council.example still reaches the page.
TEST(HttpClient, ProxyFromTheEnvironment) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  s.setPage("100", "the page");
  s.setMode("100", "gzip");
  const std::string council = "https://council.example" + std::string(kPath) + "100";
  const std::string port = s.tlsPort();
  const struct {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    std::string connect;  // the CONNECT target the proxy sees; "" for a direct request
  } cases[] = {
      {"scheme", {{"HTTPS_PROXY", s.proxyURL()}}, council, "council.example:443"},
      {"no scheme", {{"HTTPS_PROXY", s.proxyAddr()}}, council, "council.example:443"},
      {"lower case", {{"https_proxy", s.proxyURL()}}, council, "council.example:443"},
      {"loopback address", {{"HTTPS_PROXY", s.proxyURL()}}, s.url("100", "127.0.0.1"), ""},
      {"localhost", {{"HTTPS_PROXY", s.proxyURL()}}, s.url("100", "localhost"), ""},
      {"NO_PROXY names the host",
       {{"HTTPS_PROXY", s.proxyURL()}, {"NO_PROXY", "other.example, .example.org,council.example"}},
       s.url("100", "council.example"), ""},
      {"NO_PROXY names another host",
       {{"HTTPS_PROXY", s.proxyURL()}, {"NO_PROXY", "other.example"}},
       s.url("100", "council.example"), "council.example:" + port},
  };
  HttpClientOptions o;
  o.resolve = {"council.example:" + port + ":127.0.0.1"};  // for a direct request
  for (const auto& c : cases) {
    setClientEnv(s.caPath());
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    HttpClient client(o);
    std::size_t before = s.proxyLog().size();
    Fetched f = get(client, c.url);
    ::unsetenv("https_proxy");
    EXPECT_FALSE(f.getErr) << c.name << ": " << f.getErr.message();
    EXPECT_EQ(f.body, "the page") << c.name;
    auto log = s.proxyLog();
    std::vector<std::string> seen(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
    EXPECT_EQ(seen, c.connect.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{c.connect})
        << c.name;
  }
}

// "http://host" names port 80, as any http URL does. The stand-in's proxy
// needs that port on a loopback address of its own; without it there is
// nothing to show.
TEST(HttpClient, AProxyURLWithoutAPortMeansItsSchemesPort) {
  Standin s({"--proxy-listen", "127.0.0.2:80"});
  if (s.failed()) GTEST_SKIP() << "no proxy on 127.0.0.2:80: " << s.error();
  s.setPage("100", "the page");
  auto client = clientFor(s, "http://127.0.0.2");
  Fetched f = get(*client, "https://council.example" + std::string(kPath) + "100");
  EXPECT_FALSE(f.getErr) << f.getErr.message();
  EXPECT_EQ(f.body, "the page");
  EXPECT_THAT(s.proxyLog(), ::testing::ElementsAre("council.example:443"));
}

// A proxy setting that names no usable proxy fails each request before any
// connection, and the text says so: no look-up or dial was made. The setting
// may hold a password, and the text may be logged.
TEST(HttpClient, AnUnusableProxySettingIsNamedAsSuch) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  s.setPage("100", "x");
  const std::string url = "https://council.example" + std::string(kPath) + "100";
  const std::string badPort = "Port number was not a decimal number between 0 and 65535";
  const struct {
    std::string proxy, cause;
  } cases[] = {
      {"http://127.0.0.1:99999", "invalid proxy address \"http://127.0.0.1:99999\": " + badPort},
      {"http://u:secret@127.0.0.1:1x", "invalid proxy address \"http://u:***@127.0.0.1:1x\": " + badPort},
      {"http://:8080", "invalid proxy address \"http://:8080\": No host part in the URL"},
      {"ftp://u:secret@127.0.0.1:1",
       "invalid proxy address \"ftp://u:***@127.0.0.1:1\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto client = clientFor(s, c.proxy);
    EXPECT_EQ(get(*client, url).getErr.message(), "Get \"" + url + "\": " + c.cause) << c.proxy;
  }
  EXPECT_EQ(s.hits("100"), 0);
}

TEST(HttpClient, EnvironmentIsReadOnceAtTheFirstRequest) {
  Standin s;
  ASSERT_FALSE(s.failed()) << s.error();
  s.setPage("100", "x");
  auto client = clientFor(s, s.proxyURL());
  std::string url = "https://council.example" + std::string(kPath) + "100";
  {
    Error err = get(*client, url).getErr;
    ASSERT_FALSE(err) << err.message();
  }
  std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  ::setenv("HTTPS_PROXY", dead.c_str(), 1);
  Fetched again = get(*client, url);
  EXPECT_FALSE(again.getErr) << again.getErr.message();

  // A new client reads the changed environment.
  HttpClient later;
  EXPECT_EQ(get(later, url).getErr.message(),
            "Get \"" + url + "\": proxyconnect tcp: dial tcp " + dead.substr(7) + ": connect: connection refused");
}

TEST(ProxyFor, Decisions) {
  const std::string proxy = "http://proxy.test:3128";
  const struct {
    std::string noProxy, host;
    int port;
    bool proxied;
  } cases[] = {
      {"", "council.example", 443, true},
      {"", "localhost", 443, false},
      {"", "127.0.0.1", 443, false},
      {"", "127.8.9.10", 443, false},
      {"", "::1", 443, false},
      {"", "[::1]", 443, false},
      {"", "::ffff:127.0.0.1", 443, false},
      {"", "10.0.0.1", 443, true},
      {"*", "council.example", 443, false},
      {"council.example", "council.example", 443, false},
      {"council.example", "www.council.example", 443, false},
      {"council.example", "notcouncil.example", 443, true},
      {".council.example", "council.example", 443, true},
      {".council.example", "a.council.example", 443, false},
      {"*.council.example", "a.council.example", 443, false},
      {" a.test , COUNCIL.example ", "council.example", 443, false},
      {"council.example:8443", "council.example", 443, true},
      {"council.example:443", "council.example", 443, false},
      {"10.0.0.0/8", "10.1.2.3", 443, false},
      {"10.0.0.0/8", "11.1.2.3", 443, true},
      {"10.1.2.3", "10.1.2.3", 443, false},
      {"2001:db8::/32", "2001:db8::5", 443, false},
      {"[2001:db8::5]:443", "2001:db8::5", 443, false},
  };
  for (const auto& c : cases) {
    std::string got = proxyFor({proxy, c.noProxy, ""}, c.host, c.port);
    EXPECT_EQ(got, c.proxied ? proxy : "") << c.noProxy << " / " << c.host;
  }
  EXPECT_EQ(proxyFor({"", "", ""}, "council.example", 443), "");
  EXPECT_EQ(proxyFor({"proxy.test:3128", "", ""}, "council.example", 443), proxy);
  // Plain http takes HTTP_PROXY, not HTTPS_PROXY.
  EXPECT_EQ(proxyFor({proxy, "", ""}, "council.example", 80, "http"), "");
  EXPECT_EQ(proxyFor({"", "", "http://p80.test:8080"}, "council.example", 80, "http"),
            "http://p80.test:8080");
  EXPECT_EQ(proxyFor({"", "", "http://p80.test:8080"}, "council.example", 443), "");
}

TEST(ProxyDefaultPort, TheSchemesPort) {
  const struct {
    std::string url;
    int port;
  } cases[] = {{"http://p.test", 80}, {"HTTP://p.test", 80}, {"https://p.test", 443},
               {"HTTPS://p.test", 443}, {"socks5://p.test", 1080}, {"socks5h://p.test", 1080}};
  for (const auto& c : cases) EXPECT_EQ(proxyDefaultPort(c.url), c.port) << c.url;
}

// ---- failure wording and redirects ----------------------------------------

// The wording of every libcurl failure the client translates.
TEST(FailureText, EachFailureInTheClientsWording) {
  using httpclient::Abort;
  const std::string expired = "SSL certificate problem: certificate has expired";
  const std::string reset = "Recv failure: Connection reset by peer";
  const std::string noNotify = "schannel: server closed abruptly (missing close_notify)";
  const struct {
    CURLcode rc;
    Abort abort;
    bool headerDone, tooBig, viaProxy;
    std::string detail;
    long osErrno;
    std::string want;
    bool winsock = false;
    std::string decodeFailure = "";
    bool headBegun = false;
  } cases[] = {
      // No answer yet: the cause of the Get error.
      {CURLE_COULDNT_RESOLVE_HOST, Abort::None, false, false, false, "x", 0,
       "dial tcp: lookup council.example: no such host"},
      {CURLE_COULDNT_CONNECT, Abort::None, false, false, false, "x", ECONNREFUSED,
       "dial tcp 127.0.0.1:8443: connect: connection refused"},
      {CURLE_COULDNT_CONNECT, Abort::None, false, false, true, "x", ECONNREFUSED,
       "proxyconnect tcp: dial tcp 127.0.0.1:8443: connect: connection refused"},
      {CURLE_COULDNT_CONNECT, Abort::None, false, false, false, "Failed to connect", 0,
       "dial tcp 127.0.0.1:8443: connect: Failed to connect"},
      {CURLE_COULDNT_RESOLVE_PROXY, Abort::None, false, false, true, "x", 0,
       "proxyconnect tcp: dial tcp: lookup proxy.example: no such host"},
      {CURLE_GOT_NOTHING, Abort::None, false, false, false, "Empty reply from server", 0, "EOF"},
      {CURLE_OPERATION_TIMEDOUT, Abort::None, false, false, false, "x", 0,
       "timeout exceeded while awaiting headers"},
      {CURLE_PEER_FAILED_VERIFICATION, Abort::None, false, false, false, expired, 0,
       "tls: failed to verify certificate: " + expired},
      {CURLE_SSL_CONNECT_ERROR, Abort::None, false, false, false, "bad record", 0,
       "tls: handshake failed: bad record"},
      {CURLE_SSL_CONNECT_ERROR, Abort::None, false, false, false,
       "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to council.example:443 ", 0,
       "tls: handshake failed: OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to council.example:443"},
      // The reset named in the text wins over a later write's errno.
      {CURLE_RECV_ERROR, Abort::None, false, false, false, reset, EPIPE,
       "read 127.0.0.1:8443: connection reset by peer"},
      {CURLE_SEND_ERROR, Abort::None, false, false, false, "Send failure", EPIPE,
       "read 127.0.0.1:8443: broken pipe"},
      {CURLE_UNSUPPORTED_PROTOCOL, Abort::None, false, false, false, "Protocol not supported", 0,
       "Protocol not supported"},
      // Over HTTP/2 libcurl reports the reset of the connection under codes
      // of its own; the reset reads as it does over HTTP/1.1.
      {CURLE_HTTP2_STREAM, Abort::None, false, false, false, reset, 0,
       "read 127.0.0.1:8443: connection reset by peer"},
      {CURLE_HTTP2, Abort::None, false, false, false, reset, 0,
       "read 127.0.0.1:8443: connection reset by peer"},
      {CURLE_HTTP2_STREAM, Abort::None, true, false, false, reset, 0,
       "read 127.0.0.1:8443: connection reset by peer"},
      {CURLE_HTTP2_STREAM, Abort::None, false, false, false,
       "HTTP/2 stream 1 was not closed cleanly: CANCEL (err 8)", 0,
       "HTTP/2 stream 1 was not closed cleanly: CANCEL (err 8)"},
      {CURLE_OK, Abort::Deadline, false, false, false, "", 0, "timeout exceeded while awaiting headers"},
      {CURLE_OK, Abort::ConnectTimeout, false, false, false, "", 0,
       "dial tcp council.example:8443: i/o timeout"},
      {CURLE_OK, Abort::ConnectTimeout, false, false, true, "", 0,
       "proxyconnect tcp: dial tcp 127.0.0.1:8443: i/o timeout"},
      {CURLE_OK, Abort::HandshakeTimeout, false, false, false, "", 0, "TLS handshake timeout"},
      {CURLE_OK, Abort::MultiFailed, false, false, false, "", 0, "transfer failed"},
      // After the header: the read error of the body.
      {CURLE_WRITE_ERROR, Abort::None, true, true, false, "x", 0,
       "response body exceeds the limit of 1000 bytes"},
      {CURLE_OK, Abort::Deadline, true, true, false, "", 0,
       "response body exceeds the limit of 1000 bytes"},
      {CURLE_OK, Abort::Deadline, true, false, false, "", 0, "timeout exceeded while reading body"},
      {CURLE_PARTIAL_FILE, Abort::None, true, false, false, "x", 0, "unexpected EOF"},
      // The client's own gzip decoder stopped the transfer: its reason, not libcurl's.
      {CURLE_WRITE_ERROR, Abort::None, true, false, false, "Failed writing", 0, "gzip: invalid block type",
       false, "gzip: invalid block type"},
      {CURLE_RECV_ERROR, Abort::None, true, false, false, reset, 0,
       "read 127.0.0.1:8443: connection reset by peer"},
      {CURLE_RECV_ERROR, Abort::None, true, false, false, "Recv failure", ECONNRESET,
       "read 127.0.0.1:8443: connection reset by peer"},
      {CURLE_WRITE_ERROR, Abort::None, true, false, false, "Failed writing", 0, "Failed writing"},
      // Winsock's codes read as the POSIX ones do.
      {CURLE_COULDNT_CONNECT, Abort::None, false, false, false, "x", 10061,
       "dial tcp 127.0.0.1:8443: connect: connection refused", true},
      {CURLE_RECV_ERROR, Abort::None, true, false, false, "Recv failure: Connection was reset", 10054,
       "read 127.0.0.1:8443: connection reset by peer", true},
      {CURLE_SEND_ERROR, Abort::None, false, false, false, "x", 10099,
       "read 127.0.0.1:8443: winsock error 10099", true},
      // libcurl's words for a Winsock reset win over a later write's code.
      {CURLE_RECV_ERROR, Abort::None, true, false, false, "Recv failure: Connection was reset", 10053,
       "read 127.0.0.1:8443: connection reset by peer", true},
      // Schannel's words for a peer that just closed: as OpenSSL's.
      {CURLE_RECV_ERROR, Abort::None, false, false, false, noNotify, 0, "EOF", true},
      {CURLE_RECV_ERROR, Abort::None, false, false, false, noNotify, 0, "unexpected EOF", true, "", true},
      {CURLE_RECV_ERROR, Abort::None, true, false, false, noNotify, 0, "unexpected EOF", true},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    // The POSIX rows need glibc's strerror; Windows' C library words errno
    // otherwise, and libcurl reports Winsock's codes there.
    if (!c.winsock && (c.osErrno != 0 || c.detail == reset)) continue;
#endif
    httpclient::FailureFacts f;
    f.rc = c.rc;
    f.abort = c.abort;
    f.headerDone = c.headerDone;
    f.tooBig = c.tooBig;
    f.maxBodyBytes = 1000;
    f.detail = c.detail;
    f.osErrno = c.osErrno;
    f.host = "council.example";
    f.port = 8443;
    f.peer = "127.0.0.1:8443";
    f.viaProxy = c.viaProxy;
    f.proxyHost = "proxy.example";
    f.winsock = c.winsock;
    f.decodeFailure = c.decodeFailure;
    f.headBegun = c.headBegun;
    EXPECT_EQ(httpclient::failureText(f), c.want) << c.want;
  }
}

TEST(RedirectStep, FollowEndOrFail) {
  using Step = httpclient::RedirectStep;
  const std::string next = "https://council.example/next";
  const struct {
    int status;
    std::string location, parseError, scheme;
    int requests;
    Step::Kind kind;
    std::string cause;
  } cases[] = {
      {200, "", "", "", 1, Step::Final, ""},
      {304, next, "", "https", 1, Step::Final, ""},
      {302, next, "", "https", 1, Step::Follow, ""},
      {301, next, "", "https", 9, Step::Follow, ""},
      {308, next, "", "https", 10, Step::Fail, "stopped after 10 redirects"},
      {301, "", "", "", 1, Step::Fail, "301 response missing Location header"},
      {303, "", "", "", 1, Step::Fail, "303 response missing Location header"},
      {307, "", "", "", 1, Step::Final, ""},
      {308, "", "", "", 1, Step::Final, ""},
      // Hostile text is quoted with escapes, so the log line stays one line.
      {302, "http://council.example/", "", "http", 1, Step::Fail,
       "redirect to \"http://council.example/\" refused: not https"},
      {302, "ftp://council.example/", "", "ftp", 9, Step::Fail,
       "redirect to \"ftp://council.example/\" refused: not https"},
      {302, "ftp://council.example/", "", "ftp", 10, Step::Fail, "stopped after 10 redirects"},
      {302, "x\r\ny", "Malformed input", "", 1, Step::Fail,
       "failed to parse Location header \"x\\r\\ny\": Malformed input"},
  };
  for (const auto& c : cases) {
    httpclient::RedirectFacts f;
    f.status = c.status;
    f.location = c.location;
    f.parseError = c.parseError;
    f.targetScheme = c.scheme;
    f.targetShown = c.location;
    f.requests = c.requests;
    Step got = httpclient::redirectStep(f);
    EXPECT_EQ(got.kind, c.kind) << c.status << " " << c.location << " #" << c.requests;
    EXPECT_EQ(got.cause, c.cause) << c.status << " " << c.location << " #" << c.requests;
  }
}

}  // namespace
}  // namespace kerbday
