// Encode: a document written for the publishing tool reads back as written, and a launcher that
// does not know an optional member reads the document it read before the member existed.
#include "internal/manifest/encode.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/manifest/manifest.h"

namespace manifest {
namespace {

TEST(Encode, ReadsBackAndLeavesOutEmptyOptionalMembers) {
  Manifest m;
  m.Format = 1;
  m.Version = "v<1>&";
  m.Client.Exe["darwin-arm64"] = "client/cuo";
  m.Files.push_back({"a b/\xc3\xbc.mul", "all", 3, std::string(64, 'a'), "files/x%20y", false});
  m.Files.push_back({"client/cuo", "darwin-arm64", 0, std::string(64, 'b'), "http://h/c", true});
  std::string minimal = Encode(m);
  EXPECT_EQ(minimal.find("\"created\""), std::string::npos);
  EXPECT_EQ(minimal.find("\"args\""), std::string::npos);
  EXPECT_EQ(minimal.find("\"launcher\""), std::string::npos);
  EXPECT_EQ(minimal.find("\"serial\""), std::string::npos);
  EXPECT_EQ(minimal.find("\"expires\""), std::string::npos);
  EXPECT_EQ(minimal.find("\"exec\": false"), std::string::npos);
  EXPECT_NE(minimal.find("\"version\": \"v\\u003c1\\u003e\\u0026\""), std::string::npos) << minimal;

  m.Created = "2026-12-15T00:00:00Z";
  m.Client.Args = {"-x", ""};
  m.Launcher.emplace();
  m.Launcher->Version = "0.1.3";
  m.Launcher->Builds["darwin-arm64"] = {123, std::string(64, 'c'), "files/l"};
  m.Serial = 7;
  m.Expires = 1798675200;
  for (const std::string& doc : {minimal, Encode(m)}) {
    base::Result<Manifest> back = Parse(doc);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(Encode(*back), doc);
  }
  base::Result<Manifest> full = Parse(Encode(m));
  EXPECT_EQ(full->Client.Args, m.Client.Args);
  EXPECT_EQ(full->Launcher->Builds.at("darwin-arm64").Size, 123);
  EXPECT_TRUE(full->Files[1].Exec);
  EXPECT_EQ(full->Serial, 7);
  EXPECT_EQ(full->Expires, 1798675200);
}

// A launcher that does not know the member takes it for any unknown member: the manifest it
// decodes is the one it decoded before the member existed, file for file.
TEST(Encode, RemovalsReadBackAndAreSkippedWhereUnknown) {
  Manifest m;
  m.Format = 1;
  m.Version = "v2";
  m.Files.push_back({"a.mul", "all", 3, std::string(64, 'a'), "files/a", false});
  m.Serial = 5;
  const std::string without = Encode(m);
  EXPECT_EQ(without.find("\"remove\""), std::string::npos);
  m.Removals = {{"bad/new.mul", std::string(64, 'b')}, {"bad/new.mul", std::string(64, 'c')}};
  const std::string with = Encode(m);

  base::Result<Manifest> back = Parse(with);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(Encode(*back), with);
  ASSERT_EQ(back->Removals.size(), 2u);
  EXPECT_EQ(back->Removals[1].SHA256, std::string(64, 'c'));

  // The same document as a launcher that skips the member reads it.
  std::string unknown = with;
  unknown.replace(unknown.find("\"remove\""), 8, "\"future\"");
  base::Result<Manifest> old = Parse(unknown);
  ASSERT_TRUE(old.ok()) << old.error().message();
  EXPECT_TRUE(old->Removals.empty());
  EXPECT_EQ(Encode(*old), without);
}

// Written only when present, read back as written, and skipped like any unknown member of a file
// entry by a launcher that does not know it: that launcher decodes the manifest it decoded before.
TEST(Encode, ChunkIndexReadsBackAndIsSkippedWhereUnknown) {
  Manifest m;
  m.Format = 1;
  m.Version = "v3";
  m.Files.push_back({"big.mul", "all", 5000000, std::string(64, 'a'), "files/a/big.mul", false});
  m.Files.push_back({"small.mul", "all", 3, std::string(64, 'b'), "files/b/small.mul", false});
  const std::string without = Encode(m);
  EXPECT_EQ(without.find("\"chunks\""), std::string::npos);
  m.Files[0].Chunks = ChunkIndex{"files/a.chunks1", 1234, std::string(64, 'c')};
  const std::string with = Encode(m);
  EXPECT_NE(with.find(R"("chunks": {)"), std::string::npos) << with;

  base::Result<Manifest> back = Parse(with);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(Encode(*back), with);
  ASSERT_TRUE(back->Files[0].Chunks);
  EXPECT_EQ(back->Files[0].Chunks->Size, 1234);
  EXPECT_FALSE(back->Files[1].Chunks);

  std::string unknown = with;
  unknown.replace(unknown.find("\"chunks\""), 8, "\"future\"");
  base::Result<Manifest> old = Parse(unknown);
  ASSERT_TRUE(old.ok()) << old.error().message();
  EXPECT_FALSE(old->Files[0].Chunks);
  EXPECT_EQ(Encode(*old), without);
}

}  // namespace
}  // namespace manifest
