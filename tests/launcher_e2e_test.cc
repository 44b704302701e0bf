// The launcher's command line, banner, setup and manifest handling, run as a player runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "internal/testing/testing.h"
#include "internal/testing/tlsserver.h"
#include "tests/player.h"

namespace {

namespace stdfs = std::filesystem;

class LauncherTest : public e2e::PlayerTest {
 protected:
  // With columns above 0, standard output is a terminal that wide.
  e2e::Outcome Launch(const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env = {}, int columns = 0) {
    e2e::Run r = PlayerRun(args, extra_env);
    r.terminal_columns = columns;
    return e2e::Execute(r);
  }
};

// Nothing listens on port 1 of the loopback address.
const std::string kUnreachable = "http://127.0.0.1:1/patch/manifest.json";

TEST_F(LauncherTest, VersionPrintsOnlyTheVersionAndTouchesNothing) {
  tmp_.Write("bin/zelka-launcher.old", "previous build");
  for (const char* flag : {"-version", "--version", "-version=true"}) {
    e2e::Outcome o = Launch({flag, "-no-launch", "-dir", tmp_.Path("nowhere")});
    EXPECT_TRUE(o.exited) << flag;
    EXPECT_EQ(o.status, 0) << flag;
    EXPECT_EQ(o.out, "0.1.2\n") << flag;
    EXPECT_EQ(o.err, "") << flag;
  }
  EXPECT_TRUE(stdfs::exists(tmp_.Path("bin/zelka-launcher.old"))) << "-version removes nothing";
  EXPECT_FALSE(stdfs::exists(tmp_.Path("nowhere")));

  e2e::Outcome bad = Launch({"-version", "-bogus"});
  EXPECT_EQ(bad.status, 2) << "parsing comes first";
  EXPECT_EQ(bad.out, "");
}

TEST_F(LauncherTest, UsageAndBadCommandLines) {
  e2e::Outcome help = Launch({"-h"}, {"ZELKA_MANIFEST_URL=https://shard.example/p/m.json"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  const std::string usage =
      "Usage of " + exe_ +
      ":\n"
      "  -dir string\n    \tinstall folder (default: launcher's folder)\n"
      "  -manifest string\n    \tmanifest URL (default \"https://shard.example/p/m.json\")\n"
      "  -no-launch\n    \tupdate only, do not start the client\n"
      "  -no-self-update\n    \tdo not update the launcher itself\n"
      "  -uo-dir string\n    \tofficial Ultima Online Classic data folder\n"
      "  -version\n    \tprint version and exit\n"
      "  -wait\n    \twait for the client to exit\n"
      "  -yes\n    \tnever ask questions (fail instead)\n";
  EXPECT_EQ(help.err, usage);
  EXPECT_EQ(Launch({"--help"}).status, 0);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-dir"}, "flag needs an argument: -dir"},
      {{"-wait=maybe"}, "invalid boolean value \"maybe\" for -wait: parse error"},
  };
  for (const auto& c : cases) {
    e2e::Outcome o = Launch(c.args);
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_EQ(o.out, "") << c.message;
    EXPECT_EQ(o.err.substr(0, c.message.size() + 1), c.message + "\n");
    EXPECT_NE(o.err.find("Usage of " + exe_ + ":\n"), std::string::npos) << c.message;
  }
}

TEST_F(LauncherTest, UnreachableServerGoesOnAndRemovesLeftOverOld) {
  // The install folder is the launcher's: what it holds decides whether there is anything to go
  // on with.
  struct Case {
    const char* name;
    const char* file;  // written into the install folder first; null: nothing
    std::string line;
  } cases[] = {
      {"nothing installed", nullptr,
       "[zelka] henuz kurulum yok ve guncelleme sunucusuna ulasilamadi: manifest: GET "},
      {"a state file", ".zelka-state.json",
       "[zelka] guncelleme sunucusuna ulasilamadi, kurulu surumle devam: manifest: GET "},
      {"a client program", "client/cuo",
       "[zelka] guncelleme sunucusuna ulasilamadi, kurulu surumle devam: manifest: GET "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.Write("bin/zelka-launcher.old", "previous build");
    if (c.file != nullptr) tmp_.Write(std::string("bin/") + c.file, "{}");
    e2e::Outcome o = Launch({"-manifest", kUnreachable, "-no-launch"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(o.out.rfind(Banner(), 0), 0u) << o.out;
    std::string rest = o.out.substr(Banner().size());
    EXPECT_EQ(rest.rfind(c.line + kUnreachable + ": ", 0), 0u) << rest;
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
    EXPECT_FALSE(stdfs::exists(tmp_.Path("bin/zelka-launcher.old")));
    if (c.file != nullptr) stdfs::remove(tmp_.Path(std::string("bin/") + c.file));
  }
}

TEST_F(LauncherTest, OnATerminalAnUnreachableServerGetsAHint) {
  // Trusted, but valid only from tomorrow on.
  ztest::TlsServer early(std::chrono::hours(24), std::chrono::hours(48));
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> env;
    std::string hint;  // empty: none
  } cases[] = {
      {"the proxy refuses",
       "http://zelka.example/patch/manifest.json",
       {"HTTP_PROXY=127.0.0.1:1"},
       "[zelka] proxy sunucusu baglantiyi reddetti; HTTPS_PROXY / HTTP_PROXY ayarlarini kontrol "
       "edin\n"},
      {"the name does not resolve",
       "http://zelka-test.invalid/patch/manifest.json",
       {},
       "[zelka] internet baglantisi yok gibi gorunuyor (sunucunun adi cozulemedi); baglantinizi "
       "kontrol edin\n"},
      {"the clock is off",
       early.URL("/patch/manifest.json"),
       {"SSL_CERT_FILE=" + early.CertFile(), "SSL_CERT_DIR="},
       "[zelka] bilgisayarin tarih ve saati yanlis olabilir (sunucunun sertifikasi henuz gecerli "
       "degil ya da suresi dolmus gorunuyor); saati duzeltip tekrar deneyin\n"},
      {"the error shows no usual cause", kUnreachable, {}, ""},
  };
  for (const Case& c : cases) {
    for (int columns : {80, 0}) {
      SCOPED_TRACE(std::string(c.name) + (columns ? " on a terminal" : " on a pipe"));
      e2e::Outcome o = Launch({"-manifest", c.url, "-no-launch"}, c.env, columns);
      EXPECT_EQ(o.status, 0) << o.err;
      ASSERT_EQ(o.out.rfind(Banner(), 0), 0u) << o.out;
      const std::string rest = o.out.substr(Banner().size());
      const std::string line =
          "[zelka] henuz kurulum yok ve guncelleme sunucusuna ulasilamadi: manifest: GET " + c.url +
          ": ";
      ASSERT_EQ(rest.rfind(line, 0), 0u) << rest;
      const std::string after = rest.substr(rest.find('\n') + 1);
      EXPECT_EQ(after, columns ? c.hint : "") << o.out;
      EXPECT_EQ(o.out.find_first_of("\r\033"), std::string::npos) << o.out;
    }
  }
}

TEST_F(LauncherTest, NoteLineAfterRestartAndManifestFromEnvironment) {
  e2e::Outcome o =
      Launch({"-no-launch", "-no-self-update"},
             {"ZELKA_LAUNCHER_UPDATED_FROM=0.1.1", "ZELKA_MANIFEST_URL=" + kUnreachable});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.rfind(Banner() + "[zelka] launcher 0.1.1 -> 0.1.2 guncellendi\n" +
                            "[zelka] henuz kurulum yok ve guncelleme sunucusuna ulasilamadi: "
                            "manifest: GET " +
                            kUnreachable,
                        0),
            0u)
      << o.out;
}

class SignedServerTest : public LauncherTest {
 protected:
  void Serve(std::string manifest, std::string signature) {
    manifest_ = std::move(manifest);
    signature_ = std::move(signature);
    server_.server().Get("/patch/manifest.json",
                         [this](const httplib::Request&, httplib::Response& res) {
                           res.set_content(manifest_, "application/json");
                         });
    server_.server().Get("/patch/manifest.json.sig",
                         [this](const httplib::Request&, httplib::Response& res) {
                           res.set_content(signature_, "text/plain");
                         });
    server_.server().Get("/patch/files/readme.txt",
                         [](const httplib::Request&, httplib::Response& res) {
                           res.set_content("hello\n", "text/plain");
                         });
    server_.Start();
  }
  std::string URL() const { return server_.URL("/patch/manifest.json"); }

  std::string manifest_, signature_;
  ztest::HttpServer server_;
};

// One file for every platform: "hello\n".
const std::string kManifest =
    "{\"format\":1,\"version\":\"7\",\"files\":[{\"path\":\"docs/readme.txt\",\"platform\":\"all\","
    "\"size\":6,\"sha256\":\"5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03\","
    "\"url\":\"files/readme.txt\"}]}";

TEST_F(SignedServerTest, TamperedManifestIsRefusedAndNothingChanges) {
  std::string tampered = kManifest;
  tampered.replace(tampered.find("\"7\""), 3, "\"8\"");
  Serve(tampered, ztest::SignWithTestKey(kManifest));
  stdfs::create_directories(tmp_.Path("install"));
  e2e::Outcome o = Launch({"-manifest", URL(), "-dir", tmp_.Path("install"), "-yes"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, Banner());
  EXPECT_EQ(o.err,
            "[zelka] HATA: guncelleme reddedildi (imza/manifest gecersiz), hicbir dosya "
            "degistirilmedi: untrusted manifest: manifest signature is invalid\n");
  EXPECT_TRUE(stdfs::is_empty(tmp_.Path("install")));
}

TEST_F(SignedServerTest, SignedManifestInstallsIntoTheLinkTargetsFolder) {
  Serve(kManifest, ztest::SignWithTestKey(kManifest));
  // Started through a symbolic link from elsewhere, the launcher installs beside its real file.
  stdfs::create_directories(tmp_.Path("shortcut"));
  stdfs::create_symlink(exe_, tmp_.Path("shortcut/zelka"));
  e2e::Outcome o = e2e::Execute(ProgramRun(tmp_.Path("shortcut/zelka"),
                                           {"-manifest", URL(), "-no-launch", "-no-self-update"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("bin/docs/readme.txt")), "hello\n");
  EXPECT_FALSE(stdfs::exists(tmp_.Path("shortcut/docs")));
  EXPECT_NE(o.out.find("[zelka] surum 7: 0 dosya guncel, 1 dosya guncellendi (6 bayt)\n"),
            std::string::npos)
      << o.out;
}

TEST_F(SignedServerTest, RelativeDirIsTakenFromTheWorkingFolder) {
  Serve(kManifest, ztest::SignWithTestKey(kManifest));
  e2e::Outcome o = Launch({"-manifest", URL(), "-dir", "rel/install", "-no-launch"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("rel/install/docs/readme.txt")), "hello\n");
}

TEST_F(LauncherTest, OptionsStopAtTheFirstPassThroughArgument) {
  // "-no-launch" after "extra" is passed on to the client, so the launch stage runs and, with
  // no data folder anywhere and -yes, ends the run with the explanatory error.
  e2e::Outcome o = Launch({"-manifest", kUnreachable, "-yes", "-wait", "extra", "-no-launch"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("[zelka] HATA: Ultima Online Classic veri dosyalari bulunamadi.\n", 0), 0u)
      << o.err;
}

}  // namespace

namespace {

TEST_F(SignedServerTest, TheClientInheritsNoConnectionOfTheLauncher) {
  Serve(kManifest, ztest::SignWithTestKey(kManifest));
  tmp_.Write("uo/tiledata.mul", "");
  tmp_.Write("bin/client/cuo",
             "#!/bin/sh\nn=0\nfor f in /dev/fd/*; do [ -S \"$f\" ] && n=$((n+1)); done\n"
             "echo \"$n\" > \"$ZELKA_TEST_OUT\"\n");
  ::chmod(tmp_.Path("bin/client/cuo").c_str(), 0755);
  e2e::Outcome o = Launch({"-manifest", URL(), "-uo-dir", tmp_.Path("uo"), "-wait"},
                          {"ZELKA_TEST_OUT=" + tmp_.Path("sockets")});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("sockets")), "0\n");
}

}  // namespace
