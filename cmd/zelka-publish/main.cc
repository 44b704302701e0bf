// zelka-publish: keys, publish folders and checks of published manifests for a shard.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cmd/zelka-publish/publish.h"
#include "internal/flags/flags.h"
#include "internal/platform/process.h"
#include "internal/platform/terminal.h"

namespace {

// Turns a command line into one call of the publish library and its result into output and an exit
// status. main takes the first argument as the command, binds that command's options to a fresh
// flag set, parses the rest, converts numbers that arrive as text, and hands a filled options
// struct to the library; the keys subcommands do the same in a function of their own. Option
// variables hold their final values only after Parse, so the checks follow it. Results go to
// standard output, errors to standard error; a failed command returns 1, a missing or unknown one
// 2.
constexpr const char* kUsage =
    "usage: zelka-publish <command> [options]\n"
    "\n"
    "commands:\n"
    "  keygen -out FILE           create a signing key pair; the private key goes to FILE (0600),\n"
    "                             the public key (for ZELKA_PUBLIC_KEY) to standard output\n"
    "  build -in DIR -out DIR -version V [options]\n"
    "                             publish the files of DIR: content-addressed files, "
    "manifest.json\n"
    "                             and manifest.json.sig in the publish folder, and the release\n"
    "                             archived as releases/V; prints a summary line. Files of\n"
    "                             4 MiB or more also get a chunk index, so launchers can fetch\n"
    "                             only the changed parts: -chunk-min SIZE sets the threshold,\n"
    "                             -chunk-min 0 writes no index\n"
    "  verify [-pubkey HEX] [-root KEY... -threshold N] [-platform P] [-rechunk] FOLDER|URL\n"
    "                             check a published manifest as the launcher does, and its\n"
    "                             chunk indexes; in a folder, also its files (-rechunk: cut each\n"
    "                             indexed file anew and compare)\n"
    "  list -pubkey HEX -out DIR  the archived releases (releases/<version>), the current marked\n"
    "  promote -pubkey HEX -out DIR VERSION\n"
    "                             make an archived release current, signed with the next serial\n"
    "  rollback -pubkey HEX -out DIR\n"
    "                             make the release that was current before the current one\n"
    "                             current again\n"
    "  prune -pubkey HEX -out DIR -keep N [-dry-run]\n"
    "                             remove archived releases beyond the N published last and the\n"
    "                             content files that no kept release lists (-dry-run: list them)\n"
    "  keys write -out FILE [-from FILE|DIR] -root KEY... -threshold N -online KEY...\n"
    "             [-program KEY] [-expires-in D]\n"
    "                             write a new key document for root key holders to sign\n"
    "  keys sign -key ROOT_KEY [-sigs FILE] DOCUMENT\n"
    "                             sign a key document with one root key (on its own machine)\n"
    "  keys gather [-sigs FILE] DOCUMENT SIGS...\n"
    "                             gather signatures made apart into DOCUMENT.sigs\n"
    "  keys check [-trust FILE|DIR | -root KEY... -threshold N] DOCUMENT\n"
    "                             the thresholds a key document meets, and its expiry\n"
    "  keys publish -out DIR [-key ONLINE_KEY] [-pubkey HEX] DOCUMENT\n"
    "                             make a signed key document current in a publish folder\n"
    "  approve -key PROGRAM_KEY -out DIR [-keys DOCUMENT] [-drop SHA256]... [FILE|SHA256...]\n"
    "                             approve programs (exec files, launcher builds) with the program\n"
    "                             key: programs.json and its signatures in DIR; with no program,\n"
    "                             sign the list as it is (a new program key taking over)\n"
    "\n"
    "The private key is read from the file named by -key, or by ZELKA_SIGNING_KEY_FILE. In a\n"
    "publish folder with a key document (keys.json), it must be one of its online keys, -pubkey\n"
    "is optional, and build, promote and rollback take -legacy-key FILE to sign for launchers\n"
    "without root keys as well.\n"
    "build, promote, rollback and prune wait for one another on one publish folder; build,\n"
    "promote and rollback take -serial N for a serial more than a day ahead of the clock.\n"
    "Run 'zelka-publish <command> -h' for the options of a command.\n";

// Returns the exit status as well as printing, so a caller can end with "return fail(...)".
// Writing to standard error keeps standard output free for results that a script may capture.
int fail(const std::string& command, const base::Error& err) {
  std::fprintf(stderr, "zelka-publish %s: %s\n", command.c_str(), err.message().c_str());
  return 1;
}

// These option texts are constants because build and the promote/rollback pair both register the
// same options; a change here shows in the help of all three commands.
constexpr const char* kKeyUsage =
    "private key file (default: $ZELKA_SIGNING_KEY_FILE); with a key document in -out, one of its "
    "online keys";
constexpr const char* kLegacyKeyUsage =
    "with a key document in -out: the key of launchers without root keys, which signs "
    "manifest.json.sig as well";

constexpr const char* kSerialUsage =
    "release serial to publish with, above the current one (default: the clock, or one above "
    "the current serial; needed for a serial more than a day ahead of the clock)";

// The value of -chunk-min: a whole number of bytes, or of KiB, MiB or GiB with the suffix K, M or
// G; 0 is allowed.
base::Result<int64_t> parseSize(const std::string& text) {
  // Works on a copy, so that the error message can still quote the text as it was typed, suffix
  // included.
  std::string digits = text;
  int shift = 0;
  if (!digits.empty()) {
    const char unit = digits.back();
    // Only capital letters count as units, and only one is taken off: "4m" keeps its m and "4KM"
    // its K, and both are then refused as trailing text. The unit is kept as a shift, 10 bits for
    // each step of 1024.
    shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
    if (shift != 0) digits.pop_back();
  }
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look out of range.
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(digits.c_str(), &end, 10);
  // The first character must be a digit because strtoll itself skips leading spaces and accepts a
  // sign. The bound is shifted down rather than the number up, so the test cannot overflow: with G
  // the largest number allowed is 8589934591, and one more is refused. A lone "M" has no digits
  // left and fails on the empty test, before digits[0] is read.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9' || *end != '\0' || errno == ERANGE ||
      n > (std::numeric_limits<int64_t>::max() >> shift)) {
    return base::Error::New("-chunk-min " + text +
                            ": want a number of bytes, such as 4194304 or 4M");
  }
  // The bound above guarantees that this fits. "4M" gives 4 << 20 = 4194304; text without a suffix
  // is shifted by 0 and stays as it is.
  return static_cast<int64_t>(n) << shift;
}

