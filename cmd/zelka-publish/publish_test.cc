/*
 * Runs the publishing commands against real temporary folders: making a signing key, building a
 * signed patch folder, verifying it from disk and over HTTP, and listing, switching and pruning
 * archived releases. Tests based on BuildTest fill game/ below tmp_, adjust the options in o_,
 * call Build and read the manifest pair back from pub/. ReleasesTest starts from three finished
 * builds and passes r_ to the release commands. Where a command must refuse, the tests compare its
 * message and often also check that the publish folder is absent or unchanged. Order matters
 * inside the release tests, because a publish has to exceed the serial left by the one before it.
 */
#include "cmd/zelka-publish/publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zelka-publish/build_test_fixture.h"
#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/lock.h"
#include "internal/testing/testing.h"

namespace publish {
namespace {

namespace stdfs = std::filesystem;

// Keygen does two things at once: it writes the private seed to the given path and returns the
// public key as text. The test ties the two results together and then calls it again on the same
// path.
TEST(Keygen, PrivateFileIsOwnerOnlyAndNeverReplaced) {
  ztest::TempDir tmp;
  base::Result<std::string> pub = Keygen(tmp.Path("signing.key"));
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Path("signing.key").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits before
  // comparing them with read and write for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The two halves belong together: a signature with the file's key verifies under the
  // printed public key.
  std::string seed_hex = ztest::ReadFileOrDie(tmp.Path("signing.key"));
  // The file is 64 hex digits, which decode to a 32-byte Ed25519 seed, plus one trailing character
  // that has to be cut off before decoding.
  ASSERT_EQ(seed_hex.size(), 65u);
  auto seed = crypto::HexDecode(seed_hex.substr(0, 64));
  auto key = manifest::ParsePublicKey(*pub);
  ASSERT_TRUE(key.ok());
  const std::string doc = "{\"format\":1}";
  // The signature covers the raw bytes of the document, while manifest::Verify below takes it as
  // Base64 text.
  auto sig = crypto::Ed25519Sign(
      *seed, std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
  EXPECT_TRUE(manifest::Verify(*key, doc, crypto::Base64Encode(*sig)).ok());

  base::Result<std::string> again = Keygen(tmp.Path("signing.key"));
  EXPECT_FALSE(again.ok());
  // A failed result alone would not show that the file survived, so its whole content is compared
  // with the first read.
  EXPECT_EQ(ztest::ReadFileOrDie(tmp.Path("signing.key")), seed_hex) << "the key was replaced";
}

TEST_F(BuildTest, RefusesWhatTheLauncherRefusesBeforeWritingAnything) {
  // Paths are relative to game/. A first folder named in platform_dirs is stripped and becomes the
  // file's platform, anything else counts as "all": darwin-arm64/x.part is reported as "x.part"
  // for darwin-arm64, where it clashes with the staging name of the shared x.
  struct Case {
    // Names clash by how an install disk may compare them, not just by bytes. The accented e
    // appears once as a single character and once as e plus a combining accent, and capital sigma
    // and final sigma fold to the same letter. Such pairs must be able to exist side by side on
    // the disk that runs the test.
    std::vector<std::string> files;
    // Compared in full, so a case also fixes which of several possible complaints comes first.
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
    // No case contains client/cuo, yet one alone expects the complaint about it. The other cases
    // therefore also show that the path checks come before the client check.
    o.clients = {"darwin-arm64=client/cuo"};
    o.platform_dirs = {"darwin-arm64", "linux-amd64"};
    o.in = dir.Path("game");
    o.out = dir.Path("pub");
    base::Error err = Build(o);
    EXPECT_EQ(err.message(), c.message);
    // The output folder itself must not exist, which is stricter than finding no manifest in it.
    EXPECT_FALSE(stdfs::exists(o.out)) << c.message;
  }
}

// What is signed must be what a launcher reads back, and a launcher reads a byte that is not
// valid UTF-8 as U+FFFD: such a text is refused before anything is written.
TEST_F(BuildTest, RefusesTextsThatAreNotUTF8) {
  struct Case {
    std::string file;  // below the input folder
    // Applied last, after the input and output folders are set, so a case overrides just the text
    // it is about.
    std::function<void(BuildOptions&)> change;
    // These are raw strings, so \xff here means four printed characters: the message shows a bad
    // byte escaped. The inputs differ in kind: a byte that never occurs in UTF-8, a lead byte
    // without its continuation, an encoded surrogate (ed a0 80), a Latin-1 letter and a lone
    // continuation byte.
    std::string message;
  } cases[] = {
      {"data/\xff.bin", [](BuildOptions&) {}, R"(file "data/\xff.bin" is not valid UTF-8)"},
      {"\xc3(/a", [](BuildOptions& o) { o.platform_dirs = {"\xc3("}; },
       R"(platform "\xc3(" is not valid UTF-8)"},
      {"a", [](BuildOptions& o) { o.version = "1.\xed\xa0\x80"; },
       R"(version "1.\xed\xa0\x80" is not valid UTF-8)"},
      {"a",
       [](BuildOptions& o) {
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
    c.change(o);
    EXPECT_EQ(Build(o).message(), c.message);
    EXPECT_FALSE(stdfs::exists(o.out)) << c.message;
  }

  // Valid UTF-8 of every length is published as it is.
  tmp_.Write("game/\xc3\xa4/\xe2\x82\xac\xf0\x9f\x8e\xae", "x");
  o_.version = "s\xc3\xbcr\xc3\xbcm";
  ASSERT_TRUE(Build(o_).ok());
  auto m = manifest::Parse(ztest::ReadFileOrDie(tmp_.Path("pub/manifest.json")));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Version, o_.version);
  ASSERT_EQ(m->Files.size(), 1u);
  // Compared byte for byte, so normalising or escaping the name on its way into the manifest would
  // fail here.
  EXPECT_EQ(m->Files[0].Path, "\xc3\xa4/\xe2\x82\xac\xf0\x9f\x8e\xae");
}

// Follows one folder through its whole life: built, inspected on disk, verified from disk,
// verified over HTTP, then altered and refused. The later stages reuse the files and the manifest
// text of the earlier ones.
TEST_F(BuildTest, PublishesAFolderThatVerifies) {
  tmp_.Write("game/data/map 0.mul", "map");
  tmp_.Write("game/darwin-arm64/client/cuo", "#!/bin/sh\n");
  ::chmod(tmp_.Path("game/darwin-arm64/client/cuo").c_str(), 0755);
  // Same path as the Mac client but another platform and other content, so the manifest has three
  // entries for two distinct paths.
  tmp_.Write("game/linux-amd64/client/cuo", "elf");
  o_.platform_dirs = {"darwin-arm64", "linux-amd64"};
  o_.clients = {"darwin-arm64=client/cuo"};
  o_.client_args = {"-shard", "zelka"};
  ASSERT_TRUE(Build(o_).ok());

  std::string doc = ztest::ReadFileOrDie(tmp_.Path("pub/manifest.json"));
  auto m = manifest::Parse(doc);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->Files.size(), 3u);
  const manifest::File* map = nullptr;
  for (const auto& f : m->Files) {
    if (f.Path == "data/map 0.mul") map = &f;
    // The path alone is ambiguous here because the linux entry shares it, so the platform has to
    // be matched as well.
    if (f.Path == "client/cuo" && f.Platform == "darwin-arm64") {
      EXPECT_TRUE(f.Exec);
    }
  }
  // Must stop the test if the entry was not found, since the lines below dereference the pointer.
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->Platform, "all");
  // The URL is relative to the manifest and made of the content's hash and the last path
  // component, without data/. The space is escaped as %20 in the URL, while the file on disk
  // checked next keeps a plain space.
  EXPECT_EQ(map->URL, "files/" + map->SHA256 + "/map%200.mul");
  EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("pub/files/" + map->SHA256 + "/map 0.mul")), "map");
  EXPECT_EQ(m->Client.Args, (std::vector<std::string>{"-shard", "zelka"}));
  EXPECT_FALSE(stdfs::exists(tmp_.Path("pub/manifest.json.part")));
  // No staging file is left anywhere, and the archive holds the pair alone.
  std::vector<std::string> entries;
  for (const auto& e : stdfs::recursive_directory_iterator(o_.out)) {
    std::string rel = e.path().lexically_relative(o_.out).generic_string();
    // Content files are left out because their folders are named by hash. The folder "files"
    // itself lacks the trailing slash and so stays in the list.
    if (!rel.starts_with("files/")) entries.push_back(rel);
  }
  // Directory iteration has no defined order, so the names are sorted before the exact comparison,
  // which also rejects any unexpected extra entry.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::string>{"files", "manifest.json", "manifest.json.sig", "releases",
                                      "releases/2026.12", "releases/2026.12/manifest.json",
                                      "releases/2026.12/manifest.json.sig"}));

  base::Result<std::string> report = Verify(Verifier("darwin-arm64"));
  ASSERT_TRUE(report.ok()) << report.error().message();
  // The shared map has 3 bytes and the Mac client script 10, which gives 13. The linux client is
  // in the manifest but is not counted for this platform.
  EXPECT_NE(report->find("2 files, 13 bytes for darwin-arm64"), std::string::npos) << *report;

  // Given the URL, the documents are fetched as a launcher fetches them, under its name.
  {
    ztest::HttpServer srv;
    // The handler runs on the server's threads while the test thread reads the list, so both take
    // this lock.
    std::mutex mu;
    std::vector<std::string> requests;  // path and User-Agent
    // Records the request and returns Unhandled, so the server carries on and serves the file from
    // the mount point. Both are set up before Start.
    srv.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(req.path + " " + req.get_header_value("User-Agent"));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    ASSERT_TRUE(srv.server().set_mount_point("/patch", o_.out));
    srv.Start();
    VerifyOptions remote = Verifier("darwin-arm64");
    remote.source = srv.URL("/patch/manifest.json");
    base::Result<std::string> fetched = Verify(remote);
    ASSERT_TRUE(fetched.ok()) << fetched.error().message();
    // Begins with a space because the handler joins path and User-Agent with one.
    const std::string agent = " zelka-launcher/" + std::string(buildinfo::LauncherVersion()) +
                              " (" + std::string(buildinfo::HostPlatform()) + ")";
    std::lock_guard<std::mutex> lock(mu);
    // Equality of the whole list fixes the order, manifest first and then signature, and shows
    // that verifying this way requests no content files.
    EXPECT_EQ(requests, (std::vector<std::string>{"/patch/manifest.json" + agent,
                                                  "/patch/manifest.json.sig" + agent}));
  }

  // One byte changed after signing: refused as the launcher refuses it.
  doc[doc.size() - 2] = ' ';
  // Only the manifest is overwritten; the signature beside it is still the one for the original
  // bytes.
  tmp_.Write("pub/manifest.json", doc);
  base::Result<std::string> tampered = Verify(Verifier("darwin-arm64"));
  ASSERT_FALSE(tampered.ok());
  EXPECT_TRUE(tampered.error().Is(manifest::ErrUntrustedManifest));
  // Whatever the changed byte does to the JSON, the complaint has to be about the signature and
  // not about syntax.
  EXPECT_EQ(tampered.error().message(), "untrusted manifest: manifest signature is invalid");
}

