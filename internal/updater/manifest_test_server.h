// The manifest server of the updater's retrieval tests: a fixed manifest and signature at
// kManifestPath and kSignaturePath, and a small valid manifest.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <string_view>

#include "internal/testing/testing.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater.h"

namespace updater::testhelp {

inline constexpr char kManifestPath[] = "/patch/manifest.json";
inline constexpr char kSignaturePath[] = "/patch/manifest.json.sig";

inline std::string validManifest(std::string_view version = "2024.1") {
  return R"({"format": 1, "version": ")" + std::string(version) +
         R"(", "files": [{"path": "a.bin", "size": 1, "sha256": ")" + std::string(64, 'a') +
         R"(", "url": "a.bin"}]})";
}

// Serves a fixed manifest and signature (status 200 unless told otherwise) and records every
// request.
struct ManifestServer {
  std::string manifest;
  std::string signature;
  int manifest_status = 200;
  int signature_status = 200;
  bool gzip_manifest = false;
  Requests requests;
  ztest::HttpServer srv;

  void Start() {
    srv.server().Get(kManifestPath, [this](const httplib::Request& req, httplib::Response& res) {
      requests.Add(req);
      res.status = manifest_status;
      if (manifest_status != 200) return;
      if (gzip_manifest) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(ztest::Gzip(manifest), "application/octet-stream");
      } else {
        res.set_content(manifest, "application/octet-stream");
      }
    });
    srv.server().Get(kSignaturePath, [this](const httplib::Request& req, httplib::Response& res) {
      requests.Add(req);
      res.status = signature_status;
      if (signature_status == 200) res.set_content(signature, "text/plain");
    });
    srv.Start();
  }

  Updater Make() {
    Updater u;
    u.ManifestURL = srv.URL(kManifestPath);
    u.PublicKey = TestKey();
    u.RefetchPause = std::chrono::milliseconds(1);
    return u;
  }
};

}  // namespace updater::testhelp
