// A shard published by the publishing tool and installed by the launcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/zelka-publish/publish.h"
#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/manifest/manifest.h"
#include "internal/testing/badserver.h"
#include "internal/testing/testing.h"
#include "tests/player.h"

namespace {

namespace stdfs = std::filesystem;

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFF;
}

class PublishE2E : public e2e::PlayerTest {
 protected:
  // Serves www/ and returns the player's update run against www/patch, installing into install/
  // without starting the client.
  e2e::Run ServePlayer(ztest::HttpServer& server) {
    EXPECT_TRUE(server.server().set_mount_point("/", tmp_.Path("www")));
    server.Start();
    return PlayerRun({"-manifest", server.URL("/patch/manifest.json"), "-dir", tmp_.Path("install"),
                      "-no-launch"});
  }
};

TEST_F(PublishE2E, TheLauncherInstallsExactlyWhatWasPublished) {
  const std::string platform(buildinfo::HostPlatform());
  std::string key = tmp_.Write("signing.key", std::string(ztest::kTestSeedHex) + "\n");
  ::chmod(key.c_str(), 0600);
  tmp_.Write("game/data/map 0.mul", "map data");
  tmp_.Write("game/" + platform + "/client/cuo", "#!/bin/sh\n");
  ::chmod(tmp_.Path("game/" + platform + "/client/cuo").c_str(), 0755);
  tmp_.Write("game/other-platform/client/cuo", "not for us");

  publish::BuildOptions o;
  o.key_file = key;
  o.in = tmp_.Path("game");
  o.out = tmp_.Path("www/patch");
  o.version = "r1";
  o.platform_dirs = {platform, "other-platform"};
  ASSERT_TRUE(publish::Build(o).ok());

  ztest::HttpServer server;
  e2e::Run r;
  ASSERT_NO_FATAL_FAILURE(r = ServePlayer(server));
  e2e::Outcome first = e2e::Execute(r);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("surum r1: 0 dosya guncel, 2 dosya guncellendi (18 bayt)"),
            std::string::npos)
      << first.out;

  EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("install/data/map 0.mul")), "map data");
  EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("install/client/cuo")), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(tmp_.Path("install/client/cuo")), 0755u);
  std::vector<std::string> installed;
  for (const auto& e : stdfs::recursive_directory_iterator(tmp_.Path("install"))) {
    if (e.is_regular_file()) installed.push_back(e.path().lexically_relative(tmp_.Path("install")));
  }
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(installed,
            (std::vector<std::string>{".zelka-state.json", "client/cuo", "data/map 0.mul"}));

  e2e::Outcome second = e2e::Execute(r);
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(second.out.find("surum r1: 2 dosya guncel, 0 dosya guncellendi (0 bayt)"),
            std::string::npos)
      << second.out;
}

// Publishes tmp/game, with big as data/map0.mul beside a small file, into tmp/www/patch as
// version, indexing files of 64 KiB or more: the large file gets an index, the small one none.
void publishWithIndex(const ztest::TempDir& tmp, const std::string& big,
                      const std::string& version) {
  std::string key = tmp.Write("signing.key", std::string(ztest::kTestSeedHex) + "\n");
  ::chmod(key.c_str(), 0600);
  tmp.Write("game/data/map0.mul", big);
  tmp.Write("game/data/small.txt", "small " + version);
  e2e::Run b;
  b.argv = {ztest::BinaryDir() + "/bin/zelka-publish",
            "build",
            "-key",
            key,
            "-in",
            tmp.Path("game"),
            "-out",
            tmp.Path("www/patch"),
            "-version",
            version,
            "-chunk-min",
            "64K"};
  b.env = e2e::BaseEnv(tmp.path());
  e2e::Outcome built = e2e::Execute(b);
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string doc = ztest::ReadFileOrDie(tmp.Path("www/patch/manifest.json"));
  const size_t at = doc.find("\"chunks\": {");
  ASSERT_NE(at, std::string::npos) << doc;
  ASSERT_EQ(doc.find("\"chunks\"", at + 1), std::string::npos) << doc;
}

// 300,000 bytes that no chunk repeats.
std::string bigFile() {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  return big;
}

// The requests a server saw, each path with " (range)" after it when it asked for a range.
struct RequestLog {
  std::mutex mu;
  std::vector<std::string> paths;