TEST_F(BuildTest, RefusesLinksAndVersionsThatCannotNameARelease) {
  // The table mixes two kinds of case: with a link, the version is a valid one, and with an empty
  // link, the version itself is what must be refused.
  struct Case {
    // The version becomes a folder name below releases/. "a/b" would nest one folder in another,
    // and ".." would resolve to the publish folder itself.
    std::string version;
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
      stdfs::create_directories(stdfs::path(dir.Path("game/" + c.link)).parent_path());
      // A symbolic link stores its target as plain text, and the expected message quotes that text
      // unresolved.
      stdfs::create_symlink(c.target, dir.Path("game/" + c.link));
    }
    BuildOptions o = o_;
    o.version = c.version;
    o.in = dir.Path("game");
    o.out = dir.Path("pub");
    std::string want = c.message;
    // The temporary path differs on each run, so the placeholder is filled in here; 3 is the
    // length of "$IN". Version cases do not contain it and stay as written.
    if (size_t at = want.find("$IN"); at != std::string::npos) want.replace(at, 3, o.in);
    EXPECT_EQ(Build(o).message(), want);
    EXPECT_FALSE(stdfs::exists(o.out)) << c.message;
  }
}

TEST_F(BuildTest, RefusesAKeyFileOthersCanRead) {
  tmp_.Write("game/a", "a");
  ::chmod(key_.c_str(), 0644);
  // The key's mode was just widened to 0644, which lets group and others read it. Build has to
  // notice this before it creates the output folder, as the last check shows.
  base::Error err = Build(o_);
  EXPECT_NE(err.message().find("readable by others"), std::string::npos) << err.message();
  EXPECT_FALSE(stdfs::exists(o_.out));
}

}  // namespace
}  // namespace publish

