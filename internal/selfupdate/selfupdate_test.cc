#include "internal/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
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
#include "internal/selfupdate/selfupdate_internal.h"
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

std::string sha256Hex(std::string_view data) { return crypto::HexLower(crypto::Sha256Of(data)); }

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
    server_.server().Get("/patch/builds/zelka",
                         [this](const httplib::Request&, httplib::Response& res) {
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

// Some tools print digests in capitals: a build so listed is offered with its digest in lower
// case, and installs.
TEST_F(StageTest, ABuildListedInCapitalsInstalls) {
  std::string digest = sha256Hex(body_);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string doc = R"({"format": 1, "version": "7", "launcher": {"version": "0.1.3",
      "builds": {"darwin-arm64": {"size": )" +
                          std::to_string(body_.size()) + R"(, "sha256": ")" + digest +
                          R"(", "url": "builds/zelka"}}}})";
  auto m = manifest::Parse(doc);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ztest::EnvGuard env("ZELKA_LAUNCHER_UPDATED_FROM", std::nullopt);
  Offer o = Needed(*m, "0.1.2", "darwin-arm64");
  ASSERT_TRUE(o.needed);
  EXPECT_EQ(o.build.SHA256, sha256Hex(body_));
  auto staged = Run(o.build.Size, o.build.SHA256, o.build.URL);
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  EXPECT_TRUE(ztest::ReadFileOrDie(*staged) == body_) << "content differs";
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
      // Decoding lowers every digest of a manifest; below it, digests compare as they are.
      {"a digest not in lower case", body, static_cast<int64_t>(body.size()), upper,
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
  std::string with_password =
      "http://player:secret@127.0.0.1:" + std::to_string(server_.port()) + "/elsewhere/zelka";
  staged = Run(1, sha256Hex("x"), with_password);
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message(),
            "GET http://player:xxxxx@127.0.0.1:" + std::to_string(server_.port()) +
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

// A body that stops arriving ends the download after the client's stall limit, like any
// transfer failure: the staging file goes and E stays.
TEST_F(StageTest, StalledBodyFailsAfterTheStallLimit) {
  http::Settings settings = http::DefaultSettings();
  settings.stall_timeout = std::chrono::milliseconds(300);
  http::Client client(settings);
  auto start = std::chrono::steady_clock::now();
  auto staged = Stage(base::Context::Background(), &client, server_.URL("/patch/manifest.json"),
                      exe_, 100, std::string(64, '0'), "slow");
  stop_ = true;
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message(),
            "GET " + server_.URL("/patch/slow") + ": 0,3 saniyedir veri gelmedi");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ExpectOnlyExe();
}

TEST_F(StageTest, BuildThatDoesNotFitIsNotRequested) {
  int requests = 0;
  server_.server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
    ++requests;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto staged = Run(1'500'000'000'000'000'000, sha256Hex(body_));
  ASSERT_FALSE(staged.ok());
  const std::string msg = staged.error().message();
  EXPECT_EQ(msg.rfind("yetersiz disk alani: 1,6 EB gerekli, ", 0), 0u) << msg;
  EXPECT_TRUE(msg.ends_with(" bos")) << msg;
  EXPECT_EQ(requests, 0);
  ExpectOnlyExe();
}

// The names in folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TrialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = tmp_.Write("zelka-launcher", "current build");
    staged_ = exe_ + ".new";
  }
  // Puts a downloaded build in place as Stage leaves it: permission bits 0755.
  void Download(const std::string& content) {
    tmp_.Write("zelka-launcher.new", content);
    ASSERT_EQ(::chmod(staged_.c_str(), 0755), 0);
  }

  ztest::TempDir tmp_;
  std::string exe_, staged_;
};

