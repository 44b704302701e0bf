// The operator guide's nginx configurations, as an operator copies them, serving a folder
// published by the publishing tool to the real launcher. The origin's (docs/nginx/zelka.conf): an
// install, a second run answered 304 for the manifest, a download resumed with a range, and
// nothing of the tool's own files served. A cache node's in front of it
// (docs/nginx/zelka-cache.conf): the chunked updates of two players cost the origin only the
// slices their ranges touch, each once, and the manifest's 304 comes through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/zelka-publish/publish.h"
#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/http/http.h"
#include "internal/testing/testing.h"
#include "internal/testing/tlsserver.h"
#include "tests/player.h"

namespace {

namespace stdfs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// text with each of the count occurrences of from replaced by to; there must be exactly count,
// so the test and the guide's file cannot drift apart unnoticed.
std::string replaceEach(std::string text, const std::string& from, const std::string& to,
                        size_t count = 1) {
  std::vector<size_t> at;
  for (size_t i = text.find(from); i != std::string::npos; i = text.find(from, i + 1)) {
    at.push_back(i);
  }
  if (at.size() != count) {
    ADD_FAILURE() << "the guide's file should hold \"" << from << "\" " << count << " times, not "
                  << at.size();
    return text;
  }
  for (auto i = at.rbegin(); i != at.rend(); ++i) text.replace(*i, from.size(), to);
  return text;
}

// A guide's file from docs/nginx/ with what every operator replaces replaced: the address (this
// loopback port) and the certificate. old_nginx takes the guide's way for nginx before 1.25.1.
std::string guideFile(const std::string& name, bool old_nginx) {
  std::string conf = readAll(std::string(ZELKA_SOURCE_DIR) + "/docs/nginx/" + name);
  conf = replaceEach(conf, "    listen 443 ssl;\n",
                     old_nginx ? "    listen 127.0.0.1:@PORT@ ssl http2;\n"
                               : "    listen 127.0.0.1:@PORT@ ssl;\n");
  conf = replaceEach(conf, "    listen [::]:443 ssl;\n", "");
  if (old_nginx) conf = replaceEach(conf, "    http2 on;\n", "");
  conf = replaceEach(conf, "/etc/ssl/zelka/fullchain.pem", "@CERT@");
  conf = replaceEach(conf, "/etc/ssl/zelka/privkey.pem", "@KEY@");
  return conf;
}

// nginx with a guide's file made by configure(old_nginx), and prefix before it in the http {}
// context: the file for nginx 1.25.1 and later, else (nginx refuses "http2 on") the older way.
std::unique_ptr<ztest::NginxServer> startGuide(
    const std::function<std::string(bool old_nginx)>& configure, const std::string& prefix = "") {
  try {
    return std::make_unique<ztest::NginxServer>(prefix + configure(false));
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find("\"http2\"") == std::string::npos) throw;
    return std::make_unique<ztest::NginxServer>(prefix + configure(true));
  }
}

// The origin's file, serving the web root root.
std::string originConfiguration(const std::string& root, bool old_nginx) {
  return replaceEach(guideFile("zelka.conf", old_nginx), "root /srv/zelka;", "root " + root + ";");
}

class NginxGuideE2E : public e2e::PlayerTest {
 protected:
  // The player's run on install, through the server that cert_file vouches for.
  e2e::Outcome RunPlayer(const std::string& manifest_url, const std::string& cert_file,
                         const std::string& install) {
    return e2e::Execute(
        PlayerRun({"-manifest", manifest_url, "-dir", install, "-no-launch", "-no-self-update"},
                  {"SSL_CERT_FILE=" + cert_file, "SSL_CERT_DIR="}));
  }
};

