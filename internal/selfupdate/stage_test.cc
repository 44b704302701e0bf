// Whether a launcher build is needed, and its verified download into the staging file.

#include "internal/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/platform/fs.h"
#include "internal/selfupdate/selfupdate_internal.h"
#include "internal/testing/testing.h"

namespace selfupdate {
namespace {

namespace stdfs = std::filesystem;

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

}  // namespace
}  // namespace selfupdate