TEST_F(TrialTest, BuildThatDoesNotAnswerWithTheVersionIsRemoved) {
  const std::string prefix = "trial run of the new launcher: ";
  struct Case {
    const char* name;
    std::string build;
    std::string want;
    std::chrono::milliseconds limit = std::chrono::seconds(20);
  } cases[] = {
      {"exits 1", "#!/bin/sh\necho 'dyld: Library not loaded' >&2\nexit 1\n",
       "exit status 1, error output \"dyld: Library not loaded\\n\""},
      {"exits 2 with both streams", "#!/bin/sh\necho usage\necho 'bad flag' >&2\nexit 2\n",
       "exit status 2, output \"usage\\n\", error output \"bad flag\\n\""},
      {"prints another version", "#!/bin/sh\necho 0.1.4\n",
       "printed \"0.1.4\\n\", want \"0.1.3\\n\""},
      {"no line end", "#!/bin/sh\nprintf 0.1.3\n", "printed \"0.1.3\", want \"0.1.3\\n\""},
      {"more than the version", "#!/bin/sh\necho 0.1.3\necho ready\n",
       "printed \"0.1.3\\nready\\n\", want \"0.1.3\\n\""},
      {"prints nothing", "#!/bin/sh\nexit 0\n", "printed \"\", want \"0.1.3\\n\""},
      {"crashes", "#!/bin/sh\necho partial\nkill -SEGV $$\n",
       "killed by signal 11, output \"partial\\n\""},
      {"hangs", "#!/bin/sh\necho 0.1.3\nexec sleep 60\n",
       "still running after 1500ms, output \"0.1.3\\n\"", std::chrono::milliseconds(1500)},
      {"long output is cut", "#!/bin/sh\nhead -c 5000 /dev/zero | tr '\\0' a\nexit 3\n",
       "exit status 3, output \"" + std::string(200, 'a') + "\"..."},
      {"not an executable", "this is not a program\n",
       "fork/exec " + staged_ + ": Exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Download(c.build);
    base::Error err = trial(staged_, "0.1.3", c.limit);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), prefix + c.want);
    EXPECT_EQ(namesIn(tmp_.path()), std::vector<std::string>{"zelka-launcher"})
        << "the build is removed";
    EXPECT_EQ(ztest::ReadFileOrDie(exe_), "current build");
  }
}

TEST_F(TrialTest, RunsTheBuildAsTheNextStartWouldSeeIt) {
  // The hand-over variable of a restarted launcher and standard input with something to read:
  // the build sees neither.
  ztest::EnvGuard updated_from("ZELKA_LAUNCHER_UPDATED_FROM", "0.1.1");
  ztest::EnvGuard kept("ZELKA_TRIAL_KEPT", "yes");
  ztest::PipedStdin stdin_pipe("typed\n");
  const std::string seen = tmp_.Path("seen");
  const std::string record =
      "printf '%s|' \"$#\" \"$1\" \"${ZELKA_LAUNCHER_UPDATED_FROM-unset}\" \"$ZELKA_TRIAL_KEPT\" "
      "\"$(cat)\" > '" +
      seen + "'\n";
  Download("#!/bin/sh\n" + record + "echo 'a warning' >&2\necho 0.1.3\n");
  base::Error err = Trial(staged_, "0.1.3");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ztest::ReadFileOrDie(seen), "1|-version|unset|yes||");
  EXPECT_TRUE(ztest::ReadFileOrDie(staged_).starts_with("#!/bin/sh\n")) << "the build stays";
  EXPECT_EQ(ztest::ReadFileOrDie(exe_), "current build");
}

TEST_F(TrialTest, EndsWithTheBuildNotWithWhatItLeftRunning) {
  // A process the build leaves behind keeps its output open for longer than the limit.
  Download("#!/bin/sh\nsleep 5 &\necho 0.1.3\n");
  base::Error err = trial(staged_, "0.1.3", std::chrono::seconds(3));
  EXPECT_TRUE(err.ok()) << err.message();
}

