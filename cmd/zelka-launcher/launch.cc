// The launch stage: the saved settings file, the choice of the game data folder and the start
// of the game client. Everything the player reads here is Turkish in plain ASCII.
#include "cmd/zelka-launcher/launch.h"

#include <string_view>

#include "cmd/zelka-launcher/console.h"
#include "cmd/zelka-launcher/launch_internal.h"
#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/json/json.h"
#include "internal/platform/fs.h"
#include "internal/platform/os.h"
#include "internal/platform/process.h"
#include "internal/platform/terminal.h"
#include "internal/uodir/uodir.h"
#include "internal/updater/updater.h"

namespace launcher {

namespace {

constexpr std::string_view kConfigFolder = "zelka-launcher";
constexpr std::string_view kConfigFile = "config.json";
constexpr std::string_view kConfigKey = "uo_dir";
// The file holds one folder path; anything larger is not a settings file of ours.
constexpr int64_t kConfigLimit = 1024 * 1024;

constexpr int kMaxQuestions = 3;
constexpr size_t kPromptBufferSize = 4096;
constexpr std::string_view kPrompt =
    "[zelka] Ultima Online Classic klasorunu girin (tiledata.mul olan klasor): ";
constexpr std::string_view kWrongFolder = "[zelka] Bu klasorde tiledata.mul yok.\n";

// A typed answer without surrounding white space, then without any quotes around it.
std::string cleanAnswer(std::string_view line) {
  std::string_view s = base::TrimSpace(line);
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return std::string(s);
}

base::Error notFoundError() {
  std::string text =
      "Ultima Online Classic veri dosyalari bulunamadi.\n"
      "ZELKA, resmi ve ucretsiz Ultima Online Classic istemcisinin veri dosyalarini kullanir;\n"
      "bu dosyalari biz dagitmiyoruz. Lutfen resmi istemciyi su adresten indirip kurun:\n"
      "  ";
  text.append(buildinfo::ClientDownloadURL());
  text.append(
      "\n"
      "Kurduktan sonra launcher'i tekrar calistirin ya da klasoru -uo-dir ile verin.");
  return base::Error::New(std::move(text));
}

std::string defaultClientProgram() {
  return buildinfo::HostPlatform().starts_with("windows") ? "client/cuo.exe" : "client/cuo";
}

}  // namespace

std::string configPath() {
  std::string home = platform::process::Getenv("HOME");
  if (home.empty()) return "";
  std::string folder = platform::fs::Join(platform::os::ConfigFolder(home), kConfigFolder);
  return platform::fs::Join(folder, kConfigFile);
}

std::string loadConfig() {
  std::string path = configPath();
  if (path.empty()) return "";
  auto data = platform::fs::ReadFile(path, kConfigLimit);
  if (!data.ok()) return "";
  std::string folder;
  json::Reader r(*data);
  if (r.Object("") == json::Reader::Open::kOpened) {
    // Every member that selects the field is decoded in document order, so the last one wins;
    // one of the wrong kind leaves what an earlier one gave.
    std::string_view key;
    while (r.NextKey(key)) {
      if (json::KeyMatches(key, kConfigKey)) {
        r.String(kConfigKey, folder);
      } else {
        r.Skip();
      }
    }
  }
  // Text that is not JSON gives no folder, whatever was read before the fault.
  if (r.Finish()) return "";
  return folder;
}

void saveConfig(const std::string& folder) {
  std::string path = configPath();
  if (path.empty()) return;
  // A failure here shows in the write below.
  (void)platform::fs::MkdirAll(platform::fs::Dir(path), 0700);

  std::string data = "{\n  \"uo_dir\": ";
  json::AppendQuoted(data, folder);
  data.append("\n}");

  // Each process stages under its own name, so two launchers saving at the same moment never
  // write into one staging file; the last rename wins whole. No later save reuses the name, so
  // a staging file that could not be written or moved is removed at once.
  auto staged = platform::fs::StagedFile::Create(
      path + ".part." + std::to_string(platform::process::Pid()), 0600);
  if (!staged.ok() || staged->Write(data)) return;
  (void)staged->Commit(path);
}

bool isTerminal() { return platform::terminal::StdinIsCharDevice(); }

base::Result<std::string> resolveUODir(const std::string& option, bool never_ask) {
  // All three are determined before any is tested, whichever wins.
  const std::string saved = loadConfig();
  const std::string env = platform::process::Getenv("ZELKA_UO_DIR");
  const std::string found = uodir::Find();

  for (const std::string* candidate : {&option, &env, &saved, &found}) {
    if (!uodir::Valid(*candidate)) continue;
    if (*candidate != saved) saveConfig(*candidate);
    logf("UO veri klasoru: %s", *candidate);
    return *candidate;
  }

  if (!never_ask && isTerminal()) {
    platform::terminal::LineReader reader(platform::terminal::kStdinFd, kPromptBufferSize);
    for (int i = 0; i < kMaxQuestions; ++i) {
      platform::terminal::WriteStdout(kPrompt);
      platform::terminal::LineReader::Line line = reader.ReadLine();
      if (line.err && line.text.empty()) break;
      std::string answer = cleanAnswer(line.text);
      if (uodir::Valid(answer)) {
        saveConfig(answer);
        return answer;
      }
      platform::terminal::WriteStdout(kWrongFolder);
    }
  }
  return notFoundError();
}

base::Result<ClientCommand> clientCommand(const std::string& root, const manifest::Manifest* m,
                                          const std::string& folder) {
  std::string program;
  std::vector<std::string> client_args;
  if (m != nullptr) {
    auto it = m->Client.Exe.find(std::string(buildinfo::HostPlatform()));
    if (it != m->Client.Exe.end()) program = it->second;
    client_args = m->Client.Args;
  }
  if (program.empty()) program = defaultClientProgram();

  ClientCommand cmd;
  cmd.program = platform::fs::Join(root, program);
  // Only existence counts here; a program that cannot run fails when it is started. Without a
  // manifest the update could not be made (the server was not reached, or offered an older
  // release); with one, the shard does not publish this program for the platform. Either way
  // the player cannot mend it by getting online.
  if (!platform::fs::Stat(cmd.program).ok()) {
    return base::Error::New(base::Format(
        m == nullptr ? "istemci bulunamadi (%s); sunucudan guncelleme alinamadigi icin kurulum "
                       "tamamlanamadi, daha sonra tekrar deneyin ya da sunucu yetkililerine "
                       "bildirin"
                     : "istemci bulunamadi (%s); sunucu bu platform icin istemciyi yayinlamiyor, "
                       "sunucu yetkililerine bildirin",
        cmd.program.c_str()));
  }
  cmd.args.reserve(2 + client_args.size());
  cmd.args.push_back("-uopath");
  cmd.args.push_back(folder);
  for (std::string& a : client_args) cmd.args.push_back(std::move(a));
  return cmd;
}

bool nothingInstalled(const std::string& root) {
  return !platform::fs::Stat(platform::fs::Join(root, updater::kStateFile)).ok() &&
         !platform::fs::Stat(platform::fs::Join(root, defaultClientProgram())).ok();
}

base::Error launchStage(const LaunchOptions& options) {
  auto folder = resolveUODir(options.uo_dir, options.yes);
  if (!folder.ok()) return folder.error();
  auto cmd = clientCommand(options.root, options.manifest, *folder);
  if (!cmd.ok()) return cmd.error();

  platform::process::StartOptions start;
  start.program = cmd->program;
  start.argv.reserve(1 + cmd->args.size() + options.passthrough.size());
  start.argv.push_back(cmd->program);
  start.argv.insert(start.argv.end(), cmd->args.begin(), cmd->args.end());
  start.argv.insert(start.argv.end(), options.passthrough.begin(), options.passthrough.end());
  start.env = platform::process::Environ();
  start.dir = platform::fs::Dir(cmd->program);
  start.stdin_null = true;

  logf("istemci baslatiliyor: %s", cmd->program);
  auto child = platform::process::Start(start);
  if (!child.ok()) return child.error();
  if (options.report != nullptr) options.report->ClientStarted();
  if (!options.wait) return {};

  auto status = platform::process::Wait(*child);
  if (!status.ok()) return status.error();
  if (status->exited) {
    if (status->code == 0) return {};
    return base::Error::New(base::Format("istemci cikis durumu %d ile bitti", status->code));
  }
  return base::Error::New(base::Format("istemci %d sinyali ile bitti", status->signal));
}

}  // namespace launcher
