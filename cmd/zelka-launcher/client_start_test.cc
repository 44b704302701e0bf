// The game client: the command that starts it, and the launch stage that runs it and waits.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/zelka-launcher/launch.h"
#include "cmd/zelka-launcher/launch_internal.h"
#include "cmd/zelka-launcher/launch_test_fixture.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/testing/testing.h"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using testhelp::Fd;
using testhelp::LaunchTest;
using testhelp::notFoundText;
using testhelp::readOrEmpty;
using testhelp::StdinGuard;
using ztest::EnvGuard;

// Checks how the client command is put together. The program is the manifest's entry for the host
// platform, joined to the root, or client/cuo when there is no manifest, no entry or an empty one.
// The arguments start with -uopath and the data folder, and the manifest's own follow in their
// order, even when the program fell back to the default: for_others has no entry for this
// platform, yet its -x is still passed.
TEST_F(LaunchTest, ClientCommand) {
  const std::string platform(buildinfo::HostPlatform());
  ztest::TempDir root;
  // Neither file is made executable here. The command is only built, never run, so existence is
  // all these cases need.
  root.Write("client/cuo", "#!/bin/sh\n");
  root.Write("bin/game", "");
  // A folder where the program should be still passes: the check at this stage does not look at
  // the file type, so a wrong type can only show when the client is started.
  stdfs::create_directories(root.Path("bin/folder-game"));

  manifest::Manifest for_us;
  for_us.Client.Exe = {{platform, "bin/game"}, {"other-os", "bin/other"}};
  for_us.Client.Args = {"-b", "2 words", "-a"};
  manifest::Manifest for_others;
  for_others.Client.Exe = {{"other-os", "bin/other"}};
  for_others.Client.Args = {"-x"};
  manifest::Manifest empty_entry;
  empty_entry.Client.Exe = {{platform, ""}};
  manifest::Manifest folder_entry;
  folder_entry.Client.Exe = {{platform, "bin/folder-game"}};
  manifest::Manifest no_client;

  struct Case {
    const char* name;
    std::string root;
    const manifest::Manifest* m;
    std::string program;
    std::vector<std::string> args;
  };
  // The space in the path shows that the folder stays one argument; nothing is quoted or split on
  // the way.
  const std::string uo = "/Games/UO dir";
  const Case cases[] = {
      {"no manifest", root.path(), nullptr, root.Path("client/cuo"), {"-uopath", uo}},
      {"manifest program and arguments",
       root.path(),
       &for_us,
       root.Path("bin/game"),
       {"-uopath", uo, "-b", "2 words", "-a"}},
      {"no entry for this platform",
       root.path(),
       &for_others,
       root.Path("client/cuo"),
       {"-uopath", uo, "-x"}},
      {"empty entry", root.path(), &empty_entry, root.Path("client/cuo"), {"-uopath", uo}},
      {"manifest without client",
       root.path(),
       &no_client,
       root.Path("client/cuo"),
       {"-uopath", uo}},
      {"only existence is tested",
       root.path(),
       &folder_entry,
       root.Path("bin/folder-game"),
       {"-uopath", uo}},
      {"root cleaned", root.path() + "//./", nullptr, root.Path("client/cuo"), {"-uopath", uo}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = clientCommand(c.root, c.m, uo);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->program, c.program);
    EXPECT_EQ(got->args, c.args);
  }
}