// Whether the file system of folder can exchange two names in one step.
bool canExchange(const ztest::TempDir& folder) {
  std::string a = folder.Write("probe-a", "a"), b = folder.Write("probe-b", "b");
  base::Error err = platform::fs::Exchange(a, b);
  stdfs::remove(a);
  stdfs::remove(b);
  return !err.Is(platform::fs::ErrExchangeUnsupported);
}

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = tmp_.Write("zelka-launcher", "previous");
    new_ = tmp_.Write("zelka-launcher.new", "next");
    exchange_ = canExchange(tmp_);
  }
  // Both ways of putting the new build in place: the exchange, and the two renames of a file
  // system without it. In exchange mode the names of an operation that failed are those of the
  // exchange's steps when the file system can exchange.
  struct Mode {
    const char* name;
    bool exchange;
  };
  static constexpr Mode kModes[] = {{"exchange", true}, {"two renames", false}};

  ztest::TempDir tmp_;
  std::string exe_, new_;
  bool exchange_ = false;
};

TEST_F(SwapTest, NewBuildInPlaceAndThePreviousAsOld) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    tmp_.Write("zelka-launcher", "previous");
    tmp_.Write("zelka-launcher.new", "next");
    tmp_.Write("zelka-launcher.old", "from an earlier update");
    ASSERT_EQ(::chmod(new_.c_str(), 0755), 0);
    base::Error err = swap(exe_, new_, mode.exchange);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ztest::ReadFileOrDie(exe_), "next");
    EXPECT_EQ(ztest::ReadFileOrDie(exe_ + ".old"), "previous");
    EXPECT_FALSE(stdfs::exists(new_));
    struct stat st {};
    ASSERT_EQ(stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    CleanupOld(exe_);
    EXPECT_FALSE(stdfs::exists(exe_ + ".old"));
    CleanupOld(exe_);  // nothing left to remove: no effect
    EXPECT_EQ(ztest::ReadFileOrDie(exe_), "next");
  }
}

TEST_F(SwapTest, OldThatCannotBeRemovedLeavesEverythingAsItWas) {
  tmp_.Write("zelka-launcher.old/content", "c");
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    base::Error err = swap(exe_, new_, mode.exchange);
    ASSERT_FALSE(err.ok());
    // With the exchange, the step that fails is the move of the previous build from the new
    // name to the old one, and the exchange is undone.
    const std::string moved = mode.exchange && exchange_ ? new_ : exe_;
    const std::string prefix =
        "move current launcher aside: rename " + moved + " " + exe_ + ".old: ";
    EXPECT_EQ(err.message().rfind(prefix, 0), 0u) << err.message();
    EXPECT_GT(err.message().size(), prefix.size());
    EXPECT_EQ(ztest::ReadFileOrDie(exe_), "previous");
    EXPECT_EQ(ztest::ReadFileOrDie(new_), "next");
    EXPECT_EQ(ztest::ReadFileOrDie(exe_ + ".old/content"), "c");
  }

  // CleanupOld ignores the failure as well.
  CleanupOld(exe_);
  EXPECT_TRUE(stdfs::is_directory(exe_ + ".old"));
}

TEST_F(SwapTest, FailedInstallLeavesThePreviousBuildInPlace) {
  std::string missing = tmp_.Path("nowhere/zelka-launcher.new");
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    base::Error err = swap(exe_, missing, mode.exchange);
    ASSERT_FALSE(err.ok());
    // The exchange fails before anything changes; the two renames move the previous build
    // aside and back.
    const char* op = mode.exchange && exchange_ ? "exchange " : "rename ";
    EXPECT_EQ(err.message(), "install new launcher: " + std::string(op) + missing + " " + exe_ +
                                 ": No such file or directory");
    EXPECT_TRUE(err.Is(platform::fs::ErrNotExist)) << "the cause stays identifiable";
    EXPECT_EQ(ztest::ReadFileOrDie(exe_), "previous");
    EXPECT_FALSE(stdfs::exists(exe_ + ".old"));
    EXPECT_EQ(ztest::ReadFileOrDie(new_), "next");
  }
}

