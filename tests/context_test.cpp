#include "platform/context.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kerbday {
namespace {

struct keyA {};
struct keyB {};

TEST(Context, ValuesByKeyType) {
  Context empty;
  EXPECT_EQ(empty.Value<keyA>(), nullptr);

  Context a = empty.WithValue<keyA>(std::string("1"));
  Context ab = a.WithValue<keyB>(42);
  Context ab2 = ab.WithValue<keyA>(std::string("2"));

  EXPECT_EQ(empty.Value<keyA>(), nullptr);  // deriving never changes the parent
  EXPECT_EQ(std::any_cast<std::string>(*a.Value<keyA>()), "1");
  EXPECT_EQ(a.Value<keyB>(), nullptr);
  EXPECT_EQ(std::any_cast<int>(*ab.Value<keyB>()), 42);
  EXPECT_EQ(std::any_cast<std::string>(*ab2.Value<keyA>()), "2");  // newest wins
  EXPECT_EQ(std::any_cast<std::string>(*ab.Value<keyA>()), "1");
}

}  // namespace
}  // namespace kerbday
