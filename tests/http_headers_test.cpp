#include "platform/http.hpp"

#include <gtest/gtest.h>

namespace kerbday {
namespace {

TEST(Headers, CanonicalNames) {
  const struct { std::string_view in, want; } cases[] = {
      {"content-type", "Content-Type"}, {"CONTENT-LENGTH", "Content-Length"},
      {"x-content-type-options", "X-Content-Type-Options"}, {"etag", "Etag"},
      {"a b", "a b"}, {"-x", "-X"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Headers::canonicalName(c.in), c.want) << c.in;
}

TEST(Headers, SetReplacesAddAppendsDelRemoves) {
  Headers h;
  h.Set("server", "a");
  h.Set("Server", "kerbday/0.2");
  h.Add("allow", "GET");
  h.Add("Allow", "OPTIONS");
  EXPECT_EQ(h.Get("SERVER"), "kerbday/0.2");
  ASSERT_NE(h.Values("Allow"), nullptr);
  EXPECT_EQ(h.Values("Allow")->size(), 2u);
  EXPECT_EQ(h.fields().size(), 2u);
  h.Del("allow");
  EXPECT_FALSE(h.Has("Allow"));
  EXPECT_EQ(h.Get("Missing"), "");
}

TEST(Headers, DelKeepsTheOthersFindableInTheirOrder) {
  // With few names and with enough of them to be looked up another way.
  for (int padding : {0, 40}) {
    Headers h;
    std::string pad;
    for (std::string_view n : {"A", "B", "C", "D"}) h.Add(n, std::string(n) + "1");
    for (int i = 0; i < padding; ++i) {
      std::string n = "P" + std::to_string(i);
      h.Add(n, "p");
      pad += n + "=p;";
    }
    h.Del("b");
    h.Add("d", "D2");
    h.Set("c", "C2");
    h.Add("b", "B2");  // a deleted name comes back last
    h.Del("P3");
    if (padding > 0) pad.erase(pad.find("P3=p;"), 5);
    std::string got;
    for (const auto& [name, values] : h.fields())
      for (const auto& v : values) got += name + "=" + v + ";";
    EXPECT_EQ(got, "A=A1;C=C2;D=D1;D=D2;" + pad + "B=B2;") << padding;
    EXPECT_EQ(h.Get("D"), "D1") << padding;
    EXPECT_EQ(h.Get("b"), "B2") << padding;
    EXPECT_FALSE(h.Has("P3")) << padding;
    if (padding > 0) {
      EXPECT_EQ(h.Get("p39"), "p");
    }
    h.clear();
    h.Add("a", "x");
    EXPECT_EQ(h.fields().size(), 1u);
    EXPECT_EQ(h.Get("A"), "x");
  }
}

TEST(StatusText, KnownAndUnknown) {
  EXPECT_EQ(statusText(200), "OK");
  EXPECT_EQ(statusText(301), "Moved Permanently");
  EXPECT_EQ(statusText(405), "Method Not Allowed");
  EXPECT_EQ(statusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(statusText(0), "");
  EXPECT_EQ(statusText(299), "");
}

}  // namespace
}  // namespace kerbday
