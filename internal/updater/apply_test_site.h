// The test site of the updater's Apply tests: a loopback server of published files, and looks at
// an install folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/manifest/manifest.h"
#include "internal/testing/testing.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater.h"

namespace updater::testhelp {

inline constexpr char kPlatform[] = "test-os";

// Serves /patch/<name> from a table that tests may change between runs; a hook may run before
// a file is served.
class Site {
 public:
  Site() {
    srv_.server().Get(R"(/patch/(.+))",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        requests.Add(req);
                        std::function<void()> hook;
                        std::optional<std::string> body;
                        {
                          std::lock_guard<std::mutex> lock(mu_);
                          if (auto it = hooks_.find(req.path); it != hooks_.end())
                            hook = it->second;
                          if (auto it = files_.find(req.path); it != files_.end())
                            body = it->second;
                        }
                        if (hook) hook();
                        if (auto it = stalls_.find(req.path); it != stalls_.end()) {
                          it->second.stall->Serve(res, it->second.head, it->second.length);
                          return;
                        }
                        if (!body) {
                          res.status = 404;
                          return;
                        }
                        res.set_content(*body, "application/octet-stream");
                      });
    srv_.Start();
  }

  void Put(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = std::move(body);
  }
  void Before(const std::string& path, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hooks_[path] = std::move(hook);
  }
  std::string URL(const std::string& path) const { return srv_.URL(path); }
  int port() const { return srv_.port(); }
  // Serves path through stall, with head as the beginning of a body of length bytes. Set up
  // before the first request.
  void Stalled(const std::string& path, const testhelp::Stall& stall, std::string head,
               size_t length) {
    stalls_[path] = {&stall, std::move(head), length};
  }

  // A manifest entry for content published at /patch/files/<name>.
  manifest::File Entry(const std::string& path, const std::string& content,
                       const std::string& platform, const std::string& name, bool exec = false) {
    Put("/patch/files/" + name, content);
    manifest::File f;
    f.Path = path;
    f.Platform = platform;
    f.Size = static_cast<int64_t>(content.size());
    f.SHA256 = Sha256Hex(content);
    f.URL = "files/" + name;
    f.Exec = exec;
    return f;
  }

  Updater Make(const std::string& root, testhelp::Lines* log) const {
    Updater u;
    u.ManifestURL = srv_.URL("/patch/manifest.json");
    u.Root = root;
    u.Platform = kPlatform;
    u.Retries = 1;
    if (log) u.Logf = log->Func();
    return u;
  }

  Requests requests;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::function<void()>> hooks_;
  struct StalledBody {
    const testhelp::Stall* stall;
    std::string head;
    size_t length;
  };
  std::map<std::string, StalledBody> stalls_;
  ztest::HttpServer srv_;
};

inline uint32_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::vector<std::string> partFiles(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().extension() == ".part") out.push_back(e.path().string());
  }
  return out;
}

// Gives dir an installed "a.bin" of an older version and a state file; returns the state file.
inline std::string oldInstall(ztest::TempDir& dir) {
  const std::string state_doc = R"({"version": "v0", "files": {}})";
  dir.Write("a.bin", "old a");
  dir.Write(".zelka-state.json", state_doc);
  return state_doc;
}

// Everything under root, files and folders, as relative paths.
inline std::set<std::string> treeOf(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    out.insert(std::filesystem::relative(it->path(), root).string());
  }
  return out;
}

}  // namespace updater::testhelp
