// The launch stage as a player meets it: the game data folder from an option or a question on
// the terminal, and the game client started from the install folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/buildinfo/buildinfo.h"
#include "internal/testing/testing.h"
#include "tests/player.h"

namespace {

namespace stdfs = std::filesystem;

// Nothing listens on port 1 of the loopback address, so every run goes on without a manifest.
const std::string kUnreachable = "http://127.0.0.1:1/patch/manifest.json";

const std::string kPrompt =
    "[zelka] Ultima Online Classic klasorunu girin (tiledata.mul olan klasor): ";
const std::string kWrong = "[zelka] Bu klasorde tiledata.mul yok.\n";

std::string notFoundLines() {
  return "[zelka] HATA: Ultima Online Classic veri dosyalari bulunamadi.\n"
         "ZELKA, resmi ve ucretsiz Ultima Online Classic istemcisinin veri dosyalarini "
         "kullanir;\n"
         "bu dosyalari biz dagitmiyoruz. Lutfen resmi istemciyi su adresten indirip kurun:\n"
         "  " +
         std::string(buildinfo::ClientDownloadURL()) +
         "\n"
         "Kurduktan sonra launcher'i tekrar calistirin ya da klasoru -uo-dir ile verin.\n";
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A pseudo-terminal whose slave side the launcher opens as standard input by name. Echo is off,
// so the typed text does not pile up on the master side.
class Pty {
 public:
  Pty() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    name_ = ptsname(master_);
    // Held open here too, so typed input waits in the terminal until the launcher reads it.
    slave_ = open(name_.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) throw std::runtime_error("cannot open " + name_);
    termios t{};
    tcgetattr(slave_, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(slave_, TCSANOW, &t);
  }
  ~Pty() {
    close(slave_);
    close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  void Type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  const std::string& name() const { return name_; }

 private:
  int master_;
  int slave_ = -1;
  std::string name_;
};

class LaunchE2ETest : public e2e::PlayerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PlayerTest::SetUp());
    stdfs::create_directories(tmp_.Path("rec"));
    uo_ = tmp_.Path("Ultima Online Classic");
    tmp_.Write("Ultima Online Classic/tiledata.mul", "tiles");
  }

  // The install root is the launcher's own folder.
  std::string root() const { return tmp_.Path("bin"); }
  std::string client() const { return root() + "/client/cuo"; }
  std::string rec(const std::string& name) const { return tmp_.Path("rec/" + name); }
  std::string settings() const {
    return tmp_.Path("home/Library/Application Support/zelka-launcher/config.json");
  }

  // A stand-in for the game client: records its arguments, working folder, standard input and
  // environment, writes one line, and ends with FAKE_CLIENT_EXIT. With FAKE_CLIENT_GATE it lets
  // go of the launcher's output and waits for that file (or the end of the test) before it
  // records "finished".
  void InstallClient() {
    const std::string r = tmp_.Path("rec");
    tmp_.Write("bin/client/cuo",
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                   r +
                   "/args'\n"
                   "pwd -P > '" +
                   r +
                   "/pwd'\n"
                   "cat > '" +
                   r +
                   "/stdin'\n"
                   "env > '" +
                   r +
                   "/env'\n"
                   "echo 'client output'\n"
                   "if [ -n \"$FAKE_CLIENT_GATE\" ]; then\n"
                   "  exec >/dev/null 2>&1\n"
                   "  while [ ! -e \"$FAKE_CLIENT_GATE\" ] && [ -d '" +
                   r +
                   "' ]; do sleep 0.05; done\n"
                   "  echo done > '" +
                   r +
                   "/finished'\n"
                   "fi\n"
                   "exit \"${FAKE_CLIENT_EXIT:-0}\"\n");
    stdfs::permissions(client(), stdfs::perms::owner_all);
  }

