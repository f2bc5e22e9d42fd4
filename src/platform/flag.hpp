// Command-line flags: text, duration and boolean flags with a default and a
// usage text, the parser of an argument vector and the usage listing.
//
// A FlagSet is filled and parsed on one thread during start-up. The pointers
// returned by String, DurationFlag and Bool stay valid as long as the set and
// hold the default until Parse stores a value given on the command line.
//
//   FlagSet flags(argv[0]);
//   std::string* uprn = flags.String("uprn", "", "Your ...");
//   switch (flags.Parse(args)) {
//     case FlagSet::Outcome::Parsed: break;
//     default: write(flags.errorText()); exit(2);
//   }
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/duration.hpp"

namespace kerbday {

class FlagSet {
 public:
  // invocationName is the first word of the command line, shown unchanged in
  // the usage header.
  explicit FlagSet(std::string invocationName);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag and returns where its value lives.
  // REQUIRES: no flag of that name was defined before; the name is not empty
  // and does not begin with "-" or contain "=". Throws std::logic_error
  // otherwise.
  std::string* String(std::string name, std::string def, std::string usage);
  Duration* DurationFlag(std::string name, Duration def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);

  enum class Outcome { Parsed, Help, Error };

  // Parses args, the words after the invocation name, left to right. Stops
  // without error at "-", at the first word that does not begin with "-",
  // and after "--". On Help or Error nothing more is parsed and errorText()
  // holds what belongs on standard error; the caller exits with status 2.
  // REQUIRES: called at most once.
  Outcome Parse(std::span<const std::string> args);

  // For Error: the message, a line feed and the usage listing. For Help: the
  // usage listing. Empty after Parsed.
  const std::string& errorText() const { return errorText_; }

  // The words left after parsing stopped (after Parsed only).
  std::span<const std::string> args() const { return rest_; }

  // "Usage of NAME:\n" and one entry per flag, sorted by name.
  std::string usage() const;

 private:
  struct Flag {
    std::variant<std::string, Duration, bool> value;
    std::variant<std::string, Duration, bool> def;
    std::string usage;
  };

  Flag& define(std::string name, Flag f);
  // Parses one flag argument at rest_.front(). Returns false when parsing
  // ends, with outcome_ set.
  bool parseOne();
  void fail(std::string message);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // byte order of names
  std::span<const std::string> rest_;
  std::string errorText_;
  Outcome outcome_ = Outcome::Parsed;
};

}  // namespace kerbday
