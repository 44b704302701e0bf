// The operator guide's nginx configuration (docs/nginx/zelka.conf), as an operator copies it,
// serving a folder published by the publishing tool to the real launcher: an install, a second
// run answered 304 for the manifest, a download resumed with a range, and nothing of the tool's
// own files served.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/zelka-publish/publish.h"
#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/http/http.h"
#include "internal/testing/testing.h"
#include "internal/testing/tlsserver.h"
#include "tests/e2e.h"

namespace {

namespace stdfs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// text with from replaced by to; from must be there exactly once, so the test and the guide's
// file cannot drift apart unnoticed.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    ADD_FAILURE() << "docs/nginx/zelka.conf should hold exactly one \"" << from << "\"";
    return text;
  }
  return text.replace(at, from.size(), to);
}

// The guide's file with what an operator replaces replaced: the address (this loopback port),
// the certificate, the web root. old_nginx takes the guide's way for nginx before 1.25.1.
std::string guideConfiguration(const std::string& root, bool old_nginx) {
  std::string conf = readAll(std::string(ZELKA_SOURCE_DIR) + "/docs/nginx/zelka.conf");
  conf = replaceOnce(conf, "    listen 443 ssl;\n",
                     old_nginx ? "    listen 127.0.0.1:@PORT@ ssl http2;\n"
                               : "    listen 127.0.0.1:@PORT@ ssl;\n");
  conf = replaceOnce(conf, "    listen [::]:443 ssl;\n", "");
  if (old_nginx) conf = replaceOnce(conf, "    http2 on;\n", "");
  conf = replaceOnce(conf, "/etc/ssl/zelka/fullchain.pem", "@CERT@");
  conf = replaceOnce(conf, "/etc/ssl/zelka/privkey.pem", "@KEY@");
  conf = replaceOnce(conf, "root /srv/zelka;", "root " + root + ";");
  return conf;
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

TEST(NginxGuideE2E, InstallNotModifiedResumeAndNothingOfTheTool) {
  if (!ztest::HaveNginx()) GTEST_SKIP() << "nginx is not installed";
  ztest::TempDir tmp;
  const std::string platform(buildinfo::HostPlatform());

  // A file large enough to be cut in two, with content that does not repeat.
  std::string big;
  for (int i = 0; big.size() < 600'000; ++i) big += base::Format("%08d\n", i);
  tmp.Write("game/data/big.bin", big);
  tmp.Write("game/" + platform + "/client/cuo", "#!/bin/sh\n");
  ::chmod(tmp.Path("game/" + platform + "/client/cuo").c_str(), 0755);
  std::string key = tmp.Write("signing.key", std::string(ztest::kTestSeedHex) + "\n");
  ::chmod(key.c_str(), 0600);
  publish::BuildOptions o;
  o.key_file = key;
  o.in = tmp.Path("game");
  o.out = tmp.Path("www/patch");
  o.version = "r1";
  o.platform_dirs = {platform};
  ASSERT_TRUE(publish::Build(o).ok());
  // What the tool keeps beside the published pair while it works, as a crash would leave it.
  tmp.Write("www/patch/.zelka-publish.lock", "");
  tmp.Write("www/patch/files/.incoming.4242-0a1b2c3d.part", "half a file");
  tmp.Write("www/patch/.manifest.json.4242-0a1b2c3d.part", "half a manifest");
  const std::string big_digest = [&] {
    for (const auto& e : stdfs::directory_iterator(tmp.Path("www/patch/files"))) {
      if (e.is_directory() && stdfs::exists(e.path() / "big.bin"))
        return e.path().filename().string();
    }
    return std::string();
  }();
  ASSERT_FALSE(big_digest.empty());
  tmp.Write("www/patch/files/" + big_digest + "/.big.bin.4242-0a1b2c3d.part", "staging");
  tmp.Write("www/patch/keys/.1.json.4242-0a1b2c3d.part", "half a key document");

  // An nginx whose operator compresses everything in the http {} context, as many do: the
  // guide's file must keep files/ uncompressed all the same.
  const std::string compress_all = "  gzip on;\n  gzip_types *;\n  gzip_min_length 1;\n";
  std::unique_ptr<ztest::NginxServer> nginx;
  try {
    nginx = std::make_unique<ztest::NginxServer>(compress_all +
                                                 guideConfiguration(tmp.Path("www"), false));
  } catch (const std::runtime_error& e) {
    // The guide's line for nginx before 1.25.1, which has no "http2" directive.
    ASSERT_NE(std::string(e.what()).find("\"http2\""), std::string::npos) << e.what();
    nginx = std::make_unique<ztest::NginxServer>(compress_all +
                                                 guideConfiguration(tmp.Path("www"), true));
  }

  const std::string exe = tmp.Path("launcher/zelka-launcher");
  stdfs::create_directories(tmp.Path("launcher"));
  ASSERT_TRUE(e2e::CopyExecutable(e2e::TestLauncher(), exe));
  auto player = [&](const std::string& install) {
    e2e::Run r;
    r.argv = {exe,          "-manifest",      nginx->URL("/patch/manifest.json"), "-dir", install,
              "-no-launch", "-no-self-update"};
    r.env = e2e::BaseEnv(tmp.path());
    std::erase_if(r.env, [](const std::string& e) { return e.starts_with("SSL_CERT_"); });
    r.env.push_back("SSL_CERT_FILE=" + nginx->CertFile());
    r.env.push_back("SSL_CERT_DIR=");
    return e2e::Execute(r);
  };
  const std::string manifest_uri = "/patch/manifest.json";
  const std::string big_uri = "/patch/files/" + big_digest + "/big.bin";

  {
    SCOPED_TRACE("install");
    e2e::Outcome first = player(tmp.Path("install"));
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(readAll(tmp.Path("install/data/big.bin")) == big) << first.out;
    std::vector<Logged> log = parse(nginx->Log(4));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].uri, manifest_uri);
    EXPECT_EQ(log[0].status, "200");
    EXPECT_EQ(log[0].protocol, "HTTP/2.0") << "the far players' fast path";
  }
  {
    SCOPED_TRACE("the next run");
    const size_t before = nginx->Log(0).size();
    e2e::Outcome second = player(tmp.Path("install"));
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
    tmp.Write("resumed/data/big.bin.part", big.substr(0, 300'000));
    const size_t before = nginx->Log(0).size();
    e2e::Outcome third = player(tmp.Path("resumed"));
    ASSERT_EQ(third.status, 0) << third.out << third.err;
    EXPECT_TRUE(readAll(tmp.Path("resumed/data/big.bin")) == big) << third.out;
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
      tmp.Write(std::string("www/patch/") + name, "{}");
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

}  // namespace
