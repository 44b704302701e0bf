/*
 * Turns an argument vector into writes through pointers its caller registered. Registering an
 * option stores a record and sets its target to the default; parsing walks the arguments with one
 * index, looks each name up in those records and writes the value straight to the target. The
 * arguments that index has not passed become the pass-through list. A fault or a help request
 * stops the walk at once, so options before it have already changed their targets. Targets are
 * held as raw pointers and must outlive the parsing.
 */
#include "internal/flags/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "internal/base/strings.h"

namespace flags {

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::String(std::string name, std::string* target, std::string default_value,
                     std::string usage) {
  *target = default_value;
  // Of the three target pointers just one is set, and parseFrom relies on it: it tests is_bool,
  // then list, and otherwise writes through text.
  flags_.push_back(Flag{std::move(name), std::move(usage), std::move(default_value), false, target,
                        nullptr, nullptr});
}

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  flags_.push_back(Flag{std::move(name), std::move(usage), default_value ? "true" : "false", true,
                        nullptr, target, nullptr});
}

void FlagSet::List(std::string name, std::vector<std::string>* target, std::string usage) {
  // The list is emptied here and not in parseFrom, so a second TryParse on the same set appends to
  // what the first collected.
  target->clear();
  flags_.push_back(Flag{std::move(name), std::move(usage), "", false, nullptr, nullptr, target});
}

// The pointer leads into flags_ and holds only until the next registration, which may move the
// vector's elements.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

// Matches whole spellings only, so "tRUE" is refused; out is written only on success.
bool parseBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (s == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

FlagSet::ParseResult FlagSet::TryParse(const std::vector<std::string>& args) {
  size_t i = 0;
  ParseResult result = parseFrom(args, i);
  // Whatever the outcome, the arguments not consumed are the pass-through ones.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

FlagSet::ParseResult FlagSet::parseFrom(const std::vector<std::string>& args, size_t& i) {
  auto fail = [](std::string message) { return ParseResult{Outcome::kError, std::move(message)}; };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    // Consumed before the lookup: an unknown option or a help request is not among the
    // pass-through arguments, while bad syntax, refused above, still is.
    ++i;

    // A "=" at the very start belongs to no name, so the split is searched from the second byte.
    bool has_value = false;
    std::string value;
    // For "--dir=/a=b" the name starts as "dir=/a=b"; the first "=" is at 3, giving the value
    // "/a=b" and the name "dir".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }

    Flag* flag = find(name);
    if (flag == nullptr) {
      // Tested only after the lookup fails, so a registered "help" or "h" wins. A value, as in
      // "-h=1", is ignored.
      if (name == "help" || name == "h") return ParseResult{Outcome::kHelp, {}};
      return fail("flag provided but not defined: -" + name);
    }

    if (flag->is_bool) {
      bool v = true;
      if (has_value && !parseBool(value, &v)) {
        return fail("invalid boolean value " + base::Quote(value) + " for -" + name +
                    ": parse error");
      }
      *flag->boolean = v;
      continue;
    }
    if (!has_value) {
      // The next argument is the value whatever it looks like, even "-x" or "--".
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (flag->list != nullptr) {
      flag->list->push_back(std::move(value));
    } else {
      *flag->text = std::move(value);
    }
  }
  return ParseResult{};
}

void FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult r = TryParse(args);
  if (r.outcome == Outcome::kOk) return;
  std::string out;
  if (r.outcome == Outcome::kError) out = r.message + "\n";
  out += Usage();
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  std::exit(r.outcome == Outcome::kError ? 2 : 0);
}

std::string FlagSet::Usage() const {
  std::string out = program_.empty() ? "Usage:\n" : "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Flag* a, const Flag* b) { return a->name < b->name; });

  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A name in back quotes inside the help text names the value; the quotes are dropped.
    std::string usage = f->usage;
    std::string value_name = f->is_bool ? "" : "string";
    if (size_t open = usage.find('`'); open != std::string::npos) {
      // For "a `path` to" the quotes are at 2 and 7, so the name is the 4 bytes from 3. A lone
      // back quote stays in the text.
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
      }
    }
    // Added before the length test: "  -v" has 4 characters and stays on one line, "  -q path" has
    // 9 and does not.
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    if (f->is_bool) {
      if (f->default_value == "true") line += " (default true)";
    } else if (!f->default_value.empty()) {
      line += " (default " + base::Quote(f->default_value) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace flags
