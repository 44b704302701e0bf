// The file update as a player sees it: the launcher installs the listed files, finds nothing to
// do on the next run, fetches only what changed, and keeps the installed files when a download
// fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/buildinfo/buildinfo.h"
#include "internal/crypto/crypto.h"
#include "internal/testing/testing.h"
#include "tests/player.h"

namespace {

namespace stdfs = std::filesystem;

struct Listed {
  std::string path, platform, content, name;
  bool exec = false;
};

class UpdateTest : public e2e::PlayerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PlayerTest::SetUp());
    server_.server().Get(R"(/patch/(.+))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::lock_guard<std::mutex> lock(mu_);
                           ++requests_[req.path];
                           agents_.insert(req.get_header_value("User-Agent"));
                           if (auto hook = before_.find(req.path); hook != before_.end())
                             hook->second();
                           auto it = published_.find(req.path);
                           if (it == published_.end()) {
                             res.status = 404;
                             return;
                           }
                           if (etags_) {
                             // As a static file server: validators, and 304 when they match.
                             std::string etag(1, '"');
                             etag += crypto::HexLower(crypto::Sha256Of(it->second)).substr(0, 16);
                             etag += '"';
                             conditions_[req.path].push_back(req.get_header_value("If-None-Match"));
                             res.set_header("ETag", etag);
                             if (req.get_header_value("If-None-Match") == etag) {
                               res.status = 304;
                               return;
                             }
                           }
                           res.set_content(it->second, "application/octet-stream");
                         });
    server_.Start();
  }

  // Publishes the files and a signed manifest that lists them.
  void Publish(const std::string& version, const std::vector<Listed>& files) {
    std::string doc = R"({"format": 1, "version": ")" + version + R"(", "files": [)";
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < files.size(); ++i) {
      const Listed& f = files[i];
      published_["/patch/files/" + f.name] = f.content;
      doc += std::string(i ? ", " : "") + R"({"path": ")" + f.path + R"(", "platform": ")" +
             f.platform + R"(", "size": )" + std::to_string(f.content.size()) + R"(, "sha256": ")" +
             digestOf(f.content) + R"(", "url": "files/)" + f.name + R"(", "exec": )" +
             (f.exec ? "true" : "false") + "}";
    }
    doc += "]}";
    published_["/patch/manifest.json"] = doc;
    published_["/patch/manifest.json.sig"] = ztest::SignWithTestKey(doc);
  }

  // The digest as Publish lists it: in lower case, or in capitals with capitals_.
  std::string digestOf(const std::string& content) const {
    std::string digest = crypto::HexLower(crypto::Sha256Of(content));
    for (char& c : digest) {
      if (capitals_ && c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return digest;
  }

  void Unpublish(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    published_.erase("/patch/files/" + name);
  }

  int FileRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& [path, count] : requests_) {
      if (path.rfind("/patch/files/", 0) == 0) n += count;
    }
    return n;
  }

  // The player's update run into Root(), with neither a self-update nor the client's start.
  e2e::Run UpdateRun() const {
    return PlayerRun({"-manifest", server_.URL("/patch/manifest.json"), "-dir", Root(),
                      "-no-launch", "-no-self-update"});
  }
  // With columns above 0, standard output is a terminal that wide.
  e2e::Outcome Update(int columns = 0) {
    e2e::Run r = UpdateRun();
    r.terminal_columns = columns;
    return e2e::Execute(r);
  }

  std::string Root() const { return tmp_.Path("install"); }

  std::mutex mu_;
  std::map<std::string, std::string> published_;
  std::map<std::string, int> requests_;
  std::set<std::string> agents_;                         // the User-Agent of every request
  std::map<std::string, std::function<void()>> before_;  // runs before a path is served
  bool etags_ = false;     // send ETags and answer matching conditional requests with 304
  bool capitals_ = false;  // Publish lists digests in capitals, as some tools print them
  std::map<std::string, std::vector<std::string>> conditions_;  // If-None-Match of each request
  ztest::HttpServer server_;
};

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(UpdateTest, InstallThenNothingThenOnlyTheChangedFile) {
  const std::string host(buildinfo::HostPlatform());
  std::vector<Listed> files = {
      {"client/cuo", host, "#!/bin/sh\nexit 0\n", "cuo", true},
      {"data/map0.mul", "all", std::string(70000, 'm'), "map0.mul"},
      {"docs/readme.txt", "", "hello\n", "readme.txt"},
      {"client/other", "other-os", "not for this platform", "other"},
  };
  Publish("1", files);

  e2e::Outcome first = Update();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, Banner() +
                           "[zelka] indiriliyor: client/cuo (17 bayt)\n"
                           "[zelka] indiriliyor: data/map0.mul (70000 bayt)\n"
                           "[zelka] indiriliyor: docs/readme.txt (6 bayt)\n"
                           "[zelka] surum 1: 0 dosya guncel, 3 dosya guncellendi (70023 bayt)\n");
  EXPECT_EQ(ztest::ReadFileOrDie(Root() + "/client/cuo"), files[0].content);
  EXPECT_EQ(ztest::ReadFileOrDie(Root() + "/data/map0.mul"), files[1].content);
  EXPECT_EQ(ztest::ReadFileOrDie(Root() + "/docs/readme.txt"), files[2].content);
  EXPECT_FALSE(stdfs::exists(Root() + "/client/other"));
  EXPECT_EQ(modeOf(Root() + "/client/cuo"), 0755u);
  EXPECT_EQ(modeOf(Root() + "/docs/readme.txt"), 0644u);
  EXPECT_TRUE(stdfs::is_regular_file(Root() + "/.zelka-state.json"));
  EXPECT_EQ(FileRequests(), 3);
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(agents_,
              std::set<std::string>{"zelka-launcher/" + std::string(buildinfo::LauncherVersion()) +
                                    " (" + host + ")"})
        << "manifest, signature and files all name the launcher";
  }

  e2e::Outcome second = Update();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out,
            Banner() + "[zelka] surum 1: 3 dosya guncel, 0 dosya guncellendi (0 bayt)\n");
  EXPECT_EQ(FileRequests(), 3) << "nothing downloaded on the second run";

  files[2] = {"docs/readme.txt", "", "hello again\n", "readme2.txt"};
  Publish("2", files);
  e2e::Outcome third = Update();
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.out, Banner() +
                           "[zelka] indiriliyor: docs/readme.txt (12 bayt)\n"
                           "[zelka] surum 2: 2 dosya guncel, 1 dosya guncellendi (12 bayt)\n");
  EXPECT_EQ(ztest::ReadFileOrDie(Root() + "/docs/readme.txt"), "hello again\n");
  EXPECT_EQ(FileRequests(), 4);
}

