// The launcher replacing itself with a newer build from the update server, run as a player runs
// it: a 0.1.2 launcher in a folder of its own, a signed manifest offering the 0.1.3 build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/buildinfo/buildinfo.h"
#include "internal/crypto/crypto.h"
#include "internal/testing/testing.h"
#include "internal/updater/updater.h"
#include "tests/player.h"

namespace {

namespace stdfs = std::filesystem;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SelfUpdateTest : public e2e::PlayerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PlayerTest::SetUp());
    stdfs::create_directories(tmp_.Path("install"));
    current_ = ztest::ReadFileOrDie(exe_);
    next_ = ztest::ReadFileOrDie(e2e::NextLauncher());
    ASSERT_NE(current_, next_);
  }

  // Publishes a manifest whose launcher section offers 0.1.3 for this platform at build_url
  // (relative to the manifest), with the size and digest of next_, the build served there.
  // What the handlers serve changes under mu_: a test publishes again while the server runs.
  void Publish(const std::string& build_url) {
    std::lock_guard<std::mutex> lock(mu_);
    manifest_ =
        "{\"format\":1,\"version\":\"7\",\"launcher\":{\"version\":\"0.1.3\",\"builds\":{\"" +
        std::string(buildinfo::HostPlatform()) + "\":{\"size\":" + std::to_string(next_.size()) +
        ",\"sha256\":\"" + crypto::HexLower(crypto::Sha256Of(next_)) + "\",\"url\":\"" + build_url +
        "\"}}}" + (listed_.empty() ? "" : ",\"files\":[" + listed_ + "]") + "}";
    signature_ = ztest::SignWithTestKey(manifest_);
  }
  // Publishes build as 0.1.3 in place of the one offered so far.
  void Offer(std::string build, const std::string& build_url) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      next_ = std::move(build);
    }
    Publish(build_url);
  }

  // Publishes the 0.1.3 launcher and starts serving.
  void Serve(const std::string& build_url) {
    Publish(build_url);
    auto& s = server_.server();
    s.Get("/patch/manifest.json", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard<std::mutex> lock(mu_);
      res.set_content(manifest_, "application/json");
    });
    s.Get("/patch/manifest.json.sig", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard<std::mutex> lock(mu_);
      res.set_content(signature_, "text/plain");
    });
    s.Get("/patch/launcher/zelka-launcher-0.1.3",
          [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            ++build_requests_;
            std::lock_guard<std::mutex> lock(mu_);
            res.set_content(next_, "application/octet-stream");
          });
    s.Get("/patch/files/readme.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello\n", "application/octet-stream");
    });
    server_.Start();
  }

  e2e::Outcome Launch(const std::string& program, const std::vector<std::string>& extra_env = {},
                      const std::vector<std::string>& extra_args = {}) {
    std::vector<std::string> args = {"-manifest", server_.URL("/patch/manifest.json"), "-dir",
                                     tmp_.Path("install"), "-no-launch"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return e2e::Execute(ProgramRun(program, args, extra_env));
  }

  void ExpectUpdated(const e2e::Outcome& o) {
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::string head = Banner("0.1.2") +
                             "[zelka] yeni launcher 0.1.3 indiriliyor...\n"
                             "[zelka] launcher yenilendi, yeniden baslatiliyor\n" +
                             Banner("0.1.3") + "[zelka] launcher 0.1.2 -> 0.1.3 guncellendi\n";
    EXPECT_EQ(o.out.rfind(head, 0), 0u) << o.out;
    // The restarted launcher does the file update; the first one only waits for it.
    EXPECT_EQ(count(o.out, "[zelka] surum 7: "), 1u) << o.out;
    EXPECT_EQ(build_requests_, 1);

    EXPECT_TRUE(ztest::ReadFileOrDie(exe_) == next_) << "the 0.1.3 build is not in place";
    struct stat st {};
    ASSERT_EQ(stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    for (const char* suffix : {".new.part", ".new"}) {
      EXPECT_FALSE(stdfs::exists(exe_ + suffix)) << suffix;
    }
    // The previous build stays until the new one has completed a run.
    EXPECT_TRUE(ztest::ReadFileOrDie(exe_ + ".old") == current_) << "the previous build is gone";
  }

  // Each request's path and User-Agent, in arrival order.
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req.path + " " + req.get_header_value("User-Agent"));
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  std::mutex mu_;
  std::vector<std::string> requests_;
  std::string current_, next_, manifest_, signature_;
  std::string listed_;  // the manifest's file entries, when it lists any
  std::atomic<int> build_requests_{0};
  // Last, so that it stops before what its handlers read goes.
  ztest::HttpServer server_;
};

