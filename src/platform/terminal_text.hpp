// Outside text written into a line that a terminal will show, such that it
// can neither end the line, nor move the cursor or drive the terminal, nor
// reorder the text around it. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kerbday {

// Whether a character must not reach a terminal as it is: the C0 controls
// but HTAB, DEL, the C1 controls and the bidirectional formatting characters
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069).
bool steersTerminal(char32_t rune);

// Appends text with every character that steersTerminal and every octet that
// is not UTF-8 written as an escape: \n and \r for LF and CR, \xNN for the
// other C0 controls, DEL and each octet that is not UTF-8, \uNNNN for the
// others. Everything else, HTAB and the backslash included, is copied as it
// is, so text without such characters comes out unchanged.
void appendTerminalSafe(std::string& out, std::string_view text);

}  // namespace kerbday