// Digests in capitals, as some tools print them: the files install once and the next run finds
// them up to date. The kept manifest is the document as it was signed.
TEST_F(UpdateTest, DigestsInCapitalsInstallOnce) {
  capitals_ = true;
  etags_ = true;  // so that the manifest is kept, and the second run takes it from there
  const std::vector<Listed> files = {
      {"data/map0.mul", "all", std::string(70000, 'm'), "map0.mul"},
      {"docs/readme.txt", "", "hello\n", "readme.txt"},
  };
  Publish("1", files);
  std::string doc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    doc = published_["/patch/manifest.json"];
  }
  ASSERT_NE(doc.find(digestOf("hello\n")), std::string::npos);
  ASSERT_EQ(doc.find(crypto::HexLower(crypto::Sha256Of("hello\n"))), std::string::npos);

  e2e::Outcome first = Update();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, Banner() +
                           "[zelka] indiriliyor: data/map0.mul (70000 bayt)\n"
                           "[zelka] indiriliyor: docs/readme.txt (6 bayt)\n"
                           "[zelka] surum 1: 0 dosya guncel, 2 dosya guncellendi (70006 bayt)\n");
  EXPECT_EQ(ztest::ReadFileOrDie(Root() + "/docs/readme.txt"), "hello\n");
  EXPECT_EQ(ztest::ReadFileOrDie(Root() + "/.zelka-manifest.json"), doc);

  e2e::Outcome second = Update();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out,
            Banner() + "[zelka] surum 1: 2 dosya guncel, 0 dosya guncellendi (0 bayt)\n");
  EXPECT_EQ(FileRequests(), 2) << "nothing downloaded on the second run";
}

