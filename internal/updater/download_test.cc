// Verified downloads: what one attempt accepts, when the loop tries again, and that a failed
// download leaves no staging file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/testing/testing.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater.h"

namespace updater {
namespace {

namespace stdfs = std::filesystem;
using testhelp::Requests;
using testhelp::Sha256Hex;

const std::string kContent = "thirteen byte";  // 13 bytes

struct FileServer {
  Requests requests;
  testhelp::Stall stall;
  ztest::HttpServer srv;

  FileServer() {
    auto serve = [this](const char* path, int status, std::string body) {
      srv.server().Get(path, [this, status, body](const httplib::Request& req,
                                                  httplib::Response& res) {
        requests.Add(req);
        res.status = status;
        if (status == 200) res.set_content(body, "application/octet-stream");
      });
    };
    serve("/ok", 200, kContent);
    serve("/empty", 200, "");
    serve("/long", 200, kContent + "x");
    serve("/short", 200, kContent.substr(1));
    serve("/wrong", 200, "THIRTEEN BYTE");
    serve("/busy", 503, "");
    serve("/gone", 404, "");
    srv.server().Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      requests.Add(req);
      stall.Serve(res, kContent.substr(0, 5), kContent.size());
    });
    srv.Start();
  }
  ~FileServer() { stall.Release(); }
};

TEST(Download, AcceptsOnlyTheListedLengthAndDigest) {
  FileServer s;
  std::string upper = Sha256Hex(kContent);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* path;
    int64_t size;
    std::string digest;
    std::string want;  // empty: success
  } cases[] = {
      {"/ok", 13, Sha256Hex(kContent), ""},
      {"/empty", 0, Sha256Hex(""), ""},
      {"/long", 13, Sha256Hex(kContent), "sha256 mismatch: size 14, want 13"},
      {"/short", 13, Sha256Hex(kContent), "sha256 mismatch: size 12, want 13"},
      {"/ok", 12, Sha256Hex(kContent.substr(0, 12)), "sha256 mismatch: size 13, want 12"},
      {"/wrong", 13, Sha256Hex(kContent), "sha256 mismatch: got " + Sha256Hex("THIRTEEN BYTE")},
      {"/ok", 13, upper, "sha256 mismatch: got " + Sha256Hex(kContent)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.want);
    ztest::TempDir dir;
    // A staging file left by an earlier run is truncated, not appended to.
    std::string part = dir.Write("sub/a.bin.part", std::string(100, 'z'));
    testhelp::Lines log;
    Updater u;
    u.Logf = log.Func();
    int before = s.requests.Count(c.path);
    base::Error err = u.download(base::Context::Background(), s.srv.URL(c.path), part, c.size,
                                 c.digest);
    EXPECT_EQ(s.requests.Count(c.path) - before, 1) << "content errors are not retried";
    EXPECT_TRUE(log.lines.empty());
    if (c.want.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      std::string body = c.size == 0 ? "" : kContent;
      EXPECT_EQ(ztest::ReadFileOrDie(part), body);
      struct stat st {};
      ASSERT_EQ(::stat(part.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      continue;
    }
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(err.Is(ErrSHA256Mismatch));
    EXPECT_FALSE(stdfs::exists(part));
  }
  EXPECT_EQ(s.requests.CacheControl("/ok"), std::vector<std::string>(3, ""))
      << "file requests carry no Cache-Control";
}

TEST(Download, RetriesTransportAndStatusFailures) {
  FileServer s;
  struct Case {
    int64_t retries;
    int want_requests;
  } cases[] = {{0, 3}, {-1, 3}, {1, 1}, {2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retries);
    ztest::TempDir dir;
    std::string part = dir.Path("sub/deeper/a.bin.part");
    testhelp::Lines log;
    Updater u;
    u.Logf = log.Func();
    u.Retries = c.retries;
    int before = s.requests.Count("/busy");
    auto start = std::chrono::steady_clock::now();
    base::Error err =
        u.download(base::Context::Background(), s.srv.URL("/busy"), part, 13, Sha256Hex(kContent));
    auto elapsed = std::chrono::steady_clock::now() - start;

    const std::string want = "GET " + s.srv.URL("/busy") + ": 503 Service Unavailable";
    EXPECT_EQ(err.message(), want);
    EXPECT_FALSE(err.Is(ErrSHA256Mismatch));
    EXPECT_EQ(s.requests.Count("/busy") - before, c.want_requests);
    std::vector<std::string> want_lines;
    for (int n = 1; n < c.want_requests; ++n) {
      want_lines.push_back("tekrar deneniyor (" + std::to_string(n) + "/" +
                           std::to_string(c.want_requests) + "): " + want);
    }
    EXPECT_EQ(log.lines, want_lines);
    // Pauses of n * 500 ms follow attempt n.
    int pause_ms = 0;
    for (int n = 1; n < c.want_requests; ++n) pause_ms += 500 * n;
    EXPECT_GE(elapsed, std::chrono::milliseconds(pause_ms));
    // No staging file was ever opened, but its folder was made.
    EXPECT_FALSE(stdfs::exists(part));
    EXPECT_TRUE(stdfs::is_directory(dir.Path("sub/deeper")));
  }
}

TEST(Download, StatusErrorHidesThePassword) {
  FileServer s;
  ztest::TempDir dir;
  Updater u;
  u.Retries = 1;
  std::string url = "http://user:pw@127.0.0.1:" + std::to_string(s.srv.port()) + "/gone";
  base::Error err = u.download(base::Context::Background(), url, dir.Path("a.part"), 1, "");
  EXPECT_EQ(err.message(),
            "GET http://user:xxxxx@127.0.0.1:" + std::to_string(s.srv.port()) + "/gone: 404 Not Found");
}

TEST(Download, DeadlineMidTransferEndsTheLoop) {
  FileServer s;
  ztest::TempDir dir;
  std::string part = dir.Path("a.bin.part");
  testhelp::Lines log;
  Updater u;
  u.Logf = log.Func();
  auto ctx = base::Context::WithTimeout(base::Context::Background(),
                                        std::chrono::milliseconds(300));
  base::Error err = u.download(ctx, s.srv.URL("/stall"), part, 13, Sha256Hex(kContent));
  s.stall.Release();
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded)) << err.message();
  EXPECT_FALSE(err.Is(ErrSHA256Mismatch));
  EXPECT_EQ(s.requests.Count("/stall"), 1);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(stdfs::exists(part));
}

TEST(Download, StagingFolderThatCannotBeMade) {
  FileServer s;
  ztest::TempDir dir;
  dir.Write("file", "x");
  Updater u;
  u.Retries = 1;
  base::Error err = u.download(base::Context::Background(), s.srv.URL("/ok"),
                               dir.Path("file/a.bin.part"), 13, Sha256Hex(kContent));
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("Not a directory"), std::string::npos) << err.message();
  EXPECT_EQ(s.requests.Count("/ok"), 0);
}

}  // namespace
}  // namespace updater
