#include "internal/selfupdate/selfupdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/platform/fs.h"
#include "internal/testing/testing.h"

extern char** environ;

namespace selfupdate {
namespace {

namespace stdfs = std::filesystem;

// When this test binary is started with SELFUPDATE_TEST_DUMP_ENV naming a file, it writes its
// raw environment there, one entry a line, and exits with status 7 before any test runs. The
// restart test uses it as the "new launcher" to see exactly what a child receives.
[[maybe_unused]] const bool kDumpedEnvironment = [] {
  const char* out = std::getenv("SELFUPDATE_TEST_DUMP_ENV");
  if (out == nullptr || *out == '\0') return false;
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  for (char** e = environ; *e != nullptr; ++e) f << *e << '\n';
  f.close();
  _exit(f ? 7 : 8);
}();

std::string sha256Hex(std::string_view data) {
  return crypto::HexLower(crypto::Sha256Of(data));
}

manifest::Manifest offering(std::string version, std::string platform) {
  manifest::Manifest m;
  m.Format = 1;
  m.Version = "7";
  manifest::Launcher l;
  l.Version = std::move(version);
  l.Builds[platform] = manifest::Build{1234, std::string(64, 'a'), "launcher/zelka"};
  m.Launcher = std::move(l);
  return m;
}

TEST(Needed, DecidesByVersionPlatformAndHandOverVariable) {
  struct Case {
    const char* name;
    std::optional<manifest::Manifest> m;  // empty: a manifest without launcher section
    const char* updated_from;             // nullptr: unset
    bool build;
    bool needed;
  } cases[] = {
      {"no launcher section", std::nullopt, nullptr, false, false},
      {"no build for the platform", offering("0.1.3", "darwin-amd64"), nullptr, false, false},
      {"platform differs in case", offering("0.1.3", "Darwin-arm64"), nullptr, false, false},
      {"equal version", offering("0.1.2", "darwin-arm64"), nullptr, true, false},
      {"older version", offering("0.1.1", "darwin-arm64"), nullptr, true, false},
      {"empty version", offering("", "darwin-arm64"), nullptr, true, false},
      {"newer version", offering("0.1.3", "darwin-arm64"), nullptr, true, true},
      {"suffix orders after the plain version", offering("0.1.2-beta", "darwin-arm64"), nullptr,
       true, true},
      {"restarted launcher", offering("0.1.3", "darwin-arm64"), "0.1.1", false, false},
      {"empty hand-over counts as unset", offering("0.1.3", "darwin-arm64"), "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::EnvGuard env("ZELKA_LAUNCHER_UPDATED_FROM",
                        c.updated_from ? std::optional<std::string>(c.updated_from) : std::nullopt);
    manifest::Manifest m = c.m ? *c.m : manifest::Manifest{};
    Offer o = Needed(m, "0.1.2", "darwin-arm64");
    EXPECT_EQ(o.needed, c.needed);
    if (c.build) {
      EXPECT_EQ(o.build.Size, 1234);
      EXPECT_EQ(o.build.URL, "launcher/zelka");
    } else {
      EXPECT_EQ(o.build.Size, 0);
      EXPECT_EQ(o.build.SHA256, "");
      EXPECT_EQ(o.build.URL, "");
    }
  }
}

// A launcher build of 200 KiB: several reads through the copy buffer.
std::string buildBytes() {
  std::string s(200 * 1024, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(tmp_.Path("bin"));
    exe_ = tmp_.Write("bin/zelka-launcher", "current build");
    // The build is published below the manifest's folder; a leading "/" stays inside it.
    server_.server().Get("/patch/builds/zelka", [this](const httplib::Request&,
                                                       httplib::Response& res) {
      res.set_content(body_, "application/octet-stream");
    });
    server_.server().Get("/patch/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) return sink.write("first part", 10);
            for (int i = 0; i < 250 && !stop_; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return false;
          });
    });
    // The process-wide client keeps connections open; one request per connection lets the
    // server stop at once at the end of each test.
    server_.server().set_keep_alive_max_count(1);
    server_.Start();
  }
  void TearDown() override { stop_ = true; }

  base::Result<std::string> Run(int64_t size, const std::string& digest,
                                const std::string& url = "/builds/zelka",
                                const base::Context& ctx = base::Context::Background()) {
    return Stage(ctx, nullptr, server_.URL("/patch/manifest.json"), exe_, size, digest, url);
  }
  void ExpectOnlyExe() {
    EXPECT_EQ(ztest::ReadFileOrDie(exe_), "current build");
    EXPECT_FALSE(stdfs::exists(exe_ + ".new.part"));
    EXPECT_FALSE(stdfs::exists(exe_ + ".new"));
  }

  ztest::TempDir tmp_;
  ztest::HttpServer server_;
  std::string exe_;
  std::string body_ = buildBytes();
  std::atomic<bool> stop_{false};
};