  // A run against a server that cannot be reached, so the launch stage follows at once.
  e2e::Run LaunchRun(const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> all = {"-manifest", kUnreachable, "-no-self-update"};
    all.insert(all.end(), args.begin(), args.end());
    return PlayerRun(all, extra_env);
  }
  e2e::Outcome Launch(const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env = {},
                      const std::string& stdin_path = "/dev/null") {
    e2e::Run r = LaunchRun(args, extra_env);
    r.stdin_path = stdin_path;
    return e2e::Execute(r);
  }

  // What follows the banner and the line about the unreachable server.
  static std::string afterServerLine(const std::string& out) {
    size_t at = out.find("guncelleme sunucusuna ulasilamadi");
    if (at == std::string::npos) return "<no server line in: " + out + ">";
    return out.substr(out.find('\n', at) + 1);
  }

  std::string uo_;
};

TEST_F(LaunchE2ETest, ClientGetsArgumentsFolderAndEnvironment) {
  InstallClient();
  // The launcher's standard input holds text the client must not see.
  std::string input = tmp_.Write("input.txt", "not for the client\n");
  e2e::Outcome o = Launch({"-uo-dir", uo_, "-wait", "p1", "-no-launch", "two words", "--", ""},
                          {"CLIENT_MARK=a b=c"}, input);
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(afterServerLine(o.out), "[zelka] UO veri klasoru: " + uo_ + "\n" +
                                        "[zelka] istemci baslatiliyor: " + client() + "\n" +
                                        "client output\n");
  EXPECT_EQ(ztest::Lines(ztest::ReadFileOrDie(rec("args"))),
            (std::vector<std::string>{"-uopath", uo_, "p1", "-no-launch", "two words", "--", ""}));
  EXPECT_EQ(ztest::ReadFileOrDie(rec("pwd")), root() + "/client\n");
  EXPECT_EQ(ztest::ReadFileOrDie(rec("stdin")), "");
  auto env = ztest::Lines(ztest::ReadFileOrDie(rec("env")));
  EXPECT_TRUE(contains(env, "CLIENT_MARK=a b=c"));
  EXPECT_TRUE(contains(env, "HOME=" + tmp_.Path("home")));
  // The folder given once is saved, and the next run finds it without the option.
  EXPECT_EQ(ztest::ReadFileOrDie(settings()), "{\n  \"uo_dir\": \"" + uo_ + "\"\n}");
  e2e::Outcome again = Launch({"-wait"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ztest::Lines(ztest::ReadFileOrDie(rec("args"))),
            (std::vector<std::string>{"-uopath", uo_}));
}

TEST_F(LaunchE2ETest, MissingClientProgram) {
  e2e::Outcome o = Launch({"-uo-dir", uo_});
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(o.status, 1);
  // Nothing is installed and the server is down: the player is online, and is not told to be.
  EXPECT_NE(o.out.find("[zelka] henuz kurulum yok ve guncelleme sunucusuna ulasilamadi: "),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.err, "[zelka] HATA: istemci bulunamadi (" + client() +
                       "); sunucudan guncelleme alinamadigi icin kurulum tamamlanamadi, daha "
                       "sonra tekrar deneyin ya da sunucu yetkililerine bildirin\n");
  EXPECT_EQ(afterServerLine(o.out), "[zelka] UO veri klasoru: " + uo_ + "\n");
  EXPECT_EQ(ztest::ReadFileOrDie(settings()), "{\n  \"uo_dir\": \"" + uo_ + "\"\n}")
      << "the folder was resolved and saved before the client was looked for";
}

TEST_F(LaunchE2ETest, WaitReportsClientFailure) {
  InstallClient();
  e2e::Outcome o = Launch({"-uo-dir", uo_, "-wait"}, {"FAKE_CLIENT_EXIT=3"});
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "[zelka] HATA: istemci cikis durumu 3 ile bitti\n");
  // Without -wait the outcome of the client is not the launcher's business.
  e2e::Outcome nowait = Launch({"-uo-dir", uo_}, {"FAKE_CLIENT_EXIT=3"});
  EXPECT_EQ(nowait.status, 0) << nowait.err;
}

