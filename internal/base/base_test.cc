#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/base/thread_annotations.h"

namespace base {
namespace {

const Error kSentinel = Error::New("sentinel");

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(e.Is(kSentinel));
  EXPECT_TRUE(Error::Wrap("ctx", e).ok());
}

TEST(Error, WrapKeepsIdentityThroughCopiesAndLayers) {
  Error inner = kSentinel;
  Error e = inner.Wrap("GET x").Wrap("manifest");
  EXPECT_EQ(e.message(), "manifest: GET x: sentinel");
  EXPECT_TRUE(e.Is(kSentinel));
  EXPECT_FALSE(e.Is(Error::New("sentinel"))) << "same text, other identity";
  Error text_only = Error::New("manifest: " + kSentinel.message());
  EXPECT_FALSE(text_only.Is(kSentinel));
  Error custom = Error::WrapText("sentinel: size 3, want 4", kSentinel);
  EXPECT_EQ(custom.message(), "sentinel: size 3, want 4");
  EXPECT_TRUE(custom.Is(kSentinel));
  EXPECT_EQ(custom.Unwrap().message(), "sentinel");
}

TEST(Context, DeadlineAndCancel) {
  Context bg = Context::Background();
  EXPECT_TRUE(bg.Err().ok());
  Context past = Context::WithDeadline(bg, Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(past.Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(past.Err().message(), "context deadline exceeded");

  Context parent = Context::WithTimeout(bg, std::chrono::hours(2));
  Context child = Context::WithTimeout(parent, std::chrono::hours(3));
  EXPECT_FALSE(child.Done());
  EXPECT_EQ(child.Deadline(), parent.Deadline()) << "the earlier deadline holds";
  { CancelOnExit guard(parent); }
  EXPECT_TRUE(child.Err().Is(ErrCanceled));
  EXPECT_EQ(child.Err().message(), "context canceled");

  // A child cancelled on its own leaves its parent live; it keeps the parent's deadline.
  Context scope = Context::WithTimeout(bg, std::chrono::hours(1));
  Context one = Context::WithCancel(scope);
  Context other = Context::WithCancel(scope);
  EXPECT_EQ(one.Deadline(), scope.Deadline());
  one.Cancel();
  EXPECT_TRUE(one.Err().Is(ErrCanceled));
  EXPECT_FALSE(scope.Done());
  EXPECT_FALSE(other.Done());
  scope.Cancel();
  EXPECT_TRUE(other.Err().Is(ErrCanceled));
}

TEST(Strings, SprintfWritesTextsWhole) {
  using namespace std::string_literals;
  const std::string with_nul = "a\0b"s;
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("surum %s: %lld dosya guncel, %zu dosya", {with_nul, 3LL, size_t{4}}),
       "surum a\0b: 3 dosya guncel, 4 dosya"s},
      {Sprintf("yeni launcher %s indiriliyor...", {"0.1.2\0"s}),
       "yeni launcher 0.1.2\0 indiriliyor..."s},
      {Sprintf("%s|%s|%d", {std::string_view("x\0", 2), "c-string", -7}), "x\0|c-string|-7"s},
      {Sprintf("100%% (%d/%d)", {1, 2}), "100% (1/2)"},
      {Sprintf("no arguments", {}), "no arguments"},
      {Sprintf("%s and %s", {"one"}), "one and %!s(MISSING)"},
      {Sprintf("trailing %", {}), "trailing %"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Strings, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"client/cuo", "\"client/cuo\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\x01", "\"\\x01\""},
      {"gü", "\"gü\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Strings, TrimSpaceAndRunes) {
  EXPECT_EQ(TrimSpace(" \t\r\n abc \xc2\xa0\xe3\x80\x80\n"), "abc");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace(""), "");
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xbc", 0xFC, 2},
      {"\xed\xa0\x80", 0xFFFD, 1},
      {"\xc0\xaf", 0xFFFD, 1},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xe2\x82", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
  }
  EXPECT_EQ(Format("%s %lld", "x", 12LL), "x 12");
}

TEST(Strings, FormatSize) {
  struct Case {
    int64_t bytes;
    Rounding rounding;
    std::string want;
  } cases[] = {
      {-5, Rounding::kNearest, "0 bayt"},
      {0, Rounding::kNearest, "0 bayt"},
      {999, Rounding::kUp, "999 bayt"},
      {1000, Rounding::kNearest, "1,0 KB"},
      {1549, Rounding::kNearest, "1,5 KB"},
      {1550, Rounding::kNearest, "1,6 KB"},
      {2'100'000'000, Rounding::kNearest, "2,1 GB"},
      {2'100'000'001, Rounding::kUp, "2,2 GB"},
      {1'399'999'999, Rounding::kDown, "1,3 GB"},
      {120'000'000, Rounding::kNearest, "120,0 MB"},
      // Rounding up to a thousand of a unit moves to the next unit.
      {999'960, Rounding::kNearest, "1,0 MB"},
      {999'901, Rounding::kUp, "1,0 MB"},
      {999'999, Rounding::kDown, "999,9 KB"},
      {2LL << 40, Rounding::kNearest, "2,2 TB"},
      {INT64_MAX, Rounding::kNearest, "9,2 EB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSize(c.bytes, c.rounding), c.want) << c.bytes;
  }
}

// A condition variable's wait lets the mutex go and holds it again; a timed wait tells a
// signal from the time running out.
TEST(Mutex, CondVarWaits) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread signaller([&] {
    MutexLock lock(mu);
    ready = true;
    cv.Signal();
  });
  {
    MutexLock lock(mu);
    while (!ready) cv.Wait(mu);
    EXPECT_FALSE(cv.WaitFor(mu, std::chrono::milliseconds(10)));
  }
  signaller.join();
}

// Takes the role without giving it back, as a second holder would: the analysis would refuse it.
void takeAgain(ThreadRole& role) NO_THREAD_SAFETY_ANALYSIS { role.Take(); }

// A role that a thread holds cannot be taken, neither by another thread nor again by the same
// one: the program stops with the role's name. Given back, it is free for any thread.
TEST(ThreadRoleDeathTest, TakingAHeldRoleStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ThreadRole role("the test's role");
  {
    RoleScope held(role);
    EXPECT_DEATH(takeAgain(role),
                 "fatal: taken again by the thread that already is the test's role");
    EXPECT_DEATH(
        {
          std::thread other([&role] { takeAgain(role); });
          other.join();
        },
        "fatal: taken while another thread is the test's role");
  }
  std::thread other([&role] {
    RoleScope held(role);
    role.Assert();
  });
  other.join();
  RoleScope again(role);
  role.Assert();
}

// A role is held by the thread that took it alone: another thread that claims to play it, or
// one that would wait for itself, stops the program with the role's name.
TEST(ThreadRoleDeathTest, WrongThreadStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ThreadRole role("the test's role");
  {
    RoleScope held(role);
    role.Assert();
    EXPECT_TRUE(role.HeldHere());
    EXPECT_DEATH(role.AssertNotHere(), "would wait for itself: .* the test's role");
    std::thread other([&role] {
      EXPECT_FALSE(role.HeldHere());
      role.AssertNotHere();
    });
    other.join();
  }
  EXPECT_FALSE(role.HeldHere());
  EXPECT_DEATH(role.Assert(), "called on a thread that is not the test's role");
}

}  // namespace
}  // namespace base
