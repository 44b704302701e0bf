// keygen, and build: what it refuses before writing anything, and a publication that verifies.

#include "cmd/zelka-publish/publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "cmd/zelka-publish/build_test_fixture.h"
#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/manifest.h"
#include "internal/testing/testing.h"

namespace publish {
namespace {

namespace stdfs = std::filesystem;

// Exercises Keygen, Build and Verify on real temporary folders and compares what comes back: error
// texts, manifest fields and the files on disk. Refusals of paths, texts, links and versions are
// tables whose cases get their own TempDir and their own copy of the fixture's options, so no case
// sees another's files, and they end by checking that the publish folder was not created. The
// publishing test is one sequence in the fixture's folder instead: build, read the manifest,
// verify from disk, verify over HTTP, then damage the manifest and expect a refusal. Its steps
// depend on that order.
TEST(Keygen, PrivateFileIsOwnerOnlyAndNeverReplaced) {
  ztest::TempDir tmp;
  base::Result<std::string> pub = Keygen(tmp.Path("signing.key"));
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Path("signing.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The two halves belong together: a signature with the file's key verifies under the
  // printed public key.
  std::string seed_hex = ztest::ReadFileOrDie(tmp.Path("signing.key"));
  // 64 hex digits, two for each byte of the 32-byte seed, and a final newline, which the substr
  // below drops before decoding.
  ASSERT_EQ(seed_hex.size(), 65u);
  auto seed = crypto::HexDecode(seed_hex.substr(0, 64));
  auto key = manifest::ParsePublicKey(*pub);
  ASSERT_TRUE(key.ok());
  const std::string doc = "{\"format\":1}";
  // The signature covers the raw bytes of the document, while Verify takes it as Base64 text,
  // hence the encoding on the next line.
  auto sig = crypto::Ed25519Sign(
      *seed, std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
  EXPECT_TRUE(manifest::Verify(*key, doc, crypto::Base64Encode(*sig)).ok());

  // A second run on the same path has to fail and leave the first key byte for byte: a replaced
  // key could no longer sign for the public key already handed out.
  base::Result<std::string> again = Keygen(tmp.Path("signing.key"));
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(ztest::ReadFileOrDie(tmp.Path("signing.key")), seed_hex) << "the key was replaced";
}

TEST_F(BuildTest, RefusesWhatTheLauncherRefusesBeforeWritingAnything) {
  // The last two cases are pairs whose bytes differ but whose names meet: an e with acute accent
  // as one code point and as e plus a combining accent, then capital sigma and final sigma, which
  // are equal once case is folded.
  struct Case {
    std::vector<std::string> files;
    // Compared in full, so quoting counts too: the file x\y is reported with its backslash
    // doubled, while valid non-ASCII text appears unescaped.
    std::string message;
  } cases[] = {
      // Sorted by source, the platform's x.part comes before the shared x: a launcher would
      // install x.part's content as x.
      {{"darwin-arm64/x.part", "x"},
       R"(platform darwin-arm64: "x.part" is both a listed file and the staging file of "x")"},
      {{"data/Map.PART", "data/map"},
       R"(platform all: "data/Map.PART" is both a listed file and the staging file of "data/map")"},
      {{"data/a:b"}, "file \"data/a:b\": path must be relative with forward slashes"},
      {{"Art.mul", "art.mul"}, "file \"art.mul\" listed twice for all"},
      {{"x\\y"}, "file \"x\\\\y\": path must be relative with forward slashes"},
      {{"client/cuo.exe"},
       "client program \"client/cuo\" for darwin-arm64 is not among the published files"},
      // The launcher's own files, and trees that no Mac's disk can hold, for any platform.
      {{".zelka-state.json"},
       R"(file ".zelka-state.json": name is reserved for the launcher's own files)"},
      {{"darwin-arm64/.Zelka-Lock.PART"},
       R"(file ".Zelka-Lock.PART": name is reserved for the launcher's own files)"},
      {{"x", "x.part/y"},
       R"(platform all: "x.part" is both the staging file of "x" and a folder of "x.part/y")"},
      {{"darwin-arm64/x", "x/y"},
       R"(platform darwin-arm64: "x" is both a listed file and a folder of "x/y")"},
      {{"caf\xc3\xa9", "cafe\xcc\x81"},
       "platform all: \"cafe\xcc\x81\" and \"caf\xc3\xa9\" name one file on the install disk"},
      {{"linux-amd64/\xce\xa3", "linux-amd64/\xcf\x82"},
       "platform linux-amd64: \"\xce\xa3\" and \"\xcf\x82\" name one file on the install disk"},
  };
  for (const auto& c : cases) {
    ztest::TempDir dir;
    for (const auto& f : c.files) dir.Write("game/" + f, "content");
    BuildOptions o = o_;
    // Set for every case, although none of them supplies client/cuo for darwin-arm64. The other
    // cases still expect their own message, so this also pins the order: Build must report a bad
    // path before a missing client program.
    o.clients = {"darwin-arm64=client/cuo"};
    // Makes a top folder of that name the tree of one platform: darwin-arm64/x.part is published
    // as x.part for darwin-arm64, while x, outside such a folder, is for all. That is how the two
    // can collide.
    o.platform_dirs = {"darwin-arm64", "linux-amd64"};
    o.in = dir.Path("game");
    o.out = dir.Path("pub");
    base::Error err = Build(o);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(stdfs::exists(o.out)) << c.message;
  }
}

// What is signed must be what a launcher reads back, and a launcher reads a byte that is not
// valid UTF-8 as U+FFFD: such a text is refused before anything is written.
TEST_F(BuildTest, RefusesTextsThatAreNotUTF8) {
  // The cases put bad bytes in a file path, a platform folder, the version, a client argument and
  // a client program. The version's \xed\xa0\x80 has the shape of a three-byte sequence but would
  // decode to the surrogate U+D800, so a check of lead and continuation bytes alone would let it
  // through.
  struct Case {
    std::string file;  // below the input folder
    std::function<void(BuildOptions&)> change;
    // Written as raw literals: \xff here is four characters, where the input holds the single
    // byte. Build has to print the bad byte escaped, which keeps the message itself valid text.
    std::string message;
  } cases[] = {
      {"data/\xff.bin", [](BuildOptions&) {}, R"(file "data/\xff.bin" is not valid UTF-8)"},
      {"\xc3(/a", [](BuildOptions& o) { o.platform_dirs = {"\xc3("}; },
       R"(platform "\xc3(" is not valid UTF-8)"},
      {"a", [](BuildOptions& o) { o.version = "1.\xed\xa0\x80"; },
       R"(version "1.\xed\xa0\x80" is not valid UTF-8)"},
      {"a",
       [](BuildOptions& o) {
         // 0xe9 opens a three-byte sequence, but the string ends there. The valid "-x" before it
         // checks that the message names the offending argument and not just the first one.
         o.client_args = {"-x", "caf\xe9"};
       },
       R"(client argument "caf\xe9" is not valid UTF-8)"},
      {"a", [](BuildOptions& o) { o.clients = {"darwin-arm64=a\x80"}; },
       R"(client program "a\x80" is not valid UTF-8)"},
  };
  for (const auto& c : cases) {
    ztest::TempDir dir;
    dir.Write("game/" + c.file, "content");
    BuildOptions o = o_;
    o.in = dir.Path("game");
    o.out = dir.Path("pub");
    // Applied last, so that a case can override what the fixture set, such as the version.
    c.change(o);
    EXPECT_EQ(Build(o).message(), c.message);
    EXPECT_FALSE(stdfs::exists(o.out)) << c.message;
  }

  // Valid UTF-8 of every length is published as it is.
  tmp_.Write("game/\xc3\xa4/\xe2\x82\xac\xf0\x9f\x8e\xae", "x");
  // With the path above, this covers sequences of two bytes (\xc3\xa4), three (\xe2\x82\xac) and
  // four (\xf0\x9f\x8e\xae), next to plain ASCII.
  o_.version = "s\xc3\xbcr\xc3\xbcm";
  ASSERT_TRUE(Build(o_).ok());
  auto m = manifest::Parse(ztest::ReadFileOrDie(tmp_.Path("pub/manifest.json")));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Version, o_.version);
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].Path, "\xc3\xa4/\xe2\x82\xac\xf0\x9f\x8e\xae");
}

TEST_F(BuildTest, PublishesAFolderThatVerifies) {
  tmp_.Write("game/data/map 0.mul", "map");
  tmp_.Write("game/darwin-arm64/client/cuo", "#!/bin/sh\n");
  ::chmod(tmp_.Path("game/darwin-arm64/client/cuo").c_str(), 0755);
  tmp_.Write("game/linux-amd64/client/cuo", "elf");
  o_.platform_dirs = {"darwin-arm64", "linux-amd64"};
  o_.clients = {"darwin-arm64=client/cuo"};
  o_.client_args = {"-shard", "zelka"};
  ASSERT_TRUE(Build(o_).ok());

  std::string doc = ztest::ReadFileOrDie(tmp_.Path("pub/manifest.json"));
  auto m = manifest::Parse(doc);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The two client/cuo entries share a path but not a platform, so they count as separate files
  // and not as a duplicate.
  ASSERT_EQ(m->Files.size(), 3u);
  const manifest::File* map = nullptr;
  for (const auto& f : m->Files) {
    if (f.Path == "data/map 0.mul") map = &f;
    if (f.Path == "client/cuo" && f.Platform == "darwin-arm64") {
      EXPECT_TRUE(f.Exec);
    }
  }
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->Platform, "all");
  // Only the last part of the path goes into the URL, without data/, and its space is escaped as
  // %20. On disk the name keeps the space, as the next check shows.
  EXPECT_EQ(map->URL, "files/" + map->SHA256 + "/map%200.mul");
  EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("pub/files/" + map->SHA256 + "/map 0.mul")), "map");
  EXPECT_EQ(m->Client.Args, (std::vector<std::string>{"-shard", "zelka"}));
  EXPECT_FALSE(stdfs::exists(tmp_.Path("pub/manifest.json.part")));
  // No staging file is left anywhere, and the archive holds the pair alone.
  std::vector<std::string> entries;
  for (const auto& e : stdfs::recursive_directory_iterator(o_.out)) {
    std::string rel = e.path().lexically_relative(o_.out).generic_string();
    // What lies below files/ is named by digest and left out of the comparison. The folder itself
    // has no trailing slash in rel, so "files" stays in the list.
    if (!rel.starts_with("files/")) entries.push_back(rel);
  }
  // Directory iteration has no defined order.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::string>{"files", "manifest.json", "manifest.json.sig", "releases",
                                      "releases/2026.12", "releases/2026.12/manifest.json",
                                      "releases/2026.12/manifest.json.sig"}));

  base::Result<std::string> report = Verify(Verifier("darwin-arm64"));
  ASSERT_TRUE(report.ok()) << report.error().message();
  // "map" is 3 bytes and "#!/bin/sh\n" is 10, which makes 13. The linux-amd64 client must not be
  // counted.
  EXPECT_NE(report->find("2 files, 13 bytes for darwin-arm64"), std::string::npos) << *report;

  // Given the URL, the documents are fetched as a launcher fetches them, under its name.
  {
    ztest::HttpServer srv;
    // The handler runs on the server's threads while the test reads the list from its own.
    std::mutex mu;
    std::vector<std::string> requests;  // path and User-Agent
    srv.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(req.path + " " + req.get_header_value("User-Agent"));
      // Unhandled lets the request go on to the mount point; the handler only records it.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    ASSERT_TRUE(srv.server().set_mount_point("/patch", o_.out));
    srv.Start();
    VerifyOptions remote = Verifier("darwin-arm64");
    remote.source = srv.URL("/patch/manifest.json");
    base::Result<std::string> fetched = Verify(remote);
    ASSERT_TRUE(fetched.ok()) << fetched.error().message();
    const std::string agent = " zelka-launcher/" + std::string(buildinfo::LauncherVersion()) +
                              " (" + std::string(buildinfo::HostPlatform()) + ")";
    std::lock_guard<std::mutex> lock(mu);
    // The whole list is compared, so the manifest must be asked for first, then its signature, and
    // nothing else: content files are not fetched when the source is a URL.
    EXPECT_EQ(requests, (std::vector<std::string>{"/patch/manifest.json" + agent,
                                                  "/patch/manifest.json.sig" + agent}));
  }

  // One byte changed after signing: refused as the launcher refuses it.
  doc[doc.size() - 2] = ' ';
  // The signature file stays as it was and the length does not change, so only the check of the
  // signature over the bytes can notice.
  tmp_.Write("pub/manifest.json", doc);
  base::Result<std::string> tampered = Verify(Verifier("darwin-arm64"));
  ASSERT_FALSE(tampered.ok());
  EXPECT_TRUE(tampered.error().Is(manifest::ErrUntrustedManifest));
  EXPECT_EQ(tampered.error().message(), "untrusted manifest: manifest signature is invalid");
}

