// One launcher at a time on an install folder, as players meet it: a shortcut started twice
// while a slow server makes the first run last.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/platform/fs.h"
#include "internal/testing/testing.h"
#include "internal/updater/updater.h"
#include "tests/player.h"

namespace {

namespace stdfs = std::filesystem;

const std::string kWaitLine =
    "[zelka] baska bir launcher bu klasoru guncelliyor, bitmesi bekleniyor\n";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Bytes that differ from one offset to the next, so that a piece written at the wrong place
// shows in the digest.
std::string pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out[i] = static_cast<char>(seed >> 24);
  }
  return out;
}

class RunLockTest : public e2e::PlayerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PlayerTest::SetUp());
    files_ = {{"data/big.bin", pattern(4 << 20, 1)},
              {"data/other.bin", pattern(3 << 20, 2)},
              {"docs/readme.txt", "hello\n"}};
    std::string doc = R"({"format": 1, "version": "7", "files": [)";
    for (size_t i = 0; i < files_.size(); ++i) {
      const auto& [path, content] = files_[i];
      doc += std::string(i ? ", " : "") + R"({"path": ")" + path +
             R"(", "platform": "all", "size": )" + std::to_string(content.size()) +
             R"(, "sha256": ")" + crypto::HexLower(crypto::Sha256Of(content)) +
             R"(", "url": "files/)" + path + R"("})";
    }
    doc += "]}";
    manifest_ = doc;
    signature_ = ztest::SignWithTestKey(doc);

    auto& s = server_.server();
    s.Get("/patch/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++manifest_requests_;
      res.set_content(manifest_, "application/json");
    });
    s.Get("/patch/manifest.json.sig", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(signature_, "text/plain");
    });
    // Each file trickles out in pieces of 64 KiB, 15 ms apart: a run takes about a second,
    // long enough for a second launcher to start in the middle of it.
    s.Get(R"(/patch/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string path = req.matches[1];
      const std::string* content = nullptr;
      for (const auto& f : files_) {
        if (f.first == path) content = &f.second;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++file_requests_[path];
        downloading_ = true;
      }
      began_.notify_all();
      if (content == nullptr) {
        res.status = 404;
        return;
      }
      res.set_content_provider(content->size(), "application/octet-stream",
                               [content](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(15));
                                 const size_t n = std::min<size_t>(length, 64 << 10);
                                 return sink.write(content->data() + offset, n);
                               });
    });
    server_.Start();
  }

  e2e::Outcome Launch() {
    return e2e::Execute(
        PlayerRun({"-manifest", server_.URL("/patch/manifest.json"), "-no-launch"}));
  }

  // Whether a download has begun, within limit.
  bool WaitForDownload(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return began_.wait_for(lock, limit, [this] { return downloading_; });
  }

  std::string manifest_, signature_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::mutex mu_;
  std::condition_variable began_;
  bool downloading_ = false;
  std::map<std::string, int> file_requests_;
  std::atomic<int> manifest_requests_{0};
  // Last, so that it stops before what its handlers use goes.
  ztest::HttpServer server_;

  // Every file holds exactly its listed bytes, each was fetched once, and the state file vouches
  // for what is on disk.
  void ExpectInstalledOnce() {
    const std::string root = tmp_.Path("bin");
    updater::Updater u;
    u.Root = root;
    const updater::state st = u.loadState();
    for (const auto& [path, content] : files_) {
      SCOPED_TRACE(path);
      const std::string target = root + "/" + path;
      EXPECT_TRUE(ztest::ReadFileOrDie(target) == content) << "installed bytes differ";
      auto info = platform::fs::Stat(target);
      ASSERT_TRUE(info.ok()) << info.error().message();
      auto entry = st.Files.find(path);
      ASSERT_NE(entry, st.Files.end());
      EXPECT_EQ(entry->second.SHA256, crypto::HexLower(crypto::Sha256Of(content)));
      EXPECT_EQ(entry->second.Size, info->size);
      EXPECT_EQ(entry->second.ModTime, info->mtime_ns);
      EXPECT_FALSE(stdfs::exists(target + ".part"));
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_EQ(file_requests_[path], 1) << "downloaded more than once";
    }
  }
};

// The second launcher waits for the first, says so, and then finds everything installed.
TEST_F(RunLockTest, SecondLauncherOnTheFolderWaitsForTheFirst) {
  e2e::Outcome first, second;
  std::thread a([&] { first = Launch(); });
  const bool began = WaitForDownload(std::chrono::seconds(30));
  std::thread b([&] { second = Launch(); });
  a.join();
  b.join();
  ASSERT_TRUE(began) << first.out;

  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(count(first.out, kWaitLine), 0u) << first.out;
  EXPECT_EQ(count(second.out, kWaitLine), 1u) << second.out;
  EXPECT_NE(first.out.find("[zelka] surum 7: 0 dosya guncel, 3 dosya guncellendi"),
            std::string::npos)
      << first.out;
  EXPECT_NE(second.out.find("[zelka] surum 7: 3 dosya guncel, 0 dosya guncellendi (0 bayt)\n"),
            std::string::npos)
      << second.out;

  ExpectInstalledOnce();
  const std::string root = tmp_.Path("bin");
  EXPECT_FALSE(stdfs::exists(root + "/" + std::string(updater::kLockFile)))
      << "the lock file outlived the runs";
}