// The value of -serial: none when not given, else a whole number from 1 to 2^63-1.
base::Result<std::optional<int64_t>> parseSerial(const std::string& text) {
  // An absent serial has to stay distinct from a number, so that the library can choose one
  // itself. An option given with empty text counts as absent too.
  if (text.empty()) return std::optional<int64_t>();
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  // A number too large for the type is caught through ERANGE, since strtoll then returns the
  // largest value, which would pass for a valid serial. "0" and "-5" are refused, the first by the
  // range and the second by its sign.
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno == ERANGE || n < 1) {
    return base::Error::New("-serial " + text + ": want a whole number from 1 to " +
                            std::to_string(std::numeric_limits<int64_t>::max()));
  }
  return std::optional<int64_t>(n);
}

// A count from an option, 1 or more; 0 when the text is empty and the count is not needed.
base::Result<int64_t> parseCount(const char* option, const std::string& text, bool needed) {
  // 0 can stand for "not given" without confusion, because a typed 0 is refused below.
  if (text.empty() && !needed) return int64_t{0};
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  // When the count is needed, empty text gets this far and is refused here, with the option's name
  // in the message. The empty test comes first, so no character of an empty text is examined.
  if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno == ERANGE || n < 1) {
    return base::Error::New(std::string(option) + " " + text + ": want a whole number, 1 or more");
  }
  return static_cast<int64_t>(n);
}

// Shared ending of the keys subcommands. The text is written as it is, with no newline added, so
// the library has to supply its own line ends.
int report(const std::string& command, const base::Result<std::string>& r) {
  if (!r.ok()) return fail(command, r.error());
  std::fputs(r->c_str(), stdout);
  return 0;
}