TEST_F(UpdateTest, OnATerminalTheDownloadsShowALiveLine) {
  std::vector<Listed> files = {
      {"data/map0.mul", "all", std::string(3'000'000, 'm'), "map0.mul"},
      {"docs/readme.txt", "", "hello\n", "readme.txt"},
  };
  Publish("1", files);
  e2e::Outcome o = Update(60);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Take the status line out, and what is left are the lines a pipe gets, with one line more
  // before the downloads and the count of removals (a pipe gets it only when there were any).
  std::vector<std::string> status;
  EXPECT_EQ(e2e::WithoutStatus(o.out, &status),
            Banner() +
                "[zelka] 2 dosya indirilecek, toplam 3,0 MB\n"
                "[zelka] indiriliyor: data/map0.mul (3000000 bayt)\n"
                "[zelka] indiriliyor: docs/readme.txt (6 bayt)\n"
                "[zelka] surum 1: 0 dosya guncel, 2 dosya guncellendi (3000006 bayt)\n"
                "[zelka] 0 eski dosya kaldirildi\n");
  ASSERT_FALSE(status.empty());
  // The count is of the files finished, and the path the first file still running.
  EXPECT_EQ(status.front(), "[zelka] 0/2 data/map0.mul  %0  0 bayt / 3,0 MB");
  // The files run side by side and end in either order, so what is shown in between depends on
  // timing; the line drawn when the last one ends counts both, with every byte done.
  EXPECT_NE(std::find_if(status.begin(), status.end(),
                         [](const std::string& s) {
                           return s.starts_with("[zelka] 2/2 ") &&
                                  s.find("  %100  3,0 MB / 3,0 MB") != std::string::npos;
                         }),
            status.end());
  for (const std::string& s : status) {
    EXPECT_FALSE(s.starts_with("[zelka] 0/2 docs/readme.txt")) << "not before map0.mul ended";
  }
  for (const std::string& s : status) EXPECT_LT(s.size(), 60u) << s;
  // The line is gone before the summary is written.
  EXPECT_TRUE(o.out.ends_with(
      "\r\033[K[zelka] surum 1: 0 dosya guncel, 2 dosya guncellendi (3000006 bayt)\n"
      "[zelka] 0 eski dosya kaldirildi\n"))
      << o.out;
}

TEST_F(UpdateTest, UnchangedManifestIsNotSentAgain) {
  etags_ = true;
  std::vector<Listed> files = {{"data/map0.mul", "all", std::string(7000, 'm'), "map0.mul"}};
  Publish("1", files);
  e2e::Outcome first = Update();
  EXPECT_EQ(first.status, 0) << first.err;
  e2e::Outcome second = Update();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out,
            Banner() + "[zelka] surum 1: 1 dosya guncel, 0 dosya guncellendi (0 bayt)\n");

  files[0] = {"data/map0.mul", "all", std::string(7000, 'n'), "map1.mul"};
  Publish("2", files);
  e2e::Outcome third = Update();
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.out, Banner() +
                           "[zelka] indiriliyor: data/map0.mul (7000 bayt)\n"
                           "[zelka] surum 2: 0 dosya guncel, 1 dosya guncellendi (7000 bayt)\n");
  EXPECT_EQ(ztest::ReadFileOrDie(Root() + "/data/map0.mul"), files[0].content);

  std::lock_guard<std::mutex> lock(mu_);
  const std::vector<std::string>& asked = conditions_["/patch/manifest.json"];
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], "") << "nothing kept before the first run";
  EXPECT_NE(asked[1], "") << "the second run asks whether the manifest changed";
  EXPECT_EQ(asked[2], asked[1]);
  EXPECT_EQ(conditions_["/patch/manifest.json.sig"], (std::vector<std::string>{"", "", ""}));
}

TEST_F(UpdateTest, TextsAreWrittenWhole) {
  // A version with a NUL character in it is printed to its end.
  Publish("a\\u0000b", {{"a.txt", "all", "a\n", "a.txt"}});
  e2e::Outcome o = Update();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(
      o.out,
      Banner() + "[zelka] indiriliyor: a.txt (2 bayt)\n" +
          std::string("[zelka] surum a\0b: 0 dosya guncel, 1 dosya guncellendi (2 bayt)\n", 64));
}

