// What keeps a publish folder sound: the folder lock, serials, and the read-back of the pair
// left in place.

#include "cmd/zelka-publish/publish.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zelka-publish/build_test_fixture.h"
#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/lock.h"
#include "internal/testing/testing.h"

namespace publish {
namespace {

namespace stdfs = std::filesystem;

// build, promote, rollback and prune wait while another holds the folder's lock, then do their
// work whole.
TEST_F(ReleasesTest, CommandsWaitForTheFolderLock) {
  struct Case {
    const char* name;
    std::function<base::Error()> run;
    std::function<bool()> done;  // whether the command's work shows in the folder
  };
  // The cases share one folder and run in this order. Build makes r4 current, so promoting r1 is a
  // visible change, and rollback is then expected to bring r4 back. Reordering them could make a
  // done() true before its command has run.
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
    // The test takes the lock on the same lock file as the commands, and so plays the part of
    // another command at work.
    auto held = platform::fs::FileLock::Lock(base::Context::Background(),
                                             tmp_.Path("pub/.zelka-publish.lock"));
    ASSERT_TRUE(held.ok()) << held.error().message();
    // Atomic because this thread reads it while the command may still be running. err is a plain
    // value, so it is read only after join().
    std::atomic<bool> finished{false};
    base::Error err;
    std::thread command([&] {
      err = c.run();
      finished = true;
    });
    // A slow machine cannot make this fail by mistake: a command that waits for the lock stays
    // unfinished however long the pause is. The pause only gives a command that ignores the lock
    // time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // EXPECT and not ASSERT: an early return here would destroy a thread that has not been joined,
    // and that ends the whole test program.
    EXPECT_FALSE(finished.load()) << "it did not wait for the lock";
    EXPECT_FALSE(c.done()) << "it changed the folder under another's lock";
    { platform::fs::FileLock release = std::move(*held); }
    // The block above moved the lock into a local that went out of scope with it. Joining before
    // that point would hang, as the command would wait for a lock this thread still holds.
    command.join();
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(c.done());
  }
}

// Serials only go up, never overflow, and stay within a day of the clock unless named.
TEST(Serials, ChooseSerial) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // A fixed clock, so that the expected messages below can spell out serials such as 1799999999.
  constexpr int64_t kClock = 1'800'000'000;
  const std::string clock_text = base::UTCText(kClock);
  // The message for a serial too far ahead. The serial it tells the operator to name is the
  // refused one itself, so next fills two places in the text.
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
    int64_t current;
    int64_t clock;
    std::optional<int64_t> requested;
    int64_t want;  // when err is empty
    std::string err;
  };
  // Without a named serial the next one is the clock or current + 1, whichever is greater: a
  // second release at 1800000000 gets 1800000001. It may be 86400 seconds ahead of the clock but
  // not 86401, hence the pair of cases with current at 86399 and 86400 ahead. A named serial skips
  // that limit but must still be above the current one. With the clock at kMax - 10, adding a day
  // to it would overflow, so that case guards the arithmetic as well.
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
      // Checked apart from want, so a wrong number in the table cannot hide a serial that fails to
      // rise.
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
  // Ten days ahead is well over the one day allowed, so this serial is accepted only because it is
  // named, and the ones after it are refused unless named too.
  const int64_t ahead = std::time(nullptr) + 10 * 86400;
  o_.serial = ahead;
  ASSERT_TRUE(BuildRelease("r4").ok());
  EXPECT_EQ(Current().Serial, ahead);
  o_.serial.reset();

  const std::string before = Read("pub/manifest.json");
  // The current serial is ahead of the clock, so the next would be one above it, and the refusal
  // must offer exactly that number.
  const std::string hint = base::Format("Give -serial %lld", static_cast<long long>(ahead + 1));
  EXPECT_NE(BuildRelease("r5").message().find(hint), std::string::npos);
  EXPECT_FALSE(stdfs::exists(tmp_.Path("pub/releases/r5")));
  // Both commands have run by the time the first message is looked at, as the list is built before
  // the loop starts. The comparison after the loop therefore covers both.
  for (const base::Error& err : {Promote(r_, "r1").error(), Rollback(r_).error()}) {
    EXPECT_NE(err.message().find(hint), std::string::npos) << err.message();
  }
  EXPECT_EQ(Read("pub/manifest.json"), before);

  // Named: taken when above the current serial, refused when not.
  r_.serial = ahead;
  // Equal is not enough: naming the current serial again is refused, and the message shows the
  // same number three times.
  EXPECT_EQ(Promote(r_, "r1").error().message(),
            base::Format("-serial %lld is not above the current serial %lld: give a serial above "
                         "%lld",
                         static_cast<long long>(ahead), static_cast<long long>(ahead),
                         static_cast<long long>(ahead)));
  // The highest serial can be taken by name, though it is far ahead of the clock. It leaves no
  // number above it, which sets up the checks that follow.
  r_.serial = kMax;
  ASSERT_TRUE(Promote(r_, "r1").ok());
  EXPECT_EQ(Current().Serial, kMax);
  EXPECT_EQ(Current().Version, "r1");

  // At the top nothing follows, named or not; the folder stays as it is.
  const std::string top = Read("pub/manifest.json");
  // Naming kMax when it is already current also breaks the rule of being above the current serial.
  // The message expected is the one about the top, so that check has to come first.
  o_.serial = kMax;
  EXPECT_NE(BuildRelease("r5").message().find("the highest there is"), std::string::npos);
  o_.serial.reset();
  EXPECT_NE(BuildRelease("r5").message().find("the highest there is"), std::string::npos);
  // r_ still carries the serial named for the promotion. Clearing it makes this rollback the
  // unnamed case.
  r_.serial.reset();
  EXPECT_NE(Rollback(r_).error().message().find("the highest there is"), std::string::npos);
  EXPECT_EQ(Read("pub/manifest.json"), top);
}

