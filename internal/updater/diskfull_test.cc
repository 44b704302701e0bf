// A disk that fills during the downloads, although the check before them passed: on a small
// tmpfs mounted for the test (Linux, with the privilege to mount; skipped elsewhere).

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/mount.h>
#endif

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/download/download.h"
#include "internal/platform/fs.h"
#include "internal/testing/testing.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater.h"

namespace updater {
namespace {

namespace stdfs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;

// A tmpfs of the given size at path for the life of the guard; mounted() false where that is
// not possible.
class Tmpfs {
 public:
  Tmpfs(const std::string& path, int64_t size) : path_(path) {
    stdfs::create_directories(path);
#if defined(__linux__)
    const std::string options = "size=" + std::to_string(size);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
#else
    (void)size;
#endif
  }
  ~Tmpfs() {
#if defined(__linux__)
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
#endif
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Another program's file on the same disk: it grows when the second download begins, and the
// test sets what it has shrunk to by the time the download phase is over.
struct Filler : DownloadProgress {
  std::string path;
  int64_t shrunk = 0;
  void Finish() override { stdfs::resize_file(path, static_cast<uintmax_t>(shrunk)); }
};

TEST(Apply, DiskThatFillsDuringTheDownloads) {
  const std::string a(4 * kMiB, 'a'), b(8 * kMiB, 'b');
  struct Case {
    const char* name;
    int64_t shrunk;                       // the filler's size once the downloads have stopped
    std::vector<std::string> want_parts;  // staging files that stay
  } cases[] = {
      // 40 MiB: 4 for a.bin, 30 for the filler, 6 for b.bin up to the failure.
      {"nothing freed: every staging file goes", 30 * kMiB, {}},
      {"some space freed: the last staging file goes", 20 * kMiB, {"a.bin.part"}},
      {"the margin is free: both stay", 14 * kMiB, {"a.bin.part", "b.bin.part"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::TempDir dir;
    const std::string disk = dir.Path("disk");
    Tmpfs fs(disk, 40 * kMiB);
    if (!fs.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    const std::string root = disk + "/root";
    auto filler = std::make_shared<Filler>();
    filler->path = disk + "/filler";
    filler->shrunk = c.shrunk;

    std::mutex mu;
    std::map<std::string, int> requests;
    ztest::HttpServer srv;
    srv.server().Get(
        R"(/patch/files/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard<std::mutex> lock(mu);
            ++requests[req.path];
          }
          const bool second = req.path.ends_with("b.bin");
          if (second) {
            (void)platform::fs::WriteFile(filler->path, std::string(30 * kMiB, 'f'), 0644);
          }
          res.set_content(second ? b : a, "application/octet-stream");
        });
    srv.Start();

    manifest::Manifest m;
    m.Version = "v1";
    m.Files = {testhelp::FileEntry("a.bin", a), testhelp::FileEntry("b.bin", b)};
    testhelp::Lines log;
    Updater u;
    u.ManifestURL = srv.URL("/patch/manifest.json");
    u.Root = root;
    u.Platform = "test-os";
    u.Transfers = 1;  // a.bin, then b.bin
    u.Logf = log.Func();
    u.Progress = filler;

    ApplyOutcome out = u.Apply(base::Context::Background(), m);
    ASSERT_FALSE(out.result);
    EXPECT_TRUE(out.err.Is(platform::fs::ErrNoSpace)) << out.err.message();
    EXPECT_EQ(requests["/patch/files/b.bin"], 1) << "a full disk is not tried again";
    for (const std::string& line : log.lines) {
      EXPECT_FALSE(line.starts_with("tekrar") || line.starts_with("kaldigi")) << line;
    }

    std::vector<std::string> parts;
    int64_t kept = 0;
    for (const char* name : {"a.bin.part", "b.bin.part"}) {
      if (!stdfs::exists(root + "/" + name)) continue;
      parts.push_back(name);
      kept += static_cast<int64_t>(stdfs::file_size(root + "/" + name));
    }
    EXPECT_EQ(parts, c.want_parts);
    auto free = platform::fs::FreeSpace(disk);
    ASSERT_TRUE(free.ok());
    if (!parts.empty()) {
      EXPECT_GE(*free, download::kSpaceMargin) << "staging files kept only beside the margin";
    }
    // What the next run's check will want beyond what is free now.
    const int64_t more = 12 * kMiB - kept + download::kSpaceMargin - *free;
    ASSERT_GT(more, 0);
    EXPECT_EQ(out.err.message(), "disk doldu: guncelleme icin " +
                                     base::FormatSize(more, base::Rounding::kUp) +
                                     " daha bos alan gerekli (b.bin: write " + root +
                                     "/b.bin.part: No space left on device)");
    EXPECT_FALSE(stdfs::exists(root + "/a.bin"));
    EXPECT_FALSE(stdfs::exists(root + "/b.bin"));
    EXPECT_FALSE(stdfs::exists(root + "/.zelka-state.json"));
  }
}

}  // namespace
}  // namespace updater
