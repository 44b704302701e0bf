// What the file system tests share: a file-creation mask for one scope, and the permission
// bits of a file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "internal/platform/fs.h"

namespace platform::fs::ftest {

// Sets the file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

inline uint32_t permBits(const std::string& path) {
  auto info = Stat(path);
  EXPECT_TRUE(info.ok()) << info.error().message();
  return info.ok() ? info->mode & 07777 : 0;
}

}  // namespace platform::fs::ftest
