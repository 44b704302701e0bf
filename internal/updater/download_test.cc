// Verified downloads: what one attempt accepts, when the loop tries again, and that a failed
// download leaves no staging file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/testing/badserver.h"
#include "internal/testing/testing.h"
#include "internal/updater/download_test_helpers.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {
namespace {

namespace stdfs = std::filesystem;
using testhelp::BadLine;
using testhelp::Requests;
using testhelp::Sha256Hex;

const std::string kContent = "thirteen byte";  // 13 bytes

struct FileServer {
  Requests requests;
  testhelp::Stall stall;
  ztest::HttpServer srv;

  FileServer() {
    auto serve = [this](const char* path, int status, std::string body) {
      srv.server().Get(path,
                       [this, status, body](const httplib::Request& req, httplib::Response& res) {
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
    base::Error err =
        download(u, base::Context::Background(), s.srv.URL(c.path), part, c.size, c.digest);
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
        download(u, base::Context::Background(), s.srv.URL("/busy"), part, 13, Sha256Hex(kContent));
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
  base::Error err = download(u, base::Context::Background(), url, dir.Path("a.part"), 1, "");
  EXPECT_EQ(err.message(), "GET http://user:xxxxx@127.0.0.1:" + std::to_string(s.srv.port()) +
                               "/gone: 404 Not Found");
}

TEST(Download, DeadlineMidTransferEndsTheLoop) {
  FileServer s;
  ztest::TempDir dir;
  std::string part = dir.Path("a.bin.part");
  testhelp::Lines log;
  Updater u;
  u.Logf = log.Func();
  auto ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  base::Error err = download(u, ctx, s.srv.URL("/stall"), part, 13, Sha256Hex(kContent));
  s.stall.Release();
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded)) << err.message();
  EXPECT_FALSE(err.Is(ErrSHA256Mismatch));
  EXPECT_EQ(s.requests.Count("/stall"), 1);
  EXPECT_TRUE(log.lines.empty());
  // What arrived stays for the next run to continue.
  EXPECT_EQ(ztest::ReadFileOrDie(part), kContent.substr(0, 5));
}

TEST(Download, StalledBodyIsAFailedAttemptThatResumes) {
  BadLine line;
  ztest::TempDir dir;
  std::string part = dir.Path("f.part");
  line.srv.CutNext({{.at = 400, .stall = true}});
  auto start = std::chrono::steady_clock::now();
  base::Error err = line.Download(part);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(ztest::ReadFileOrDie(part), line.content);
  EXPECT_EQ(line.log.lines,
            std::vector<std::string>{"tekrar deneniyor (1/3): GET " + line.srv.URL("/f") +
                                     ": 0,3 saniyedir veri gelmedi"});
  EXPECT_EQ(line.Ranges(), (std::vector<std::string>{"", "bytes=400- if \"v1\""}));
  EXPECT_EQ(line.srv.BodyBytesSent(), BadLine::kSize) << "no byte is fetched twice";
}

TEST(Download, AttemptsCountOnlyFailuresWithoutProgress) {
  // Cut five times, each time 150 KiB further on: every attempt brings the file along, so three
  // attempts are never used up.
  {
    constexpr int64_t kKiB = 1024;
    BadLine line(1000 * kKiB);
    ztest::TempDir dir;
    std::string part = dir.Path("f.part");
    line.srv.CutNext({{.at = 150 * kKiB},
                      {.at = 300 * kKiB},
                      {.at = 450 * kKiB},
                      {.at = 600 * kKiB},
                      {.at = 750 * kKiB}});
    base::Error err = line.Download(part);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ztest::ReadFileOrDie(part), line.content);
    EXPECT_EQ(line.srv.Heads().size(), 6u);
    EXPECT_EQ(line.srv.BodyBytesSent(), line.size);
    ASSERT_EQ(line.log.lines.size(), 5u);
    for (const std::string& l : line.log.lines) {
      EXPECT_EQ(l.rfind("kaldigi yerden devam ediliyor: GET " + line.srv.URL("/f") + ": ", 0), 0u)
          << l;
    }
  }
  // A server that ignores Range and cuts at the same byte every time: no attempt brings the
  // file further than the first.
  {
    BadLine line;
    ztest::TempDir dir;
    std::string part = dir.Path("f.part");
    line.srv.SetRangeMode(ztest::BadServer::RangeMode::kIgnore);
    line.srv.CutNext({{.at = 400}, {.at = 400}, {.at = 400}, {.at = 400}, {.at = 400}});
    base::Error err = line.Download(part);
    ASSERT_FALSE(err.ok());
    EXPECT_FALSE(err.Is(ErrSHA256Mismatch));
    EXPECT_EQ(err.message().rfind("GET " + line.srv.URL("/f") + ": ", 0), 0u) << err.message();
    EXPECT_EQ(line.srv.Heads().size(), 3u);
    std::vector<std::string> counts;
    for (const std::string& l : line.log.lines) counts.push_back(l.substr(0, 24));
    EXPECT_EQ(counts,
              (std::vector<std::string>{"tekrar deneniyor (1/3): ", "tekrar deneniyor (2/3): "}));
    // The 400 bytes stay for the next run.
    EXPECT_EQ(ztest::ReadFileOrDie(part), line.content.substr(0, 400));
  }
}

// Servers that send a little of each response and close. Whether the file gets anywhere decides
// how many attempts a failure uses up; a trickle ends the download after three attempts.
TEST(Download, OnlyAMeaningfulAmountIsProgress) {
  constexpr int64_t kKiB = 1024;
  struct Case {
    const char* name;
    int64_t size;
    int64_t drop_every;                       // body bytes of each response
    std::vector<ztest::BadServer::Cut> cuts;  // before drop_every applies
    bool want_ok;
    size_t want_requests;
    std::vector<std::string> want_lines;  // "R": "kaldigi yerden devam ediliyor", "n": "(n/3)"
  } cases[] = {
      {"one byte per request", 6 * 1024 * kKiB, 1, {}, false, 3, {"1", "2"}},
      {"drops every 512 KiB",
       6 * 1024 * kKiB,
       512 * kKiB,
       {},
       true,
       12,
       std::vector<std::string>(11, "R")},
      {"drops every 64 KiB", 200 * kKiB, 64 * kKiB, {}, true, 4, {"R", "R", "R"}},
      {"drops one byte short of 64 KiB", 200 * kKiB, 64 * kKiB - 1, {}, false, 3, {"1", "2"}},
      // Under 64 KiB left, a small file finishes with the attempts it has.
      {"the rest of a small file", 100 * kKiB, 40 * kKiB, {}, true, 3, {"1", "2"}},
      // Progress in between starts the count afresh, and says so.
      {"a failure, progress, a failure",
       1024 * kKiB,
       0,
       {{.at = 1000}, {.at = 300 * kKiB}, {.at = 300 * kKiB + 10}},
       true,
       4,
       {"1", "R", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BadLine line(c.size);
    ztest::TempDir dir;
    std::string part = dir.Path("f.part");
    line.srv.DropEvery(c.drop_every);
    line.srv.CutNext(c.cuts);
    // A minute ends a download that never gives up, instead of the run's two hours.
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    base::Error err =
        download(line.u, ctx, line.srv.URL("/f"), part, line.size, Sha256Hex(line.content));
    EXPECT_EQ(err.ok(), c.want_ok) << err.message();
    EXPECT_FALSE(err.Is(base::ErrDeadlineExceeded));
    EXPECT_FALSE(err.Is(ErrSHA256Mismatch));
    EXPECT_EQ(line.srv.Heads().size(), c.want_requests);
    if (c.want_ok) {
      EXPECT_EQ(ztest::ReadFileOrDie(part), line.content);
    }
    std::vector<std::string> lines;
    for (const std::string& l : line.log.lines) {
      if (l.starts_with("kaldigi yerden devam ediliyor: GET " + line.srv.URL("/f") + ": ")) {
        lines.push_back("R");
      } else if (l.starts_with("tekrar deneniyor (") && l.substr(19, 4) == "/3):") {
        lines.push_back(l.substr(18, 1));
      } else {
        lines.push_back(l);
      }
    }
    EXPECT_EQ(lines, c.want_lines);
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_FALSE(lines[i] != "R" && lines[i] == lines[i - 1]) << "the same count twice: " << i;
    }
  }
}

TEST(Download, PausesDoubleAfterTheFirstTwo) {
  // Four failures in a row without progress: pauses of 500 ms, 1 s and 2 s between them.
  BadLine line;
  ztest::TempDir dir;
  line.u.Retries = 4;
  auto start = std::chrono::steady_clock::now();
  base::Error err = download(line.u, base::Context::Background(), line.srv.URL("/none"),
                             dir.Path("f.part"), 1, Sha256Hex("x"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.message(), "GET " + line.srv.URL("/none") + ": 404 Not Found");
  EXPECT_EQ(line.log.lines.size(), 3u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(3500));
  EXPECT_LT(elapsed, std::chrono::milliseconds(5000));
}

TEST(Download, StagingFolderThatCannotBeMade) {
  FileServer s;
  ztest::TempDir dir;
  dir.Write("file", "x");
  Updater u;
  u.Retries = 1;
  base::Error err = download(u, base::Context::Background(), s.srv.URL("/ok"),
                             dir.Path("file/a.bin.part"), 13, Sha256Hex(kContent));
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("Not a directory"), std::string::npos) << err.message();
  EXPECT_EQ(s.requests.Count("/ok"), 0);
}

}  // namespace
}  // namespace updater
