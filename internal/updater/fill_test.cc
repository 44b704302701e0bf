// The fill of an update (fill.cc): several files at once, what the watcher is told, the log in
// plan order, the first failure in plan order, and the lanes to a near and a far server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/manifest/encode.h"
#include "internal/testing/badserver.h"
#include "internal/testing/testing.h"
#include "internal/testing/tlsserver.h"
#include "internal/updater/apply_test_site.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {
namespace {

namespace stdfs = std::filesystem;
using testhelp::kPlatform;
using testhelp::partFiles;
using testhelp::Site;

// Records what the download phase tells its watcher; Bytes may come from several threads.
struct Watcher : DownloadProgress {
  std::mutex mu;
  int64_t files = -1, total = -1, done = -1;
  std::vector<std::pair<int64_t, std::string>> started;  // k and path of each File
  int64_t bytes = 0;
  bool dropped = false;  // a negative Bytes came
  int finished = 0;

  void Start(int64_t f, int64_t t, int64_t d) override {
    std::lock_guard<std::mutex> lock(mu);
    files = f;
    total = t;
    done = d;
  }
  void File(int64_t k, std::string_view path, int64_t) override {
    std::lock_guard<std::mutex> lock(mu);
    started.emplace_back(k, std::string(path));
  }
  void Bytes(int64_t n) override {
    std::lock_guard<std::mutex> lock(mu);
    bytes += n;
    dropped = dropped || n < 0;
  }
  void Finish() override {
    std::lock_guard<std::mutex> lock(mu);
    ++finished;
  }
};

TEST(Apply, TheWatcherCountsEveryByteOnceWhenFilesStartOver) {
  // The server answers every range with the whole file: the bytes of a cut response, and those
  // an earlier run left, count for nothing once the file starts over.
  ztest::BadServer srv;
  srv.SetRangeMode(ztest::BadServer::RangeMode::kIgnore);
  ztest::TempDir dir;
  const std::string a(1000, 'a');
  const std::string b(2000, 'b');
  srv.Put("/patch/files/a.bin", a);
  srv.Put("/patch/files/b.bin", b);
  srv.CutNext({{.at = 700}});
  dir.Write("b.bin.part", b.substr(0, 500));
  manifest::Manifest m;
  m.Version = "v1";
  m.Files = {testhelp::FileEntry("a.bin", a), testhelp::FileEntry("b.bin", b)};
  auto watcher = std::make_shared<Watcher>();
  Updater u;
  u.ManifestURL = srv.URL("/patch/manifest.json");
  u.Root = dir.path();
  u.Platform = kPlatform;
  u.Progress = watcher;

  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path("a.bin")), a);
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path("b.bin")), b);
  EXPECT_EQ(srv.Heads().size(), 3u) << "a.bin twice, b.bin once";
  EXPECT_EQ(watcher->files, 2);
  EXPECT_EQ(watcher->total, 3000);
  EXPECT_EQ(watcher->done, 500);
  EXPECT_EQ(watcher->started,
            (std::vector<std::pair<int64_t, std::string>>{{1, "a.bin"}, {2, "b.bin"}}));
  EXPECT_TRUE(watcher->dropped);
  EXPECT_EQ(watcher->done + watcher->bytes, watcher->total);
  EXPECT_EQ(watcher->finished, 1);
}

// Records what the download phase reports, from any thread.
class Watch : public DownloadProgress {
 public:
  void File(int64_t k, std::string_view path, int64_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    files_.push_back(std::to_string(k) + " " + std::string(path));
  }
  void Bytes(int64_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    bytes_ += n;
  }
  std::vector<std::string> files() {
    std::lock_guard<std::mutex> lock(mu_);
    return files_;
  }
  int64_t bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> files_;
  int64_t bytes_ = 0;
};

// Several downloads are under way at once, and what the log shows is what one download after
// another would have shown: the first file is answered only once the others have ended, one of
// them after a retry.
TEST(Apply, DownloadsAtOnceLogInPlanOrder) {
  Site site;
  ztest::TempDir dir;
  manifest::Manifest m;
  m.Version = "v1";
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}) {
    m.Files.push_back(site.Entry(name, std::string("content of ") + name, "all", name));
  }
  // c.bin is missing at first; its first request puts it in place for the retry.
  m.Files[2].URL = "files/c-late.bin";
  site.Before("/patch/files/c-late.bin",
              [&] { site.Put("/patch/files/c-late.bin", "content of c.bin"); });
  std::atomic<bool> overlapped{false};
  site.Before("/patch/files/a.bin", [&] {
    overlapped = testhelp::WaitFor([&] {
      return site.requests.Count("/patch/files/c-late.bin") == 2 &&
             site.requests.Count("/patch/files/e.bin") == 1;
    });
  });

  testhelp::Lines log;
  Updater u = site.Make(dir.path(), &log);
  u.Retries = 3;
  auto watch = std::make_shared<Watch>();
  u.Progress = watch;
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_TRUE(overlapped) << "the other downloads ran while the first one waited";
  EXPECT_EQ(out.result->Updated,
            (std::vector<std::string>{"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}));
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "indiriliyor: a.bin (16 bayt)", "indiriliyor: b.bin (16 bayt)",
                           "indiriliyor: c.bin (16 bayt)",
                           "tekrar deneniyor (1/3): GET " + site.URL("/patch/files/c-late.bin") +
                               ": 404 Not Found",
                           "indiriliyor: d.bin (16 bayt)", "indiriliyor: e.bin (16 bayt)"}));
  EXPECT_EQ(watch->files(),
            (std::vector<std::string>{"1 a.bin", "2 b.bin", "3 c.bin", "4 d.bin", "5 e.bin"}));
  EXPECT_EQ(watch->bytes(), 5 * 16);
  for (const manifest::File& f : m.Files) {
    EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(f.Path)), "content of " + f.Path);
  }
}

