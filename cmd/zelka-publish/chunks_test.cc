// Chunk indexes in a publish folder: written for large files only, once per content, checked by
// verify, removed by prune when no kept release lists them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>

#include "cmd/zelka-publish/build_test_fixture.h"
#include "cmd/zelka-publish/publish.h"
#include "cmd/zelka-publish/publish_internal.h"
#include "internal/chunk/chunk.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/manifest.h"
#include "internal/testing/testing.h"

namespace publish {
namespace {

namespace stdfs = std::filesystem;

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class ChunksTest : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    o_.created = "2026-12-16T00:00:00Z";
    o_.chunk_min = 100000;
  }

  // Builds the release version from a tree of one large and one small file.
  BuildReport BuildRelease(const std::string& version, const std::string& big) {
    std::error_code ec;
    stdfs::remove_all(o_.in, ec);
    tmp_.Write("game/map0.mul", big);
    tmp_.Write("game/readme.txt", "small");
    o_.version = version;
    BuildReport report;
    base::Error err = Build(o_, &report);
    EXPECT_FALSE(err) << err.message();
    return report;
  }

  manifest::Manifest Current() {
    auto m = manifest::Authenticate(ztest::TestPublicKey(), Read("pub/manifest.json"),
                                    Read("pub/manifest.json.sig"));
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : manifest::Manifest{};
  }

  const manifest::File& Entry(const manifest::Manifest& m, const std::string& path) {
    for (const manifest::File& f : m.Files) {
      if (f.Path == path) return f;
    }
    ADD_FAILURE() << "no entry " << path;
    return m.Files.at(0);
  }

  base::Result<std::string> VerifyFolder(bool rechunk) {
    VerifyOptions v{std::string(ztest::kTestPublicKeyHex), "darwin-arm64", o_.out, rechunk};
    return Verify(v);
  }

  // verify given the manifest's URL on a server of the publish folder.
  base::Result<std::string> VerifyServed() {
    if (!server_) {
      server_ = std::make_unique<ztest::HttpServer>();
      EXPECT_TRUE(server_->server().set_mount_point("/patch", o_.out));
      server_->Start();
    }
    VerifyOptions v{std::string(ztest::kTestPublicKeyHex), "darwin-arm64",
                    server_->URL("/patch/manifest.json"), false};
    return Verify(v);
  }

  std::string Read(const std::string& rel) { return ztest::ReadFileOrDie(tmp_.Path(rel)); }

  std::unique_ptr<ztest::HttpServer> server_;
};

