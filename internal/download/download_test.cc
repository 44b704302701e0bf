// What the download package itself decides: how much of a body it reads, what it reports about
// what arrived, and when a staging file exists afterwards. The texts and retries each caller
// builds on top are tested with the updater and the self-update.

#include "internal/download/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "internal/crypto/crypto.h"
#include "internal/platform/fs.h"
#include "internal/testing/testing.h"

namespace download {
namespace {

namespace stdfs = std::filesystem;

const std::string kContent = "thirteen byte";  // 13 bytes
const std::string kHuge(1 << 20, 'h');         // far past any bound below

std::string sha256Hex(std::string_view data) { return crypto::HexLower(crypto::Sha256Of(data)); }

struct Server {
  ztest::HttpServer srv;
  std::mutex mu;
  std::string last_header;  // the X-Test header of the last request

  std::string LastHeader() {
    std::lock_guard<std::mutex> lock(mu);
    return last_header;
  }

  Server() {
    auto serve = [this](const char* path, int status, const std::string& body) {
      srv.server().Get(path,
                       [this, status, body](const httplib::Request& req, httplib::Response& res) {
                         {
                           std::lock_guard<std::mutex> lock(mu);
                           last_header = req.get_header_value("X-Test");
                         }
                         res.status = status;
                         res.set_content(body, "application/octet-stream");
                       });
    };
    serve("/ok", 200, kContent);
    serve("/long", 200, kContent + "x");
    serve("/huge", 200, kHuge);
    serve("/short", 200, kContent.substr(1));
    serve("/wrong", 200, "THIRTEEN BYTE");
    serve("/wrong-short", 200, "THIRTEEN BYT");
    serve("/gone", 404, "not here");
    // Announces 13 bytes, sends 5 and closes the connection.
    srv.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kContent.size(), "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(kContent.data(), 5);
                                 return false;
                               });
    });
    srv.Start();
  }
};

TEST(Fetch, ReadsAtMostOneBytePastTheSizeAndReportsWhatArrived) {
  Server s;
  using M = Received::Mismatch;
  struct Case {
    const char* path;
    int64_t size;
    std::string sha256;
    M want;
    int64_t got_size;
    std::string got_sha256;
  } cases[] = {
      {"/ok", 13, sha256Hex(kContent), M::kNone, 13, sha256Hex(kContent)},
      {"/long", 13, sha256Hex(kContent), M::kSize, 14, sha256Hex(kContent + "x")},
      // A body far longer than expected stops reaching the disk one byte past the size.
      {"/huge", 13, sha256Hex(kContent), M::kSize, 14, sha256Hex(kHuge.substr(0, 14))},
      {"/huge", 0, sha256Hex(""), M::kSize, 1, sha256Hex("h")},
      {"/short", 13, sha256Hex(kContent), M::kSize, 12, sha256Hex(kContent.substr(1))},
      {"/wrong", 13, sha256Hex(kContent), M::kDigest, 13, sha256Hex("THIRTEEN BYTE")},
      // The size is checked before the digest.
      {"/wrong-short", 13, sha256Hex(kContent), M::kSize, 12, sha256Hex("THIRTEEN BYT")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " size " + std::to_string(c.size));
    ztest::TempDir dir;
    http::Client client(http::DefaultSettings());
    Request req{s.srv.URL(c.path), dir.Path("f.part"), 0600, c.size, c.sha256, {}, true};
    base::Result<Received> got = Fetch(base::Context::Background(), client, req);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->mismatch, c.want);
    EXPECT_EQ(got->size, c.got_size);
    EXPECT_EQ(got->sha256, c.got_sha256);
    if (c.want != M::kNone) {
      EXPECT_FALSE(stdfs::exists(req.path)) << "a mismatch leaves no staging file";
      continue;
    }
    EXPECT_EQ(ztest::ReadFileOrDie(req.path), kContent);
    struct stat st {};
    ASSERT_EQ(::stat(req.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the staging file has the requested mode";
  }
}

// A caller that flushes its downloads together later asks for no flush of each one.
TEST(Fetch, FlushesTheStagingFileUnlessAskedNotTo) {
  Server s;
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "flushed" : "left to the caller");
    ztest::TempDir dir;
    http::Client client(http::DefaultSettings());
    Request req{s.srv.URL("/ok"), dir.Path("f.part"), 0644, 13, sha256Hex(kContent), {}, sync};
    const platform::fs::FlushCounts before = platform::fs::Flushes();
    base::Result<Received> got = Fetch(base::Context::Background(), client, req);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got->ok());
    EXPECT_EQ(platform::fs::Flushes().files - before.files, sync ? 1 : 0);
    EXPECT_EQ(ztest::ReadFileOrDie(req.path), kContent);
  }
}

TEST(Fetch, FailuresLeaveNoStagingFile) {
  Server s;
  ztest::TempDir dir;
  http::Client client(http::DefaultSettings());
  Request req{s.srv.URL("/gone"), dir.Path("f.part"), 0644, 13, sha256Hex(kContent), {}, true};

  // A status other than 200 fails before the staging file is created.
  base::Result<Received> got = Fetch(base::Context::Background(), client, req);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "GET " + req.url + ": 404 Not Found");
  EXPECT_FALSE(stdfs::exists(req.path));

  // A connection that breaks mid-body fails after the file was created, which is removed again.
  req.url = s.srv.URL("/cut");
  got = Fetch(base::Context::Background(), client, req);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(stdfs::exists(req.path));
}

TEST(Body, ReadsUpToTheLimitAndSendsTheHeaders) {
  Server s;
  http::Client client(http::DefaultSettings());
  struct Case {
    const char* path;
    int64_t limit;
    std::string want;  // the body, or the error's text after the URL
    bool ok;
  } cases[] = {
      {"/ok", 13, kContent, true},
      {"/ok", 100, kContent, true},
      {"/ok", 12, ": response too large", false},
      {"/huge", 13, ": response too large", false},
      {"/gone", 100, ": 404 Not Found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.limit));
    const std::string url = s.srv.URL(c.path);
    base::Result<std::string> got =
        Body(base::Context::Background(), client, url, {{"X-Test", c.path}}, c.limit);
    EXPECT_EQ(s.LastHeader(), c.path);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? *got : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), "GET " + url + c.want);
    }
  }
}

TEST(ParseContentRange, TakesOnlyAWholeRangeInsideItsLength) {
  struct Case {
    const char* header;
    std::optional<ContentRange> want;
  };
  const Case cases[] = {
      {"bytes 0-99/100", ContentRange{0, 99, 100}},
      {"bytes 5-5/*", ContentRange{5, 5, -1}},
      {"bytes 1048576-2097151/1073741824", ContentRange{1048576, 2097151, 1073741824}},
      {"bytes 0-100/100", std::nullopt},  // past the end
      {"bytes 9-5/100", std::nullopt},    // backwards
      {"bytes 0-/100", std::nullopt},
      {"bytes -5/100", std::nullopt},
      {"bytes 0-99", std::nullopt},
      {"bytes */100", std::nullopt},
      {"bytes 0-99/1x0", std::nullopt},
      {"bytes +1-99/100", std::nullopt},
      {"items 0-99/100", std::nullopt},
      {"bytes 0-9999999999999999999/*", std::nullopt},  // does not fit
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::optional<ContentRange> got = ParseContentRange(c.header);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->first, c.want->first);
      EXPECT_EQ(got->last, c.want->last);
      EXPECT_EQ(got->length, c.want->length);
    }
  }
}

}  // namespace
}  // namespace download