TEST_F(StageTest, VerifiedBuildBecomesExecutableNewFile) {
  // Leftovers of an interrupted earlier attempt: a longer staging file and an older ".new".
  tmp_.Write("bin/zelka-launcher.new.part", std::string(1 << 20, 'x'));
  tmp_.Write("bin/zelka-launcher.new", "an earlier download");
  auto staged = Run(static_cast<int64_t>(body_.size()), sha256Hex(body_));
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  EXPECT_EQ(*staged, exe_ + ".new");
  EXPECT_TRUE(ztest::ReadFileOrDie(*staged) == body_) << "content differs";
  struct stat st {};
  ASSERT_EQ(stat(staged->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(stdfs::exists(exe_ + ".new.part"));
  EXPECT_EQ(ztest::ReadFileOrDie(exe_), "current build");
}

TEST_F(StageTest, WrongLengthOrDigestRemovesTheStagingFile) {
  const std::string body = body_;
  const std::string size = std::to_string(body.size());
  std::string one_changed = sha256Hex(body);
  one_changed[10] = one_changed[10] == '0' ? '1' : '0';
  std::string upper = sha256Hex(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string served;
    int64_t size;
    std::string digest;
    std::string want;
  } cases[] = {
      {"one byte more", body + "x", static_cast<int64_t>(body.size()), sha256Hex(body),
       "launcher size " + std::to_string(body.size() + 1) + ", want " + size},
      {"a megabyte more", body + std::string(1 << 20, 'y'), static_cast<int64_t>(body.size()),
       sha256Hex(body), "launcher size " + std::to_string(body.size() + 1) + ", want " + size},
      {"shorter", body.substr(0, 1000), static_cast<int64_t>(body.size()), sha256Hex(body),
       "launcher size 1000, want " + size},
      {"empty body", "", 1, sha256Hex(""), "launcher size 0, want 1"},
      {"negative size reads nothing", body, -5, sha256Hex(""), "launcher size 0, want -5"},
      {"one digit differs", body, static_cast<int64_t>(body.size()), one_changed,
       "launcher sha256 mismatch"},
      {"upper-case digest", body, static_cast<int64_t>(body.size()), upper,
       "launcher sha256 mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    body_ = c.served;
    auto staged = Run(c.size, c.digest);
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error().message(), c.want);
    EXPECT_TRUE(staged.error().Unwrap().ok()) << "an error of its own, wrapping nothing";
    ExpectOnlyExe();
  }
}

TEST_F(StageTest, BadStatusNamesTheResolvedURLAndTouchesNothing) {
  auto staged = Run(1, sha256Hex("x"), "missing/zelka");
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message(),
            "GET " + server_.URL("/patch/missing/zelka") + ": 404 Not Found");
  ExpectOnlyExe();

  // A password in the location never reaches the message.
  std::string with_password = "http://player:secret@127.0.0.1:" +
                              std::to_string(server_.port()) + "/elsewhere/zelka";
  staged = Run(1, sha256Hex("x"), with_password);
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message(), "GET http://player:xxxxx@127.0.0.1:" +
                                          std::to_string(server_.port()) +
                                          "/elsewhere/zelka: 404 Not Found");
  ExpectOnlyExe();
}

TEST_F(StageTest, StagingFileThatCannotBeOpened) {
  // A folder that does not exist: nothing is created there.
  std::string gone = tmp_.Path("gone/zelka-launcher");
  auto staged = Stage(base::Context::Background(), nullptr, server_.URL("/patch/manifest.json"),
                      gone, static_cast<int64_t>(body_.size()), sha256Hex(body_), "builds/zelka");
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message(), "open " + gone + ".new.part: No such file or directory");
  EXPECT_TRUE(staged.error().Is(platform::fs::ErrNotExist));
  EXPECT_FALSE(stdfs::exists(tmp_.Path("gone")));

  // The staging name taken by a folder with content: the folder is left as it was.
  tmp_.Write("bin/zelka-launcher.new.part/keep", "k");
  staged = Run(static_cast<int64_t>(body_.size()), sha256Hex(body_));
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message().rfind("open " + exe_ + ".new.part: ", 0), 0u)
      << staged.error().message();
  EXPECT_EQ(ztest::ReadFileOrDie(exe_ + ".new.part/keep"), "k");
  EXPECT_EQ(ztest::ReadFileOrDie(exe_), "current build");
  EXPECT_FALSE(stdfs::exists(exe_ + ".new"));
}

TEST_F(StageTest, DeadlineDuringTheBodyRemovesTheStagingFile) {
  base::Context ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto staged = Run(100, std::string(64, '0'), "slow", ctx);
  stop_ = true;
  ASSERT_FALSE(staged.ok());
  EXPECT_TRUE(staged.error().Is(base::ErrDeadlineExceeded)) << staged.error().message();
  ExpectOnlyExe();
}

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = tmp_.Write("zelka-launcher", "previous");
    new_ = tmp_.Write("zelka-launcher.new", "next");
  }
  ztest::TempDir tmp_;
  std::string exe_, new_;
};

TEST_F(SwapTest, ExchangesThroughOld) {
  tmp_.Write("zelka-launcher.old", "from an earlier update");
  ASSERT_TRUE(Swap(exe_, new_).ok());
  EXPECT_EQ(ztest::ReadFileOrDie(exe_), "next");
  EXPECT_EQ(ztest::ReadFileOrDie(exe_ + ".old"), "previous");
  EXPECT_FALSE(stdfs::exists(new_));

  CleanupOld(exe_);
  EXPECT_FALSE(stdfs::exists(exe_ + ".old"));
  CleanupOld(exe_);  // nothing left to remove: no effect
  EXPECT_EQ(ztest::ReadFileOrDie(exe_), "next");
}