// Whatever stands where the lock file belongs, the launchers on the folder still run one at a
// time: three started together install every file once, and two of them wait. The thing is
// named, with what to remove, and left as it is; a link is never followed, so nothing is made
// where it points.
TEST_F(RunLockTest, NothingAtTheLockFilesPlaceSwitchesTheLockOff) {
  const std::string lock = tmp_.Path("bin/" + std::string(updater::kLockFile));
  const std::string pointed_at = tmp_.Path("outside/lock");
  stdfs::create_directories(tmp_.Path("outside"));
  struct Case {
    const char* name;
    std::function<void()> place;
    std::string what;
  } cases[] = {
      {"a folder", [&] { stdfs::create_directory(lock); }, "a folder"},
      {"a link to nothing", [&] { stdfs::create_symlink(pointed_at, lock); }, "a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    stdfs::remove_all(tmp_.Path("bin/data"), ec);
    stdfs::remove_all(tmp_.Path("bin/docs"), ec);
    stdfs::remove(tmp_.Path("bin/.zelka-state.json"), ec);
    stdfs::remove(tmp_.Path("bin/.zelka-manifest.json"), ec);
    stdfs::remove(tmp_.Path("bin/.zelka-manifest.validators.json"), ec);
    {
      std::lock_guard<std::mutex> l(mu_);
      file_requests_.clear();
      downloading_ = false;
    }
    c.place();

    e2e::Outcome outcomes[3];
    std::thread first([&] { outcomes[0] = Launch(); });
    const bool began = WaitForDownload(std::chrono::seconds(30));
    std::thread second([&] { outcomes[1] = Launch(); });
    std::thread third([&] { outcomes[2] = Launch(); });
    first.join();
    second.join();
    third.join();
    ASSERT_TRUE(began) << outcomes[0].out;

    const std::string named = "[zelka] kilit dosyasinin yerinde baska bir sey var: " + lock +
                              " -- bunu silin (lock " + lock + ": " + c.what + " is in the way)\n";
    size_t waited = 0, installed = 0, found = 0;
    for (const e2e::Outcome& o : outcomes) {
      EXPECT_EQ(o.status, 0) << o.out << o.err;
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(count(o.out, named), 1u) << o.out;
      EXPECT_EQ(count(o.out, "kilitsiz devam"), 0u) << o.out;
      waited += count(o.out, kWaitLine);
      installed += count(o.out, "[zelka] surum 7: 0 dosya guncel, 3 dosya guncellendi");
      found += count(o.out, "[zelka] surum 7: 3 dosya guncel, 0 dosya guncellendi (0 bayt)\n");
    }
    EXPECT_EQ(waited, 2u);
    EXPECT_EQ(installed, 1u);
    EXPECT_EQ(found, 2u);
    ExpectInstalledOnce();
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(lock))) << "the thing was removed";
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(pointed_at))) << "made through the link";
    stdfs::remove_all(lock, ec);
  }
  EXPECT_TRUE(stdfs::is_empty(tmp_.Path("outside")));
}

// Launchers from before the folder lock lock the file only. This one takes the file too, so the
// two kinds on one folder still exclude each other: while such a launcher holds the file this
// one fetches nothing, and while this one works the file is held.
TEST_F(RunLockTest, LauncherThatLocksOnlyTheFileIsWaitedFor) {
  const std::string lock = tmp_.Path("bin/" + std::string(updater::kLockFile));
  // The lock such a launcher takes: the file opened for writing, created when missing.
  int older = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(older, 0);
  ASSERT_EQ(::flock(older, LOCK_EX | LOCK_NB), 0);

  e2e::Outcome o;
  std::thread run([&] { o = Launch(); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(manifest_requests_, 0) << "the launcher went on while the older one held the file";
  // The older launcher lets go as it did: the file removed while still held.
  ::unlink(lock.c_str());
  ::close(older);

  const bool began = WaitForDownload(std::chrono::seconds(30));
  bool held = false;
  if (began) {
    int again = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    held = again >= 0 && ::flock(again, LOCK_EX | LOCK_NB) != 0;
    if (again >= 0) ::close(again);
  }
  run.join();
  ASSERT_TRUE(began) << o.out << o.err;
  EXPECT_TRUE(held) << "the file is free while this one works";
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(count(o.out, kWaitLine), 1u) << o.out;
  ExpectInstalledOnce();
}

}  // namespace