TEST_F(UpdateTest, FailedDownloadKeepsTheInstalledFiles) {
  std::vector<Listed> files = {
      {"a.txt", "all", "new a\n", "a.txt"},
      {"b.txt", "all", "new b\n", "b.txt"},
  };
  Publish("5", files);
  Unpublish("b.txt");
  stdfs::create_directories(Root());
  tmp_.Write("install/a.txt", "old a\n");

  e2e::Outcome o = Update();
  EXPECT_EQ(o.status, 1);
  const std::string cause = "GET " + server_.URL("/patch/files/b.txt") + ": 404 Not Found";
  EXPECT_EQ(o.out, Banner() +
                       "[zelka] indiriliyor: a.txt (6 bayt)\n"
                       "[zelka] indiriliyor: b.txt (6 bayt)\n"
                       "[zelka] tekrar deneniyor (1/3): " +
                       cause +
                       "\n"
                       "[zelka] tekrar deneniyor (2/3): " +
                       cause + "\n");
  EXPECT_EQ(o.err,
            "[zelka] HATA: guncelleme basarisiz, mevcut dosyalar korundu: b.txt: " + cause + "\n");
  EXPECT_EQ(ztest::ReadFileOrDie(Root() + "/a.txt"), "old a\n");
  EXPECT_FALSE(stdfs::exists(Root() + "/b.txt"));
  EXPECT_FALSE(stdfs::exists(Root() + "/.zelka-state.json"));
  // The finished download of a.txt waits beside it for the next run.
  EXPECT_EQ(ztest::ReadFileOrDie(Root() + "/a.txt.part"), "new a\n");
  EXPECT_EQ(FileRequests(), 4);

  // Once b.txt is there, the next run fetches only b.txt and completes the update.
  Publish("5", files);
  e2e::Outcome again = Update();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, Banner() +
                           "[zelka] indiriliyor: b.txt (6 bayt)\n"
                           "[zelka] surum 5: 0 dosya guncel, 2 dosya guncellendi (12 bayt)\n");
  EXPECT_EQ(FileRequests(), 5);
  EXPECT_EQ(ztest::ReadFileOrDie(Root() + "/a.txt"), "new a\n");
  EXPECT_EQ(ztest::ReadFileOrDie(Root() + "/b.txt"), "new b\n");
  EXPECT_FALSE(stdfs::exists(Root() + "/a.txt.part"));
  EXPECT_FALSE(stdfs::exists(Root() + "/b.txt.part"));
}

TEST_F(UpdateTest, FailedMoveSaysTheNextRunCompletesTheUpdate) {
  std::vector<Listed> files = {
      {"first.txt", "all", "new first\n", "first.txt"},
      {"second.txt", "all", "new second\n", "second.txt"},
  };
  Publish("6", files);
  stdfs::create_directories(Root());
  tmp_.Write("install/first.txt", "old first\n");
  // Once planning is over, a folder takes the place of the second file: its move fails after
  // the first file has been replaced.
  {
    std::lock_guard<std::mutex> lock(mu_);
    before_["/patch/files/second.txt"] = [this] {
      stdfs::create_directories(Root() + "/second.txt/in-the-way");
    };
  }

  e2e::Outcome o = Update();
  EXPECT_EQ(o.status, 1);
  const std::string prefix =
      "[zelka] HATA: guncelleme yarida kaldi, bir sonraki calistirmada tamamlanacak: second.txt: ";
  EXPECT_EQ(o.err.rfind(prefix, 0), 0u) << o.err;
  EXPECT_EQ(o.err.find("korundu"), std::string::npos) << o.err;
  EXPECT_EQ(ztest::ReadFileOrDie(Root() + "/first.txt"), "new first\n");

  // The next run checks what is there and fetches only what is missing.
  {
    std::lock_guard<std::mutex> lock(mu_);
    before_.clear();
  }
  stdfs::remove_all(Root() + "/second.txt");
  e2e::Outcome next = Update();
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out, Banner() +
                          "[zelka] indiriliyor: second.txt (11 bayt)\n"
                          "[zelka] surum 6: 1 dosya guncel, 1 dosya guncellendi (11 bayt)\n");
  EXPECT_EQ(ztest::ReadFileOrDie(Root() + "/second.txt"), "new second\n");
}

}  // namespace

