// The lexical path operations.
#include "internal/platform/fs.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::fs {
namespace {

TEST(Path, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b/../c", "../c"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/b/../../..", "/"},
      {"..a/.b/...", "..a/.b/..."},
      {"client/cuo", "client/cuo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
  }
}

// IsClean must agree with Clean on every path of up to eight of the characters that matter.
TEST(Path, IsCleanAgreesWithClean) {
  const char kAlphabet[] = {'a', '.', '/'};
  std::vector<std::string> paths = {""};
  for (size_t begin = 0; begin < paths.size(); ++begin) {
    if (paths[begin].size() == 8) break;
    for (char c : kAlphabet) paths.push_back(paths[begin] + c);
  }
  for (const std::string& p : paths) {
    EXPECT_EQ(IsClean(p), Clean(p) == p) << "IsClean(\"" << p << "\")";
  }
}

TEST(Path, JoinDirBase) {
  struct JoinCase {
    const char* a;
    const char* b;
    const char* want;
  } joins[] = {
      {"", "", ""},
      {"a", "", "a"},
      {"", "b", "b"},
      {"", "/b/", "/b"},
      {"a", "b", "a/b"},
      {"/root/", "/client//cuo", "/root/client/cuo"},
      {"/root", "../x", "/x"},
      {"/", "x", "/x"},
      {"a/b", "../../..", ".."},
  };
  for (const JoinCase& c : joins) {
    EXPECT_EQ(Join(c.a, c.b), c.want) << "Join(\"" << c.a << "\", \"" << c.b << "\")";
  }

  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"", ".", "."},
      {"a", ".", "a"},
      {"/a", "/", "a"},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"a/b", "a", "b"},
      {"a/b/", "a/b", "b"},
      {"/x/y/z.exe", "/x/y", "z.exe"},
      {"/x//y/../z", "/x", "z"},
      {"./a", ".", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dir(c.in), c.dir) << "Dir(\"" << c.in << "\")";
    EXPECT_EQ(Base(c.in), c.base) << "Base(\"" << c.in << "\")";
  }
}

}  // namespace
}  // namespace platform::fs