namespace publish {
namespace {

// A publish folder with releases r1, r2 and r3, built in that order. Each lists the shared
// file data/common.mul and a file of its own, data/<version>.mul.
class ReleasesTest : public BuildTest {
 protected:
  // The base SetUp has to run first, since the builds and r_ below rely on o_, tmp_ and key_.
  void SetUp() override {
    BuildTest::SetUp();
    // Taken before the first build, so it is a lower bound for the serials that follow the clock.
    start_ = std::time(nullptr);
    // A failed assertion leaves SetUp early, and googletest then does not run the test body, so no
    // test sees a half-made history.
    for (const char* v : {"r1", "r2", "r3"}) ASSERT_TRUE(BuildRelease(v).ok()) << v;
    r_.out = o_.out;
    r_.public_key = std::string(ztest::kTestPublicKeyHex);
    r_.key_file = key_;
  }

  // Replaces the whole input folder, so a release lists exactly two files: "common" with 6 bytes
  // and, for r1, "only in r1" with 10. The version stays set in o_, and options a test has
  // changed, such as valid_for or serial, apply to this build too.
  base::Error BuildRelease(const std::string& version) {
    std::error_code ec;
    // The error code overload does not throw, and a folder that does not exist yet, as on the
    // first build, counts as nothing to remove.
    stdfs::remove_all(tmp_.Path("game"), ec);
    tmp_.Write("game/data/common.mul", "common");
    tmp_.Write("game/data/" + version + ".mul", "only in " + version);
    o_.version = version;
    return Build(o_);
  }

  // The current manifest, which must verify.
  manifest::Manifest Current() {
    auto m = manifest::Authenticate(ztest::TestPublicKey(), Read("pub/manifest.json"),
                                    Read("pub/manifest.json.sig"));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and the caller goes on with an empty manifest.
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : manifest::Manifest{};
  }

  std::string Read(const std::string& rel) { return ztest::ReadFileOrDie(tmp_.Path(rel)); }

  // The content file of data/<name>.mul in the current or an archived manifest.
  std::string ContentFile(const manifest::Manifest& m, const std::string& path) {
    for (const auto& f : m.Files) {
      // The URL serves directly as a disk path because these names need no percent-escapes. A name
      // with a space would not be found this way.
      if (f.Path == path) return tmp_.Path("pub/" + f.URL);
    }
    // An empty string means that the manifest does not list the path.
    return "";
  }

