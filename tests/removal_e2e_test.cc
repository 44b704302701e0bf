// The removals of a release as a player meets them when an operator published from a copy of an
// install folder: the signed "remove" list names the launcher's own program and the files its
// self-update keeps beside it, and the launcher leaves them where they are, wherever it lies and
// however it was started.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/buildinfo/buildinfo.h"
#include "internal/crypto/crypto.h"
#include "internal/testing/testing.h"
#include "tests/player.h"

namespace {

namespace stdfs = std::filesystem;

std::string digestOf(const std::string& content) {
  return crypto::HexLower(crypto::Sha256Of(content));
}

class RemovalTest : public e2e::PlayerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PlayerTest::SetUp());
    stdfs::create_directories(tmp_.Path("game"));
    current_ = ztest::ReadFileOrDie(e2e::TestLauncher());
    next_ = ztest::ReadFileOrDie(e2e::NextLauncher());
    auto& s = server_.server();
    s.Get(R"(/patch/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      if (req.path == "/patch/manifest.json") {
        res.set_content(manifest_, "application/json");
      } else if (req.path == "/patch/manifest.json.sig") {
        res.set_content(ztest::SignWithTestKey(manifest_), "text/plain");
      } else if (req.path == "/patch/files/readme.txt") {
        res.set_content("hello\n", "application/octet-stream");
      } else if (req.path == "/patch/launcher/zelka-launcher-0.1.3") {
        res.set_content(next_, "application/octet-stream");
      } else {
        res.status = 404;
      }
    });
    server_.Start();
  }

  // Publishes a release of one file whose "remove" list holds each path with each content; with
  // offer, it also offers the 0.1.3 launcher.
  void Publish(const std::vector<std::pair<std::string, std::string>>& removals, bool offer) {
    std::string doc = R"({"format": 1, "version": "7", "files": [{"path": "docs/readme.txt",
        "size": 6, "sha256": ")" +
                      digestOf("hello\n") + R"(", "url": "files/readme.txt"}], "remove": [)";
    for (size_t i = 0; i < removals.size(); ++i) {
      doc += std::string(i ? ", " : "") + R"({"path": ")" + removals[i].first +
             R"(", "sha256": ")" + digestOf(removals[i].second) + R"("})";
    }
    doc += "]";
    if (offer) {
      doc += R"(, "launcher": {"version": "0.1.3", "builds": {")" +
             std::string(buildinfo::HostPlatform()) + R"(": {"size": )" +
             std::to_string(next_.size()) + R"(, "sha256": ")" + digestOf(next_) +
             R"(", "url": "launcher/zelka-launcher-0.1.3"}}})";
    }
    std::lock_guard<std::mutex> lock(mu_);
    manifest_ = doc + "}";
  }

  e2e::Outcome Launch(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-manifest", server_.URL("/patch/manifest.json"), "-no-launch"};
    all.insert(all.end(), args.begin(), args.end());
    return e2e::Execute(ProgramRun(program, all));
  }

  std::string Read(const std::string& rel) { return ztest::ReadFileOrDie(tmp_.Path(rel)); }

  std::mutex mu_;
  std::string manifest_;
  std::string current_, next_;  // the 0.1.2 launcher and the 0.1.3 one
  // Last, so that it stops before what its handler reads goes.
  ztest::HttpServer server_;
};