TEST_F(SelfUpdateTest, NewerBuildReplacesTheLauncherAndRunsIt) {
  Serve("launcher/zelka-launcher-0.1.3");
  ExpectUpdated(Launch(exe_));
  // Every request names the launcher that sent it.
  const std::string platform(buildinfo::HostPlatform());
  const std::string old_agent = " zelka-launcher/0.1.2 (" + platform + ")";
  const std::string new_agent = " zelka-launcher/0.1.3 (" + platform + ")";
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "/patch/manifest.json" + old_agent,
                            "/patch/manifest.json.sig" + old_agent,
                            "/patch/launcher/zelka-launcher-0.1.3" + old_agent,
                            "/patch/manifest.json" + new_agent,
                            "/patch/manifest.json.sig" + new_agent,
                        }));
  // The next run is an ordinary one of the new build: the previous build goes.
  e2e::Outcome later = Launch(exe_);
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(later.out.rfind(Banner("0.1.3"), 0), 0u) << later.out;
  EXPECT_FALSE(stdfs::exists(exe_ + ".old"));
}

// A build that answers -version as offered but crashes once it runs: the first launcher puts
// itself back, says so, installs the files itself and succeeds. Later runs do not fetch that
// build again, until the manifest offers another.
TEST_F(SelfUpdateTest, BuildThatCrashesIsReplacedByThePreviousOne) {
  next_ = ztest::ReadFileOrDie(e2e::CrashingLauncher());
  const std::string crashed_sha = crypto::HexLower(crypto::Sha256Of(next_));
  listed_ =
      "{\"path\":\"docs/readme.txt\",\"platform\":\"all\",\"size\":6,\"sha256\":"
      "\"5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03\","
      "\"url\":\"files/readme.txt\"}";
  Serve("launcher/zelka-launcher-0.1.3");

  e2e::Outcome o = Launch(exe_);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string head = Banner("0.1.2") +
                           "[zelka] yeni launcher 0.1.3 indiriliyor...\n"
                           "[zelka] launcher yenilendi, yeniden baslatiliyor\n"
                           "[zelka] yeni launcher calisirken coktu (sinyal " +
                           std::to_string(SIGSEGV) + "), onceki surume donuldu\n";
  EXPECT_EQ(o.out.rfind(head, 0), 0u) << o.out;
  EXPECT_NE(o.out.find("[zelka] surum 7: 0 dosya guncel, 1 dosya guncellendi (6 bayt)\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("install/docs/readme.txt")), "hello\n");
  EXPECT_TRUE(ztest::ReadFileOrDie(exe_) == current_) << "the crashing build is still in place";
  for (const char* suffix : {".new.part", ".new", ".old"}) {
    EXPECT_FALSE(stdfs::exists(exe_ + suffix)) << suffix;
  }
  updater::Updater u;
  u.Root = tmp_.Path("install");
  EXPECT_EQ(u.loadState().CrashedLauncher, crashed_sha);
  EXPECT_EQ(build_requests_, 1);

  e2e::Outcome again = Launch(exe_);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.rfind(Banner("0.1.2") +
                                "[zelka] launcher 0.1.3 bu kurulumda daha once coktugu icin "
                                "denenmiyor\n[zelka] surum 7: 1 dosya guncel, 0 dosya guncellendi",
                            0),
            0u)
      << again.out;
  EXPECT_EQ(build_requests_, 1) << "the crashed build was fetched again";
  EXPECT_TRUE(ztest::ReadFileOrDie(exe_) == current_);

  // Another build under the same version is another digest: it is tried.
  Offer(ztest::ReadFileOrDie(e2e::NextLauncher()), "launcher/zelka-launcher-0.1.3");
  e2e::Outcome fixed = Launch(exe_);
  EXPECT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_NE(fixed.out.find("[zelka] launcher yenilendi, yeniden baslatiliyor\n" + Banner("0.1.3")),
            std::string::npos)
      << fixed.out;
  EXPECT_EQ(build_requests_, 2);
  EXPECT_TRUE(ztest::ReadFileOrDie(exe_) == next_);
}

// However a new build crashes, the game client is started once. A build that crashes before
// the client's start leaves the run to the previous one, which starts it; a build that crashes
// after it (as soon as the client runs, or after the player quit it with -wait) has done the
// whole run, and the previous one only puts itself back.
TEST_F(SelfUpdateTest, ClientStartsOnceWhenTheNewBuildCrashes) {
  const std::string log = tmp_.Path("client.log");
  const std::string uo = tmp_.Path("uo");
  tmp_.Write("uo/tiledata.mul", "tiles");
  // A stand-in for the game client: one line for each start, with the launcher version that
  // handed over to the one starting it (empty: the launcher the player started) and the report
  // variable, which the client never sees.
  const std::string client =
      tmp_.Write("install/client/cuo",
                 "#!/bin/sh\necho \"started by [$ZELKA_LAUNCHER_UPDATED_FROM]"
                 "[$ZELKA_LAUNCHER_REPORT_FD]\" >> '" +
                     log + "'\n");
  stdfs::permissions(client, stdfs::perms::owner_all);
  listed_ =
      "{\"path\":\"docs/readme.txt\",\"platform\":\"all\",\"size\":6,\"sha256\":"
      "\"5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03\","
      "\"url\":\"files/readme.txt\"}";
  Serve("launcher/zelka-launcher-0.1.3");
  const std::string crash_line = "[zelka] yeni launcher calisirken coktu (sinyal " +
                                 std::to_string(SIGSEGV) + "), onceki surume donuldu\n";
  const std::string started_line =
      "[zelka] istemci yeni launcher tarafindan zaten baslatilmisti, tekrar baslatilmiyor\n";

  struct Case {
    const char* name;
    std::string build;
    bool wait;
    std::string started_by;  // the client's line
    std::string tail;        // how the output ends
  } cases[] = {
      {"crash before the client's start", e2e::CrashingLauncher(), false, "started by [][]",
       "[zelka] istemci baslatiliyor: " + client + "\n"},
      {"crash after it", e2e::LateCrashingLauncher(), false, "started by [0.1.2][]",
       "[zelka] istemci baslatiliyor: " + client + "\n" + crash_line + started_line},
      {"crash after the client ended (-wait)", e2e::LateCrashingLauncher(), true,
       "started by [0.1.2][]",
       "[zelka] istemci baslatiliyor: " + client + "\n" + crash_line + started_line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(log);
    ASSERT_TRUE(e2e::CopyExecutable(e2e::TestLauncher(), exe_));
    stdfs::remove(tmp_.Path("install/.zelka-state.json"));
    stdfs::remove(tmp_.Path("install/docs/readme.txt"));
    Offer(ztest::ReadFileOrDie(c.build), "launcher/zelka-launcher-0.1.3");

    e2e::Run r = PlayerRun({"-manifest", server_.URL("/patch/manifest.json"), "-dir",
                            tmp_.Path("install"), "-uo-dir", uo});
    if (c.wait) r.argv.push_back("-wait");
    e2e::Outcome o = e2e::Execute(r);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(count(o.out, "[zelka] istemci baslatiliyor: "), 1u) << o.out;
    ASSERT_GE(o.out.size(), c.tail.size()) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - c.tail.size()), c.tail) << o.out;
    EXPECT_EQ(count(o.out, crash_line), 1u) << o.out;
    EXPECT_EQ(count(o.out, "[zelka] surum 7: 0 dosya guncel, 1 dosya guncellendi (6 bayt)\n"), 1u)
        << o.out;

    // Without -wait the client may still be on its way to its line.
    std::string lines;
    for (int i = 0; i < 200 && lines.empty(); ++i) {
      if (stdfs::exists(log)) lines = ztest::ReadFileOrDie(log);
      if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(lines, c.started_by + "\n");

    // The previous build is back, and the crashed one is not tried again.
    EXPECT_TRUE(ztest::ReadFileOrDie(exe_) == current_) << "the crashing build is still in place";
    EXPECT_FALSE(stdfs::exists(exe_ + ".old"));
    updater::Updater u;
    u.Root = tmp_.Path("install");
    EXPECT_EQ(u.loadState().CrashedLauncher, crypto::HexLower(crypto::Sha256Of(next_)));
    EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("install/docs/readme.txt")), "hello\n");
  }
}