// The guide quotes the files the tests run: the origin's whole, and every line of its excerpt
// of the cache node's as the file has it (comments aside), so neither drifts from what is tested.
TEST(NginxGuide, QuotesTheFilesTheTestsRun) {
  const std::string guide = readAll(std::string(ZELKA_SOURCE_DIR) + "/docs/operator.md");
  const std::string origin = readAll(std::string(ZELKA_SOURCE_DIR) + "/docs/nginx/zelka.conf");
  ASSERT_FALSE(origin.empty());
  EXPECT_NE(guide.find("```nginx\n" + origin + "```\n"), std::string::npos)
      << "docs/operator.md should quote docs/nginx/zelka.conf whole";

  const std::string cache = readAll(std::string(ZELKA_SOURCE_DIR) + "/docs/nginx/zelka-cache.conf");
  auto trimmed = [](std::string line) {
    line.erase(0, line.find_first_not_of(' '));
    return line;
  };
  std::set<std::string> lines;
  std::istringstream in(cache);
  for (std::string line; std::getline(in, line);) lines.insert(trimmed(line));
  const size_t at = guide.find("        slice 1m;\n");
  ASSERT_NE(at, std::string::npos) << "docs/operator.md should quote the cache node's slices";
  const size_t begin = guide.rfind("```nginx\n", at), end = guide.find("```\n", at);
  ASSERT_NE(begin, std::string::npos);
  std::istringstream excerpt(guide.substr(begin + 9, end - begin - 9));
  int quoted = 0;
  for (std::string line; std::getline(excerpt, line);) {
    line = trimmed(line);
    if (line.empty() || line.starts_with("#")) continue;
    EXPECT_TRUE(lines.contains(line)) << "not in docs/nginx/zelka-cache.conf: " << line;
    ++quoted;
  }
  EXPECT_GE(quoted, 10);
}

// One line of the access log (see ztest::NginxServer).
struct Logged {
  std::string status, method, uri, protocol, range, if_none_match, if_modified_since;
};

std::vector<Logged> parse(const std::vector<std::string>& lines) {
  std::vector<Logged> out;
  for (const std::string& line : lines) {
    std::vector<std::string> f;
    std::stringstream s(line);
    for (std::string field; std::getline(s, field, '|');) f.push_back(field);
    f.resize(7);
    out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
  }
  return out;
}

