#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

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

// A name is stored canonical however it is set, and found again by any
// spelling of it, whatever letters, digits and symbols it holds.
TEST(Headers, NamesAreStoredCanonicalAndFoundInAnyCase) {
  for (std::string_view name :
       {"server", "Server", "SERVER", "sErVeR", "content-disposition", "Content-disposition",
        "content-Disposition", "X-1a-b", "x-1A-B", "-x", "-X", "a--b", "A--B", "a-B", "9z", "9Z",
        "ETag", "a b", "A b", "x:y"}) {
    Headers h;
    h.Set(name, "1");
    const std::string canonical = Headers::canonicalName(name);
    ASSERT_EQ(h.fields().size(), 1u) << name;
    EXPECT_EQ(h.fields()[0].first, canonical) << name;
    h.Set(canonical, "2");
    h.Add(name, "3");
    ASSERT_EQ(h.fields().size(), 1u) << name;
    EXPECT_EQ(h.fields()[0].second, (std::vector<std::string>{"2", "3"})) << name;
  }
}

// A cleared map keeps its fields' storage for the next ones: nothing of the
// fields before may show through, in few fields or many, after Set, Add
// or Del, in the map or in a copy of it.
TEST(Headers, AMapFilledAgainShowsOnlyItsNewFields) {
  const std::string big(1000, 'v');
  for (int before : {3, 40}) {
    Headers h;
    for (int i = 0; i < before; ++i) {
      std::string n = "Old-" + std::to_string(i);
      h.Add(n, big);
      h.Add(n, "second");
    }
    h.Set("Keep", "old");
    h.Add("Gone", "x");
    h.Del("Gone");
    h.clear();
    EXPECT_TRUE(h.empty()) << before;
    EXPECT_FALSE(h.Has("Old-0")) << before;
    EXPECT_FALSE(h.Has("Gone")) << before;
    h.Add("keep", "new");
    h.Add("Old-1", "one");
    h.Set("Old-2", "two");
    h.Del("Keep");
    h.Add("Keep", "again");
    std::string got;
    for (const Headers& m : {h, Headers(h)})
      for (const auto& [name, values] : m.fields())
        for (const auto& v : values) got += name + "=" + v + ";";
    EXPECT_EQ(got, "Old-1=one;Old-2=two;Keep=again;Old-1=one;Old-2=two;Keep=again;") << before;
    EXPECT_EQ(h.Values("old-1")->size(), 1u) << before;
    EXPECT_FALSE(h.Has("Old-3")) << before;

    Headers moved = std::move(h);
    EXPECT_EQ(moved.fields().size(), 3u) << before;
    EXPECT_TRUE(h.empty()) << before;  // NOLINT(bugprone-use-after-move): moved-from is empty
    h.Add("Fresh", "f");
    EXPECT_EQ(h.fields().size(), 1u) << before;
    EXPECT_EQ(h.Get("Fresh"), "f") << before;
    h = moved;
    EXPECT_EQ(h.Get("Keep"), "again") << before;
    EXPECT_FALSE(h.Has("Fresh")) << before;
  }
}

// A map filled again in the order of its last fields finds each name in
// the storage it kept without looking at the fields before it. In any other
// order, after Del, after long names and after a copy into it, each name
// must still be one field, in the order it was first set.
TEST(Headers, FilledAgainInAnyOrderEachNameIsOneField) {
  const std::string longName = "L" + std::string(300, 'o');
  // A name sets it to the round's number; "-" and a name deletes it;
  // "=" copies a map holding D and A into this one.
  const std::vector<std::vector<std::string>> rounds = {
      {"A", "B", "C"}, {"A", "B", "C"}, {"B", "A"}, {"A", "B", "C"},
      {"B", "B", "C", "A"}, {"C", "A", "B", "D"}, {"A", "-B", "B", "C"},
      {"", "A", ""}, {longName, "A"}, {"", "A", longName, ""}, {"A", "B", "C"},
      {"=", "A", "D", "B"}, {"D", "A", "B", "D", "A"}, {"A", "B", "C"}, {"A", "B", "C"},
      {"C"}, {"C", "B", "C"}, {longName, longName + "2"}, {"", ""},
  };
  Headers source;
  source.Set("D", "d");
  source.Set("A", "a");
  Headers h;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    h.clear();
    const std::string value = std::to_string(r);
    std::vector<std::pair<std::string, std::string>> want;
    auto set = [&](const std::string& name, const std::string& v) {
      auto it = std::find_if(want.begin(), want.end(), [&](const auto& f) { return f.first == name; });
      if (it == want.end()) want.emplace_back(name, v);
      else it->second = v;
    };
    for (const std::string& step : rounds[r]) {
      if (step == "=") {
        h = source;
        want = {{"D", "d"}, {"A", "a"}};
      } else if (step.starts_with("-")) {
        h.Del(step.substr(1));
        std::erase_if(want, [&](const auto& f) { return f.first == step.substr(1); });
      } else {
        h.Set(step, value);
        set(step, value);
      }
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [name, values] : h.fields()) {
      ASSERT_EQ(values.size(), 1u) << r;
      got.emplace_back(name, values.front());
    }
    EXPECT_EQ(got, want) << "round " << r;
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