TEST_F(SelfUpdateTest, LauncherReachedThroughALinkUpdatesTheLinkTarget) {
  Serve("/launcher/zelka-launcher-0.1.3");
  stdfs::create_directories(tmp_.Path("shortcut"));
  stdfs::create_symlink(exe_, tmp_.Path("shortcut/zelka"));
  ExpectUpdated(Launch(tmp_.Path("shortcut/zelka")));
  EXPECT_TRUE(stdfs::is_symlink(tmp_.Path("shortcut/zelka")));
  EXPECT_EQ(stdfs::read_symlink(tmp_.Path("shortcut/zelka")).string(), exe_);
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(tmp_.Path("shortcut"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"zelka"});
}

TEST_F(SelfUpdateTest, FailedDownloadGoesOnWithTheOldLauncher) {
  Serve("launcher/missing");
  e2e::Outcome o = Launch(exe_);
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string head = Banner("0.1.2") +
                           "[zelka] yeni launcher 0.1.3 indiriliyor...\n"
                           "[zelka] launcher guncellenemedi, eski surumle devam: GET " +
                           server_.URL("/patch/launcher/missing") + ": 404 Not Found\n" +
                           "[zelka] surum 7: ";
  EXPECT_EQ(o.out.rfind(head, 0), 0u) << o.out;
  EXPECT_EQ(count(o.out, "ZELKA launcher"), 1u) << o.out;
  EXPECT_TRUE(ztest::ReadFileOrDie(exe_) == current_);
  for (const char* suffix : {".new.part", ".new", ".old"}) {
    EXPECT_FALSE(stdfs::exists(exe_ + suffix)) << suffix;
  }
}