  void Attach(ztest::HttpServer& server) {
    server.server().set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu);
      paths.push_back(req.path + (req.has_header("Range") ? " (range)" : ""));
    });
  }
  long Count(std::string_view end) {
    std::lock_guard<std::mutex> lock(mu);
    return std::count_if(paths.begin(), paths.end(),
                         [end](const std::string& p) { return p.ends_with(end); });
  }
};

// A folder whose large files have chunk indexes installs as before on a first run: the whole file
// at its own URL, checked against its size and digest, and the index never asked for. An update
// of a file already installed fetches its index and only the changed chunk, as a range, and on
// a terminal says how much it did not have to download.
TEST_F(PublishE2E, ChunkIndexesLetAnUpdateFetchOnlyTheChangedChunks) {
  std::string big = bigFile();
  RequestLog requests;
  ztest::HttpServer server;
  requests.Attach(server);
  ASSERT_NO_FATAL_FAILURE(publishWithIndex(tmp_, big, "r1"));
  e2e::Run r;
  ASSERT_NO_FATAL_FAILURE(r = ServePlayer(server));
  for (const char* version : {"r1", "r2"}) {
    SCOPED_TRACE(version);
    const bool update = std::string(version) == "r2";
    if (update) {
      big[150000] ^= 1;  // one byte of the large file changes
      ASSERT_NO_FATAL_FAILURE(publishWithIndex(tmp_, big, "r2"));
      r.terminal_columns = 80;
    }
    e2e::Outcome run = e2e::Execute(r);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(base::Format("surum %s: 0 dosya guncel, 2 dosya guncellendi (300008 "
                                        "bayt)",
                                        version)),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("indirilmeden guncellendi") != std::string::npos, update) << run.out;
    EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("install/data/map0.mul")), big);
    EXPECT_EQ(requests.Count("/map0.mul"), 1) << "one whole download, on the first run";
    EXPECT_EQ(requests.Count(".chunks1"), update ? 1 : 0);
    EXPECT_EQ(requests.Count("/map0.mul (range)") > 0, update);
  }
}

// Every file below folder, served by srv at "/" + its path below folder.
void putFolder(ztest::BadServer& srv, const std::string& folder) {
  for (const auto& e : stdfs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) {
      srv.Put("/" + e.path().lexically_relative(folder).string(),
              ztest::ReadFileOrDie(e.path().string()));
    }
  }
}

