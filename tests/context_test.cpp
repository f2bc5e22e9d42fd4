/*
 * Exercises a context whose values are looked up by key type and value type together, and the
 * fixed-capacity text stored in it. A derived context answers with its own value first and then
 * with those it was derived from, while its parent goes on answering as before.
 */
#include "platform/context.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kerbday {
namespace {

struct keyA {};
struct keyB {};

// Turns a null lookup into "none", a text no test here stores, so absence can be compared like a
// value.
std::string textOf(const Context& c) {
  const ShortText* t = c.Value<keyA, ShortText>();
  return t != nullptr ? std::string(t->view()) : "none";
}

TEST(Context, ValuesByKeyType) {
  Context empty;
  EXPECT_EQ((empty.Value<keyA, ShortText>()), nullptr);

  Context a = empty.WithValue<keyA>(ShortText("1"));
  Context ab = a.WithValue<keyB>(42);
  Context ab2 = ab.WithValue<keyA>(ShortText("2"));
  Context abc = ab2.WithValue<keyB>(7);

  EXPECT_EQ(textOf(empty), "none");  // deriving never changes the parent
  EXPECT_EQ(textOf(a), "1");
  EXPECT_EQ((a.Value<keyB, int>()), nullptr);
  EXPECT_EQ((*ab.Value<keyB, int>()), 42);
  EXPECT_EQ(textOf(ab2), "2");  // newest wins
  EXPECT_EQ(textOf(ab), "1");
  EXPECT_EQ(textOf(abc), "2");  // found behind a newer value
  EXPECT_EQ((*abc.Value<keyB, int>()), 7);
  EXPECT_EQ((*ab2.Value<keyB, int>()), 42);
}

TEST(Context, AValueOfAnotherTypeIsNoValue) {
  Context c = Context().WithValue<keyA>(ShortText("1")).WithValue<keyA>(7);
  EXPECT_EQ((c.Value<keyA, ShortText>()), nullptr);  // not the older text under the key
  EXPECT_EQ((*c.Value<keyA, int>()), 7);
}

TEST(Context, CopiesOutliveTheirSource) {
  Context copy;
  {
    Context made = Context().WithValue<keyB>(1).WithValue<keyA>(ShortText("kept"));
    copy = made;
  }
  // Read after made is destroyed: the copy must keep the older value under keyB alive too, not
  // only the newest one.
  EXPECT_EQ(textOf(copy), "kept");
  EXPECT_EQ((*copy.Value<keyB, int>()), 1);
}

TEST(ShortText, HoldsUpToItsCapacity) {
  const std::string longest(ShortText::capacity, '9');
  EXPECT_EQ(ShortText("").view(), "");
  EXPECT_EQ(ShortText("18446744073709551615").view(), "18446744073709551615");
  EXPECT_EQ(ShortText(longest).view(), longest);
  // One character too many is cut from the end, without an error.
  EXPECT_EQ(ShortText(longest + "0").view(), longest);
}

}  // namespace
}  // namespace kerbday
