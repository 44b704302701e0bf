/*
 * Checks option parsing from the outside: register options, parse a short argument list, then
 * compare the outcome, the registered targets and the pass-through arguments. One large table
 * covers syntax, faults and help requests; smaller tests cover truth values, defaults, repeated
 * options and the exact usage text. The variant that ends the process runs as a death test, where
 * exit status and standard error are the result.
 */
#include "internal/flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flags {
namespace {

using Args = std::vector<std::string>;

// The launcher's own set of options, which the cases below parse.
struct Options {
  std::string manifest, dir;
  bool wait = false, no_launch = false, version = false;
};

// The set keeps pointers into o, so o has to stay alive and in place until parsing is done.
void registerAll(FlagSet& fs, Options& o) {
  fs.String("manifest", &o.manifest, "https://x.example/m.json", "manifest URL");
  fs.String("dir", &o.dir, "", "install folder");
  fs.Bool("wait", &o.wait, false, "wait for the client to exit");
  fs.Bool("no-launch", &o.no_launch, false, "update only");
  fs.Bool("version", &o.version, false, "print version and exit");
}

// Brackets make an empty argument visible in the trace: {"", "-wait"} shows as [][-wait].
std::string join(const Args& a) {
  std::string out;
  for (const std::string& s : a) out += "[" + s + "]";
  return out;
}

TEST(FlagSet, TryParse) {
  // The defaults describe a parse that changed nothing, so a row names only its arguments and what
  // differs.
  struct Case {
    Args args{};
    // Has to equal the default registerAll sets, since rows that leave the option alone compare
    // against it.
    std::string manifest = "https://x.example/m.json";
    std::string dir{};
    bool wait = false;
    bool no_launch = false;
    Args rest{};
    FlagSet::Outcome outcome = FlagSet::Outcome::kOk;
    std::string message{};
  };
  using O = FlagSet::Outcome;
  // Designated initializers have to follow the order of the fields, so rest comes before outcome
  // in a row.
  const Case cases[] = {
      {.args = {}},
      {.args = {"-dir", "/a"}, .dir = "/a"},
      {.args = {"--dir", "/a"}, .dir = "/a"},
      {.args = {"-dir=/a"}, .dir = "/a"},
      {.args = {"--dir=/a=b"}, .dir = "/a=b"},
      {.args = {"-dir="}, .dir = ""},
      {.args = {"-dir", "-wait"}, .dir = "-wait"},  // the next argument, whatever it is
      {.args = {"-dir", "--"}, .dir = "--"},
      {.args = {"-dir", "/a", "-dir", "/b"}, .dir = "/b"},
      {.args = {"-manifest", "m1", "--manifest=m2"}, .manifest = "m2"},
      {.args = {"-wait", "extra", "-no-launch"}, .wait = true, .rest = {"extra", "-no-launch"}},
      {.args = {"-wait", "-", "-no-launch"}, .wait = true, .rest = {"-", "-no-launch"}},
      {.args = {"-wait", "--", "-no-launch"}, .wait = true, .rest = {"-no-launch"}},
      {.args = {"--", "--"}, .rest = {"--"}},
      {.args = {"", "-wait"}, .rest = {"", "-wait"}},
      {.args = {"--wait", "--no-launch"}, .wait = true, .no_launch = true},
      {.args = {"-wait=false"}},
      {.args = {"-wait", "-wait=0"}},
      {.args = {"-wait=0", "-wait"}, .wait = true},
      {.args = {"-wait", "false"}, .wait = true, .rest = {"false"}},
      {.args = {"-wait=maybe"},
       .outcome = O::kError,
       .message = "invalid boolean value \"maybe\" for -wait: parse error"},
      {.args = {"-wait="},
       .outcome = O::kError,
       .message = "invalid boolean value \"\" for -wait: parse error"},
      {.args = {"-wait=a\"b\n"},
       .outcome = O::kError,
       .message = "invalid boolean value \"a\\\"b\\n\" for -wait: parse error"},
      {.args = {"-x"}, .outcome = O::kError, .message = "flag provided but not defined: -x"},
      {.args = {"--x=1"}, .outcome = O::kError, .message = "flag provided but not defined: -x"},
      {.args = {"-Wait"}, .outcome = O::kError, .message = "flag provided but not defined: -Wait"},
      {.args = {"---x"}, .outcome = O::kError, .message = "bad flag syntax: ---x"},
      {.args = {"-=x"}, .outcome = O::kError, .message = "bad flag syntax: -=x"},
      {.args = {"--=x"}, .outcome = O::kError, .message = "bad flag syntax: --=x"},
      {.args = {"-dir"}, .outcome = O::kError, .message = "flag needs an argument: -dir"},
      {.args = {"-wait", "-dir"},
       .wait = true,
       .outcome = O::kError,
       .message = "flag needs an argument: -dir"},
      {.args = {"-h"}, .outcome = O::kHelp},
      {.args = {"--help"}, .outcome = O::kHelp},
      {.args = {"-h=1"}, .outcome = O::kHelp},
      {.args = {"-wait", "-help", "-x"}, .wait = true, .rest = {"-x"}, .outcome = O::kHelp},
      {.args = {"extra", "-h"}, .rest = {"extra", "-h"}},  // after the stop, nothing is parsed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    FlagSet fs("zelka");
    Options o;
    registerAll(fs, o);
    FlagSet::ParseResult r = fs.TryParse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
    // Targets are compared after faults too: {"-wait", "-dir"} fails on its second option, yet
    // wait is already true.
    EXPECT_EQ(o.manifest, c.manifest);
    EXPECT_EQ(o.dir, c.dir);
    EXPECT_EQ(o.wait, c.wait);
    EXPECT_EQ(o.no_launch, c.no_launch);
    // A fault or help row that lists no rest skips this check, although TryParse sets the
    // arguments in that case as well.
    if (c.outcome == O::kOk || !c.rest.empty()) {
      EXPECT_EQ(fs.Args(), c.rest);
    }
  }
}

TEST(FlagSet, BoolValues) {
  struct Case {
    std::string value;
    bool want;
  };
  const Case cases[] = {{"1", true},    {"t", true},      {"T", true},      {"true", true},
                        {"TRUE", true}, {"True", true},   {"0", false},     {"f", false},
                        {"F", false},   {"false", false}, {"FALSE", false}, {"False", false}};
  for (const Case& c : cases) {
    // Starting from both defaults proves the write: "-v=0" from false would look right even if
    // nothing were stored, from true it would not.
    for (bool start : {false, true}) {
      FlagSet fs("p");
      bool v = false;
      fs.Bool("v", &v, start, "");
      FlagSet::ParseResult r = fs.TryParse({"-v=" + c.value});
      EXPECT_EQ(r.outcome, FlagSet::Outcome::kOk) << c.value;
      EXPECT_EQ(v, c.want) << c.value << " from " << start;
    }
  }
  // Near misses: a wrong mix of case, a leading blank, a number other than 0 and 1, and common
  // words outside the accepted spellings.
  for (const char* bad : {"yes", "no", "tRUE", "2", " true", "on"}) {
    FlagSet fs("p");
    bool v = false;
    fs.Bool("v", &v, false, "");
    FlagSet::ParseResult r = fs.TryParse({std::string("-v=") + bad});
    EXPECT_EQ(r.outcome, FlagSet::Outcome::kError) << bad;
  }
}

TEST(FlagSet, RegisteredHelpIsAnOption) {
  FlagSet fs("p");
  bool help = false;
  fs.Bool("help", &help, false, "show help");
  FlagSet::ParseResult r = fs.TryParse({"-help"});
  EXPECT_EQ(r.outcome, FlagSet::Outcome::kOk);
  EXPECT_TRUE(help);
  // Only "help" is registered, so "h" still fails the lookup and asks for the listing.
  EXPECT_EQ(fs.TryParse({"-h"}).outcome, FlagSet::Outcome::kHelp);
}

TEST(FlagSet, DefaultsAreSetAtRegistration) {
  FlagSet fs("p");
  // Both variables start with values other than their defaults, and no parse follows, so only
  // registration can have set them.
  std::string s = "old";
  bool b = false;
  fs.String("s", &s, "def", "");
  fs.Bool("b", &b, true, "");
  EXPECT_EQ(s, "def");
  EXPECT_TRUE(b);
}

TEST(FlagSet, Usage) {
  FlagSet fs("/opt/zelka-launcher");
  std::string manifest, dir, quoted;
  bool wait = false, v = false, on = true;
  // Registered out of order: the listing sorts by name.
  fs.String("manifest", &manifest, "https://x.example/patch/manifest.json", "manifest URL");
  fs.Bool("wait", &wait, false, "wait for the client to exit");
  fs.String("dir", &dir, "", "install folder (default: launcher's folder)");
  fs.Bool("v", &v, false, "verbose");
  fs.Bool("on", &on, true, "a switch that starts on");
  // One option exercises the back-quoted value name, a line end inside the help text, and a
  // default whose quotes, tab and backslash must come out escaped.
  fs.String("q", &quoted, "a \"b\"\t\\c", "a `path` to\nsomewhere");
  EXPECT_EQ(fs.Usage(),
            "Usage of /opt/zelka-launcher:\n"
            "  -dir string\n"
            "    \tinstall folder (default: launcher's folder)\n"
            "  -manifest string\n"
            "    \tmanifest URL (default \"https://x.example/patch/manifest.json\")\n"
            "  -on\n"
            "    \ta switch that starts on (default true)\n"
            "  -q path\n"
            "    \ta path to\n"
            "    \tsomewhere (default \"a \\\"b\\\"\\t\\\\c\")\n"
            "  -v\tverbose\n"
            "  -wait\n"
            "    \twait for the client to exit\n");

  FlagSet unnamed("");
  EXPECT_EQ(unnamed.Usage(), "Usage:\n");
}

TEST(FlagSetDeathTest, ParseExitsOnFaultAndHelp) {
  // This style runs the statement in a freshly started copy of the test program instead of a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto parse = [](const Args& args) {
    FlagSet fs("prog");
    std::string dir;
    fs.String("dir", &dir, "", "install folder");
    fs.Parse(args);
    // 7 and 8 differ from the 0 and 2 Parse exits with, so a returning Parse cannot be mistaken
    // for an exiting one.
    std::exit(dir == "/a" ? 7 : 8);  // Parse returned: report what it parsed
  };
  // The anchors make the pattern cover all of standard error, so any extra output fails; in the
  // last check "^$" demands silence.
  EXPECT_EXIT(parse({"-x"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of prog:\n  -dir string\n"
              "    \tinstall folder\n$");
  EXPECT_EXIT(parse({"-h"}), testing::ExitedWithCode(0),
              "^Usage of prog:\n  -dir string\n    \tinstall folder\n$");
  EXPECT_EXIT(parse({"-dir", "/a"}), testing::ExitedWithCode(7), "^$");
}

}  // namespace
}  // namespace flags

namespace flags {
namespace {

TEST(FlagSet, ListCollectsEveryValueInOrder) {
  FlagSet fs("publish");
  // "stale" is there to show that registration empties the list.
  std::vector<std::string> clients = {"stale"};
  std::string out;
  fs.List("client", &clients, "client program");
  fs.String("out", &out, "", "folder");
  EXPECT_TRUE(clients.empty()) << "a list starts empty";
  // The split is at the first "=" after the name, so "--client=b=y" adds "b=y"; "rest" ends the
  // parsing.
  auto r = fs.TryParse({"-client", "a=x", "--client=b=y", "-out", "o", "-client", "c", "rest"});
  EXPECT_EQ(r.outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(clients, (std::vector<std::string>{"a=x", "b=y", "c"}));
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"rest"});
  // A second parse on the same set; it fails before a value is appended.
  EXPECT_EQ(fs.TryParse({"-client"}).message, "flag needs an argument: -client");
  EXPECT_NE(fs.Usage().find("  -client string\n    \tclient program\n"), std::string::npos);
}

}  // namespace
}  // namespace flags