// Through a server that ignores Range, as python's http.server does, a changed large file is
// downloaded whole, and a pipe hears why: one line names the file and the cause. Through one
// that honours ranges again, the update takes the rest from the installed copy, and a pipe
// hears how much that spared.
TEST_F(PublishE2E, AFallbackToTheWholeFileSaysWhy) {
  std::string big = bigFile();
  ztest::BadServer srv;
  srv.SetRangeMode(ztest::BadServer::RangeMode::kIgnore);
  const e2e::Run r = PlayerRun(
      {"-manifest", srv.URL("/patch/manifest.json"), "-dir", tmp_.Path("install"), "-no-launch"});
  const std::string banner = Banner();
  struct Step {
    const char* version;
    ztest::BadServer::RangeMode ranges;
    std::string out;  // "<url>" stands for the large file's URL, "<sent>" for what was fetched
  } steps[] = {
      {"r1", ztest::BadServer::RangeMode::kIgnore,
       banner + "[zelka] indiriliyor: data/map0.mul (300000 bayt)\n"
                "[zelka] indiriliyor: data/small.txt (8 bayt)\n"
                "[zelka] surum r1: 0 dosya guncel, 2 dosya guncellendi (300008 bayt)\n"},
      {"r2", ztest::BadServer::RangeMode::kIgnore,
       banner +
           "[zelka] indiriliyor: data/map0.mul (300000 bayt)\n"
           "[zelka] parcali guncelleme yapilamadi, dosyanin tamami indiriliyor: data/map0.mul: "
           "sunucu aralik isteklerini (Range) desteklemiyor (GET <url>: 200 OK for bytes=<range>)\n"
           "[zelka] indiriliyor: data/small.txt (8 bayt)\n"
           "[zelka] surum r2: 0 dosya guncel, 2 dosya guncellendi (300008 bayt)\n"},
      {"r3", ztest::BadServer::RangeMode::kHonour,
       banner + "[zelka] indiriliyor: data/map0.mul (300000 bayt)\n"
                "[zelka] indiriliyor: data/small.txt (8 bayt)\n"
                "[zelka] surum r3: 0 dosya guncel, 2 dosya guncellendi (300008 bayt)\n"
                "[zelka] <spared> indirilmeden guncellendi\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.version);
    if (std::string(step.version) != "r1") big[150000] ^= 1;  // one byte changes
    ASSERT_NO_FATAL_FAILURE(publishWithIndex(tmp_, big, step.version));
    putFolder(srv, tmp_.Path("www"));
    srv.SetRangeMode(step.ranges);
    const size_t before = srv.Heads().size();

    e2e::Outcome run = e2e::Execute(r);

    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("install/data/map0.mul")), big);
    // The large file's URL, and the ranges asked for it.
    std::string url;
    std::vector<std::string> ranges;
    const std::vector<std::string> heads = srv.Heads();
    for (size_t i = before; i < heads.size(); ++i) {
      const std::string target = heads[i].substr(4, heads[i].find(' ', 4) - 4);
      if (!target.ends_with("/map0.mul")) continue;
      url = srv.URL(target);
      const std::string range = ztest::BadServer::HeaderOf(heads[i], "Range");
      if (!range.empty()) ranges.push_back(range.substr(6));
    }
    std::string want = step.out;
    if (size_t at = want.find("<url>"); at != std::string::npos) want.replace(at, 5, url);
    if (size_t at = want.find("<range>"); at != std::string::npos) {
      ASSERT_FALSE(ranges.empty());
      want.replace(at, 7, ranges.front());
    }
    if (size_t at = want.find("<spared>"); at != std::string::npos) {
      // All but the few chunks around the changed byte came from the installed copy.
      const size_t end = run.out.find(" indirilmeden guncellendi\n");
      ASSERT_NE(end, std::string::npos) << run.out;
      const size_t begin = run.out.rfind("[zelka] ", end) + 8;
      const std::string spared = run.out.substr(begin, end - begin);
      EXPECT_TRUE(spared.ends_with(" KB")) << spared;
      want.replace(at, 8, spared);
    }
    EXPECT_EQ(run.out, want);
    EXPECT_EQ(run.err, "");
  }
}

// A member of a file entry that a launcher does not know is skipped, so a launcher that predates
// chunk indexes updates such a folder as it always did. Shown with today's launcher and the
// index member under a name it does not know: the update is a whole download, and the index is
// never asked for.
TEST_F(PublishE2E, AMemberOfAFileEntryTheLauncherDoesNotKnowIsSkipped) {
  std::string big = bigFile();
  RequestLog requests;
  ztest::HttpServer server;
  requests.Attach(server);
  ASSERT_NO_FATAL_FAILURE(publishWithIndex(tmp_, big, "r1"));
  e2e::Run r;
  ASSERT_NO_FATAL_FAILURE(r = ServePlayer(server));
  ASSERT_EQ(e2e::Execute(r).status, 0);

  big[150000] ^= 1;
  ASSERT_NO_FATAL_FAILURE(publishWithIndex(tmp_, big, "r2"));
  std::string doc = ztest::ReadFileOrDie(tmp_.Path("www/patch/manifest.json"));
  doc.replace(doc.find("\"chunks\": {"), 8, "\"chunks_v9\"");
  tmp_.Write("www/patch/manifest.json", doc);
  tmp_.Write("www/patch/manifest.json.sig", ztest::SignWithTestKey(doc));

  r.terminal_columns = 80;
  e2e::Outcome run = e2e::Execute(r);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("surum r2: 0 dosya guncel, 2 dosya guncellendi (300008 bayt)"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("indirilmeden guncellendi"), std::string::npos) << run.out;
  EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("install/data/map0.mul")), big);
  EXPECT_EQ(requests.Count("/map0.mul"), 2) << "two whole downloads";
  EXPECT_EQ(requests.Count(".chunks1"), 0);
  EXPECT_EQ(requests.Count(" (range)"), 0);
}