  // The serial of an archived release.
  int64_t Serial(const std::string& version) {
    // Parses without checking the signature; tests that care about that use Authenticate. A
    // failure yields -1, which is below any serial taken from the clock.
    auto m = manifest::Parse(Read("pub/releases/" + version + "/manifest.json"));
    EXPECT_TRUE(m.ok());
    return m.ok() ? m->Serial : -1;
  }

  // Options for List, Promote, Rollback and Prune, pointing at the same folder and key that o_
  // gives to Build.
  ReleaseOptions r_;
  int64_t start_ = 0;
};

TEST_F(ReleasesTest, BuildArchivesEachReleaseUnderItsVersionWithTheNextSerial) {
  // Serials follow the clock, and each is above every earlier one even within one second.
  int64_t last = start_ - 1;
  for (int i = 1; i <= 3; ++i) {
    std::string dir = "pub/releases/r" + std::to_string(i) + "/";
    auto m = manifest::Authenticate(ztest::TestPublicKey(), Read(dir + "manifest.json"),
                                    Read(dir + "manifest.json.sig"));
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->Version, "r" + std::to_string(i));
    EXPECT_GT(m->Serial, last);
    // Builds in one second count up from the clock. At clock t the three get t, t+1 and t+2, so
    // release i can run ahead of the clock by i-1, which stays within this bound.
    EXPECT_LE(m->Serial, std::time(nullptr) + i);
    last = m->Serial;
  }
  // The current pair is byte for byte the newest archived pair, signature included.
  EXPECT_EQ(Read("pub/manifest.json"), Read("pub/releases/r3/manifest.json"));
  EXPECT_EQ(Read("pub/manifest.json.sig"), Read("pub/releases/r3/manifest.json.sig"));

  // A version is published once; the folder stays as it was.
  const std::string before = Read("pub/manifest.json");
  EXPECT_EQ(BuildRelease("r2").message(),
            "release r2 is archived already: publish under a new version, or make it current "
            "with promote");
  EXPECT_EQ(Read("pub/manifest.json"), before);

  // An expiry time is the build's time plus the period.
  o_.valid_for = "2d";
  // Read before the build, while the upper bound below is read after it. The build's own time lies
  // between, so the expiry must fall between start + 172800 and now + 172800.
  const int64_t start = std::time(nullptr);
  ASSERT_TRUE(BuildRelease("r4").ok());
  manifest::Manifest m = Current();
  EXPECT_GT(m.Serial, last);
  EXPECT_GE(m.Expires, start + 2 * 86400);
  EXPECT_LE(m.Expires, std::time(nullptr) + 2 * 86400);
  // A space and a whole word do not fit the form of a number followed by one unit letter.
  o_.valid_for = "2 days";
  EXPECT_EQ(BuildRelease("r5").message(),
            "validity \"2 days\": want a number of days, hours or minutes such as 30d, 12h or 90m");
}

TEST_F(ReleasesTest, RollbackPromoteAndList) {
  auto list = List(r_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  // One line per archived release.
  EXPECT_EQ(ztest::Lines(*list).size(), 3u) << *list;
  // The current release is marked with "* ", and the others are indented by two spaces, as the
  // search for r2 below expects.
  EXPECT_TRUE(list->starts_with("* r3  serial " + std::to_string(Serial("r3")) + "  created "))
      << *list;
  EXPECT_NE(list->find("\n  r2  serial " + std::to_string(Serial("r2")) + "  "), std::string::npos)
      << *list;
  EXPECT_NE(list->find("(current)"), std::string::npos) << *list;

  // Each change publishes the release anew with a serial above every earlier one, so launchers
  // that installed a later release take it.
  struct Step {
    const char* command;  // "rollback" or a version to promote
    // The release expected to be current after the command. The steps fit a rollback that takes
    // the highest serial below the current one. By serial the order starts as r3, r2, r1; the
    // rollback republishes r2, giving r2, r3, r1, so the next one returns to r3. Promoting r1
    // gives r1, r3, r2, and the last rollback lands on r3 again.
    std::string current;
  } steps[] = {{"rollback", "r2"}, {"rollback", "r3"}, {"r1", "r1"}, {"rollback", "r3"}};
  int64_t last = Serial("r3");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    base::Result<std::string> out =
        std::string(step.command) == "rollback" ? Rollback(r_) : Promote(r_, step.command);
    ASSERT_TRUE(out.ok()) << out.error().message();
    manifest::Manifest m = Current();
    // "common" and "only in rN" make 6 + 10 = 16 bytes. Nothing new is stored because the content
    // files are still there from the original build.
    EXPECT_EQ(*out, base::Format("release %s is current: serial %lld, 2 files, 16 bytes, 0 new "
                                 "bytes stored\n",
                                 step.current.c_str(), static_cast<long long>(m.Serial)));
    EXPECT_EQ(m.Version, step.current);
    EXPECT_GT(m.Serial, last);
    last = m.Serial;
    EXPECT_EQ(ContentFile(m, "data/" + step.current + ".mul").empty(), false);
    // The archived pair of that version is replaced as well: it now carries the new serial, not
    // the one from its first build.
    EXPECT_EQ(Read("pub/manifest.json"), Read("pub/releases/" + step.current + "/manifest.json"));
    auto now = List(r_);
    ASSERT_TRUE(now.ok());
    EXPECT_TRUE(now->starts_with("* " + step.current + "  serial " + std::to_string(m.Serial)))
        << *now;
  }

  auto missing = Promote(r_, "r9");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no release \"r9\" in " + tmp_.Path("pub/releases"));
}

