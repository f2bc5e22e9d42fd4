// Byte classes and small text helpers of HTTP/1.x messages, shared by the
// request parser and the response writer. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kerbday::httpd {

// A non-empty run of token characters (a method, a field name).
bool isToken(std::string_view s);
// Field values: visible ASCII, space, tab and any byte from 0x80 on.
bool validValueByte(unsigned char c);
bool isCTL(unsigned char c);
bool isAlnum(unsigned char c);
bool isDigit(unsigned char c);
bool isHex(unsigned char c);
// REQUIRES: isHex(c).
int unhex(unsigned char c);

// ASCII comparison ignoring letter case.
bool equalFold(std::string_view a, std::string_view b);
// s without the spaces and tabs at its ends.
std::string_view trimSpace(std::string_view s);
// Whether v holds token as a whole word of a comma or space separated list,
// ignoring letter case.
bool hasToken(std::string_view v, std::string_view token);
// A non-negative decimal number of digits only; nothing when it is not one
// or does not fit.
std::optional<std::int64_t> parseDecimal(std::string_view s);

}  // namespace kerbday::httpd