// The operator's walk through a bad release: publish r1, then r2, which players install; a
// stale copy of r1 served in its place changes no installation; the tool rolls back to r1, and
// the players get r1 again.
TEST_F(PublishE2E, ABadReleaseAndItsRollback) {
  std::string key = tmp_.Write("signing.key", std::string(ztest::kTestSeedHex) + "\n");
  ::chmod(key.c_str(), 0600);
  const std::string publish_tool = ztest::BinaryDir() + "/bin/zelka-publish";
  const std::vector<std::string> env = [&] {
    std::vector<std::string> e = e2e::BaseEnv(tmp_.path());
    e.push_back("ZELKA_SIGNING_KEY_FILE=" + key);
    return e;
  }();
  auto tool = [&](std::vector<std::string> args) {
    e2e::Run r;
    r.argv = {publish_tool};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    r.env = env;
    return e2e::Execute(r);
  };
  const std::string pub = tmp_.Path("www/patch");
  const std::string pubkey(ztest::kTestPublicKeyHex);
  auto serialOf = [&](const std::string& path) {
    auto m = manifest::Parse(ztest::ReadFileOrDie(path));
    EXPECT_TRUE(m.ok());
    return m.ok() ? static_cast<long long>(m->Serial) : -1LL;
  };
  for (const char* v : {"r1", "r2"}) {
    tmp_.Write("game/data/map.mul", std::string("map of ") + v);
    e2e::Outcome built = tool({"build", "-in", tmp_.Path("game"), "-out", pub, "-version", v});
    ASSERT_EQ(built.status, 0) << built.err;
    // One summary line on standard output; nothing on standard error.
    EXPECT_EQ(built.out, base::Format("release %s is current: serial %lld, 1 files, 9 bytes, 9 new "
                                      "bytes stored\n",
                                      v, serialOf(pub + "/releases/" + v + "/manifest.json")));
    EXPECT_EQ(built.err, "");
  }

  ztest::HttpServer server;
  e2e::Run player;
  ASSERT_NO_FATAL_FAILURE(player = ServePlayer(server));
  e2e::Outcome first = e2e::Execute(player);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("install/data/map.mul")), "map of r2");

  // A cache that still hands out r1's pair: authentic, but older than what is installed.
  tmp_.Write("www/patch/manifest.json", ztest::ReadFileOrDie(pub + "/releases/r1/manifest.json"));
  tmp_.Write("www/patch/manifest.json.sig",
             ztest::ReadFileOrDie(pub + "/releases/r1/manifest.json.sig"));
  e2e::Outcome stale = e2e::Execute(player);
  EXPECT_EQ(stale.status, 0) << stale.out << stale.err;
  EXPECT_NE(stale.out.find(base::Format(
                "[zelka] sunucudaki guncelleme kurulu surumden eski, kurulu surumle devam: stale "
                "manifest: release serial %lld is older than serial %lld already installed\n",
                serialOf(pub + "/releases/r1/manifest.json"),
                serialOf(pub + "/releases/r2/manifest.json"))),
            std::string::npos)
      << stale.out;
  EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("install/data/map.mul")), "map of r2");

  // The operator puts r2 back, then rolls back to r1 with the tool alone.
  EXPECT_EQ(tool({"promote", "-pubkey", pubkey, "-out", pub, "r2"}).status, 0);
  e2e::Outcome rolled = tool({"rollback", "-pubkey", pubkey, "-out", pub});
  ASSERT_EQ(rolled.status, 0) << rolled.err;
  const long long r1_serial = serialOf(pub + "/manifest.json");
  EXPECT_GT(r1_serial, serialOf(pub + "/releases/r2/manifest.json"));
  EXPECT_EQ(rolled.out, base::Format("release r1 is current: serial %lld, 1 files, 9 bytes, 0 new "
                                     "bytes stored\n",
                                     r1_serial));
  e2e::Outcome listed = tool({"list", "-pubkey", pubkey, "-out", pub});
  EXPECT_EQ(ztest::Lines(listed.out).size(), 2u) << listed.out;
  EXPECT_TRUE(listed.out.starts_with(base::Format("* r1  serial %lld  ", r1_serial))) << listed.out;

  e2e::Outcome back = e2e::Execute(player);
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_NE(back.out.find("surum r1: 0 dosya guncel, 1 dosya guncellendi"), std::string::npos)
      << back.out;
  EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("install/data/map.mul")), "map of r1");

  // A dry run names what pruning to one release would remove, and removes nothing.
  auto m2 = manifest::Parse(ztest::ReadFileOrDie(pub + "/releases/r2/manifest.json"));
  ASSERT_TRUE(m2.ok());
  const std::string r2_file = m2->Files[0].URL;
  e2e::Outcome dry = tool({"prune", "-pubkey", pubkey, "-out", pub, "-keep", "1", "-dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "would remove release r2\nwould remove " + r2_file +
                         " (9 bytes)\nwould remove 1 content files (9 bytes); 1 releases kept\n");
  EXPECT_TRUE(stdfs::exists(pub + "/releases/r2/manifest.json"));
  EXPECT_TRUE(stdfs::exists(pub + "/" + r2_file));

  // Pruning to one release leaves r1 and its file; r2's file goes.
  e2e::Outcome pruned = tool({"prune", "-pubkey", pubkey, "-out", pub, "--keep", "1"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.out, "removed release r2\nremoved 1 content files (9 bytes); 1 releases kept\n");
  e2e::Outcome after = e2e::Execute(player);
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_NE(after.out.find("surum r1: 1 dosya guncel, 0 dosya guncellendi"), std::string::npos)
      << after.out;

  // Bad command lines name the fault.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"list", "-out", pub}, "zelka-publish list: -pubkey and -out are required\n"},
      {{"promote", "-pubkey", pubkey, "-out", pub},
       "zelka-publish promote: want exactly one version\n"},
      {{"prune", "-pubkey", pubkey, "-out", pub},
       "zelka-publish prune: -keep N is required, N a whole number\n"},
      {{"prune", "-pubkey", pubkey, "-out", pub, "-keep", "2x"},
       "zelka-publish prune: -keep N is required, N a whole number\n"},
  };
  for (const auto& c : bad) {
    e2e::Outcome o = tool(c.args);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
}

// What build tells the operator about a tree and launcher builds that players would meet
// wrongly: system files are left out with one line, and a launcher build for another processor,
// or one that answers another version than it is offered under, is published with a warning.
TEST_F(PublishE2E, BuildWarnsAboutWhatPlayersWouldMeet) {
  const std::string platform(buildinfo::HostPlatform());
  std::string key = tmp_.Write("signing.key", std::string(ztest::kTestSeedHex) + "\n");
  ::chmod(key.c_str(), 0600);
  tmp_.Write("game/data/map.mul", "map");
  for (const char* junk : {"game/.DS_Store", "game/data/._map.mul", "game/data/Thumbs.db"}) {
    tmp_.Write(junk, "desktop");
  }
  const std::string pub = tmp_.Path("pub");
  auto build = [&](const std::string& version, const std::string& launcher_version,
                   std::vector<std::string> launchers) {
    e2e::Run r;
    r.argv = {ztest::BinaryDir() + "/bin/zelka-publish",
              "build",
              "-key",
              key,
              "-in",
              tmp_.Path("game"),
              "-out",
              pub,
              "-version",
              version,
              "-launcher-version",
              launcher_version};
    for (const std::string& l : launchers) r.argv.insert(r.argv.end(), {"-launcher", l});
    r.env = e2e::BaseEnv(tmp_.path());
    return e2e::Execute(r);
  };

  // The test launcher is a program for this machine, which is no Mac with Apple silicon; the
  // next launcher answers 0.1.3.
  ASSERT_EQ(platform, "linux-amd64") << "the expected warnings name this machine's processor";
  const std::string elf = e2e::TestLauncher(), next = e2e::NextLauncher();
  e2e::Outcome warned = build("r1", "0.1.2", {"darwin-arm64=" + elf, platform + "=" + next});
  ASSERT_EQ(warned.status, 0) << warned.err;
  EXPECT_EQ(warned.err,
            "zelka-publish build: left out 3 system files (.DS_Store, ._*, Thumbs.db) of " +
                tmp_.Path("game") +
                "\nzelka-publish build: warning: launcher build for darwin-arm64 (" + elf +
                ") is an ELF x86-64, not Mach-O arm64: launchers on darwin-arm64 will download it "
                "and refuse it on every run\nzelka-publish build: warning: launcher build for "
                "linux-amd64 (" +
                next +
                ") printed \"0.1.3\\n\" for -version, want \"0.1.2\\n\" (-launcher-version): "
                "launchers will download it and refuse it on every run\n");
  auto m = manifest::Parse(ztest::ReadFileOrDie(pub + "/manifest.json"));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->Files.size(), 1u) << "only data/map.mul is published";
  EXPECT_EQ(
      warned.out,
      base::Format("release r1 is current: serial %lld, 1 files, 3 bytes, launcher 0.1.2 (2 "
                   "builds), %lld new bytes stored\n",
                   static_cast<long long>(m->Serial),
                   static_cast<long long>(3 + stdfs::file_size(elf) + stdfs::file_size(next))));

  // The build that answers the version offered passes without a word.
  e2e::Outcome quiet = build("r2", "0.1.3", {platform + "=" + next});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("warning"), std::string::npos) << quiet.err;
  EXPECT_NE(quiet.out.find(", launcher 0.1.3 (1 builds), 0 new bytes stored\n"), std::string::npos)
      << quiet.out;
}