TEST_F(ReleasesTest, RefusesWhatDoesNotVerify) {
  const std::string current = Read("pub/manifest.json");
  // A different key pair: its private half signs, but launchers do not carry its public half.
  ztest::TempDir other;
  // A valid pair of its own, so the refusals below come from the mismatch and not from a malformed
  // key.
  auto other_pub = Keygen(other.Path("other.key"));
  ASSERT_TRUE(other_pub.ok());

  // The three option sets are copies of r_ with one field changed, so r_ itself stays usable
  // further down.
  ReleaseOptions wrong_key = r_;
  wrong_key.key_file = other.Path("other.key");
  EXPECT_EQ(Rollback(wrong_key).error().message(), "private key file " + other.Path("other.key") +
                                                       " does not belong to the public key given");
  ReleaseOptions no_key = r_;
  no_key.key_file.clear();
  EXPECT_EQ(Promote(no_key, "r1").error().message(),
            "no private key: give -key FILE or set ZELKA_SIGNING_KEY_FILE");
  ReleaseOptions other_pubkey = r_;
  other_pubkey.public_key = *other_pub;
  // Here the folder is intact and the key given is the wrong one, so the error is the same kind as
  // for an altered manifest.
  EXPECT_TRUE(List(other_pubkey).error().Is(manifest::ErrUntrustedManifest));

  // One changed byte in an archived release stops every command, and nothing is changed.
  std::string r1 = Read("pub/releases/r1/manifest.json");
  r1[r1.size() - 2] = ' ';
  tmp_.Write("pub/releases/r1/manifest.json", r1);
  // r1 is neither the current release nor the one promoted to below, yet its name is expected in
  // the error of all five commands: they verify the whole history before acting.
  const std::string want = "release r1: " + tmp_.Path("pub/releases/r1/manifest.json") +
                           ": untrusted manifest: manifest signature is invalid";
  EXPECT_EQ(List(r_).error().message(), want);
  EXPECT_EQ(Promote(r_, "r2").error().message(), want);
  EXPECT_EQ(Rollback(r_).error().message(), want);
  EXPECT_EQ(Prune(r_, 1).error().message(), want);
  EXPECT_EQ(BuildRelease("r4").message(), want);
  EXPECT_EQ(Read("pub/manifest.json"), current);
  // Prune with a keep count of 1 would have removed r2, so its presence shows that the command
  // stopped before deleting.
  EXPECT_TRUE(stdfs::exists(tmp_.Path("pub/releases/r2")));
}

TEST_F(ReleasesTest, PruneKeepsTheNewestAndTheCurrentWithTheirFiles) {
  std::map<std::string, std::string> own;  // version -> its own content file
  for (const char* v : {"r1", "r2", "r3"}) {
    auto m = manifest::Parse(Read(std::string("pub/releases/") + v + "/manifest.json"));
    ASSERT_TRUE(m.ok());
    // Paths are noted before pruning, because r2's manifest, which gives its content path, will be
    // gone afterwards.
    own[v] = ContentFile(*m, std::string("data/") + v + ".mul");
    ASSERT_TRUE(stdfs::exists(own[v])) << own[v];
  }
  const std::string common = ContentFile(Current(), "data/common.mul");
  // The current manifest put back by hand to r1's: no longer the newest, but still in use.
  tmp_.Write("pub/manifest.json", Read("pub/releases/r1/manifest.json"));
  // The signature has to move with the manifest, since it matches only the bytes it was made for.
  tmp_.Write("pub/manifest.json.sig", Read("pub/releases/r1/manifest.json.sig"));
  tmp_.Write("pub/files/.incoming-1", "a build at work");

  // A keep count of zero is refused outright, before the run that really prunes.
  EXPECT_EQ(Prune(r_, 0).error().message(), "--keep must be 1 or more");
  auto pruned = Prune(r_, 1);
  ASSERT_TRUE(pruned.ok()) << pruned.error().message();
  // With one release to keep, r3 stays as the newest and r1 as the current one, so r2 goes. Only
  // "only in r2", 10 bytes, loses its last user; data/common.mul is still listed by both others.
  EXPECT_EQ(*pruned, "removed release r2\nremoved 1 content files (10 bytes); 2 releases kept\n");
  EXPECT_FALSE(stdfs::exists(tmp_.Path("pub/releases/r2")));
  EXPECT_FALSE(stdfs::exists(own["r2"]));
  EXPECT_FALSE(stdfs::exists(stdfs::path(own["r2"]).parent_path())) << "its folder goes too";
  // The unfinished upload is listed in no manifest and still has to survive, as it may belong to a
  // running build.
  for (const std::string& kept :
       {own["r1"], own["r3"], common, tmp_.Path("pub/files/.incoming-1")}) {
    EXPECT_TRUE(stdfs::exists(kept)) << kept;
  }
  EXPECT_TRUE(stdfs::exists(tmp_.Path("pub/releases/r1/manifest.json")));

  // Nothing more to remove.
  auto again = Prune(r_, 1);
  ASSERT_TRUE(again.ok());
  // With no release to remove, the report has no "removed release" line at all.
  EXPECT_EQ(*again, "removed 0 content files (0 bytes); 2 releases kept\n");
}