// Manifests that can never be installed are refused before any download, and a folder left
// where a listed file now belongs is named for the player to remove.
TEST_F(UpdateTest, UninstallableManifestsAndFoldersInTheWay) {
  // One of the launcher's own files, in other letters: untrusted, nothing changes.
  Publish("1", {{"a.txt", "all", "a\n", "a.txt"}, {".ZELKA-STATE.JSON", "all", "{}", "s"}});
  e2e::Outcome own = Update();
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.err,
            "[zelka] HATA: guncelleme reddedildi (imza/manifest gecersiz), hicbir dosya "
            "degistirilmedi: untrusted manifest: file \".ZELKA-STATE.JSON\": name is reserved for "
            "the launcher's own files\n");
  EXPECT_FALSE(stdfs::exists(Root() + "/a.txt"));

  // A file that is also a folder of another: named, and nothing fetched.
  Publish("2", {{"x", "all", "x\n", "x"}, {"x/y", "all", "y\n", "y"}});
  e2e::Outcome both = Update();
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err,
            "[zelka] HATA: guncelleme basarisiz, mevcut dosyalar korundu: \"x\" is both a listed "
            "file and a folder of \"x/y\"\n");
  EXPECT_EQ(FileRequests(), 0);
  EXPECT_FALSE(stdfs::exists(Root() + "/.zelka-state.json"));

  // A release that had a folder, then one with a file of that name.
  Publish("3", {{"x/y", "all", "y\n", "y"}});
  ASSERT_EQ(Update().status, 0);
  Publish("4", {{"x", "all", "x\n", "x"}});
  e2e::Outcome in_the_way = Update();
  EXPECT_EQ(in_the_way.status, 1);
  EXPECT_EQ(in_the_way.out, Banner() +
                                "[zelka] kurulum klasorunde dosya olmasi gereken yerde bir klasor "
                                "var: " +
                                Root() +
                                "/x -- bu klasoru silin ya da baska bir yere tasiyin, sonra "
                                "launcher'i yeniden calistirin\n");
  EXPECT_EQ(in_the_way.err, "[zelka] HATA: guncelleme basarisiz, mevcut dosyalar korundu: " +
                                Root() + "/x is a folder, expected a file\n");
  // Once the player has removed it, the next run installs the file.
  stdfs::remove_all(Root() + "/x");
  e2e::Outcome fixed = Update();
  EXPECT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_EQ(ztest::ReadFileOrDie(Root() + "/x"), "x\n");
}

// Ctrl-C during the downloads: on a terminal the status line goes and one line says that the
// next run goes on; a pipe gets no byte more than its lines. Either way the launcher ends by the
// interrupt, as it always has.
TEST_F(UpdateTest, CtrlCDuringTheDownloadsSaysTheNextRunGoesOn) {
  Publish("1", {{"data/slow.bin", "all", std::string(5000, 's'), "slow.bin"}});
  // The answer waits, so the download is under way when the interrupt comes.
  {
    std::lock_guard<std::mutex> lock(mu_);
    before_["/patch/files/slow.bin"] = [] { std::this_thread::sleep_for(std::chrono::seconds(2)); };
  }
  struct Case {
    const char* name;
    int columns;
    std::string when;  // the output that shows the download under way
    std::string tail;  // how the output ends
  } cases[] = {
      {"terminal", 60, "[zelka] 0/1 data/slow.bin",
       "\r\033[K[zelka] guncelleme durduruldu; bir sonraki calistirmada kaldigi yerden devam "
       "edilecek\n"},
      {"pipe", 0, "[zelka] indiriliyor: data/slow.bin (5000 bayt)\n",
       "[zelka] indiriliyor: data/slow.bin (5000 bayt)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Run r = UpdateRun();
    r.terminal_columns = c.columns;
    r.interrupt_when = c.when;
    e2e::Outcome o = e2e::Execute(r);
    EXPECT_FALSE(o.exited) << o.out;
    EXPECT_EQ(o.signal, SIGINT);
    EXPECT_TRUE(o.out.ends_with(c.tail)) << o.out;
    EXPECT_EQ(o.out.find("durduruldu") == std::string::npos, c.columns == 0) << o.out;
    EXPECT_FALSE(stdfs::exists(Root() + "/data/slow.bin"));
  }
}