// Whenever the process stops, a launcher lies at the executable's path: someone looking for it
// all through many exchanges never misses it.
TEST_F(SwapTest, ExecutablePathIsNeverEmpty) {
  if (!exchange_) GTEST_SKIP() << "the file system here cannot exchange names";
  std::atomic<bool> done{false};
  std::atomic<int> looks{0}, misses{0};
  std::thread watcher([&] {
    while (!done) {
      struct stat st {};
      if (::stat(exe_.c_str(), &st) != 0) ++misses;
      ++looks;
    }
  });
  while (looks == 0) std::this_thread::yield();  // the watcher is looking
  constexpr int kSwaps = 2000;
  for (int i = 0; i < kSwaps; ++i) {
    tmp_.Write("zelka-launcher.new", "build " + std::to_string(i));
    base::Error err = Swap(exe_, new_);
    if (!err.ok()) {
      ADD_FAILURE() << err.message();
      break;
    }
  }
  done = true;
  watcher.join();
  EXPECT_EQ(misses.load(), 0) << "of " << looks.load() << " looks";
  EXPECT_EQ(ztest::ReadFileOrDie(exe_), "build " + std::to_string(kSwaps - 1));
  EXPECT_EQ(ztest::ReadFileOrDie(exe_ + ".old"), "build " + std::to_string(kSwaps - 2));
}

