// The command-line option parser: boolean and signed 64-bit integer options written with one or two
// dashes, the failure messages users see, and the usage listing.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base {

// Returns s as a double-quoted literal: '"' and '\' get a backslash; \a \b \f \n \r \t \v stand for
// those controls; other C0 controls, DEL and each byte that is not part of valid UTF-8 become \xNN;
// other unprintable code points (C1 controls, format characters, separators other than the ASCII
// space, private use, noncharacters) become \uXXXX or \UXXXXXXXX. Everything else, unassigned code
// points included, is copied as it is. Hex digits are lower case.
std::string quote(std::string_view s);

// A set of options, registered in order and then parsed from an argument list. Not safe for
// concurrent use; parse is meant to run once, at start-up.
class flagSet {
 public:
  // programName appears in the usage header "Usage of NAME:".
  explicit flagSet(std::string programName) : programName_(std::move(programName)) {}

  // Register an option and set target to def. target must outlive the calls to parse. Names are
  // given without dashes; they must be unique, non-empty, not begin with '-' and contain no '='.
  void boolVar(bool& target, std::string name, bool def, std::string help);
  void intVar(std::int64_t& target, std::string name, std::int64_t def, std::string help);

  // Parses args from the left, storing values in the registered targets (the last value of an option
  // given twice wins). Parsing ends without error at the first argument that is not an option ("-"
  // included) and after "--". Returns std::nullopt on success, else the message of the first failure:
  //   "bad flag syntax: ARG", "flag provided but not defined: -NAME", "flag: help requested"
  //   (for an undefined h or help), "invalid boolean value Q for -NAME: parse error",
  //   "flag needs an argument: -NAME", "invalid value Q for flag -NAME: parse error" or
  //   "... : value out of range", where Q is quote(value).
  // On a help request the usage listing is written to err; on any other failure the message, a line
  // feed and the usage listing. Targets set before the failure keep their new values.
  std::optional<std::string> parse(std::span<const std::string> args, std::ostream& err);

  // Returns the usage listing: the header line, then two lines per option in name order.
  std::string usage() const;

 private:
  struct option {
    std::string name;
    std::variant<bool*, std::int64_t*> target;
    std::int64_t def;  // 0 or 1 for a boolean option
    std::string help;
  };

  const option* find(std::string_view name) const;

  std::string programName_;
  std::vector<option> options_;
};

}  // namespace base
