// The command-line option parser.
//
// Options take one or two leading dashes. A text option takes its value as the next argument or
// after "="; a switch is turned on by its bare name and takes an explicit truth value only after
// "=" (1, t, T, true, TRUE, True, 0, f, F, false, FALSE, False). An option given twice keeps its
// last value. Parsing stops at the first argument that is not an option, at a lone "-", or after
// "--" (which is dropped); the rest are the pass-through arguments. "-h" and "-help", unless
// registered, ask for the usage listing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace flags {

class FlagSet {
 public:
  // program is the name the usage listing shows: "Usage of <program>:".
  explicit FlagSet(std::string program);

  // Registers options. target receives the default at once and the parsed value later. Each
  // name is registered once; it has no leading dash and no "=".
  void String(std::string name, std::string* target, std::string default_value, std::string usage);
  void Bool(std::string name, bool* target, bool default_value, std::string usage);
  // A text option that may be given several times: every value is appended to target, which
  // starts empty. Listed in the usage like a text option.
  void List(std::string name, std::vector<std::string>* target, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string message;  // kError: the fault, such as "flag provided but not defined: -x"
  };
  // Parses args (the program name excluded) and writes nothing.
  ParseResult TryParse(const std::vector<std::string>& args);

  // Parses args; on a fault writes the message, a line end and the usage listing to standard
  // error and exits with status 2; on -h/-help writes the usage listing and exits with status 0.
  void Parse(const std::vector<std::string>& args);

  // The pass-through arguments left after parsing.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" ("Usage:" for an empty program name) and a line end, then for each
  // option in alphabetical order "  -name" (+ " string" for text options), "\n    \t", the help
  // text, and for a non-empty text default ` (default "value")` with the value quoted and
  // escaped (a true switch default: " (default true)"), and a line end. A one-letter switch has
  // "\t" in place of "\n    \t"; a line end inside the help text continues after "\n    \t";
  // a word in back quotes in the help text replaces "string" as the value's name, and the back
  // quotes are dropped.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_value;
    bool is_bool = false;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    std::vector<std::string>* list = nullptr;
  };
  Flag* find(const std::string& name);
  // Parses args from index i on; i ends at the first argument not consumed.
  ParseResult parseFrom(const std::vector<std::string>& args, size_t& i);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace flags