// Every regular file below root with its content, the launcher's own files left out.
std::map<std::string, std::string> filesOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).generic_string();
    if (!e.is_regular_file() || rel.starts_with(".zelka-")) continue;
    out[rel] = ztest::ReadFileOrDie(e.path().string());
  }
  return out;
}

// The guide's walk-through with the real programs: a good release, a bad one that changes a
// file and adds two, players who install the bad one, a rollback; the players' next run leaves
// exactly the good release's files (a player's own change to a bad file excepted).
TEST_F(PublishE2E, AfterTheRollbackPlayersHaveTheGoodReleaseAgain) {
  std::string key = tmp_.Write("signing.key", std::string(ztest::kTestSeedHex) + "\n");
  ::chmod(key.c_str(), 0600);
  const std::string publish_tool = ztest::BinaryDir() + "/bin/zelka-publish";
  auto tool = [&](std::vector<std::string> args) {
    e2e::Run r;
    r.argv = {publish_tool};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    r.env = e2e::BaseEnv(tmp_.path());
    r.env.push_back("ZELKA_SIGNING_KEY_FILE=" + key);
    return e2e::Execute(r);
  };
  const std::string pub = tmp_.Path("www/patch");
  const std::string pubkey(ztest::kTestPublicKeyHex);

  tmp_.Write("game/data/map.mul", "good map");
  tmp_.Write("game/data/art.mul", "art");
  tmp_.Write("good/data/map.mul", "good map");  // the good release as players should have it
  tmp_.Write("good/data/art.mul", "art");
  e2e::Outcome good =
      tool({"build", "-in", tmp_.Path("game"), "-out", pub, "-version", "2025.06.1"});
  ASSERT_EQ(good.status, 0) << good.err;
  tmp_.Write("game/data/map.mul", "bad map");
  tmp_.Write("game/data/crash.mul", "breaks the client");
  tmp_.Write("game/Plugins/New/bad.dll", "bad plugin");
  e2e::Outcome bad =
      tool({"build", "-in", tmp_.Path("game"), "-out", pub, "-version", "2025.06.2"});
  ASSERT_EQ(bad.status, 0) << bad.err;

  ztest::HttpServer server;
  e2e::Run player;
  ASSERT_NO_FATAL_FAILURE(player = ServePlayer(server));
  e2e::Run other = player;  // a second player, who then edits a file of the bad release
  other.argv[4] = tmp_.Path("install-2");
  for (const e2e::Run& r : {player, other}) {
    e2e::Outcome first = e2e::Execute(r);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(first.out.find("eski dosya"), std::string::npos) << first.out;
  }
  EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("install/data/crash.mul")), "breaks the client");
  tmp_.Write("install-2/data/crash.mul", "the player's own notes");

  e2e::Outcome rolled = tool({"rollback", "-pubkey", pubkey, "-out", pub});
  ASSERT_EQ(rolled.status, 0) << rolled.err;
  ASSERT_TRUE(rolled.out.starts_with("release 2025.06.1 is current")) << rolled.out;
  EXPECT_EQ(tool({"verify", "-pubkey", pubkey, pub}).status, 0);

  e2e::Outcome back = e2e::Execute(player);
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_NE(back.out.find("surum 2025.06.1: 1 dosya guncel, 1 dosya guncellendi"),
            std::string::npos)
      << back.out;
  EXPECT_NE(back.out.find("[zelka] 2 eski dosya kaldirildi\n"), std::string::npos) << back.out;
  EXPECT_EQ(filesOf(tmp_.Path("install")), filesOf(tmp_.Path("good")));
  // The folder the bad release brought stays, empty.
  EXPECT_TRUE(stdfs::is_empty(tmp_.Path("install/Plugins/New")));
  // The state no longer speaks of the removed files.
  const std::string state = ztest::ReadFileOrDie(tmp_.Path("install/.zelka-state.json"));
  EXPECT_EQ(state.find("crash.mul"), std::string::npos) << state;

  e2e::Outcome edited = e2e::Execute(other);
  ASSERT_EQ(edited.status, 0) << edited.out << edited.err;
  EXPECT_NE(edited.out.find("[zelka] 1 eski dosya kaldirildi\n"), std::string::npos) << edited.out;
  std::map<std::string, std::string> want = filesOf(tmp_.Path("good"));
  want["data/crash.mul"] = "the player's own notes";
  EXPECT_EQ(filesOf(tmp_.Path("install-2")), want);

  // Nothing left to remove: a pipe hears nothing of removals.
  e2e::Outcome again = e2e::Execute(player);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("eski dosya"), std::string::npos) << again.out;
  EXPECT_EQ(filesOf(tmp_.Path("install")), filesOf(tmp_.Path("good")));
}