TEST_F(NginxGuideE2E, InstallNotModifiedResumeAndNothingOfTheTool) {
  if (!ztest::HaveNginx()) GTEST_SKIP() << "nginx is not installed";
  const std::string platform(buildinfo::HostPlatform());

  // A file large enough to be cut in two, with content that does not repeat.
  std::string big;
  for (int i = 0; big.size() < 600'000; ++i) big += base::Format("%08d\n", i);
  tmp_.Write("game/data/big.bin", big);
  tmp_.Write("game/" + platform + "/client/cuo", "#!/bin/sh\n");
  ::chmod(tmp_.Path("game/" + platform + "/client/cuo").c_str(), 0755);
  std::string key = tmp_.Write("signing.key", std::string(ztest::kTestSeedHex) + "\n");
  ::chmod(key.c_str(), 0600);
  publish::BuildOptions o;
  o.key_file = key;
  o.in = tmp_.Path("game");
  o.out = tmp_.Path("www/patch");
  o.version = "r1";
  o.platform_dirs = {platform};
  ASSERT_TRUE(publish::Build(o).ok());
  // What the tool keeps beside the published pair while it works, as a crash would leave it.
  tmp_.Write("www/patch/.zelka-publish.lock", "");
  tmp_.Write("www/patch/files/.incoming.4242-0a1b2c3d.part", "half a file");
  tmp_.Write("www/patch/.manifest.json.4242-0a1b2c3d.part", "half a manifest");
  const std::string big_digest = [&] {
    for (const auto& e : stdfs::directory_iterator(tmp_.Path("www/patch/files"))) {
      if (e.is_directory() && stdfs::exists(e.path() / "big.bin"))
        return e.path().filename().string();
    }
    return std::string();
  }();
  ASSERT_FALSE(big_digest.empty());
  tmp_.Write("www/patch/files/" + big_digest + "/.big.bin.4242-0a1b2c3d.part", "staging");
  tmp_.Write("www/patch/keys/.1.json.4242-0a1b2c3d.part", "half a key document");

  // An nginx whose operator compresses everything in the http {} context, as many do: the
  // guide's file must keep files/ uncompressed all the same.
  const std::string compress_all = "  gzip on;\n  gzip_types *;\n  gzip_min_length 1;\n";
  std::unique_ptr<ztest::NginxServer> nginx =
      startGuide([&](bool old_nginx) { return originConfiguration(tmp_.Path("www"), old_nginx); },
                 compress_all);

  auto player = [&](const std::string& install) {
    return RunPlayer(nginx->URL("/patch/manifest.json"), nginx->CertFile(), install);
  };
  const std::string manifest_uri = "/patch/manifest.json";
  const std::string big_uri = "/patch/files/" + big_digest + "/big.bin";

  {
    SCOPED_TRACE("install");
    e2e::Outcome first = player(tmp_.Path("install"));
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(readAll(tmp_.Path("install/data/big.bin")) == big) << first.out;
    std::vector<Logged> log = parse(nginx->Log(4));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].uri, manifest_uri);
    EXPECT_EQ(log[0].status, "200");
    EXPECT_EQ(log[0].protocol, "HTTP/2.0") << "the far players' fast path";
  }
  {
    SCOPED_TRACE("the next run");
    const size_t before = nginx->Log(0).size();
    e2e::Outcome second = player(tmp_.Path("install"));
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("surum r1: 2 dosya guncel, 0 dosya guncellendi (0 bayt)"),
              std::string::npos)
        << second.out;
    std::vector<Logged> log = parse(nginx->Log(before + 2));
    ASSERT_GE(log.size(), before + 2);
    const Logged& m = log[before];
    EXPECT_EQ(m.uri, manifest_uri);
    EXPECT_EQ(m.status, "304") << "asked with If-None-Match " << m.if_none_match
                               << ", If-Modified-Since " << m.if_modified_since;
    EXPECT_EQ(log[before + 1].uri, manifest_uri + ".sig");
    EXPECT_EQ(log[before + 1].status, "200");
  }
  {
    SCOPED_TRACE("a resume");
    tmp_.Write("resumed/data/big.bin.part", big.substr(0, 300'000));
    const size_t before = nginx->Log(0).size();
    e2e::Outcome third = player(tmp_.Path("resumed"));
    ASSERT_EQ(third.status, 0) << third.out << third.err;
    EXPECT_TRUE(readAll(tmp_.Path("resumed/data/big.bin")) == big) << third.out;
    bool ranged = false;
    for (size_t i = 0; const Logged& l : parse(nginx->Log(before + 4))) {
      if (i++ < before || l.uri != big_uri) continue;
      EXPECT_EQ(l.status, "206");
      EXPECT_EQ(l.range, "bytes=300000-");
      ranged = true;
    }
    EXPECT_TRUE(ranged) << "big.bin was not asked for";
  }
  {
    SCOPED_TRACE("what is not served");
    ztest::EnvGuard trust("SSL_CERT_FILE", nginx->CertFile());
    http::Client client(http::DefaultSettings());
    const base::Context ctx = base::Context::Background();
    for (const std::string& path : {std::string("/patch/.zelka-publish.lock"),
                                    std::string("/patch/files/.incoming.4242-0a1b2c3d.part"),
                                    std::string("/patch/.manifest.json.4242-0a1b2c3d.part"),
                                    "/patch/files/" + big_digest + "/.big.bin.4242-0a1b2c3d.part",
                                    std::string("/patch/releases/r1/manifest.json"),
                                    std::string("/patch/keys/.1.json.4242-0a1b2c3d.part"),
                                    std::string("/patch/"), std::string("/index.html")}) {
      base::Result<http::Response> got = client.Get(ctx, nginx->URL(path), {});
      ASSERT_TRUE(got.ok()) << path << ": " << got.error().message();
      EXPECT_EQ(got->status(), 404) << path;
    }
    // The two documents carry the same caching rule, and so do the documents of trust beside
    // them; the files are cached for good and never compressed, so ranges stay possible.
    for (const char* name : {"manifest.json.sigs", "keys.json", "keys.json.sigs", "programs.json",
                             "programs.json.sigs", "keys/1.json", "keys/1.json.sigs"}) {
      tmp_.Write(std::string("www/patch/") + name, "{}");
    }
    for (const std::string& path :
         {manifest_uri, manifest_uri + ".sig", manifest_uri + ".sigs",
          std::string("/patch/keys.json"), std::string("/patch/keys.json.sigs"),
          std::string("/patch/programs.json"), std::string("/patch/programs.json.sigs"),
          std::string("/patch/keys/1.json"), std::string("/patch/keys/1.json.sigs")}) {
      base::Result<http::Response> got = client.Get(ctx, nginx->URL(path), {});
      ASSERT_TRUE(got.ok()) << path;
      EXPECT_EQ(got->status(), 200) << path;
      EXPECT_EQ(got->Header("Cache-Control"), "no-cache, must-revalidate") << path;
    }
    base::Result<http::Response> file =
        client.Get(ctx, nginx->URL(big_uri), {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->Header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(file->Header("Content-Encoding"), "");
  }
}

// The cache node's file in front of the origin's: two players install a release through it,
// then update a large file changed in two places. The changed pieces reach the launchers as
// ranges through the cache, and the cache asks the origin only for the 1 MiB slices they touch,
// each once for both players: a plain proxy_cache would fetch the whole file once for each of
// the ranges under way.
TEST_F(NginxGuideE2E, CacheNodeFetchesOnlyTheSlicesAnUpdateTouches) {
  if (!ztest::HaveNginx()) GTEST_SKIP() << "nginx is not installed";
  const std::string platform(buildinfo::HostPlatform());
  constexpr size_t kMiB = 1024 * 1024;
  constexpr size_t kSize = 6 * kMiB;
  std::string big(kSize, '\0');
  std::mt19937_64 random(31);
  for (char& c : big) c = static_cast<char>(random());
  tmp_.Write("game/data/big.bin", big);
  tmp_.Write("game/" + platform + "/client/cuo", "#!/bin/sh\n");
  ::chmod(tmp_.Path("game/" + platform + "/client/cuo").c_str(), 0755);
  std::string key = tmp_.Write("signing.key", std::string(ztest::kTestSeedHex) + "\n");
  ::chmod(key.c_str(), 0600);
  auto publishRelease = [&](const std::string& version) {
    publish::BuildOptions o;
    o.key_file = key;
    o.in = tmp_.Path("game");
    o.out = tmp_.Path("www/patch");
    o.version = version;
    o.platform_dirs = {platform};
    base::Error err = publish::Build(o);
    EXPECT_FALSE(err) << err.message();
  };
  publishRelease("r1");

  std::unique_ptr<ztest::NginxServer> origin =
      startGuide([&](bool old_nginx) { return originConfiguration(tmp_.Path("www"), old_nginx); });
  const std::string origin_address = origin->URL("");
  std::unique_ptr<ztest::NginxServer> cache;
  try {
    cache = startGuide([&](bool old_nginx) {
      std::string conf = guideFile("zelka-cache.conf", old_nginx);
      conf = replaceEach(conf, "https://origin.example.net", origin_address, 4);
      conf = replaceEach(conf, "/var/cache/nginx/zelka", tmp_.Path("cache"));
      // The origin's certificate is checked, against the test's own.
      return replaceEach(conf, "/etc/ssl/certs/ca-certificates.crt", origin->CertFile());
    });
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find("unknown directive \"slice\"") == std::string::npos) throw;
    GTEST_SKIP() << "this nginx has no slice module";
  }
  const std::string url = cache->URL("/patch/manifest.json");
  for (const char* install : {"one", "two"}) {
    e2e::Outcome first = RunPlayer(url, cache->CertFile(), tmp_.Path(install));
    ASSERT_EQ(first.status, 0) << first.out << first.err;
  }

  // Two edits, each inside one slice, far from the others.
  for (size_t at : {kMiB + kMiB / 2, 4 * kMiB + kMiB / 2}) {
    for (size_t i = 0; i < 3000; ++i) big[at + i] = static_cast<char>(random());
  }
  tmp_.Write("game/data/big.bin", big);
  publishRelease("r2");
  std::string big_uri;
  for (const auto& e : stdfs::directory_iterator(tmp_.Path("www/patch/files"))) {
    if (e.is_directory() && stdfs::exists(e.path() / "big.bin") &&
        readAll((e.path() / "big.bin").string()) == big) {
      big_uri = "/patch/files/" + e.path().filename().string() + "/big.bin";
    }
  }
  ASSERT_FALSE(big_uri.empty());

  struct Seen {
    std::vector<Logged> cache, origin;
  };
  auto update = [&](const char* install) {
    const size_t cache_before = cache->Log(0).size(), origin_before = origin->Log(0).size();
    e2e::Outcome out = RunPlayer(url, cache->CertFile(), tmp_.Path(install));
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_TRUE(readAll(tmp_.Path(std::string(install) + "/data/big.bin")) == big) << out.out;
    Seen seen;
    for (size_t i = 0; const Logged& l : parse(cache->Log(cache_before + 1))) {
      if (i++ >= cache_before && l.uri == big_uri) seen.cache.push_back(l);
    }
    for (size_t i = 0; const Logged& l : parse(origin->Log(0))) {
      if (i++ >= origin_before && l.uri == big_uri) seen.origin.push_back(l);
    }
    return seen;
  };
  // Every slice the origin sends is one aligned 1 MiB piece, and it sends each once for both
  // players: the two edits touch two slices, and a range that carries If-Range (the launcher's
  // later ranges of a file do) makes nginx read the file's first slice too, to check it.
  std::set<std::string> slices;
  auto fromOrigin = [&](const std::vector<Logged>& origin_log) {
    for (const Logged& l : origin_log) {
      EXPECT_EQ(l.status, "206") << l.range;
      long long first = -1, last = -1;
      ASSERT_EQ(std::sscanf(l.range.c_str(), "bytes=%lld-%lld", &first, &last), 2) << l.range;
      EXPECT_EQ(first % static_cast<long long>(kMiB), 0) << l.range;
      EXPECT_EQ(last - first + 1, static_cast<long long>(kMiB)) << l.range;
      EXPECT_TRUE(slices.insert(l.range).second) << l.range << " asked for twice";
    }
  };
  for (const char* install : {"one", "two"}) {
    SCOPED_TRACE(std::string("the update of player ") + install);
    Seen seen = update(install);
    ASSERT_FALSE(seen.cache.empty());
    for (const Logged& l : seen.cache) {
      EXPECT_EQ(l.status, "206") << "the launcher asked the cache for pieces: " << l.range;
    }
    fromOrigin(seen.origin);
  }
  EXPECT_GE(slices.size(), 2u);
  EXPECT_LE(slices.size(), 3u) << "of 6 slices, for two edits";
  {
    SCOPED_TRACE("a run with nothing new");
    const size_t before = origin->Log(0).size();
    e2e::Outcome out = RunPlayer(url, cache->CertFile(), tmp_.Path("one"));
    ASSERT_EQ(out.status, 0) << out.out << out.err;
    std::vector<Logged> log = parse(origin->Log(before + 2));
    ASSERT_GE(log.size(), before + 2);
    EXPECT_EQ(log[before].uri, "/patch/manifest.json");
    EXPECT_EQ(log[before].status, "304") << "the origin answers the condition through the node";
    EXPECT_EQ(log[before + 1].uri, "/patch/manifest.json.sig");
  }
  {
    SCOPED_TRACE("the documents of trust, never kept by the node");
    tmp_.Write("www/patch/keys.json", "{\"version\": 1}");
    ztest::EnvGuard trust("SSL_CERT_FILE", cache->CertFile());
    http::Client client(http::DefaultSettings());
    const size_t before = origin->Log(0).size();
    for (int i = 0; i < 2; ++i) {
      base::Result<http::Response> got =
          client.Get(base::Context::Background(), cache->URL("/patch/keys.json"), {});
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->status(), 200);
    }
    std::vector<Logged> log = parse(origin->Log(before + 2));
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_EQ(log[before].uri, "/patch/keys.json");
    EXPECT_EQ(log[before + 1].uri, "/patch/keys.json");
  }
}

}  // namespace