// The program, a download of a new build and its staging file are listed with their contents;
// an ordinary file of an earlier release goes in the same run. The launcher lies in the install
// folder and is started there, or through links to it and to the folder, or lies elsewhere and
// is also in the folder under another name (a hard link).
TEST_F(RemovalTest, TheLaunchersOwnProgramStays) {
  struct Case {
    const char* name;
    bool elsewhere;                 // the launcher lies in bin/, not in the install folder
    std::string program;            // started as
    std::vector<std::string> args;  // beside the common ones
    std::vector<std::string> kept;  // below tmp_, each with its content as it was
  };
  const std::vector<std::string> in_game = {"game/zelka-launcher", "game/zelka-launcher.new",
                                            "game/zelka-launcher.new.part"};
  const Case cases[] = {
      {"in the install folder", false, tmp_.Path("game/zelka-launcher"), {}, in_game},
      {"through a link, with the folder given through another",
       false,
       tmp_.Path("shortcut/zelka"),
       {"-dir", tmp_.Path("link-to-game")},
       in_game},
      {"elsewhere, and in the folder under another name",
       true,
       tmp_.Path("bin/zelka-launcher"),
       {"-dir", tmp_.Path("game")},
       {"bin/zelka-launcher", "game/tools/zl"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* folder : {"game", "bin", "shortcut", "link-to-game"}) {
      stdfs::remove_all(tmp_.Path(folder));
    }
    stdfs::create_directories(tmp_.Path("game/tools"));
    if (c.elsewhere) {
      stdfs::create_directories(tmp_.Path("bin"));
      ASSERT_TRUE(e2e::CopyExecutable(e2e::TestLauncher(), tmp_.Path("bin/zelka-launcher")));
      stdfs::create_hard_link(tmp_.Path("bin/zelka-launcher"), tmp_.Path("game/tools/zl"));
    } else {
      ASSERT_TRUE(e2e::CopyExecutable(e2e::TestLauncher(), tmp_.Path("game/zelka-launcher")));
      tmp_.Write("game/zelka-launcher.new", "a build downloaded earlier");
      tmp_.Write("game/zelka-launcher.new.part", "a build being downloaded");
      stdfs::create_directories(tmp_.Path("shortcut"));
      stdfs::create_symlink(tmp_.Path("game/zelka-launcher"), tmp_.Path("shortcut/zelka"));
      stdfs::create_directory_symlink(tmp_.Path("game"), tmp_.Path("link-to-game"));
    }
    tmp_.Write("game/data/stale.mul", "an earlier release's file");
    Publish({{"zelka-launcher", current_},
             {"zelka-launcher.old", current_},
             {"zelka-launcher.new", "a build downloaded earlier"},
             {"zelka-launcher.new.part", "a build being downloaded"},
             {"tools/zl", current_},
             {"data/stale.mul", "an earlier release's file"}},
            false);
    std::vector<std::string> before;
    for (const std::string& rel : c.kept) before.push_back(Read(rel));
    std::vector<std::string> args = {"-no-self-update"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    e2e::Outcome o = Launch(c.program, args);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("[zelka] 1 eski dosya kaldirildi\n"), std::string::npos) << o.out;
    EXPECT_FALSE(stdfs::exists(tmp_.Path("game/data/stale.mul")));
    for (size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_TRUE(stdfs::exists(tmp_.Path(c.kept[i])) && Read(c.kept[i]) == before[i]) << c.kept[i];
    }
    // The launcher still starts, and finds nothing more to remove.
    e2e::Outcome again = Launch(c.program, args);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("[zelka] surum 7: 1 dosya guncel, 0 dosya guncellendi"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(again.out.find("eski dosya"), std::string::npos) << again.out;
  }
}

// After a self-update, the restarted build does the file update while the previous build waits
// at "<exe>.old" to be put back should the new one crash: a release that lists both builds for
// removal leaves both, and the next ordinary run removes the previous one as always.
TEST_F(RemovalTest, ARestartedBuildKeepsBothBuilds) {
  const std::string exe = tmp_.Path("game/zelka-launcher");
  ASSERT_TRUE(e2e::CopyExecutable(e2e::TestLauncher(), exe));
  Publish({{"zelka-launcher", current_},
           {"zelka-launcher", next_},
           {"zelka-launcher.old", current_},
           {"zelka-launcher.new", next_}},
          true);

  e2e::Outcome o = Launch(exe, {});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("[zelka] launcher 0.1.2 -> 0.1.3 guncellendi\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("[zelka] surum 7: 0 dosya guncel, 1 dosya guncellendi (6 bayt)\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("eski dosya"), std::string::npos) << o.out;
  EXPECT_TRUE(ztest::ReadFileOrDie(exe) == next_) << "the new build is gone";
  EXPECT_TRUE(stdfs::exists(exe + ".old") && ztest::ReadFileOrDie(exe + ".old") == current_)
      << "the previous build is gone";

  e2e::Outcome later = Launch(exe, {});
  EXPECT_EQ(later.status, 0) << later.out << later.err;
  EXPECT_NE(later.out.find("[zelka] surum 7: 1 dosya guncel, 0 dosya guncellendi"),
            std::string::npos)
      << later.out;
  EXPECT_EQ(later.out.find("eski dosya"), std::string::npos) << later.out;
  EXPECT_TRUE(ztest::ReadFileOrDie(exe) == next_);
  EXPECT_FALSE(stdfs::exists(exe + ".old"));
}

}  // namespace