// When downloads fail, the error is that of the first failing file in plan order, even when a
// later one failed first; downloads of files after the failure stop and keep what arrived, and
// the log shows nothing past the reported file.
TEST(Apply, FirstFailureInPlanOrderStopsTheLaterDownloads) {
  Site site;
  ztest::TempDir dir;
  const std::string root = dir.path();
  manifest::Manifest m;
  m.Version = "v1";
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
    m.Files.push_back(site.Entry(name, std::string("content of ") + name, "all", name));
  }
  m.Files[0].URL = "files/a-missing.bin";
  m.Files[1].URL = "files/b-missing.bin";
  // c.bin and d.bin hang after a few bytes; then b.bin fails, and after it a.bin.
  site.Before("/patch/files/b-missing.bin", [&] {
    testhelp::WaitFor([&] {
      return site.requests.Count("/patch/files/c.bin") == 1 &&
             site.requests.Count("/patch/files/d.bin") == 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  site.Before("/patch/files/a-missing.bin", [&] {
    testhelp::WaitFor([&] { return site.requests.Count("/patch/files/b-missing.bin") == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  testhelp::Stall stall_c;
  testhelp::Stall stall_d;
  site.Stalled("/patch/files/c.bin", stall_c, "content", 16);
  site.Stalled("/patch/files/d.bin", stall_d, "cont", 16);

  testhelp::Lines log;
  Updater u = site.Make(root, &log);
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.err.message(),
            "a.bin: GET " + site.URL("/patch/files/a-missing.bin") + ": 404 Not Found");
  EXPECT_FALSE(stall_c.Ended()) << "c.bin was stopped, not waited for";
  EXPECT_FALSE(stall_d.Ended()) << "d.bin was stopped, not waited for";
  EXPECT_EQ(log.lines, std::vector<std::string>{"indiriliyor: a.bin (16 bayt)"});
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/c.bin.part"), "content");
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/d.bin.part"), "cont");
  EXPECT_EQ(partFiles(root).size(), 2u);
  for (const manifest::File& f : m.Files) EXPECT_FALSE(stdfs::exists(root + "/" + f.Path));
}

// Against a server that speaks HTTP/2, every file is installed verified, near or far. From a
// far one (its answers to the manifest's requests began 20 ms late), the manifest, its signature
// and every download are streams of one connection; from a near one, the downloads are spread
// over connections of their own that speak HTTP/1.1, at most 8 in all.
TEST(Apply, NearAndFarServersOverHTTP2) {
  for (bool far : {false, true}) {
    SCOPED_TRACE(far ? "far" : "near");
    Site site;
    ztest::Http2Server h2(site.port());
    ztest::EnvGuard trust("SSL_CERT_FILE", h2.CertFile());
    ztest::TempDir dir;
    manifest::Manifest m;
    m.Format = 1;
    m.Version = "v1";
    std::vector<std::string> contents;
    for (int i = 0; i < 12; ++i) {
      const std::string name = base::Format("f%d.bin", i);
      std::string content(static_cast<size_t>(40000 + 1000 * i), static_cast<char>('a' + i));
      m.Files.push_back(site.Entry(name, content, "all", name));
      contents.push_back(std::move(content));
      // Every download takes a while, so that every lane has begun one before the first lane
      // could have taken them all.
      site.Before("/patch/files/" + name,
                  [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    }
    const std::string doc = manifest::Encode(m);
    site.Put("/patch/manifest.json", doc);
    site.Put("/patch/manifest.json.sig", ztest::SignWithTestKey(doc));
    if (far) {
      for (const char* path : {"/patch/manifest.json", "/patch/manifest.json.sig"}) {
        site.Before(path, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
      }
    }

    Updater u = site.Make(dir.path(), nullptr);
    u.ManifestURL = h2.URL("/patch/manifest.json");
    u.PublicKey = testhelp::TestKey();
    // A loopback server on a busy machine may take 5 ms to answer: the near case does not
    // depend on how busy the machine is.
    if (!far) u.FarWait = std::chrono::hours(1);
    auto fetched = u.FetchManifest(base::Context::Background());
    ASSERT_TRUE(fetched.ok()) << fetched.error().message();
    ApplyOutcome out =
        u.Apply(base::Context::Background(), fetched->Manifest, fetched->State, fetched->Found);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    ASSERT_EQ(out.result->Updated.size(), m.Files.size());
    for (size_t i = 0; i < m.Files.size(); ++i) {
      EXPECT_TRUE(ztest::ReadFileOrDie(dir.Path(m.Files[i].Path)) == contents[i])
          << m.Files[i].Path;
    }

    auto log = h2.Log(2 + m.Files.size());
    ASSERT_EQ(log.size(), 2 + m.Files.size());
    std::set<std::string> connections;
    size_t http1 = 0;
    for (const auto& l : log) {
      connections.insert(l.connection);
      if (l.protocol == "HTTP/1.1") ++http1;
    }
    EXPECT_EQ(log[0].protocol, "HTTP/2.0");
    if (far) {
      EXPECT_EQ(connections.size(), 1u) << "the downloads did not share the manifest's connection";
      EXPECT_EQ(http1, 0u);
    } else {
      EXPECT_GE(connections.size(), 2u) << "the downloads shared one connection";
      EXPECT_LE(connections.size(), 8u);
      EXPECT_GE(http1, 1u) << "no download came over a connection of its own";
      // Only the manifest's own connection speaks HTTP/2.
      for (const auto& l : log) {
        if (l.connection != log[0].connection) {
          EXPECT_EQ(l.protocol, "HTTP/1.1") << l.uri;
        }
      }
    }
  }
}

}  // namespace
}  // namespace updater