// zelka-publish keys <write|sign|gather|check|publish>: the key document's ceremony.
int keysCommand(const std::vector<std::string>& args) {
  // With no subcommand the name is empty, matches no branch below, and ends in the unknown-command
  // message with status 2.
  const std::string sub = args.empty() ? "" : args[0];
  const std::string command = "keys " + sub;
  // The start moves past the subcommand only when there is one; stepping over the first element of
  // an empty vector would be undefined. For "sign -key k doc" the rest is "-key k doc".
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  flags::FlagSet flags("zelka-publish " + command);
  if (sub == "write") {
    publish::KeysWriteOptions o;
    // Bound as text and converted after parsing, so that "not given" can be told from a number and
    // a bad value gets this program's own message.
    std::string version, threshold;
    flags.String("out", &o.out, "", "file for the new key document (never replaced)");
    flags.String("from", &o.from, "",
                 "earlier key document (a file, or a publish folder): what is not given is kept "
                 "and the version follows it");
    flags.String("version", &version, "", "version (default: one above -from's, or 1)");
    flags.List("root", &o.roots, "root key: 64 hex digits or a file holding them (repeatable)");
    flags.String("threshold", &threshold, "", "how many root keys must sign");
    flags.List("online", &o.online,
               "online key, which signs manifests: 64 hex digits or a file (repeatable)");
    flags.String("program", &o.program, "",
                 "program key, which approves programs: 64 hex digits or a file");
    flags.Bool("no-program", &o.no_program, false, "no program key (drops -from's)");
    flags.String("expires-in", &o.valid_for, "365d",
                 "the document expires after this long, as 365d, 12h or 90m");
    flags.Parse(rest);
    // Neither number is required at this point: a missing one is passed on as 0, which the library
    // must read as "not given", for instance to follow the version of the -from document.
    base::Result<int64_t> v = parseCount("-version", version, false);
    if (!v.ok()) return fail(command, v.error());
    base::Result<int64_t> t = parseCount("-threshold", threshold, false);
    if (!t.ok()) return fail(command, t.error());
    o.version = *v;
    o.threshold = *t;
    return report(command, publish::KeysWrite(o));
  }
  if (sub == "sign") {
    std::string key, sigs;
    flags.String("key", &key, "", "a root key's private key file");
    flags.String("sigs", &sigs, "", "signatures document to add to (default: DOCUMENT.sigs)");
    flags.Parse(rest);
    // Unlike the publishing commands, this one does not fall back on ZELKA_SIGNING_KEY_FILE: that
    // variable names an online key, so a root key has to be named on the command line.
    if (key.empty() || flags.Args().size() != 1) {
      return fail(command, base::Error::New("want -key and exactly one key document"));
    }
    return report(command, publish::KeysSign(flags.Args()[0], key, sigs));
  }
  if (sub == "gather") {
    std::string sigs;
    flags.String("sigs", &sigs, "", "signatures document to gather into (default: DOCUMENT.sigs)");
    flags.Parse(rest);
    // One document and at least one signatures file make two arguments; with the document alone
    // there would be nothing to gather.
    if (flags.Args().size() < 2) {
      return fail(command, base::Error::New("want a key document and signatures documents"));
    }
    // The order of arguments matters: the first is the document, all later ones are sources. "doc
    // a.sigs b.sigs" gathers a.sigs and b.sigs. The count check above ensures that begin() + 1 is
    // within the list.
    const std::vector<std::string> files(flags.Args().begin() + 1, flags.Args().end());
    return report(command, publish::KeysGather(flags.Args()[0], files, sigs));
  }
  if (sub == "check") {
    publish::KeysCheckOptions o;
    std::string threshold;
    flags.String("trust", &o.trusted, "",
                 "the key document launchers hold now (a file, or a publish folder)");
    flags.List("root", &o.roots, "root key of the launchers' build (repeatable)");
    flags.String("threshold", &threshold, "", "their threshold (with -root)");
    flags.Parse(rest);
    if (flags.Args().size() != 1) {
      return fail(command, base::Error::New("want exactly one key document"));
    }
    // Root keys mean little without the number that must sign, so -threshold becomes required as
    // soon as one -root is given. Without -root it may be left out and is passed as 0.
    base::Result<int64_t> t = parseCount("-threshold", threshold, !o.roots.empty());
    if (!t.ok()) return fail(command, t.error());
    o.threshold = *t;
    o.document = flags.Args()[0];
    return report(command, publish::KeysCheck(o));
  }
  if (sub == "publish") {
    publish::KeysPublishOptions o;
    flags.String("out", &o.out, "", "publish folder");
    // The environment supplies only the default, so an explicit -key takes precedence over it.
    flags.String("key", &o.key_file, platform::process::Getenv("ZELKA_SIGNING_KEY_FILE"),
                 "an online key of the new document, to sign the current manifest when none of "
                 "them has (and, the first time, every archived release)");
    flags.String("pubkey", &o.public_key, "",
                 "the first time: the key launchers carried until now, 64 hex digits, which the "
                 "releases published so far must verify with");
    flags.Parse(rest);
    if (flags.Args().size() != 1) {
      return fail(command, base::Error::New("want exactly one key document"));
    }
    o.document = flags.Args()[0];
    return report(command, publish::KeysPublish(o));
  }
  std::fprintf(stderr, "zelka-publish: unknown command keys %s\n\n%s", sub.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // argc can be 0, in which case there is no program name to skip and the vector is simply empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Help that was asked for is a result: standard output and status 0. A call with no arguments is
  // a mistake: the same text on standard error and status 2, so a script notices it. The empty
  // test must come first, as args[0] is read after it.
  if (args.empty() || args[0] == "-h" || args[0] == "-help" || args[0] == "--help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  std::string command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  flags::FlagSet flags("zelka-publish " + command);

  if (command == "keygen") {
    std::string out;
    flags.String("out", &out, "", "file for the private key (created with mode 0600)");
    flags.Parse(rest);
    if (out.empty()) return fail(command, base::Error::New("-out is required"));
    base::Result<std::string> pub = publish::Keygen(out);
    if (!pub.ok()) return fail(command, pub.error());
    // Keygen returns the public key only once the private key file has been written, so a key
    // printed here has its private half on disk. The returned hex has no line end, hence the
    // newline.
    std::printf("%s\n", pub->c_str());
    return 0;
  }

  if (command == "build") {
    publish::BuildOptions o;
    flags.String("key", &o.key_file, platform::process::Getenv("ZELKA_SIGNING_KEY_FILE"),
                 kKeyUsage);
    flags.String("legacy-key", &o.legacy_key_file, "", kLegacyKeyUsage);
    // Build settles on one key for older releases in this order: the one given here, else the
    // public half of -legacy-key, else that of the signing key.
    flags.String("pubkey", &o.public_key, "",
                 "with a key document in -out: the key that signed the releases archived before "
                 "it, when it is none of its online keys");
    flags.String("in", &o.in, "", "folder of game files");
    flags.String("out", &o.out, "", "publish folder");
    flags.String("version", &o.version, "", "version of the file set");
    flags.String("created", &o.created, "", "creation text (default: the current UTC time)");
    // The named folder becomes the platform and leaves the path. With "-platform-dir win",
    // win/bin/a.exe is published as bin/a.exe for win; without it, the file keeps the path
    // win/bin/a.exe and goes to all platforms.
    flags.List(
        "platform-dir", &o.platform_dirs,
        "top-level folder of -in whose files belong to the platform of that name (repeatable)");
    // Split at the first "=", so a path may contain more of them: "linux=bin/a=b" means bin/a=b on
    // linux. A platform given twice keeps the last path, and Build refuses a program that is not
    // among the files published for its platform.
    flags.List("client", &o.clients, "client program as platform=path (repeatable)");
    flags.List("client-arg", &o.client_args, "extra client argument (repeatable)");
    flags.String("launcher-version", &o.launcher_version, "",
                 "version of the offered launcher builds");
    flags.List("launcher", &o.launchers, "launcher build as platform=file (repeatable)");
    flags.String("expires-in", &o.valid_for, "",
                 "the manifest expires after this long, as 30d, 12h or 90m (default: never)");
    std::string serial;
    flags.String("serial", &serial, "", kSerialUsage);
    std::string chunk_min;
    // The default is text and goes through parseSize like a typed value. The threshold is
    // inclusive: a file of 4194304 bytes gets an index, one of 4194303 does not. 0 switches
    // indexes off, since Build makes them only for a threshold above 0.
    flags.String("chunk-min", &chunk_min, "4M",
                 "files of at least this many bytes (K, M, G: binary units) get a chunk index "
                 "for updates that fetch only the changed parts; 0: no indexes");
    flags.Parse(rest);
    base::Result<std::optional<int64_t>> serial_n = parseSerial(serial);
    if (!serial_n.ok()) return fail(command, serial_n.error());
    o.serial = *serial_n;
    base::Result<int64_t> chunk_min_n = parseSize(chunk_min);
    if (!chunk_min_n.ok()) return fail(command, chunk_min_n.error());
    o.chunk_min = *chunk_min_n;
    if (o.in.empty() || o.out.empty())
      return fail(command, base::Error::New("-in and -out are required"));
    // Tested after parsing because the key may come from the option or the environment. Build
    // needs the file even when no -pubkey is given, as it derives the public key from it.
    if (o.key_file.empty()) {
      return fail(command,
                  base::Error::New("no private key: give -key FILE or set ZELKA_SIGNING_KEY_FILE"));
    }
    // Progress redraws one line with a carriage return and an erase sequence, which would only
    // clutter a log file or a pipe.
    o.progress = platform::terminal::StderrIsTerminal();
    // Advice only: the build goes on whatever the warning says.
    if (std::string warning = publish::MacLauncherWarning(o); !warning.empty())
      std::fprintf(stderr, "zelka-publish %s: warning: %s\n", command.c_str(), warning.c_str());
    publish::BuildReport report;
    // Build creates and locks the publish folder only after the version, the private key, the
    // input tree and the manifest rules have passed, so an error in one of those leaves the folder
    // untouched. Trust, the archive and the serial are checked under the lock.
    base::Error err = publish::Build(o, &report);
    // Notes are printed before the error is looked at, because Build adds them as it goes: a run
    // that fails later may still have left out system files or skipped an incomplete release,
    // which can help explain the failure.
    for (const std::string& note : report.notes) {
      std::fprintf(stderr, "zelka-publish build: %s\n", note.c_str());
    }
    if (err) return fail(command, err);
    // The summary is filled in as the last step, after the signed manifest is in place, so it
    // appears only for a finished publication.
    std::fputs(report.summary.c_str(), stdout);
    return 0;
  }

  if (command == "verify") {
    publish::VerifyOptions o;
    flags.String("pubkey", &o.public_key, "",
                 "public key of launchers without root keys, 64 hex digits");
    // -root and -pubkey may be combined. Verify then checks the root-key manifest first and the
    // single-key one second, and the file listing that follows comes from the second.
    flags.List("root", &o.roots,
               "root key of launchers with root keys (repeatable): 64 hex digits or a file");
    std::string threshold;
    flags.String("threshold", &threshold, "", "how many root keys must sign (with -root)");
    // Limits the files that are checked as well as those reported: files for other platforms alone
    // are not looked at, so a folder serving several platforms needs one run for each.
    flags.String("platform", &o.platform, "darwin-arm64", "platform whose files to report");
    flags.Bool("rechunk", &o.rechunk, false,
               "in a publish folder, cut every file that has a chunk index anew and compare");
    flags.Parse(rest);
    if (flags.Args().size() != 1) {
      return fail(command, base::Error::New("want exactly one publish folder or manifest URL"));
    }
    // A source containing "://" is fetched as a manifest URL; anything else is taken as a folder,
    // with the manifest looked up inside it.
    o.source = flags.Args()[0];
    base::Result<int64_t> n = parseCount("-threshold", threshold, !o.roots.empty());
    if (!n.ok()) return fail(command, n.error());
    o.threshold = *n;
    // Verify returns either a whole report or an error, so a check that fails halfway prints no
    // list of the files that were good up to then.
    base::Result<std::string> report = publish::Verify(o);
    if (!report.ok()) return fail(command, report.error());
    std::fputs(report->c_str(), stdout);
    return 0;
  }

  if (command == "list" || command == "promote" || command == "rollback" || command == "prune") {
    publish::ReleaseOptions o;
    std::string keep, serial;
    // Promote and rollback make another release current, which takes a new signature, so only they
    // get the key, expiry and serial options. For list and prune those fields keep their initial
    // values.
    const bool signs = command == "promote" || command == "rollback";
    flags.String("pubkey", &o.public_key, "",
                 "public key the launchers carry, 64 hex digits; with a key document in -out, "
                 "the key that signed the releases archived before it (optional)");
    flags.String("out", &o.out, "", "publish folder");
    if (signs) {
      flags.String("key", &o.key_file, platform::process::Getenv("ZELKA_SIGNING_KEY_FILE"),
                   kKeyUsage);
      flags.String("legacy-key", &o.legacy_key_file, "", kLegacyKeyUsage);
      flags.String("expires-in", &o.valid_for, "",
                   "the manifest expires after this long, as 30d, 12h or 90m (default: never)");
      flags.String("serial", &serial, "", kSerialUsage);
    }
    if (command == "prune") {
      flags.String("keep", &keep, "", "how many releases to keep, 1 or more");
      flags.Bool("dry-run", &o.dry_run, false, "list what would be removed and remove nothing");
    }
    flags.Parse(rest);
    // Runs for all four commands: where -serial was not registered the text is still empty, which
    // gives no serial rather than an error.
    base::Result<std::optional<int64_t>> serial_n = parseSerial(serial);
    if (!serial_n.ok()) return fail(command, serial_n.error());
    o.serial = *serial_n;
    const size_t want_args = command == "promote" ? 1 : 0;
    // -pubkey may be left out in a folder with a key document, which the command reads.
    if (o.out.empty()) return fail(command, base::Error::New("-pubkey and -out are required"));
    // The promote call below reads the first argument without a test of its own and relies on this
    // check.
    if (flags.Args().size() != want_args) {
      return fail(command, base::Error::New(want_args ? "want exactly one version"
                                                      : "want no arguments besides the options"));
    }
    long long keep_n = 0;
    if (command == "prune") {
      char* end = nullptr;
      keep_n = std::strtoll(keep.c_str(), &end, 10);
      // The empty test is needed on its own: strtoll turns "" into 0 and leaves end at the
      // terminator, so a missing -keep would otherwise pass as 0. Text such as "3x" is caught by
      // the character left over.
      if (keep.empty() || *end != '\0') {
        return fail(command, base::Error::New("-keep N is required, N a whole number"));
      }
    }
    // Only the chosen arm is evaluated, so the version argument is read for promote alone. Prune
    // is the final arm without a test: a command added to the condition of this block needs an arm
    // of its own here, or it would run prune.
    base::Result<std::string> report = command == "list"      ? publish::List(o)
                                       : command == "promote" ? publish::Promote(o, flags.Args()[0])
                                       : command == "rollback" ? publish::Rollback(o)
                                                               : publish::Prune(o, keep_n);
    if (!report.ok()) return fail(command, report.error());
    std::fputs(report->c_str(), stdout);
    return 0;
  }

  // Passes on what follows "keys", subcommand first. The flag set made above is not used for this
  // command; keysCommand makes one that carries the subcommand's name.
  if (command == "keys") return keysCommand(rest);

  if (command == "approve") {
    publish::ApproveOptions o;
    // No default from ZELKA_SIGNING_KEY_FILE here either: the program key is a separate key from
    // the online one that the variable names.
    flags.String("key", &o.key_file, "", "the program key's private key file");
    flags.String("out", &o.out, "", "publish folder (or a folder with its keys.json)");
    flags.String("keys", &o.keys, "",
                 "key document whose program key approves (default: keys.json in -out)");
    flags.List("drop", &o.drop, "digest of a program to withdraw (repeatable)");
    flags.Parse(rest);
    if (o.key_file.empty()) return fail(command, base::Error::New("-key is required"));
    // The number of programs is not checked, since an empty list is a valid request: the existing
    // list is then signed as it is, as when a new program key takes over.
    o.programs = flags.Args();
    base::Result<std::string> report = publish::Approve(o);
    if (!report.ok()) return fail(command, report.error());
    std::fputs(report->c_str(), stdout);
    return 0;
  }

  // Reached only when no branch above matched, as each of them returns. Status 2 sets a mistyped
  // command apart from one that ran and failed with 1.
  std::fprintf(stderr, "zelka-publish: unknown command %s\n\n%s", command.c_str(), kUsage);
  return 2;
}