TEST_F(BuildTest, RefusesLinksAndVersionsThatCannotNameARelease) {
  struct Case {
    std::string version;
    // The target is stored in the link as written, and the message has to quote that same text.
    // With an empty link, the case tests the version alone.
    std::string link, target;  // a link below game/ when set
    std::string message;       // "$IN" stands for the input folder
  } cases[] = {
      {"r1", "data/art.mul", "../real/art.mul",
       "$IN/data/art.mul is a symbolic link (to \"../real/art.mul\"): links cannot be published; "
       "replace it with what it points to, or remove it"},
      {"r1", "Client.app/Contents/Frameworks/A.framework/Versions/Current", "A",
       "$IN/Client.app/Contents/Frameworks/A.framework/Versions/Current is a symbolic link (to "
       "\"A\"): links cannot be published; replace it with what it points to, or remove it"},
      {"a/b", "", "",
       "version \"a/b\" cannot name a release folder: use one name without \"/\", "
       "\":\" or \"\\\" that does not start with \".\""},
      {".r1", "", "",
       "version \".r1\" cannot name a release folder: use one name without \"/\", "
       "\":\" or \"\\\" that does not start with \".\""},
      {"..", "", "",
       "version \"..\" cannot name a release folder: use one name without \"/\", "
       "\":\" or \"\\\" that does not start with \".\""},
  };
  for (const auto& c : cases) {
    ztest::TempDir dir;
    dir.Write("game/data/map.mul", "map");
    dir.Write("real/art.mul", "art");
    dir.Write("game/Client.app/Contents/Frameworks/A.framework/Versions/A/A", "lib");
    if (!c.link.empty()) {
      // create_symlink does not make missing parent folders.
      stdfs::create_directories(stdfs::path(dir.Path("game/" + c.link)).parent_path());
      stdfs::create_symlink(c.target, dir.Path("game/" + c.link));
    }
    BuildOptions o = o_;
    o.version = c.version;
    o.in = dir.Path("game");
    o.out = dir.Path("pub");
    std::string want = c.message;
    // The input folder is a temporary path known only at run time, so it is filled in here; 3 is
    // the length of "$IN". The version messages do not contain it and stay unchanged.
    if (size_t at = want.find("$IN"); at != std::string::npos) want.replace(at, 3, o.in);
    EXPECT_EQ(Build(o).message(), want);
    EXPECT_FALSE(stdfs::exists(o.out)) << c.message;
  }
}

TEST_F(BuildTest, RefusesAKeyFileOthersCanRead) {
  tmp_.Write("game/a", "a");
  ::chmod(key_.c_str(), 0644);
  // SetUp made the key 0600 and the other tests build with it that way, so the wider mode set
  // above is the one thing that differs here.
  base::Error err = Build(o_);
  EXPECT_NE(err.message().find("readable by others"), std::string::npos) << err.message();
  EXPECT_FALSE(stdfs::exists(o_.out));
}

}  // namespace
}  // namespace publish
