/*
 * Keeps flags in a sorted map, parses an argument vector into them and lists their usage. The
 * defining methods return pointers into the map's nodes, which stay put while more flags are
 * added. Parse repeats parseOne, which takes words off the front of rest_ and stores values in
 * place, until it returns false. Flags handled before an error thus keep their new values, and a
 * repeated flag keeps its last one. The type a flag was defined with decides how its value is
 * read.
 */
#include "platform/flag.hpp"

#include <stdexcept>
#include <utility>

#include "platform/format.hpp"
#include "platform/overloaded.hpp"

namespace kerbday {

namespace {

// The reason given for every value that does not parse.
constexpr std::string_view kParseError = "parse error";

// Only these exact spellings count; "yes" or "tRUE" gives nothing.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string invocationName) : name_(std::move(invocationName)) {}

FlagSet::Flag& FlagSet::define(std::string name, Flag f) {
  if (name.empty() || name.front() == '-' || name.find('=') != std::string::npos) {
    throw std::logic_error("bad flag name: " + name);
  }
  // The name may now have been moved into the map, so the message below reads it from there.
  auto [it, inserted] = flags_.try_emplace(std::move(name), std::move(f));
  if (!inserted) throw std::logic_error("flag redefined: " + it->first);
  return it->second;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  // The default is stored twice: parsing overwrites value, while def stays for the usage listing.
  Flag& f = define(std::move(name), Flag{def, def, std::move(usage)});
  return &std::get<std::string>(f.value);
}

Duration* FlagSet::DurationFlag(std::string name, Duration def, std::string usage) {
  Flag& f = define(std::move(name), Flag{def, def, std::move(usage)});
  return &std::get<Duration>(f.value);
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = define(std::move(name), Flag{def, def, std::move(usage)});
  return &std::get<bool>(f.value);
}

// Only a span of args is kept, so the caller's words must outlive any use of args().
FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  rest_ = args;
  outcome_ = Outcome::Parsed;
  errorText_.clear();
  while (parseOne()) {
  }
  return outcome_;
}

void FlagSet::fail(std::string message) {
  outcome_ = Outcome::Error;
  errorText_ = std::move(message);
  errorText_.push_back('\n');
  errorText_ += usage();
}

bool FlagSet::parseOne() {
  if (rest_.empty()) return false;
  const std::string& arg = rest_.front();
  // An empty word, a lone "-" or a plain word ends the flags and stays in rest_, unlike "--"
  // below.
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      rest_ = rest_.subspan(1);
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  // name has at least one character here, since "-" and "--" have already returned. This turns
  // down "---x" and "-=x".
  if (name.front() == '-' || name.front() == '=') {
    fail(sprintf("bad flag syntax: %s", arg));
    return false;
  }
  rest_ = rest_.subspan(1);

  // The value starts after the first "=" past the name's first character.
  bool hasValue = false;
  std::string_view value;
  // Splits at the first "=" only: "-a=b=c" sets a to "b=c".
  if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the set defines no flag of that name itself, so a program can give -h its
    // own meaning.
    if (name == "help" || name == "h") {
      outcome_ = Outcome::Help;
      errorText_ = usage();
    } else {
      fail(sprintf("flag provided but not defined: -%s", name));
    }
    return false;
  }
  Flag& flag = it->second;

  if (bool* b = std::get_if<bool>(&flag.value)) {
    // A boolean never takes the next word as its value.
    if (!hasValue) {
      *b = true;
      return true;
    }
    // "-x=" arrives here with an empty value, which is an error and not true.
    std::optional<bool> v = parseBool(value);
    if (!v) {
      fail(sprintf("invalid boolean value %q for -%s: %v", value, name, kParseError));
      return false;
    }
    *b = *v;
    return true;
  }

  if (!hasValue) {
    if (rest_.empty()) {
      fail(sprintf("flag needs an argument: -%s", name));
      return false;
    }
    // The next word is taken whatever it looks like: in "-a -b", "-b" becomes the value of a.
    value = rest_.front();
    rest_ = rest_.subspan(1);
  }
  if (auto* s = std::get_if<std::string>(&flag.value)) {
    *s = std::string(value);
    return true;
  }
  // Text and booleans have returned above, so the flag holds a Duration.
  std::optional<Duration> d = parseDuration(value);
  if (!d) {
    fail(sprintf("invalid value %q for flag -%s: %v", value, name, kParseError));
    return false;
  }
  std::get<Duration>(flag.value) = *d;
  return true;
}

std::string FlagSet::usage() const {
  std::string out = sprintf("Usage of %s:\n", name_);
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    // Visits def rather than value, so the listing is the same before and after parsing.
    std::visit(overloaded{
                   [&](const std::string&) { entry += " string"; },
                   [&](Duration) { entry += " duration"; },
                   [](bool) {},
               },
               flag.def);
    // Only a one-letter boolean fits before the tab stop.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += flag.usage;
    // Empty, zero and false defaults are left out of the listing.
    std::visit(overloaded{
                   [&](const std::string& s) {
                     if (!s.empty()) entry += sprintf(" (default %q)", s);
                   },
                   [&](Duration d) {
                     if (d != Duration::zero()) entry += sprintf(" (default %v)", d);
                   },
                   [&](bool b) {
                     if (b) entry += sprintf(" (default %v)", b);
                   },
               },
               flag.def);
    entry.push_back('\n');
    out += entry;
  }
  return out;
}

}  // namespace kerbday