// build, promote, rollback and prune wait while another holds the folder's lock, then do their
// work whole.
TEST_F(ReleasesTest, CommandsWaitForTheFolderLock) {
  struct Case {
    const char* name;
    std::function<base::Error()> run;
    std::function<bool()> done;  // whether the command's work shows in the folder
  };
  // The cases share one folder and depend on their order. Build adds r4; promoting r1 puts it
  // above r4; rollback then makes r4 current again; pruning to one release finally removes r2.
  // Reordering them would break the checks in the last column.
  const Case cases[] = {
      {"build", [&] { return BuildRelease("r4"); },
       [&] { return stdfs::exists(tmp_.Path("pub/releases/r4")); }},
      {"promote", [&] { return Promote(r_, "r1").error(); },
       [&] { return Current().Version == "r1"; }},
      {"rollback", [&] { return Rollback(r_).error(); }, [&] { return Current().Version == "r4"; }},
      {"prune", [&] { return Prune(r_, 1).error(); },
       [&] { return !stdfs::exists(tmp_.Path("pub/releases/r2")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same lock file the commands use, held here through a separate handle in the same
    // process, so the lock must exclude other handles and not just other processes.
    auto held = platform::fs::FileLock::Lock(base::Context::Background(),
                                             tmp_.Path("pub/.zelka-publish.lock"));
    ASSERT_TRUE(held.ok()) << held.error().message();
    // Read while the command's thread may be writing it, hence atomic. The plain err is read after
    // join, which makes that thread's write visible.
    std::atomic<bool> finished{false};
    base::Error err;
    std::thread command([&] {
      err = c.run();
      finished = true;
    });
    // Gives a command that ignores the lock time to finish. One that waits correctly stays
    // unfinished however slow the machine is, so the delay cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(finished.load()) << "it did not wait for the lock";
    EXPECT_FALSE(c.done()) << "it changed the folder under another's lock";
    { platform::fs::FileLock release = std::move(*held); }
    // The lock was moved into an object whose block has ended, which released it. Joining while it
    // was still held would never return.
    command.join();
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(c.done());
  }
}

// Serials only go up, never overflow, and stay within a day of the clock unless named.
TEST(Serials, ChooseSerial) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // A fixed clock makes the expected serials and messages the same on every run.
  constexpr int64_t kClock = 1'800'000'000;
  const std::string clock_text = base::UTCText(kClock);
  // Builds the expected refusal. The next serial appears twice in it, once as the finding and once
  // as the value the operator can name.
  auto far = [&](int64_t current, int64_t next) {
    return base::Format(
        "the next serial would be %lld, more than a day ahead of this machine's clock (%s); the "
        "current serial %lld came from a clock that was ahead. Give -serial %lld to publish it "
        "anyway, or publish into a new folder under a new manifest URL (see \"Players stuck on "
        "a serial\" in docs/operator.md)",
        static_cast<long long>(next), clock_text.c_str(), static_cast<long long>(current),
        static_cast<long long>(next));
  };
  const std::string at_max =
      "the current serial is 9223372036854775807, the highest there is: no release can follow "
      "it under this manifest URL; publish into a new folder served under a new manifest URL "
      "(see \"Players stuck on a serial\" in docs/operator.md)";
  struct Case {
    const char* name;
    // Zero stands for a folder without any release yet.
    int64_t current;
    int64_t clock;
    // The serial named with -serial; nullopt lets the clock and the current serial decide.
    std::optional<int64_t> requested;
    int64_t want;  // when err is empty
    std::string err;
  };
  // Without a named serial the result is the larger of the clock and current + 1. The limit of one
  // day is inclusive: current clock + 86399 gives clock + 86400, which passes, and one second more
  // is refused. A named serial skips that limit but must still be above the current one. At the
  // maximum nothing can follow, so that message comes before the one about a named serial being
  // too low. With the clock at kMax - 10, adding a day to it would overflow, so the comparison
  // must not.
  const Case cases[] = {
      {"first release", 0, kClock, std::nullopt, kClock, ""},
      {"clock ahead of the current", kClock - 50, kClock, std::nullopt, kClock, ""},
      {"twice in one second", kClock, kClock, std::nullopt, kClock + 1, ""},
      {"clock set back", kClock + 3600, kClock, std::nullopt, kClock + 3601, ""},
      {"a day ahead at most", kClock + 86399, kClock, std::nullopt, kClock + 86400, ""},
      {"more than a day ahead", kClock + 86400, kClock, std::nullopt, 0,
       far(kClock + 86400, kClock + 86401)},
      {"far ahead", kMax - 1, kClock, std::nullopt, 0, far(kMax - 1, kMax)},
      {"at the top", kMax, kClock, std::nullopt, 0, at_max},
      {"at the top, named", kMax, kClock, kMax, 0, at_max},
      {"clock at the top", 5, kMax - 10, std::nullopt, kMax - 10, ""},
      {"named below", kClock, kClock, kClock - 1, 0,
       "-serial 1799999999 is not above the current serial 1800000000: give a serial above "
       "1800000000"},
      {"named equal", kClock, kClock, kClock, 0,
       "-serial 1800000000 is not above the current serial 1800000000: give a serial above "
       "1800000000"},
      {"named above, far ahead", kMax - 1, kClock, kMax, kMax, ""},
      {"named above, near", kClock, kClock, kClock + 7, kClock + 7, ""},
  };
  for (const Case& c : cases) {
    base::Result<int64_t> got = chooseSerial(c.current, c.clock, c.requested);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
      // Checks the rule itself apart from the table, so a wrong expected value cannot hide a
      // serial that fails to rise.
      EXPECT_GT(*got, c.current) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name << ": got " << *got;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
}

// A folder whose serial ran ahead of the clock, or to the top: nothing is published without
// the operator's word, and nothing is changed by a refusal.
TEST_F(ReleasesTest, SerialsAheadOfTheClockNeedTheOperatorsWord) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Ten days, well past the one day allowed without naming the serial.
  const int64_t ahead = std::time(nullptr) + 10 * 86400;
  o_.serial = ahead;
  ASSERT_TRUE(BuildRelease("r4").ok());
  EXPECT_EQ(Current().Serial, ahead);
  // o_ keeps its values between builds. Left set, the next build would be refused for naming a
  // serial that is not above the current one, which is a different error.
  o_.serial.reset();

  const std::string before = Read("pub/manifest.json");
  // The refusal suggests current + 1. Just this part is compared, because the full message also
  // contains the clock time.
  const std::string hint = base::Format("Give -serial %lld", static_cast<long long>(ahead + 1));
  EXPECT_NE(BuildRelease("r5").message().find(hint), std::string::npos);
  EXPECT_FALSE(stdfs::exists(tmp_.Path("pub/releases/r5")));
  for (const base::Error& err : {Promote(r_, "r1").error(), Rollback(r_).error()}) {
    EXPECT_NE(err.message().find(hint), std::string::npos) << err.message();
  }
  EXPECT_EQ(Read("pub/manifest.json"), before);

  // Named: taken when above the current serial, refused when not.
  r_.serial = ahead;
  EXPECT_EQ(Promote(r_, "r1").error().message(),
            base::Format("-serial %lld is not above the current serial %lld: give a serial above "
                         "%lld",
                         static_cast<long long>(ahead), static_cast<long long>(ahead),
                         static_cast<long long>(ahead)));
  // The highest value is accepted once when named, and from then on this folder can take no
  // further release.
  r_.serial = kMax;
  ASSERT_TRUE(Promote(r_, "r1").ok());
  EXPECT_EQ(Current().Serial, kMax);
  EXPECT_EQ(Current().Version, "r1");

  // At the top nothing follows, named or not; the folder stays as it is.
  const std::string top = Read("pub/manifest.json");
  // Tried with and without a named serial: the message about the top must appear in both cases,
  // not the one about naming a higher serial.
  o_.serial = kMax;
  EXPECT_NE(BuildRelease("r5").message().find("the highest there is"), std::string::npos);
  o_.serial.reset();
  EXPECT_NE(BuildRelease("r5").message().find("the highest there is"), std::string::npos);
  r_.serial.reset();
  EXPECT_NE(Rollback(r_).error().message().find("the highest there is"), std::string::npos);
  EXPECT_EQ(Read("pub/manifest.json"), top);
}

// The pair left in place is read back: it must verify with the key and be what was published.
TEST(CheckPublished, ThePairOnDiskMustVerifyAndBeOurs) {
  auto seed = crypto::HexDecode(ztest::kTestSeedHex);
  ASSERT_TRUE(seed.ok());
  // Signs with the test seed, the private half of the key given to checkPublished, and ends the
  // Base64 text with a line break.
  auto sign = [&](const std::string& doc) {
    auto sig = crypto::Ed25519Sign(
        *seed, std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
    EXPECT_TRUE(sig.ok());
    return crypto::Base64Encode(*sig) + "\n";
  };
  const std::string ours = "{\"format\":1,\"version\":\"r1\",\"serial\":7,\"files\":[]}";
  // Signed with the same key as ours, so this pair verifies by itself and can be told apart only
  // by comparing its content with what was published.
  const std::string theirs = "{\"format\":1,\"version\":\"r2\",\"serial\":8,\"files\":[]}";
  struct Case {
    const char* name;
    std::optional<std::string> manifest, sig;  // none: missing
    // For the other writer's whole pair this is empty too, although that case must fail; the
    // branch on is_theirs below handles it before this field matters.
    std::string want;                          // the start of the error; empty: success
  };
  const Case cases[] = {
      {"the pair published", ours, sign(ours), ""},
      {"another writer's signature beside it", ours, sign(theirs), "the pair now in "},
      {"no signature", ours, std::nullopt, "the pair now in "},
      {"another writer's whole pair", theirs, sign(theirs), ""},
  };
  for (const Case& c : cases) {
    ztest::TempDir tmp;
    if (c.manifest) tmp.Write("manifest.json", *c.manifest);
    if (c.sig) tmp.Write("manifest.json.sig", *c.sig);
    base::Error err = checkPublished(tmp.path(), ours, ztest::TestPublicKey());
    // An absent manifest would compare unequal to the text, so no separate check for a missing
    // value is needed.
    const bool is_theirs = c.manifest == theirs;
    if (c.want.empty() && !is_theirs) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else if (is_theirs) {
      EXPECT_EQ(err.message(), tmp.Path("manifest.json") +
                                   " is not the manifest just published: something else wrote "
                                   "into " +
                                   tmp.path() + " meanwhile; check what it is, then publish again")
          << c.name;
    } else {
      // The text inside the parentheses is the underlying reason and differs between a wrong and a
      // missing signature, so only the start and the end of the message are compared.
      EXPECT_TRUE(err.message().starts_with(c.want + tmp.path() + " does not verify ("))
          << c.name << ": " << err.message();
      EXPECT_TRUE(err.message().ends_with("): launchers refuse it; publish again")) << c.name;
    }
  }
}

}  // namespace
}  // namespace publish

namespace publish {
namespace {

// The current manifest's "remove" list as path -> contents.
std::map<std::string, std::set<std::string>> removals(const manifest::Manifest& m) {
  // Sets and sorted keys make the comparison independent of the order in the manifest, and a path
  // with several old contents collects all their hashes under one key.
  std::map<std::string, std::set<std::string>> out;
  for (const manifest::Removal& r : m.Removals) out[r.Path].insert(r.SHA256);
  return out;
}

// Lower-case hex, the form in which the manifest's removal entries are compared here.
std::string sha(std::string_view content) { return crypto::HexLower(crypto::Sha256Of(content)); }

// Each release made current lists, signed, every file an archived release installed that it
// does not, with every content it had; nothing it lists itself.
TEST_F(ReleasesTest, RemovalsFromTheHistory) {
  using Want = std::map<std::string, std::set<std::string>>;
  // Rebuilds the content BuildRelease writes into a release's own file, so the expected hash can
  // be computed without reading the file.
  auto only = [](const char* v) { return sha(std::string("only in ") + v); };
  // r3 is current, so the files of r1 and r2 are due for removal. data/common.mul is missing from
  // the list because r3 still has it.
  EXPECT_EQ(removals(Current()),
            (Want{{"data/r1.mul", {only("r1")}}, {"data/r2.mul", {only("r2")}}}));

  ASSERT_TRUE(Rollback(r_).ok());
  EXPECT_EQ(removals(Current()),
            (Want{{"data/r1.mul", {only("r1")}}, {"data/r3.mul", {only("r3")}}}));
  ASSERT_TRUE(Promote(r_, "r1").ok());
  EXPECT_EQ(removals(Current()),
            (Want{{"data/r2.mul", {only("r2")}}, {"data/r3.mul", {only("r3")}}}));

  // A path with two contents in the history; one listed now under another letter case, which
  // launchers of a disk that tells the two apart still remove; a platform's own file that the
  // next release lists for every platform stays listed.
  std::error_code ec;
  // The input is laid out by hand from here on, because BuildRelease would always write its own
  // two files.
  stdfs::remove_all(tmp_.Path("game"), ec);
  tmp_.Write("game/data/common.mul", "common");
  tmp_.Write("game/data/r1.mul", "r1 again");
  tmp_.Write("game/darwin-arm64/bin/tool", "tool");
  // Makes r4 list the tool as bin/tool for darwin-arm64 alone. r5 then lists the same path for all
  // platforms.
  o_.platform_dirs = {"darwin-arm64"};
  o_.version = "r4";
  ASSERT_TRUE(Build(o_).ok());
  stdfs::remove_all(tmp_.Path("game"), ec);
  tmp_.Write("game/data/common.mul", "common");
  tmp_.Write("game/DATA/R3.mul", "only in r3");
  tmp_.Write("game/bin/tool", "tool");
  o_.version = "r5";
  ASSERT_TRUE(Build(o_).ok());
  // data/r1.mul has two hashes, one from r1 and one from r4. data/r3.mul is listed although
  // DATA/R3.mul has the same content, since the path differs in case. bin/tool is absent because
  // r5 lists that path itself.
  EXPECT_EQ(removals(Current()), (Want{{"data/r1.mul", {only("r1"), sha("r1 again")}},
                                       {"data/r2.mul", {only("r2")}},
                                       {"data/r3.mul", {only("r3")}}}));
}

}  // namespace
}  // namespace publish
