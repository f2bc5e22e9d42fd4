/*
 * Pins down which characters can steer a terminal and how text is rewritten before one shows it.
 * The tests walk tables of cases: one puts single code points to steersTerminal, the other runs
 * appendTerminalSafe over whole octet strings and compares the text it appends. The tables are
 * meant to agree, so U+202E steers in the first and comes out as an escape in the second, while
 * tab passes in both.
 */
#include "platform/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kerbday {
namespace {

// The values sit on both sides of each range edge, such as 0x1F and 0x20, 0x9F and 0xA0, or 0x2065
// and 0x2066, so a bound that is off by one fails here. Tab is the one control below 0x20 listed
// as harmless.
TEST(TerminalText, WhichCharactersSteerATerminal) {
  const struct {
    char32_t rune;
    bool steers;
  } cases[] = {
      {0x00, true},    {0x07, true},    {0x08, true},    {0x09, false},   {0x0A, true},
      {0x0D, true},    {0x1B, true},    {0x1F, true},    {0x20, false},   {0x5C, false},
      {0x7E, false},   {0x7F, true},    {0x80, true},    {0x85, true},    {0x9B, true},
      {0x9F, true},    {0xA0, false},   {0xE9, false},   {0x061B, false}, {0x061C, true},
      {0x200D, false}, {0x200E, true},  {0x200F, true},  {0x2028, false}, {0x2029, false},
      {0x202A, true},  {0x202E, true},  {0x202F, false}, {0x2065, false}, {0x2066, true},
      {0x2069, true},  {0x206A, false}, {0xFFFD, false}, {0x1F5D1, false},
  };
  // The cast prints the code point as a number, in hex like the table.
  for (const auto& c : cases)
    EXPECT_EQ(steersTerminal(c.rune), c.steers) << std::hex << static_cast<unsigned>(c.rune);
}

TEST(TerminalText, EscapesWhatSteersAndCopiesTheRest) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      // Unchanged, octet for octet.
      {"", ""},
      {"GET /collections.ics?a=1&b=%0A", "GET /collections.ics?a=1&b=%0A"},
      {"a\tb", "a\tb"},
      {R"(C:\dir\x1b \n)", R"(C:\dir\x1b \n)"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x97\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x97\x91"},
      {"\xe2\x80\x8d\xef\xbf\xbd", "\xe2\x80\x8d\xef\xbf\xbd"},
      // Past the first eight octets, and right at the end.
      {"/collections.ics?utm=calendar\t\xc3\xa9", "/collections.ics?utm=calendar\t\xc3\xa9"},
      {"0123456789abcdef\x1b[0m", R"(0123456789abcdef\x1b[0m)"},
      {"01234567\xc2\x9b", R"(01234567\u009b)"},
      {"0123456~\xff~0123456789", R"(0123456~\xff~0123456789)"},
      {"0123456789abcdef\n", R"(0123456789abcdef\n)"},
      // Line ends and C0 controls.
      {"a\nb", R"(a\nb)"},
      {"a\r\nb", R"(a\r\nb)"},
      {std::string_view("\0", 1), R"(\x00)"},
      {"\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
      {"\x7f", R"(\x7f)"},
      // C1 controls, raw and as characters.
      {"\x9b" "31m", R"(\x9b31m)"},
      {"\xc2\x9b" "31m", R"(\u009b31m)"},
      {"a\xc2\x85" "b", R"(a\u0085b)"},
      // Bidirectional formatting.
      {"exe.\xe2\x80\xae" "fdp", R"(exe.\u202efdp)"},
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9",
       R"(\u061c\u200e\u200f\u202a\u2066\u2069)"},
      // Octets that are not UTF-8, one escape each.
      {"\xff\xfe", R"(\xff\xfe)"},
      {"\xe2\x82" "A", R"(\xe2\x82A)"},
      {"\xc0\xae", R"(\xc0\xae)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
      {"end\xf0\x9f\x97", R"(end\xf0\x9f\x97)"},
  };
  for (const auto& c : cases) {
    // Starting from text that is already there shows that the call appends and leaves earlier
    // content alone.
    std::string out = "prefix ";
    appendTerminalSafe(out, c.in);
    EXPECT_EQ(out, "prefix " + std::string(c.want)) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace kerbday
