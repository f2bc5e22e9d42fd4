/*
 * Checks the UTF-8 decoder and encoder against tables of octets and code points. The decode table
 * covers the first and last code point of the encoded lengths and the ways a sequence can be
 * malformed, with the size to be skipped in each case. The append test then feeds its own output
 * back through decode, so the two must agree.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kerbday {
namespace {

using utf8::kInvalid;

// The size of a bad sequence is the longest start that could still have become a character, and at
// least 1, so a caller that steps by it makes progress. F4 8F cut short gives 2, but F4 90 gives
// 1, because 90 can't follow F4. E2 82 followed by A gives 2 and leaves the A for the next call.
TEST(Utf8, DecodeTakesWellFormedSequencesAndMaximalSubpartsOfTheRest) {
  const struct {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  } cases[] = {
      {"A", U'A', 1},
      {std::string_view("\0", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Octets that never begin a character.
      {"\x80", kInvalid, 1},
      {"\xbf\x80", kInvalid, 1},
      {"\xc0\x80", kInvalid, 1},  // overlong NUL
      {"\xc1\xbf", kInvalid, 1},
      {"\xf5\x80\x80\x80", kInvalid, 1},
      {"\xff", kInvalid, 1},
      // Overlong three- and four-octet forms.
      {"\xe0\x80\x80", kInvalid, 1},
      {"\xe0\x9f\xbf", kInvalid, 1},
      {"\xf0\x80\x80\x80", kInvalid, 1},
      {"\xf0\x8f\xbf\xbf", kInvalid, 1},
      // Surrogates.
      {"\xed\xa0\x80", kInvalid, 1},
      {"\xed\xbf\xbf", kInvalid, 1},
      // Past U+10FFFF.
      {"\xf4\x90\x80\x80", kInvalid, 1},
      // Cut short: the octets so far are one subpart.
      {"\xc3", kInvalid, 1},
      {"\xc3" "A", kInvalid, 1},
      {"\xe2\x82", kInvalid, 2},
      {"\xe2\x82" "A", kInvalid, 2},
      {"\xe2\x82\xc3\xa9", kInvalid, 2},
      {"\xf0\x9f\x97", kInvalid, 3},
      {"\xf0\x9f\x97" "A", kInvalid, 3},
      {"\xf4\x8f", kInvalid, 2},
  };
  for (const auto& c : cases) {
    // The size counts octets from the given offset, here the start of the input.
    auto [rune, size] = utf8::decode(c.in, 0);
    EXPECT_EQ(rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(size, c.size) << testing::PrintToString(c.in);
  }
  // Decoding starts where it is told to.
  EXPECT_EQ(utf8::decode("a\xc3\xa9", 1).rune, 0xE9u);
}

// The values are the last one of each encoded length and the first of the next, such as 0x7FF in
// two octets and 0x800 in three.
TEST(Utf8, AppendEncodesEveryLength) {
  const struct {
    char32_t rune;
    std::string_view want;
  } cases[] = {
      {0x24, "$"},           {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},    {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"}, {0xFFFD, "\xef\xbf\xbd"},
      {0x10000, "\xf0\x90\x80\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    std::string out;
    utf8::append(out, c.rune);
    EXPECT_EQ(out, c.want) << static_cast<unsigned>(c.rune);
    // The round trip catches a mistake in either direction that the table alone might miss.
    EXPECT_EQ(utf8::decode(out, 0).rune, c.rune);
  }
}

}  // namespace
}  // namespace kerbday