TEST_F(LaunchTest, ClientCommandMissingProgram) {
  const std::string platform(buildinfo::HostPlatform());
  ztest::TempDir root;
  root.Write("client/cuo", "");  // the default exists, but the manifest names another program
  // A dangling link: the name exists but its target does not. The expected error shows that the
  // check follows links, so this counts as a missing client.
  stdfs::create_symlink(root.Path("nowhere"), root.Path("client/broken"));
  manifest::Manifest elsewhere;
  elsewhere.Client.Exe = {{platform, "bin/game"}};
  manifest::Manifest broken;
  broken.Client.Exe = {{platform, "client/broken"}};
  ztest::TempDir empty_root;

  // Without a manifest the update could not be made; with one, the shard does not publish the
  // program. Neither tells the player to get online.
  const std::string no_update =
      "; sunucudan guncelleme alinamadigi icin kurulum tamamlanamadi, daha sonra tekrar deneyin "
      "ya da sunucu yetkililerine bildirin";
  const std::string not_published =
      "; sunucu bu platform icin istemciyi yayinlamiyor, sunucu yetkililerine bildirin";
  struct Case {
    std::string root;
    const manifest::Manifest* m;
    std::string path;
    // A reference, so the two texts above must outlive the table; both are locals of the same
    // test.
    const std::string& why;
  };
  const Case cases[] = {
      {empty_root.path(), nullptr, empty_root.Path("client/cuo"), no_update},
      {empty_root.path() + "/", nullptr, empty_root.Path("client/cuo"), no_update},
      {root.path(), &elsewhere, root.Path("bin/game"), not_published},
      {root.path(), &broken, root.Path("client/broken"), not_published},
  };
  // The path in the error is the cleaned one: the second case passes the root with a trailing
  // slash and still expects a single slash before client/cuo.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = clientCommand(c.root, c.m, "/uo");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "istemci bulunamadi (" + c.path + ")" + c.why);
  }
}

// A stand-in for the game client that records what it was given into files of rec, writes a
// line to standard output and ends as FAKE_CLIENT_EXIT or FAKE_CLIENT_SIGNAL say.
std::string fakeClient(const std::string& rec) {
  // Each argument goes on a line of its own, so an empty one leaves an empty line and stays
  // countable. The folder stands inside single quotes in the script, so rec must not contain one.
  // cat returns only at the end of standard input, so a client given an open, silent input would
  // hang here. The signal comes before the exit and therefore wins when both variables are set; an
  // unset or empty exit variable means status 0.
  return "#!/bin/sh\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
         rec +
         "/args'\n"
         "pwd -P > '" +
         rec +
         "/pwd'\n"
         "cat > '" +
         rec +
         "/stdin'\n"
         "env > '" +
         rec +
         "/env'\n"
         "echo 'client output'\n"
         "if [ -n \"$FAKE_CLIENT_SIGNAL\" ]; then kill -\"$FAKE_CLIENT_SIGNAL\" $$; fi\n"
         "exit \"${FAKE_CLIENT_EXIT:-0}\"\n";
}

void installClient(const ztest::TempDir& root, const std::string& rel, const std::string& rec) {
  root.Write(rel, fakeClient(rec));
  // Replaces the mode with 0700: the script is run as a program, which needs the execute bit.
  stdfs::permissions(root.Path(rel), stdfs::perms::owner_all);
}

TEST_F(LaunchTest, LaunchStageStartsClient) {
  const std::string uo = gameFolder("UO data");
  ztest::TempDir root, rec;
  installClient(root, "bin/game", rec.path());
  manifest::Manifest m;
  m.Client.Exe = {{std::string(buildinfo::HostPlatform()), "bin/game"}};
  m.Client.Args = {"-m1", "m 2"};
  EnvGuard mark("FAKE_CLIENT_MARK", "a b=c");

  // Standard input of the launcher holds text the client must not see.
  int p[2];
  // The six bytes fit the pipe's buffer, so the write cannot block without a reader. Closing the
  // write end matters too: a client that wrongly inherited this input would record "typed" and
  // end, failing the test instead of hanging it.
  ASSERT_EQ(pipe(p), 0);
  Fd r(p[0]);
  ASSERT_EQ(write(p[1], "typed\n", 6), 6);
  close(p[1]);
  StdinGuard in(r.get());

  LaunchOptions options;
  options.uo_dir = uo;
  options.yes = true;
  // The records and the client's output are read right after launchStage returns, so it must not
  // return before the client has ended.
  options.wait = true;
  options.root = root.path();
  options.manifest = &m;
  options.passthrough = {"-p1", "", "p 3"};
  ::testing::internal::CaptureStdout();
  base::Error err = launchStage(options);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.message();

  // The capture redirects the file descriptor itself, so it also holds what the child process
  // writes. The order shows that the launcher's two lines are out before the client's first.
  EXPECT_EQ(out, "[zelka] UO veri klasoru: " + uo + "\n[zelka] istemci baslatiliyor: " +
                     root.Path("bin/game") + "\nclient output\n");
  // Arguments given for this launch come after the manifest's, and the empty one survives as an
  // argument of its own.
  EXPECT_EQ(ztest::Lines(readOrEmpty(rec.Path("args"))),
            (std::vector<std::string>{"-uopath", uo, "-m1", "m 2", "-p1", "", "p 3"}));
  // The client runs in the folder of its program, root/bin, not in the root or the launcher's own
  // folder. pwd -P prints the path with links resolved, so this comparison needs a temporary root
  // without links in it.
  EXPECT_EQ(readOrEmpty(rec.Path("pwd")), root.Path("bin") + "\n");
  EXPECT_EQ(readOrEmpty(rec.Path("stdin")), "");
  auto env = ztest::Lines(readOrEmpty(rec.Path("env")));
  EXPECT_NE(std::find(env.begin(), env.end(), "FAKE_CLIENT_MARK=a b=c"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + home_.path()), env.end());
}