// `zelka-publish build` of in into out as version, signed with the key file, with more options
// after the others; HOME is tmp.
e2e::Run publishBuild(const ztest::TempDir& tmp, const std::string& key, const std::string& in,
                      const std::string& out, const std::string& version,
                      const std::vector<std::string>& more = {}) {
  e2e::Run r;
  r.argv = {ztest::BinaryDir() + "/bin/zelka-publish",
            "build",
            "-key",
            key,
            "-in",
            in,
            "-out",
            out,
            "-version",
            version};
  r.argv.insert(r.argv.end(), more.begin(), more.end());
  r.env = e2e::BaseEnv(tmp.path());
  return r;
}

// An operator publishes from a copy of a player's install folder, as Finder shows it (the
// launcher's hidden files left behind): the launcher's program is in it. The tool refuses the
// folder by the program's name, then by its content under another name, and changes nothing
// that players fetch; without it, the release is published and players update from it.
TEST_F(PublishE2E, ACopyOfAnInstallFolderIsRefusedForTheLauncherInIt) {
  const std::string platform(buildinfo::HostPlatform());
  std::string key = tmp_.Write("signing.key", std::string(ztest::kTestSeedHex) + "\n");
  ::chmod(key.c_str(), 0600);
  const std::string pub = tmp_.Path("www/patch");
  auto build = [&](const std::string& in, const std::string& version,
                   std::vector<std::string> more) {
    return e2e::Execute(publishBuild(tmp_, key, in, pub, version, more));
  };
  tmp_.Write("game/data/map.mul", "map");
  e2e::Outcome first =
      build(tmp_.Path("game"), "r1",
            {"-launcher-version", "0.1.2", "-launcher", platform + "=" + e2e::TestLauncher()});
  ASSERT_EQ(first.status, 0) << first.err;

  // The player keeps the launcher in its install folder, where it installs by default.
  ztest::HttpServer server;
  e2e::Run player;
  ASSERT_NO_FATAL_FAILURE(player = ServePlayer(server));
  const std::string exe = tmp_.Path("install/zelka-launcher");
  stdfs::create_directories(tmp_.Path("install"));
  ASSERT_TRUE(e2e::CopyExecutable(e2e::TestLauncher(), exe));
  player.argv = {exe, "-manifest", player.argv[2], "-no-launch"};
  e2e::Outcome installed = e2e::Execute(player);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  std::error_code ec;
  for (const auto& e : stdfs::recursive_directory_iterator(tmp_.Path("install"))) {
    const std::string rel = e.path().lexically_relative(tmp_.Path("install")).generic_string();
    if (e.is_regular_file() && !rel.starts_with(".")) {
      stdfs::create_directories(stdfs::path(tmp_.Path("copy/" + rel)).parent_path());
      stdfs::copy_file(e.path(), tmp_.Path("copy/" + rel), ec);
      ASSERT_FALSE(ec) << rel;
    }
  }
  const std::map<std::string, std::string> published = ztest::TreeOf(pub);
  const std::string tail =
      ". Players' launchers would install such a file as a game file, and a later release "
      "without it would make them remove their own program; take each out of the input folder "
      "(launcher builds are offered with -launcher)\n";
  e2e::Outcome named = build(tmp_.Path("copy"), "r2", {});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err, "zelka-publish build: input folder " + tmp_.Path("copy") +
                           " holds a launcher build: zelka-launcher (named as the launcher's own "
                           "file \"zelka-launcher\")" +
                           tail);
  EXPECT_EQ(ztest::TreeOf(pub), published);

  stdfs::rename(tmp_.Path("copy/zelka-launcher"), tmp_.Path("copy/Oyna"));
  e2e::Outcome content = build(tmp_.Path("copy"), "r2", {});
  EXPECT_EQ(content.status, 1);
  EXPECT_EQ(content.err, "zelka-publish build: input folder " + tmp_.Path("copy") +
                             " holds a launcher build: Oyna (the content of launcher 0.1.2 for " +
                             platform + ", offered by release r1)" + tail);
  EXPECT_EQ(ztest::TreeOf(pub), published);

  stdfs::remove(tmp_.Path("copy/Oyna"));
  tmp_.Write("copy/data/map.mul", "map 2");
  e2e::Outcome good = build(tmp_.Path("copy"), "r2", {});
  ASSERT_EQ(good.status, 0) << good.err;
  e2e::Outcome updated = e2e::Execute(player);
  ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
  EXPECT_NE(updated.out.find("surum r2: 0 dosya guncel, 1 dosya guncellendi"), std::string::npos)
      << updated.out;
  EXPECT_EQ(ztest::ReadFileOrDie(exe), ztest::ReadFileOrDie(e2e::TestLauncher()));
}

