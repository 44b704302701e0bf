// The bad line of the download tests: a server that misbehaves on purpose, and an updater whose
// client stalls out sooner than the players'.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/testing/badserver.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater::testhelp {

// Downloads from a server that misbehaves on purpose, through a client whose stall limit is
// 300 ms instead of the players' 30 s.
struct BadLine {
  static constexpr int64_t kSize = 1000;
  const int64_t size;
  std::string content;
  ztest::BadServer srv;
  testhelp::Lines log;
  Updater u;

  explicit BadLine(int64_t file_size = kSize) : size(file_size) {
    for (int64_t i = 0; i < size; ++i) content.push_back(static_cast<char>('a' + i * 7 % 26));
    srv.Put("/f", content, "\"v1\"", "Tue, 15 Dec 2026 10:00:00 GMT");
    http::Settings settings = http::UpdaterSettings();
    settings.stall_timeout = std::chrono::milliseconds(300);
    u.HTTPClient = std::make_shared<http::Client>(settings);
    u.Logf = log.Func();
  }
  base::Error Download(const std::string& part, int64_t kept = 0) {
    return download(u, base::Context::Background(), srv.URL("/f"), part, size, Sha256Hex(content),
                    kept);
  }
  // The Range and If-Range of every request, "" where absent.
  std::vector<std::string> Ranges() const {
    std::vector<std::string> out;
    for (const std::string& head : srv.Heads()) {
      std::string range = ztest::BadServer::HeaderOf(head, "Range");
      std::string if_range = ztest::BadServer::HeaderOf(head, "If-Range");
      out.push_back(range + (if_range.empty() ? "" : " if " + if_range));
    }
    return out;
  }
};

}  // namespace updater::testhelp