TEST_F(SwapTest, OldThatCannotBeRemovedStopsBeforeAnyChange) {
  tmp_.Write("zelka-launcher.old/content", "c");
  base::Error err = Swap(exe_, new_);
  ASSERT_FALSE(err.ok());
  const std::string prefix = "move current launcher aside: rename " + exe_ + " " + exe_ + ".old: ";
  EXPECT_EQ(err.message().rfind(prefix, 0), 0u) << err.message();
  EXPECT_GT(err.message().size(), prefix.size());
  EXPECT_EQ(ztest::ReadFileOrDie(exe_), "previous");
  EXPECT_EQ(ztest::ReadFileOrDie(new_), "next");
  EXPECT_EQ(ztest::ReadFileOrDie(exe_ + ".old/content"), "c");

  // CleanupOld ignores the failure as well.
  CleanupOld(exe_);
  EXPECT_TRUE(stdfs::is_directory(exe_ + ".old"));
}

TEST_F(SwapTest, FailedInstallPutsThePreviousBuildBack) {
  std::string missing = tmp_.Path("nowhere/zelka-launcher.new");
  base::Error err = Swap(exe_, missing);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "install new launcher: rename " + missing + " " + exe_ +
                               ": No such file or directory");
  EXPECT_TRUE(err.Is(platform::fs::ErrNotExist)) << "the rename error stays identifiable";
  EXPECT_EQ(ztest::ReadFileOrDie(exe_), "previous");
  EXPECT_FALSE(stdfs::exists(exe_ + ".old"));
  EXPECT_EQ(ztest::ReadFileOrDie(new_), "next");
}

// Runs fn in a forked copy of this process and returns that copy's wait status. Restart ends
// the process that calls it, so it can only be watched from outside.
int inChild(const std::function<void()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    _exit(100);  // Restart returned
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(Restart, EndsWithTheChildsStatus) {
  ztest::TempDir tmp;
  // The "new launcher" is a shell under the launcher's name: with -c and no further
  // arguments, $0 is the program name it was given.
  std::string exe = tmp.Path("zelka-launcher");
  stdfs::create_symlink("/bin/sh", exe);
  std::string out = tmp.Path("argv0");
  struct Case {
    const char* name;
    std::string script;
    int want;
  } cases[] = {
      {"success", "printf %s \"$0\" > '" + out + "'; exit 0", 0},
      {"exit code", "printf %s \"$0\" > '" + out + "'; exit 3", 3},
      {"signal", "printf %s \"$0\" > '" + out + "'; kill -9 $$", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(out);
    int status = inChild([&] { (void)Restart(exe, {"-c", c.script}, "0.1.2"); });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.want);
    EXPECT_EQ(ztest::ReadFileOrDie(out), exe) << "the program name is E";
  }
}

TEST(Restart, ChildEnvironmentHoldsOneHandOverEntry) {
  auto self = Executable();
  ASSERT_TRUE(self.ok()) << self.error().message();
  ASSERT_EQ(self->rfind('/', 0), 0u) << *self;
  ztest::TempDir tmp;
  std::string dump = tmp.Path("env");
  std::string dump_entry = "SELFUPDATE_TEST_DUMP_ENV=" + dump;
  int status = inChild([&] {
    // An environment with an inherited empty hand-over entry and a name given twice.
    std::vector<std::string> entries = {"ZELKA_LAUNCHER_UPDATED_FROM=", "KEEP=1",
                                        dump_entry,
                                        "ZELKA_LAUNCHER_UPDATED_FROM=", "TWICE=first",
                                        "TWICE=second"};
    std::vector<char*> env;
    for (auto& e : entries) env.push_back(e.data());
    env.push_back(nullptr);
    environ = env.data();
    (void)Restart(*self, {}, "0.1.2");
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 7) << "the child's exit code is the launcher's";
  std::vector<std::string> got;
  std::ifstream in(dump);
  for (std::string line; std::getline(in, line);) got.push_back(line);
  std::vector<std::string> want = {"KEEP=1", dump_entry, "TWICE=second",
                                   "ZELKA_LAUNCHER_UPDATED_FROM=0.1.2"};
  EXPECT_EQ(got, want);
}

TEST(Restart, StartFailureIsReturned) {
  ztest::TempDir tmp;
  std::string exe = tmp.Path("zelka-launcher");
  base::Error err = Restart(exe, {"-no-launch"}, "0.1.2");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find(exe), std::string::npos) << err.message();
}

TEST(Executable, IsAbsoluteAndResolved) {
  auto exe = Executable();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  std::error_code ec;
  EXPECT_EQ(*exe, stdfs::canonical(*exe, ec).string());
  EXPECT_EQ(stdfs::path(*exe).filename(), "selfupdate_test");
}

}  // namespace
}  // namespace selfupdate