// What a publication wrote, as this system counts a process's write calls (Linux's
// /proc/self/io: the counts of reaped children are added to their parent's); -1 without it.
// What the program writes only by starting is left out (a sanitizer's runtime sets itself up
// with a write of half a megabyte): a run of its command without options, which stops at once
// with a line on standard error, measures it.
int64_t bytesWrittenBy(const e2e::Run& run, e2e::Outcome* outcome) {
  auto wchar = []() -> int64_t {
    std::ifstream io("/proc/self/io");
    for (std::string name; io >> name;) {
      int64_t n = 0;
      io >> n;
      if (name == "wchar:") return n;
    }
    return -1;
  };
  auto written = [&](const e2e::Run& r, e2e::Outcome* o) -> int64_t {
    const int64_t before = wchar();
    *o = e2e::Execute(r);
    const int64_t after = wchar();
    return before < 0 || after < 0 ? -1 : after - before;
  };
  e2e::Run bare = run;
  bare.argv.resize(2);  // the program and its command
  e2e::Outcome stopped;
  const int64_t start = written(bare, &stopped);
  EXPECT_EQ(stopped.status, 1) << stopped.err;
  const int64_t all = written(run, outcome);
  return start < 0 || all < 0 ? -1 : all - start;
}

// Publishing unchanged content again writes the manifest and its archive copy, not the content:
// each file is hashed, and copied only when its content is not stored yet.
TEST_F(PublishE2E, RepublishingWritesOnlyNewContent) {
  if (!stdfs::exists("/proc/self/io")) GTEST_SKIP() << "this system does not count writes";
  std::string key = tmp_.Write("signing.key", std::string(ztest::kTestSeedHex) + "\n");
  ::chmod(key.c_str(), 0600);
  constexpr int64_t kBig = 8 << 20;
  std::string big(kBig, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  tmp_.Write("game/data/big.mul", big);
  tmp_.Write("game/data/small.txt", "small");
  auto publish = [&](const std::string& version) {
    e2e::Outcome outcome;
    const int64_t written = bytesWrittenBy(
        publishBuild(tmp_, key, tmp_.Path("game"), tmp_.Path("pub"), version), &outcome);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return written;
  };

  EXPECT_GE(publish("r1"), kBig);
  // The manifest pair, twice (the archive and the current one), and a line of output.
  const int64_t again = publish("r2");
  EXPECT_GE(again, 0);
  EXPECT_LT(again, 16 << 10);
  big[kBig / 2] ^= 1;
  tmp_.Write("game/data/big.mul", big);
  EXPECT_GE(publish("r3"), kBig);
}

}  // namespace