// The pair left in place is read back: it must verify with the key and be what was published.
TEST(CheckPublished, ThePairOnDiskMustVerifyAndBeOurs) {
  auto seed = crypto::HexDecode(ztest::kTestSeedHex);
  ASSERT_TRUE(seed.ok());
  // Gives the text of a .sig file: the signature in base64 and a newline. EXPECT is used because
  // ASSERT needs a function that returns nothing.
  auto sign = [&](const std::string& doc) {
    auto sig = crypto::Ed25519Sign(
        *seed, std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
    EXPECT_TRUE(sig.ok());
    return crypto::Base64Encode(*sig) + "\n";
  };
  const std::string ours = "{\"format\":1,\"version\":\"r1\",\"serial\":7,\"files\":[]}";
  // Signed with the same key as ours. A whole pair of theirs therefore verifies, and only
  // comparing it with what was published can tell it apart.
  const std::string theirs = "{\"format\":1,\"version\":\"r2\",\"serial\":8,\"files\":[]}";
  struct Case {
    const char* name;
    std::optional<std::string> manifest, sig;  // none: missing
    std::string want;                          // the start of the error; empty: success
  };
  const Case cases[] = {
      {"the pair published", ours, sign(ours), ""},
      {"another writer's signature beside it", ours, sign(theirs), "the pair now in "},
      {"no signature", ours, std::nullopt, "the pair now in "},
      {"another writer's whole pair", theirs, sign(theirs), ""},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that a file the case leaves out is really missing and not
    // left over from the case before.
    ztest::TempDir tmp;
    if (c.manifest) tmp.Write("manifest.json", *c.manifest);
    if (c.sig) tmp.Write("manifest.json.sig", *c.sig);
    base::Error err = checkPublished(tmp.path(), ours, ztest::TestPublicKey());
    // A missing manifest compares unequal to theirs. The last case has an empty want and yet must
    // fail, so this flag, and not want, picks its check.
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
      // Only the start and the end are compared; the reason in parentheses between them is left
      // open.
      EXPECT_TRUE(err.message().starts_with(c.want + tmp.path() + " does not verify ("))
          << c.name << ": " << err.message();
      EXPECT_TRUE(err.message().ends_with("): launchers refuse it; publish again")) << c.name;
    }
  }
}

}  // namespace
}  // namespace publish