// A build on the server that is signed for in the manifest but does not run as the offered
// version never replaces the launcher: the player goes on with the current one.
TEST_F(SelfUpdateTest, BuildThatFailsItsTrialRunLeavesTheLauncherAsItWas) {
  const std::string staged = exe_ + ".new";
  struct Case {
    const char* name;
    std::string build;
    std::string error;
  } cases[] = {
      {"exits 1", "#!/bin/sh\necho 'cannot load libcrypto' >&2\nexit 1\n",
       "exit status 1, error output \"cannot load libcrypto\\n\""},
      {"prints another version", "#!/bin/sh\necho 0.1.4\n",
       "printed \"0.1.4\\n\", want \"0.1.3\\n\""},
      {"hangs", "#!/bin/sh\nexec sleep 60\n", "still running after 10s"},
      {"not an executable", std::string("\x7f") + "ELF built for another machine\n",
       "fork/exec " + staged + ": Exec format error"},
  };
  Serve("launcher/zelka-launcher-0.1.3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offer(c.build, "launcher/zelka-launcher-0.1.3");
    e2e::Outcome o = Launch(exe_);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string head = Banner("0.1.2") +
                             "[zelka] yeni launcher 0.1.3 indiriliyor...\n"
                             "[zelka] launcher guncellenemedi, eski surumle devam: "
                             "trial run of the new launcher: " +
                             c.error + "\n[zelka] surum 7: ";
    EXPECT_EQ(o.out.rfind(head, 0), 0u) << o.out;
    EXPECT_EQ(count(o.out, "ZELKA launcher"), 1u) << o.out;
    EXPECT_TRUE(ztest::ReadFileOrDie(exe_) == current_) << "the launcher changed";
    for (const char* suffix : {".new.part", ".new", ".old"}) {
      EXPECT_FALSE(stdfs::exists(exe_ + suffix)) << suffix;
    }
  }
}

TEST_F(SelfUpdateTest, NoSelfUpdateWhenRestartedOrSwitchedOff) {
  Serve("launcher/zelka-launcher-0.1.3");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string head;
  } cases[] = {
      {"restarted launcher",
       {"ZELKA_LAUNCHER_UPDATED_FROM=0.1.1"},
       {},
       Banner("0.1.2") + "[zelka] launcher 0.1.1 -> 0.1.2 guncellendi\n[zelka] surum 7: "},
      {"-no-self-update", {}, {"-no-self-update"}, Banner("0.1.2") + "[zelka] surum 7: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Outcome o = Launch(exe_, c.env, c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind(c.head, 0), 0u) << o.out;
    EXPECT_EQ(count(o.out, "indiriliyor"), 0u) << o.out;
    EXPECT_TRUE(ztest::ReadFileOrDie(exe_) == current_);
    EXPECT_FALSE(stdfs::exists(exe_ + ".new"));
  }
  EXPECT_EQ(build_requests_, 0);
}

}  // namespace
