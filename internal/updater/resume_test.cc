// Resumed downloads: which answers to a Range request are taken, what a resume asks for, and
// a resumed file that does not match.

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
using testhelp::Sha256Hex;

// The answers a server may give to a Range request after a cut at byte 400.
TEST(Download, ResumeTakesOnlyAMatchingPartialAnswer) {
  using Mode = ztest::BadServer::RangeMode;
  struct Case {
    const char* name;
    Mode mode;
    std::string etag;      // of the file at the first request
    std::string new_etag;  // after the cut; "" keeps it
    std::string last_modified;
    std::vector<std::string> want_ranges;
    int64_t want_sent;  // -1: not checked (what a refused answer got out depends on timing)
    std::vector<std::string> want_errors;  // in the retry lines
  } cases[] = {
      {"206 continues", Mode::kHonour, "\"v1\"", "", "", {"", "bytes=400- if \"v1\""}, 1000, {""}},
      {"200 starts over",
       Mode::kIgnore,
       "\"v1\"",
       "",
       "",
       {"", "bytes=400- if \"v1\""},
       1400,
       {""}},
      {"changed ETag gets the whole file",
       Mode::kHonour,
       "\"v1\"",
       "\"v2\"",
       "",
       {"", "bytes=400- if \"v1\""},
       1400,
       {""}},
      {"no ETag: the date",
       Mode::kHonour,
       "",
       "",
       "Tue, 15 Dec 2026 10:00:00 GMT",
       {"", "bytes=400- if Tue, 15 Dec 2026 10:00:00 GMT"},
       1000,
       {""}},
      {"weak ETag: the date",
       Mode::kHonour,
       "W/\"v1\"",
       "",
       "Tue, 15 Dec 2026 10:00:00 GMT",
       {"", "bytes=400- if Tue, 15 Dec 2026 10:00:00 GMT"},
       1000,
       {""}},
      {"no validator: Range alone", Mode::kHonour, "", "", "", {"", "bytes=400-"}, 1000, {""}},
      // A range that starts elsewhere fails the attempt; the next one asks for the whole file.
      {"206 from elsewhere",
       Mode::kWrongStart,
       "\"v1\"",
       "",
       "",
       {"", "bytes=400- if \"v1\"", ""},
       -1,
       {"", "206 Partial Content"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BadLine line;
    ztest::TempDir dir;
    std::string part = dir.Path("f.part");
    line.srv.Put("/f", line.content, c.etag, c.last_modified);
    line.srv.SetRangeMode(c.mode);
    line.srv.CutNext({{.at = 400}});
    if (!c.new_etag.empty()) {
      // The ETag changes once the first response is under way.
      line.log.lines.clear();
      line.u.Logf = [&line, &c](std::string_view l) {
        line.srv.SetETag("/f", c.new_etag);
        line.log.lines.emplace_back(l);
      };
    }
    base::Error err = line.Download(part);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ztest::ReadFileOrDie(part), line.content);
    EXPECT_EQ(line.Ranges(), c.want_ranges);
    if (c.want_sent >= 0) {
      EXPECT_EQ(line.srv.BodyBytesSent(), c.want_sent);
    }
    ASSERT_EQ(line.log.lines.size(), c.want_errors.size());
    for (size_t i = 0; i < c.want_errors.size(); ++i) {
      const std::string& l = line.log.lines[i];
      // 400 bytes are not progress enough: each failure uses up an attempt.
      const std::string n = std::to_string(i + 1);
      EXPECT_EQ(l.rfind("tekrar deneniyor (" + n + "/3): GET " + line.srv.URL("/f") + ": ", 0), 0u)
          << l;
      if (!c.want_errors[i].empty()) {
        EXPECT_TRUE(l.ends_with(c.want_errors[i])) << l;
      }
    }
  }
}

// A resume asks for the stored bytes, so a server that compresses what it may still answers
// with the rest of the file; one that compresses every answer anyway has its range refused, and
// the whole file follows.
TEST(Download, AResumeAsksForTheStoredBytes) {
  using Compression = ztest::BadServer::Compression;
  struct Case {
    const char* name;
    Compression compression;
    std::vector<std::string> want_ranges;
    std::vector<std::string> want_accept;  // the Accept-Encoding of each request
    int64_t want_sent;                     // body bytes on the wire; -1: the gzip of the file
    std::vector<std::string> want_lines;
  } cases[] = {
      {"no compression", Compression::kNone, {"bytes=400-"}, {"identity"}, 600, {}},
      {"compressed when asked (nginx gzip_types *)",
       Compression::kWhenAccepted,
       {"bytes=400-"},
       {"identity"},
       600,
       {}},
      {"compressed whatever was asked",
       Compression::kAlways,
       {"bytes=400-", ""},
       {"identity", "gzip"},
       -1,
       {"tekrar deneniyor (1/3): GET <url>: 206 Partial Content"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BadLine line;
    ztest::TempDir dir;
    const std::string part = dir.Write("f.part", line.content.substr(0, 400));
    line.srv.SetCompression(c.compression);
    base::Error err = line.Download(part, 400);  // kept by an earlier run
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ztest::ReadFileOrDie(part), line.content);
    EXPECT_EQ(line.Ranges(), c.want_ranges);
    std::vector<std::string> accept;
    for (const std::string& head : line.srv.Heads()) {
      accept.push_back(ztest::BadServer::HeaderOf(head, "Accept-Encoding"));
    }
    EXPECT_EQ(accept, c.want_accept);
    const int64_t gzip_size = static_cast<int64_t>(ztest::Gzip(line.content).size());
    const int64_t range_gzip = static_cast<int64_t>(ztest::Gzip(line.content.substr(400)).size());
    EXPECT_EQ(line.srv.BodyBytesSent(), c.want_sent >= 0 ? c.want_sent : range_gzip + gzip_size);
    std::vector<std::string> want_lines;
    for (std::string l : c.want_lines) {
      want_lines.push_back(l.replace(l.find("<url>"), 5, line.srv.URL("/f")));
    }
    EXPECT_EQ(line.log.lines, want_lines);
  }
}

// A file continued from bytes of another version of it must never pass: one whole download
// decides, and a real mismatch is still reported.
TEST(Download, ResumedMismatchGetsOneWholeAttempt) {
  struct Case {
    const char* name;
    bool expect_served;  // the listed digest is that of the served content
  } cases[] = {{"kept bytes of an older version", true}, {"server has wrong content", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BadLine line;
    ztest::TempDir dir;
    std::string old = line.content;
    std::reverse(old.begin(), old.end());
    std::string part = dir.Write("f.part", old.substr(0, 400));
    const std::string want = c.expect_served ? Sha256Hex(line.content) : Sha256Hex(old);
    base::Error err = download(line.u, base::Context::Background(), line.srv.URL("/f"), part,
                               line.size, want, 400);
    EXPECT_EQ(line.Ranges(), (std::vector<std::string>{"bytes=400-", ""}));
    EXPECT_TRUE(line.log.lines.empty());
    if (c.expect_served) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(ztest::ReadFileOrDie(part), line.content);
      continue;
    }
    EXPECT_TRUE(err.Is(ErrSHA256Mismatch));
    EXPECT_EQ(err.message(), "sha256 mismatch: got " + Sha256Hex(line.content));
    EXPECT_FALSE(stdfs::exists(part));
  }
}

}  // namespace
}  // namespace updater