TEST_F(ChunksTest, LargeFilesGetAnIndexOncePerContent) {
  const std::string big = randomBytes(400000, 1);
  BuildReport first = BuildRelease("r1", big);
  EXPECT_EQ(first.indexes_built, 1);
  EXPECT_EQ(first.indexes_reused, 0);
  manifest::Manifest m = Current();
  const manifest::File& f = Entry(m, "map0.mul");
  EXPECT_FALSE(Entry(m, "readme.txt").Chunks) << "a file under the threshold";
  ASSERT_TRUE(f.Chunks);
  EXPECT_EQ(f.Chunks->URL, "files/" + f.SHA256 + ".chunks1");
  const std::string bytes = Read("pub/" + f.Chunks->URL);
  EXPECT_EQ(f.Chunks->Size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(f.Chunks->SHA256, crypto::HexLower(crypto::Sha256Of(bytes)));
  base::Result<chunk::Index> index = chunk::Decode(bytes);
  ASSERT_TRUE(index.ok()) << index.error().message();
  EXPECT_EQ(index->file_size, 400000);
  EXPECT_EQ(crypto::HexLower(index->file_sha256), f.SHA256);
  base::Result<chunk::Index> cut = chunk::IndexFile(tmp_.Path("game/map0.mul"));
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(index->chunks, cut->chunks);

  // The same content in a later release: the stored index is listed again, not cut again.
  BuildReport second = BuildRelease("r2", big);
  EXPECT_EQ(second.indexes_built, 0);
  EXPECT_EQ(second.indexes_reused, 1);
  EXPECT_EQ(*Current().Files[0].Chunks, *f.Chunks);

  // A stored index that is not one of this content is cut again, to the same bytes: releases
  // that list it hold again. (Damage to its chunk digests is for verify -rechunk to find.)
  std::string damaged = bytes;
  damaged[40] ^= 1;  // in the file's digest
  tmp_.Write("pub/" + f.Chunks->URL, damaged);
  EXPECT_EQ(BuildRelease("r3", big).indexes_built, 1);
  EXPECT_EQ(Read("pub/" + f.Chunks->URL), bytes);

  // New content, a new index; a threshold of 0 writes none.
  EXPECT_EQ(BuildRelease("r4", randomBytes(400000, 2)).indexes_built, 1);
  o_.chunk_min = 0;
  BuildReport off = BuildRelease("r5", randomBytes(400000, 3));
  EXPECT_EQ(off.indexes_built + off.indexes_reused, 0);
  EXPECT_FALSE(Current().Files[0].Chunks);
}

TEST_F(ChunksTest, VerifyChecksTheIndexesAManifestLists) {
  BuildRelease("r1", randomBytes(400000, 4));
  base::Result<std::string> good = VerifyFolder(false);
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_NE(good->find("  map0.mul (400000 bytes) chunked\n"), std::string::npos) << *good;
  EXPECT_NE(good->find("1 chunk indexes good\n"), std::string::npos) << *good;
  base::Result<std::string> deep = VerifyFolder(true);
  ASSERT_TRUE(deep.ok()) << deep.error().message();
  base::Result<std::string> served = VerifyServed();
  ASSERT_TRUE(served.ok()) << served.error().message();
  EXPECT_NE(served->find("1 chunk indexes good\n"), std::string::npos) << *served;

  const manifest::File f = Entry(Current(), "map0.mul");
  const std::string path = tmp_.Path("pub/" + f.Chunks->URL);
  const std::string bytes = Read("pub/" + f.Chunks->URL);
  base::Result<chunk::Index> index = chunk::Decode(bytes);
  ASSERT_TRUE(index.ok());
  // A sound index of the file's size and digest whose chunk digests are wrong: only cutting the
  // file again shows it.
  chunk::Index wrong_chunks = *index;
  wrong_chunks.chunks[1].sha256[0] ^= 1;
  chunk::Index other_file = *index;
  other_file.file_sha256[0] ^= 1;
  struct Case {
    const char* name;
    std::string content;  // "-": the index is removed
    bool rechunk;
    const char* want;
  } cases[] = {
      {"missing", "-", false, "No such file"},
      {"a byte changed", bytes.substr(0, 100) + "x" + bytes.substr(101), false, "sha256 mismatch"},
      {"cut short", bytes.substr(0, bytes.size() - 1), false, "want"},
  };
  for (const Case& c : cases) {
    if (c.content == "-") {
      stdfs::remove(path);
    } else {
      tmp_.Write("pub/" + f.Chunks->URL, c.content);
    }
    base::Result<std::string> got = VerifyFolder(c.rechunk);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().message().starts_with("file \"map0.mul\": chunk index: "))
        << c.name << ": " << got.error().message();
    EXPECT_NE(got.error().message().find(c.want), std::string::npos)
        << c.name << ": " << got.error().message();
    base::Result<std::string> fetched = VerifyServed();
    ASSERT_FALSE(fetched.ok()) << c.name;
    EXPECT_TRUE(fetched.error().message().starts_with("file \"map0.mul\": chunk index: "))
        << c.name << ": " << fetched.error().message();
  }

  // Indexes that a build finds stored and takes as they are: the manifest vouches for their
  // bytes, so only what they say can be wrong.
  struct Planted {
    const chunk::Index& index;
    bool rechunk;
    const char* want;  // empty: verify passes
  } planted[] = {
      {wrong_chunks, false, ""},
      {wrong_chunks, true, "does not list the chunks of"},
      {other_file, false, "not the index of the file: it describes other content"},
  };
  int n = 0;
  for (const Planted& p : planted) {
    tmp_.Write("pub/" + f.Chunks->URL, chunk::Encode(p.index));
    // A build would cut an index of other content anew; this one is signed over by hand.
    manifest::Manifest m = Current();
    m.Files[0].Chunks->Size = static_cast<int64_t>(chunk::Encode(p.index).size());
    m.Files[0].Chunks->SHA256 = crypto::HexLower(crypto::Sha256Of(chunk::Encode(p.index)));
    m.Version = "planted" + std::to_string(++n);
    Seed seed{};
    auto hex = crypto::HexDecode(ztest::kTestSeedHex);
    std::copy(hex->begin(), hex->end(), seed.begin());
    ASSERT_FALSE(publishSigned(o_.out, m, seed));
    base::Result<std::string> got = VerifyFolder(p.rechunk);
    if (!p.rechunk) {
      base::Result<std::string> fetched = VerifyServed();
      EXPECT_EQ(fetched.ok(), got.ok());
      if (!fetched.ok()) {
        EXPECT_NE(fetched.error().message().find(p.want), std::string::npos)
            << fetched.error().message();
      }
    }
    if (*p.want == '\0') {
      EXPECT_TRUE(got.ok()) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << p.want;
    EXPECT_NE(got.error().message().find(p.want), std::string::npos) << got.error().message();
  }
}

// A tree of small files publishes the manifest it published before indexes existed.
TEST_F(ChunksTest, SmallFilesGetNoIndexAndTheSameManifest) {
  o_.chunk_min = kDefaultChunkMin;
  o_.serial = 100;
  std::string documents[2];
  for (int i = 0; i < 2; ++i) {
    o_.out = tmp_.Path(i == 0 ? "with" : "without");
    o_.chunk_min = i == 0 ? kDefaultChunkMin : 0;
    tmp_.Write("game/a.mul", randomBytes(kDefaultChunkMin - 1, 5));
    tmp_.Write("game/b/c.txt", "c");
    o_.version = "r1";
    ASSERT_FALSE(Build(o_));
    documents[i] = ztest::ReadFileOrDie(o_.out + "/manifest.json");
  }
  EXPECT_EQ(documents[0], documents[1]);
  EXPECT_EQ(documents[0].find("chunks"), std::string::npos);
  for (const auto& e : stdfs::recursive_directory_iterator(tmp_.Path("with/files"))) {
    EXPECT_EQ(e.path().string().find(".chunks"), std::string::npos) << e.path();
  }
}

TEST_F(ChunksTest, PruneRemovesTheIndexesNoKeptReleaseLists) {
  std::map<std::string, std::string> index;  // version -> its index file
  for (const char* v : {"r1", "r2", "r3"}) {
    BuildRelease(v, randomBytes(300000, v[1]));
    index[v] = tmp_.Path("pub/" + Current().Files[0].Chunks->URL);
  }
  tmp_.Write("pub/files/" + std::string(64, 'f') + ".chunks1", "an index no release lists");
  ReleaseOptions r;
  r.out = o_.out;
  r.public_key = std::string(ztest::kTestPublicKeyHex);

  r.dry_run = true;
  base::Result<std::string> dry = Prune(r, 2);
  ASSERT_TRUE(dry.ok()) << dry.error().message();
  const std::string r1_rel = index["r1"].substr(tmp_.Path("pub/").size());
  EXPECT_NE(dry->find("would remove " + r1_rel + " ("), std::string::npos) << *dry;
  EXPECT_NE(dry->find("would remove files/" + std::string(64, 'f') + ".chunks1 (25 bytes)"),
            std::string::npos)
      << *dry;
  for (const auto& [v, path] : index) EXPECT_TRUE(stdfs::exists(path)) << v;

  r.dry_run = false;
  ASSERT_TRUE(Prune(r, 2).ok());
  EXPECT_FALSE(stdfs::exists(index["r1"]));
  EXPECT_FALSE(stdfs::exists(tmp_.Path("pub/files/" + std::string(64, 'f') + ".chunks1")));
  EXPECT_TRUE(stdfs::exists(index["r2"]));
  EXPECT_TRUE(stdfs::exists(index["r3"]));
  base::Result<std::string> verified = VerifyFolder(true);
  EXPECT_TRUE(verified.ok()) << verified.error().message();
}

}  // namespace
}  // namespace publish