TEST_F(LaunchE2ETest, WithoutWaitTheLauncherEndsWhileTheClientRuns) {
  InstallClient();
  const std::string gate = tmp_.Path("gate");
  // Started here with its output in files rather than through e2e::Execute: the client inherits
  // every open descriptor of the launcher, and would hold Execute's pipes open until it ends.
  e2e::Run run = LaunchRun({"-uo-dir", uo_}, {"FAKE_CLIENT_GATE=" + gate});
  auto cstrings = [](std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto cargv = cstrings(run.argv);
  auto cenv = cstrings(run.env);
  const std::string out_path = tmp_.Path("launcher.out");
  const std::string err_path = tmp_.Path("launcher.err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe_.c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ztest::ReadFileOrDie(err_path);
  EXPECT_EQ(ztest::ReadFileOrDie(err_path), "");
  std::string out = ztest::ReadFileOrDie(out_path);
  EXPECT_NE(out.find("[zelka] istemci baslatiliyor: " + client() + "\n"), std::string::npos) << out;

  // The launcher has ended while the client still waits for the gate.
  EXPECT_FALSE(stdfs::exists(rec("finished")));
  tmp_.Write("gate", "");
  for (int i = 0; i < 600 && !stdfs::exists(rec("finished")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stdfs::exists(rec("finished"))) << "the client ran on after the launcher ended";
}

TEST_F(LaunchE2ETest, PromptOnTerminal) {
  InstallClient();
  Pty pty;
  pty.Type("  \"'" + uo_ + "'\"  \n\x04");
  e2e::Outcome o = Launch({"-wait"}, {}, pty.name());
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(afterServerLine(o.out),
            kPrompt + "[zelka] istemci baslatiliyor: " + client() + "\nclient output\n");
  EXPECT_EQ(ztest::Lines(ztest::ReadFileOrDie(rec("args"))),
            (std::vector<std::string>{"-uopath", uo_}));
  EXPECT_EQ(ztest::ReadFileOrDie(settings()), "{\n  \"uo_dir\": \"" + uo_ + "\"\n}");
}

TEST_F(LaunchE2ETest, PromptThreeWrongAnswers) {
  InstallClient();
  Pty pty;
  pty.Type("/nowhere\n" + tmp_.path() + "\n'" + tmp_.Path("home") + "'\n");
  e2e::Outcome o = Launch({}, {}, pty.name());
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(afterServerLine(o.out), kPrompt + kWrong + kPrompt + kWrong + kPrompt + kWrong);
  EXPECT_EQ(o.err, notFoundLines());
  EXPECT_FALSE(stdfs::exists(settings()));
  EXPECT_FALSE(stdfs::exists(rec("args"))) << "no client without a data folder";
}

TEST_F(LaunchE2ETest, NoQuestionsWithYesOrWithoutTerminal) {
  InstallClient();
  {
    SCOPED_TRACE("-yes on a terminal");
    Pty pty;
    pty.Type(uo_ + "\n");
    e2e::Outcome o = Launch({"-yes"}, {}, pty.name());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(afterServerLine(o.out), "");
    EXPECT_EQ(o.err, notFoundLines());
  }
  {
    SCOPED_TRACE("a regular file on standard input");
    e2e::Outcome o = Launch({}, {}, tmp_.Write("answers.txt", uo_ + "\n"));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(afterServerLine(o.out), "");
    EXPECT_EQ(o.err, notFoundLines());
  }
  {
    SCOPED_TRACE("the null device is a character device: one question, then end of input");
    e2e::Outcome o = Launch({});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(afterServerLine(o.out), kPrompt);
    EXPECT_EQ(o.err, notFoundLines());
  }
  EXPECT_FALSE(stdfs::exists(rec("args")));
}

}  // namespace
