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
    "  verify -pubkey HEX [-platform P] [-rechunk] FOLDER|URL\n"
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
    "\n"
    "The private key is read from the file named by -key, or by ZELKA_SIGNING_KEY_FILE.\n"
    "build, promote, rollback and prune wait for one another on one publish folder; build,\n"
    "promote and rollback take -serial N for a serial more than a day ahead of the clock.\n"
    "Run 'zelka-publish <command> -h' for the options of a command.\n";

int fail(const std::string& command, const base::Error& err) {
  std::fprintf(stderr, "zelka-publish %s: %s\n", command.c_str(), err.message().c_str());
  return 1;
}

constexpr const char* kSerialUsage =
    "release serial to publish with, above the current one (default: the clock, or one above "
    "the current serial; needed for a serial more than a day ahead of the clock)";

// The value of -chunk-min: a whole number of bytes, or of KiB, MiB or GiB with the suffix K, M or
// G; 0 is allowed.
base::Result<int64_t> parseSize(const std::string& text) {
  std::string digits = text;
  int shift = 0;
  if (!digits.empty()) {
    const char unit = digits.back();
    shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
    if (shift != 0) digits.pop_back();
  }
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(digits.c_str(), &end, 10);
  if (digits.empty() || digits[0] < '0' || digits[0] > '9' || *end != '\0' || errno == ERANGE ||
      n > (std::numeric_limits<int64_t>::max() >> shift)) {
    return base::Error::New("-chunk-min " + text +
                            ": want a number of bytes, such as 4194304 or 4M");
  }
  return static_cast<int64_t>(n) << shift;
}

// The value of -serial: none when not given, else a whole number from 1 to 2^63-1.
base::Result<std::optional<int64_t>> parseSerial(const std::string& text) {
  if (text.empty()) return std::optional<int64_t>();
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno == ERANGE || n < 1) {
    return base::Error::New("-serial " + text + ": want a whole number from 1 to " +
                            std::to_string(std::numeric_limits<int64_t>::max()));
  }
  return std::optional<int64_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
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
    std::printf("%s\n", pub->c_str());
    return 0;
  }

  if (command == "build") {
    publish::BuildOptions o;
    flags.String("key", &o.key_file, platform::process::Getenv("ZELKA_SIGNING_KEY_FILE"),
                 "private key file (default: $ZELKA_SIGNING_KEY_FILE)");
    flags.String("in", &o.in, "", "folder of game files");
    flags.String("out", &o.out, "", "publish folder");
    flags.String("version", &o.version, "", "version of the file set");
    flags.String("created", &o.created, "", "creation text (default: the current UTC time)");
    flags.List(
        "platform-dir", &o.platform_dirs,
        "top-level folder of -in whose files belong to the platform of that name (repeatable)");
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
    if (o.key_file.empty()) {
      return fail(command,
                  base::Error::New("no private key: give -key FILE or set ZELKA_SIGNING_KEY_FILE"));
    }
    o.progress = platform::terminal::StderrIsTerminal();
    if (std::string warning = publish::MacLauncherWarning(o); !warning.empty())
      std::fprintf(stderr, "zelka-publish %s: warning: %s\n", command.c_str(), warning.c_str());
    publish::BuildReport report;
    base::Error err = publish::Build(o, &report);
    for (const std::string& note : report.notes) {
      std::fprintf(stderr, "zelka-publish build: %s\n", note.c_str());
    }
    if (err) return fail(command, err);
    std::fputs(report.summary.c_str(), stdout);
    return 0;
  }

  if (command == "verify") {
    publish::VerifyOptions o;
    flags.String("pubkey", &o.public_key, "", "public key, 64 hex digits");
    flags.String("platform", &o.platform, "darwin-arm64", "platform whose files to report");
    flags.Bool("rechunk", &o.rechunk, false,
               "in a publish folder, cut every file that has a chunk index anew and compare");
    flags.Parse(rest);
    if (flags.Args().size() != 1) {
      return fail(command, base::Error::New("want exactly one publish folder or manifest URL"));
    }
    o.source = flags.Args()[0];
    base::Result<std::string> report = publish::Verify(o);
    if (!report.ok()) return fail(command, report.error());
    std::fputs(report->c_str(), stdout);
    return 0;
  }

  if (command == "list" || command == "promote" || command == "rollback" || command == "prune") {
    publish::ReleaseOptions o;
    std::string keep, serial;
    const bool signs = command == "promote" || command == "rollback";
    flags.String("pubkey", &o.public_key, "", "public key the launchers carry, 64 hex digits");
    flags.String("out", &o.out, "", "publish folder");
    if (signs) {
      flags.String("key", &o.key_file, platform::process::Getenv("ZELKA_SIGNING_KEY_FILE"),
                   "private key file (default: $ZELKA_SIGNING_KEY_FILE)");
      flags.String("expires-in", &o.valid_for, "",
                   "the manifest expires after this long, as 30d, 12h or 90m (default: never)");
      flags.String("serial", &serial, "", kSerialUsage);
    }
    if (command == "prune") {
      flags.String("keep", &keep, "", "how many releases to keep, 1 or more");
      flags.Bool("dry-run", &o.dry_run, false, "list what would be removed and remove nothing");
    }
    flags.Parse(rest);
    base::Result<std::optional<int64_t>> serial_n = parseSerial(serial);
    if (!serial_n.ok()) return fail(command, serial_n.error());
    o.serial = *serial_n;
    const size_t want_args = command == "promote" ? 1 : 0;
    if (o.out.empty() || o.public_key.empty()) {
      return fail(command, base::Error::New("-pubkey and -out are required"));
    }
    if (flags.Args().size() != want_args) {
      return fail(command, base::Error::New(want_args ? "want exactly one version"
                                                      : "want no arguments besides the options"));
    }
    long long keep_n = 0;
    if (command == "prune") {
      char* end = nullptr;
      keep_n = std::strtoll(keep.c_str(), &end, 10);
      if (keep.empty() || *end != '\0') {
        return fail(command, base::Error::New("-keep N is required, N a whole number"));
      }
    }
    base::Result<std::string> report = command == "list"      ? publish::List(o)
                                       : command == "promote" ? publish::Promote(o, flags.Args()[0])
                                       : command == "rollback" ? publish::Rollback(o)
                                                               : publish::Prune(o, keep_n);
    if (!report.ok()) return fail(command, report.error());
    std::fputs(report->c_str(), stdout);
    return 0;
  }

  std::fprintf(stderr, "zelka-publish: unknown command %s\n\n%s", command.c_str(), kUsage);
  return 2;
}
