// Helpers shared by the updater's tests: the test key as the updater takes it, digests, manifest
// entries, a log collector, a record of the requests a test server saw, and a response that stalls
// mid-body.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/manifest/encode.h"
#include "internal/manifest/manifest.h"
#include "internal/testing/testing.h"
#include "internal/updater/updater.h"

namespace updater::testhelp {

inline std::vector<uint8_t> TestKey() {
  auto key = ztest::TestPublicKey();
  return {key.begin(), key.end()};
}

inline std::string Sha256Hex(std::string_view data) {
  return crypto::HexLower(crypto::Sha256Of(data));
}

// A manifest entry for every platform, of content served at "files/<path>".
inline manifest::File FileEntry(const std::string& path, const std::string& content) {
  manifest::File f;
  f.Path = path;
  f.Platform = "all";
  f.Size = static_cast<int64_t>(content.size());
  f.SHA256 = Sha256Hex(content);
  f.URL = "files/" + path;
  return f;
}

// s with its ASCII letters in capitals.
inline std::string Capitals(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The document of m with every digest in capitals, as some tools print them: m encoded, and
// each "sha256" value upper-cased (file entries, chunk indexes, removals, launcher builds).
inline std::string InCapitals(const manifest::Manifest& m) {
  std::string doc = manifest::Encode(m);
  const std::string key = "\"sha256\"";
  for (size_t at = doc.find(key); at != std::string::npos; at = doc.find(key, at + 1)) {
    const size_t open = doc.find('"', at + key.size()) + 1;
    const size_t close = doc.find('"', open);
    doc.replace(open, close - open, Capitals(doc.substr(open, close - open)));
  }
  return doc;
}

// Collects the lines an Updater logs; safe to hand to Logf by reference.
struct Lines {
  std::vector<std::string> lines;
  auto Func() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

// An updater of root for the manifest at manifest_url, for the platform "test-os", with one
// attempt per download, its lines going to log (when given) and its downloads watched by
// progress (when given).
inline Updater TestUpdater(const std::string& manifest_url, const std::string& root, Lines* log,
                           std::shared_ptr<DownloadProgress> progress = nullptr) {
  Updater u;
  u.ManifestURL = manifest_url;
  u.Root = root;
  u.Platform = "test-os";
  u.Retries = 1;
  if (log != nullptr) u.Logf = log->Func();
  u.Progress = std::move(progress);
  return u;
}

// Counts what a download phase reports: the total of Start, the bytes fetched and reused.
struct Counter : DownloadProgress {
  std::mutex mu;
  int64_t total = 0, bytes = 0, reused = 0;
  void Start(int64_t, int64_t t, int64_t) override {
    std::lock_guard<std::mutex> lock(mu);
    total = t;
  }
  void Bytes(int64_t n) override {
    std::lock_guard<std::mutex> lock(mu);
    bytes += n;
  }
  void Reused(int64_t n) override {
    std::lock_guard<std::mutex> lock(mu);
    reused += n;
  }
};

// What a test server saw, filled from the server's threads.
class Requests {
 public:
  void Add(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(
        {req.path, req.get_header_value("Cache-Control"), req.get_header_value("Range")});
  }
  int Count(std::string_view path) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& s : seen_) n += s.path == path;
    return n;
  }
  int Total() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(seen_.size());
  }
  // The Cache-Control header of every request for path, in arrival order.
  std::vector<std::string> CacheControl(std::string_view path) const {
    return field(path, &Seen::cache_control);
  }
  // The Range header of every request for path, in arrival order ("" where absent).
  std::vector<std::string> Ranges(std::string_view path) const { return field(path, &Seen::range); }

 private:
  struct Seen {
    std::string path;
    std::string cache_control;
    std::string range;
  };
  std::vector<std::string> field(std::string_view path, std::string Seen::*member) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : seen_) {
      if (s.path == path) out.push_back(s.*member);
    }
    return out;
  }

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// Answers 200 with a Content-Length of `length`, sends `head`, then sends nothing more until
// released (or 20 seconds passed) and drops the connection. Nothing is written after the
// head, so a client that gave up is never written to. Ended tells whether a response it served
// has dropped its connection.
class Stall {
 public:
  Stall()
      : released_(std::make_shared<std::atomic<bool>>(false)),
        ended_(std::make_shared<std::atomic<bool>>(false)) {}
  ~Stall() { Release(); }
  Stall(const Stall&) = delete;
  Stall& operator=(const Stall&) = delete;

  void Release() { released_->store(true); }
  bool Ended() const { return ended_->load(); }

  void Serve(httplib::Response& res, std::string head, size_t length) const {
    auto released = released_;
    auto ended = ended_;
    res.set_content_provider(
        length, "application/octet-stream",
        [head = std::move(head), released, ended](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset == 0 && !head.empty()) return sink.write(head.data(), head.size());
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (!released->load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          ended->store(true);
          return false;
        });
  }

 private:
  std::shared_ptr<std::atomic<bool>> released_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

// Waits until done() holds, looking every 10 ms, for at most 10 seconds; whether it held.
template <typename Done>
bool WaitFor(Done done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace updater::testhelp
