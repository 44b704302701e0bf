/*
 * Checks ResolveURL against a table of base, reference and expected result, covering both the
 * references it returns untouched and those it joins to the base.
 */
#include "internal/manifest/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace manifest {
namespace {

TEST(ResolveURL, Table) {
  struct Case {
    std::string base, ref, want;
  };
  // The base is cut after its last slash wherever that stands, so patch/manifest.json?v=1/2 leaves
  // patch/manifest.json?v=1/ as the prefix. One leading slash of the reference is dropped, so
  // //files/a.bin keeps the other.
  const Case cases[] = {
      {"patch/manifest.json", "files/a.bin", "patch/files/a.bin"},
      {"patch/manifest.json", "/files/a.bin", "patch/files/a.bin"},
      {"patch/manifest.json", "//files/a.bin", "patch//files/a.bin"},
      {"patch/manifest.json", "../a.bin", "patch/../a.bin"},
      {"patch/manifest.json", "", "patch/"},
      {"patch/beta/", "a.bin", "patch/beta/a.bin"},
      {"manifest.json", "/a.bin", "/a.bin"},
      {"patch/manifest.json?v=1/2", "a.bin", "patch/manifest.json?v=1/a.bin"},
      {"patch/manifest.json", "https://cdn.example/a.bin", "https://cdn.example/a.bin"},
      {"patch/manifest.json", "a.bin?from=x://y", "a.bin?from=x://y"},
      {"https://h.example/p/manifest.json", "/f/a.bin", "https://h.example/p/f/a.bin"},
      {"https://h.example/manifest.json", "a b%20.bin", "https://h.example/a b%20.bin"},
      {"", "a", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveURL(c.base, c.ref), c.want) << c.base << " + " << c.ref;
  }
}

}  // namespace
}  // namespace manifest
