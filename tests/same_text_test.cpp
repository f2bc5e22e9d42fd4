#include "platform/same_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kerbday {
namespace {

// Every length from empty to past the longest short text, with one byte
// changed at each position in turn: a comparison that skips a byte of any
// length takes the texts for the same. The texts are cut from longer ones,
// so bytes beyond them differ and must not be looked at.
TEST(SameText, EveryByteOfEveryLengthCounts) {
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string a = std::string(n, 'x') + "a";
    const std::string b = std::string(n, 'x') + "b";
    const std::string_view x(a.data(), n), y(b.data(), n);
    EXPECT_TRUE(sameText(x, y)) << n;
    EXPECT_FALSE(sameText(x, std::string_view(a.data(), n + 1))) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string changed(x);
      changed[i] = 'y';
      EXPECT_FALSE(sameText(x, changed)) << n << " at " << i;
      EXPECT_FALSE(sameText(changed, x)) << n << " at " << i;
    }
  }
}

}  // namespace
}  // namespace kerbday