TEST_F(LaunchTest, LaunchStageWaitOutcome) {
  const std::string uo = gameFolder("uo");
  ztest::TempDir root, rec;
  installClient(root, "client/cuo", rec.path());
  struct Case {
    std::optional<std::string> exit_code;
    std::optional<std::string> signal;
    std::string want;  // error text; empty for success
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"3", std::nullopt, "istemci cikis durumu 3 ile bitti"},
      {"255", std::nullopt, "istemci cikis durumu 255 ile bitti"},
      {std::nullopt, "9", "istemci 9 sinyali ile bitti"},
      {std::nullopt, "15", "istemci 15 sinyali ile bitti"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Both guards live for one round of the loop, so a status or signal set for one case does not
    // reach the next.
    EnvGuard code("FAKE_CLIENT_EXIT", c.exit_code);
    EnvGuard sig("FAKE_CLIENT_SIGNAL", c.signal);
    LaunchOptions options;
    options.uo_dir = uo;
    options.yes = true;
    options.wait = true;
    options.root = root.path();
    ::testing::internal::CaptureStdout();
    base::Error err = launchStage(options);
    ::testing::internal::GetCapturedStdout();
    // Success is compared as an empty message. An exit status and a death by signal have different
    // texts, so 9 as a signal cannot be mistaken for exit status 9.
    EXPECT_EQ(err.message(), c.want);
  }
}

// The three blocks share options and root and build on each other: first no data folder, then a
// folder but no client, then a client that cannot be run. Their order must stay.
TEST_F(LaunchTest, LaunchStageErrors) {
  ztest::TempDir root;
  LaunchOptions options;
  options.yes = true;
  options.root = root.path();
  {
    SCOPED_TRACE("no data folder");
    ::testing::internal::CaptureStdout();
    base::Error err = launchStage(options);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err.message(), notFoundText());
  }
  options.uo_dir = gameFolder("uo");
  {
    SCOPED_TRACE("no client");
    ::testing::internal::CaptureStdout();
    base::Error err = launchStage(options);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[zelka] UO veri klasoru: " + options.uo_dir + "\n");
    EXPECT_EQ(err.message(), "istemci bulunamadi (" + root.Path("client/cuo") +
                                 "); sunucudan guncelleme alinamadigi icin kurulum tamamlanamadi, "
                                 "daha sonra tekrar deneyin ya da sunucu yetkililerine bildirin");
    EXPECT_EQ(loadConfig(), options.uo_dir) << "the folder is saved before the client fails";
  }
  {
    SCOPED_TRACE("client not executable");
    root.Write("client/cuo", "#!/bin/sh\n");
    // Read and write only, 0600. With no execute bit at all the start is refused even for root, so
    // the test does not depend on the user running it.
    stdfs::permissions(root.Path("client/cuo"),
                       stdfs::perms::owner_read | stdfs::perms::owner_write);
    ::testing::internal::CaptureStdout();
    base::Error err = launchStage(options);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(err);
    // Only the path is checked, not the whole text. The client passes the existence check, so the
    // start is announced before it fails.
    EXPECT_NE(err.message().find(root.Path("client/cuo")), std::string::npos) << err.message();
    EXPECT_NE(out.find("[zelka] istemci baslatiliyor: " + root.Path("client/cuo") + "\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace launcher
