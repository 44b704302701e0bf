// A disk that fills during the downloads, although the check before them passed, with bytes or
// with files: on a small tmpfs mounted for the test (Linux, with the privilege to mount; skipped
// elsewhere); and the words of the line that says which.

#include <gtest/gtest.h>

#include <cstring>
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
#include "internal/updater/updater_internal.h"

namespace updater {
namespace {

namespace stdfs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;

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
    ztest::Tmpfs fs(disk, 40 * kMiB);
    if (!fs.Mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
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

// A disk of many small files runs out of file entries (inodes) with bytes to spare: the line
// says so, and how many files or folders to delete: one for each staging file and folder the
// rest of the update still has to make, and the margin. No byte is missing, so every staging
// file stays.
TEST(Apply, DiskOutOfFileEntriesDuringTheDownloads) {
  const std::string a(1 * kMiB, 'a'), d(64 * 1024, 'd');
  struct Case {
    const char* name;
    const char* fill_at;                  // the request during which the disk's entries run out
    const char* failed;                   // the file whose staging file could not be made
    int64_t want_files;                   // entries to free
    std::vector<std::string> want_parts;  // staging files that stay
  } cases[] = {
      // a.bin.part and d.bin.part, the folders b and b/c.
      {"before the first staging file", "a.bin", "a.bin", 4 + kFilesMargin, {}},
      // b and b/c were made before the request of d.bin; only its staging file is missing.
      {"after the first file and the folders",
       "b/c/d.bin",
       "b/c/d.bin",
       1 + kFilesMargin,
       {"a.bin.part"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::TempDir dir;
    const std::string disk = dir.Path("disk");
    ztest::Tmpfs fs(disk, 40 * kMiB, 64);
    if (!fs.Mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    const std::string root = disk + "/root";
    ASSERT_FALSE(platform::fs::MkdirAll(disk + "/small", 0755));

    // Another program's many small files, made until the disk takes no more.
    auto fill = [&] {
      for (int i = 0;; ++i) {
        if (platform::fs::WriteFile(disk + "/small/" + std::to_string(i), "", 0644)) return;
      }
    };
    ztest::HttpServer srv;
    srv.server().Get(R"(/patch/files/(.+))",
                     [&](const httplib::Request& req, httplib::Response& res) {
                       const std::string path = req.path.substr(std::strlen("/patch/files/"));
                       if (path == c.fill_at) fill();
                       res.set_content(path == "a.bin" ? a : d, "application/octet-stream");
                     });
    srv.Start();

    manifest::Manifest m;
    m.Version = "v1";
    m.Files = {testhelp::FileEntry("a.bin", a), testhelp::FileEntry("b/c/d.bin", d)};
    testhelp::Lines log;
    Updater u;
    u.ManifestURL = srv.URL("/patch/manifest.json");
    u.Root = root;
    u.Platform = "test-os";
    u.Transfers = 1;  // a.bin, then b/c/d.bin
    u.Logf = log.Func();

    ApplyOutcome out = u.Apply(base::Context::Background(), m);
    ASSERT_FALSE(out.result);
    EXPECT_TRUE(out.err.Is(platform::fs::ErrNoSpace)) << out.err.message();
    auto files = platform::fs::FreeFiles(disk);
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(*files, 0) << "the other program took every entry";
    EXPECT_EQ(
        out.err.message(),
        base::Format("disk doldu: bos alan yeterli ama diskin dosya sayisi siniri doldu: "
                     "guncelleme icin %lld dosya ya da klasor silinmeli (%s: open %s/%s.part: "
                     "No space left on device)",
                     static_cast<long long>(c.want_files), c.failed, root.c_str(), c.failed));
    std::vector<std::string> parts;
    for (const char* name : {"a.bin.part", "b/c/d.bin.part"}) {
      if (stdfs::exists(root + "/" + name)) parts.push_back(name);
    }
    EXPECT_EQ(parts, c.want_parts);
    EXPECT_FALSE(stdfs::exists(root + "/a.bin"));
    EXPECT_FALSE(stdfs::exists(root + "/.zelka-state.json"));
  }
}

// What the line says for the room measured: bytes as before, file entries where they ran out,
// both where both did, and never a line that asks for nothing.
TEST(FullDiskText, SaysWhatRanOutAndWhatToFree) {
  constexpr int64_t kGB = 1000 * 1000 * 1000;
  struct Case {
    const char* name;
    diskRoom room;
    std::string want;
  } cases[] = {
      {"bytes, on a disk without a number of files",
       {.need_bytes = 3 * kGB, .free_bytes = 1 * kGB, .need_files = 20, .free_files = -1},
       "guncelleme icin 2,0 GB daha bos alan gerekli"},
      {"bytes, with files to spare",
       {.need_bytes = 3 * kGB, .free_bytes = 1 * kGB, .need_files = 20, .free_files = 20},
       "guncelleme icin 2,0 GB daha bos alan gerekli"},
      {"files, with bytes to spare",
       {.need_bytes = 1 * kGB, .free_bytes = 3 * kGB, .need_files = 20, .free_files = 0},
       "bos alan yeterli ama diskin dosya sayisi siniri doldu: guncelleme icin 20 dosya ya da "
       "klasor silinmeli"},
      {"files, a few left",
       {.need_bytes = 1 * kGB, .free_bytes = 1 * kGB, .need_files = 20, .free_files = 7},
       "bos alan yeterli ama diskin dosya sayisi siniri doldu: guncelleme icin 13 dosya ya da "
       "klasor silinmeli"},
      {"both",
       {.need_bytes = 3 * kGB, .free_bytes = 1 * kGB, .need_files = 20, .free_files = 0},
       "guncelleme icin 2,0 GB daha bos alan gerekli ve diskin dosya sayisi siniri doldu: 20 "
       "dosya ya da klasor silinmeli"},
      {"neither any more",
       {.need_bytes = 1 * kGB, .free_bytes = 3 * kGB, .need_files = 20, .free_files = 500},
       "guncelleme icin 1,0 GB bos alan gerekli, disk su an 3,0 GB bos gosteriyor"},
      {"neither, on a disk without a number of files",
       {.need_bytes = 1 * kGB, .free_bytes = 1 * kGB, .need_files = 20, .free_files = -1},
       "guncelleme icin 1,0 GB bos alan gerekli, disk su an 1,0 GB bos gosteriyor"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fullDiskText(c.room), c.want) << c.name;
  }
}

}  // namespace
}  // namespace updater
