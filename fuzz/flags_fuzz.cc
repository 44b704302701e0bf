// The option parser on any command line (the input split at NUL bytes), with options of every
// kind. Properties: parsing never fails but with a fault or a help request, and with a message
// exactly for a fault; the pass-through arguments are the command line's tail; parsing the
// same command line again gives the same values.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/flags/flags.h"

namespace {

struct Values {
  std::string manifest, dir;
  bool wait = false, yes = false;
  std::vector<std::string> platform_dirs;
  bool operator==(const Values&) const = default;
};

flags::FlagSet::ParseResult parse(const std::vector<std::string>& args, Values& v,
                                  std::vector<std::string>& rest) {
  flags::FlagSet set("fuzz");
  set.String("manifest", &v.manifest, "https://x/manifest.json", "manifest URL");
  set.String("dir", &v.dir, "", "install `folder`");
  set.Bool("wait", &v.wait, false, "wait");
  set.Bool("y", &v.yes, true, "yes");
  set.List("platform-dir", &v.platform_dirs, "platform folder\n(repeatable)");
  auto result = set.TryParse(args);
  rest = set.Args();
  (void)set.Usage();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view input = fuzz::text(data, size);
  while (!input.empty()) {
    const size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
  }
  Values first, second;
  std::vector<std::string> rest, rest_again;
  const auto result = parse(args, first, rest);
  using Outcome = flags::FlagSet::Outcome;
  FUZZ_CHECK((result.outcome == Outcome::kError) == !result.message.empty());
  if (result.outcome != Outcome::kOk) return 0;
  FUZZ_CHECK(rest.size() <= args.size());
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - static_cast<long>(rest.size())));
  const auto again = parse(args, second, rest_again);
  FUZZ_CHECK(again.outcome == Outcome::kOk && second == first && rest_again == rest);
  return 0;
}