// Runs fn in a forked copy of this process and returns that copy's wait status.
int inChild(const std::function<void()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    _exit(100);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Sets a signal's action to the default for one scope, so that a child started meanwhile does
// not inherit an ignored signal (as a test run in the background without job control would).
class DefaultAction {
 public:
  explicit DefaultAction(int sig) : sig_(sig), old_(std::signal(sig, SIG_DFL)) {}
  ~DefaultAction() { std::signal(sig_, old_); }
  DefaultAction(const DefaultAction&) = delete;
  DefaultAction& operator=(const DefaultAction&) = delete;

 private:
  int sig_;
  void (*old_)(int);
};

// Restart hands back how the new build ended, and Classify tells a crash of the program from an
// exit and from a stop asked for from outside.
TEST(Restart, ReportsHowTheChildEnded) {
  ztest::TempDir tmp;
  // The "new launcher" is a shell under the launcher's name: with -c and no further
  // arguments, $0 is the program name it was given.
  std::string exe = tmp.Path("zelka-launcher");
  stdfs::create_symlink("/bin/sh", exe);
  std::string out = tmp.Path("argv0");
  DefaultAction interrupt(SIGINT), hangup(SIGHUP), pipe(SIGPIPE);
  struct Case {
    std::string how;  // the end of the script
    bool exited;
    int code_or_signal;
    Ending want;
  } cases[] = {
      {"exit 0", true, 0, Ending::kExited},
      {"exit 3", true, 3, Ending::kExited},
      {"exit 255", true, 255, Ending::kExited},
      {"kill -s SEGV $$", false, SIGSEGV, Ending::kCrashed},
      {"kill -s BUS $$", false, SIGBUS, Ending::kCrashed},
      {"kill -s ILL $$", false, SIGILL, Ending::kCrashed},
      {"kill -s ABRT $$", false, SIGABRT, Ending::kCrashed},
      {"kill -s FPE $$", false, SIGFPE, Ending::kCrashed},
      {"kill -s TRAP $$", false, SIGTRAP, Ending::kCrashed},
      {"kill -s SYS $$", false, SIGSYS, Ending::kCrashed},
      {"kill -s INT $$", false, SIGINT, Ending::kStopped},
      {"kill -s TERM $$", false, SIGTERM, Ending::kStopped},
      {"kill -s HUP $$", false, SIGHUP, Ending::kStopped},
      {"kill -s KILL $$", false, SIGKILL, Ending::kStopped},
      {"kill -s PIPE $$", false, SIGPIPE, Ending::kStopped},
      {"kill -s USR1 $$", false, SIGUSR1, Ending::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    stdfs::remove(out);
    // No core file of the shells that end by a fault.
    auto ended =
        Restart(exe, {"-c", "ulimit -c 0; printf %s \"$0\" > '" + out + "'; " + c.how}, "0.1.2");
    ASSERT_TRUE(ended.ok()) << ended.error().message();
    EXPECT_EQ(ended->status.exited, c.exited);
    EXPECT_EQ(c.exited ? ended->status.code : ended->status.signal, c.code_or_signal);
    EXPECT_EQ(Classify(ended->status), c.want);
    EXPECT_FALSE(ended->client_started);
    EXPECT_EQ(ztest::ReadFileOrDie(out), exe) << "the program name is E";
  }
}

// The new build tells over its note whether it started the game client, whether it then exits
// or crashes. Each restart has a note of its own: what an earlier build wrote never counts for
// a later one.
TEST(Restart, HearsWhetherTheClientWasStarted) {
  ztest::TempDir tmp;
  std::string exe = tmp.Path("zelka-launcher");
  stdfs::create_symlink("/bin/sh", exe);
  DefaultAction segv(SIGSEGV);
  struct Case {
    std::string script;
    bool started;
  } cases[] = {
      {"printf c >&$ZELKA_LAUNCHER_REPORT_FD; kill -s SEGV $$", true},  {"kill -s SEGV $$", false},
      {"printf c >&$ZELKA_LAUNCHER_REPORT_FD; exit 0", true},           {"exit 0", false},
      {"printf x >&$ZELKA_LAUNCHER_REPORT_FD; kill -s SEGV $$", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto ended = Restart(exe, {"-c", "ulimit -c 0; " + c.script}, "0.1.2");
    ASSERT_TRUE(ended.ok()) << ended.error().message();
    EXPECT_EQ(ended->client_started, c.started);
  }
}

// What a restarted launcher finds at its start: only the note Restart hands over, in a
// launcher that was restarted, is ever written to; the variable is gone from the environment
// either way, so the game client never sees it.
TEST(Report, SpeaksOnlyOverTheRestartsNote) {
  ztest::TempDir tmp;
  const std::string file = tmp.Path("file");
  struct Case {
    const char* name;
    std::optional<std::string> updated_from;
    std::string named;
    bool pipe_at_3;  // else a file
    bool heard;
  } cases[] = {
      {"restarted", "0.1.2", "3", true, true},
      {"not restarted", std::nullopt, "3", true, false},
      {"another descriptor named", "0.1.2", "4", true, false},
      {"no pipe at the descriptor", "0.1.2", "3", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int status = inChild([&] {
      int at3 = c.pipe_at_3 ? fds[1] : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (at3 < 0 || ::dup2(at3, 3) != 3) _exit(2);
      if (c.updated_from) {
        ::setenv("ZELKA_LAUNCHER_UPDATED_FROM", c.updated_from->c_str(), 1);
      } else {
        ::unsetenv("ZELKA_LAUNCHER_UPDATED_FROM");
      }
      ::setenv("ZELKA_LAUNCHER_REPORT_FD", c.named.c_str(), 1);
      Report report = Report::Take();
      if (std::getenv("ZELKA_LAUNCHER_REPORT_FD") != nullptr) _exit(3);
      report.ClientStarted();
      _exit(0);
    });
    ::close(fds[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    char buf[8];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    EXPECT_EQ(n == 1 && buf[0] == 'c', c.heard) << n;
    if (!c.pipe_at_3) {
      EXPECT_EQ(ztest::ReadFileOrDie(file), "") << "written to what is no note";
    }
  }
}

// The previous build stays beside a restarted launcher, for the launcher that restarted it to
// put back should the new one crash; any other run removes it.
TEST(CleanupOld, KeepsThePreviousBuildOnlyForARestartedLauncher) {
  ztest::TempDir tmp;
  const std::string exe = tmp.Write("zelka-launcher", "next");
  struct Case {
    std::optional<std::string> updated_from;
    bool kept;
  } cases[] = {{std::nullopt, false}, {"", false}, {"0.1.2", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updated_from.value_or("(unset)"));
    ztest::EnvGuard env("ZELKA_LAUNCHER_UPDATED_FROM", c.updated_from);
    tmp.Write("zelka-launcher.old", "previous");
    CleanupOld(exe);
    EXPECT_EQ(stdfs::exists(exe + ".old"), c.kept);
    EXPECT_EQ(ztest::ReadFileOrDie(exe), "next");
  }
}

TEST(Restore, PutsThePreviousBuildBack) {
  ztest::TempDir tmp;
  const std::string exe = tmp.Write("zelka-launcher", "crashing build");
  tmp.Write("zelka-launcher.old", "previous");
  ASSERT_TRUE(Restore(exe).ok());
  EXPECT_EQ(ztest::ReadFileOrDie(exe), "previous");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"zelka-launcher"});

  // Without a previous build the new one stays, and the error says why.
  base::Error err = Restore(exe);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "restore previous launcher: rename " + exe + ".old " + exe +
                               ": No such file or directory");
  EXPECT_EQ(ztest::ReadFileOrDie(exe), "previous");
}

TEST(Restart, ChildEnvironmentHoldsOneHandOverEntry) {
  auto self = Executable();
  ASSERT_TRUE(self.ok()) << self.error().message();
  ASSERT_EQ(self->rfind('/', 0), 0u) << *self;
  ztest::TempDir tmp;
  std::string dump = tmp.Path("env");
  std::string dump_entry = "SELFUPDATE_TEST_DUMP_ENV=" + dump;
  int status = inChild([&] {
    // An environment with an inherited empty hand-over entry, an inherited report entry and a
    // name given twice.
    std::vector<std::string> entries = {
        "ZELKA_LAUNCHER_UPDATED_FROM=", "KEEP=1",      dump_entry,    "ZELKA_LAUNCHER_REPORT_FD=7",
        "ZELKA_LAUNCHER_UPDATED_FROM=", "TWICE=first", "TWICE=second"};
    std::vector<char*> env;
    for (auto& e : entries) env.push_back(e.data());
    env.push_back(nullptr);
    environ = env.data();
    auto ended = Restart(*self, {}, "0.1.2");
    _exit(ended.ok() && ended->status.exited ? ended->status.code : 100);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 7) << "the child did not dump its environment";
  std::vector<std::string> got;
  std::ifstream in(dump);
  for (std::string line; std::getline(in, line);) got.push_back(line);
  std::vector<std::string> want = {"KEEP=1", dump_entry, "TWICE=second",
                                   "ZELKA_LAUNCHER_UPDATED_FROM=0.1.2",
                                   "ZELKA_LAUNCHER_REPORT_FD=3"};
  EXPECT_EQ(got, want);
}

TEST(Restart, StartFailureIsReturned) {
  ztest::TempDir tmp;
  std::string exe = tmp.Path("zelka-launcher");
  auto ended = Restart(exe, {"-no-launch"}, "0.1.2");
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "fork/exec " + exe + ": No such file or directory");
  EXPECT_TRUE(namesIn(tmp.path()).empty());
}

TEST(Restart, BuildThatCannotStartPutsThePreviousOneBack) {
  ztest::TempDir tmp;
  std::string exe = tmp.Write("zelka-launcher", "not a program\n");
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  tmp.Write("zelka-launcher.old", "previous build");
  auto ended = Restart(exe, {"-no-launch"}, "0.1.2");
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "fork/exec " + exe + ": Exec format error");
  EXPECT_EQ(ztest::ReadFileOrDie(exe), "previous build");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"zelka-launcher"});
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
