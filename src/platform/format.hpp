// printf-style formatting with the verbs the service uses:
//   %s  a text unchanged; a duration in its compact form; an error's message
//   %d  a decimal integer
//   %v  a value's natural text (text unchanged, integer in decimal, duration
//       compact, error's message, anything with String() by that text)
//   %q  a text in double quotes, with escapes
//   %%  a percent sign
// A malformed format, a missing or extra argument, or a verb of the wrong kind
// never fails: a visible marker such as %!d(string=x) or %!s(MISSING) stands
// in its place. Arguments are substituted once and never scanned again.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/duration.hpp"
#include "platform/error.hpp"

namespace kerbday {

// One argument of a format call. It refers to the caller's data (texts are
// views), so it must not outlive the call it is made for.
class FormatArg {
 public:
  FormatArg(std::string_view s) : v_(s) {}
  FormatArg(const char* s) : v_(std::string_view(s)) {}
  FormatArg(const std::string& s) : v_(std::string_view(s)) {}
  FormatArg(const Error& e) : v_(std::string_view(e.message())) {}
  FormatArg(Duration d) : v_(d) {}
  FormatArg(bool b) : v_(b) {}
  template <std::signed_integral T>
  FormatArg(T i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T u) : v_(static_cast<std::uint64_t>(u)) {}
  // Anything with a String() text, such as a bin kind.
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string_view>;
    }
  FormatArg(const T& t) : v_(std::string(t.String())) {}

  using Value = std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, Duration, bool>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// How the texts of arguments (and of error messages) go into the result.
enum class TextArgs : bool {
  asGiven,       // unchanged
  terminalSafe,  // through appendTerminalSafe, for a line a terminal shows
};

// Appends the formatted text to out. The format itself is always copied as
// it is.
void appendFormat(std::string& out, std::string_view format, std::span<const FormatArg> args,
                  TextArgs text = TextArgs::asGiven);

inline std::string formatv(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  appendFormat(out, format, args);
  return out;
}

template <class... A>
std::string sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return formatv(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return formatv(format, list);
  }
}

// The %q form of a text: double quotes around it, a backslash before " and \,
// \a \b \f \n \r \t \v for those controls, \xNN for other control bytes, DEL
// and bytes that are not UTF-8; printable characters as they are.
std::string quote(std::string_view s);

}  // namespace kerbday
