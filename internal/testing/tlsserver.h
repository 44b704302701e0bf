// A TLS server on 127.0.0.1 for tests of certificate checks: its certificate, for 127.0.0.1 and
// signed by itself, is valid only between two times the test chooses. It completes handshakes
// and answers nothing. The certificate is written to a file, so a test can make the client
// trust it (SSL_CERT_FILE) and leave only its dates to fail. Linked into test binaries only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/testing/testing.h"

namespace ztest {

class TlsServer {
 public:
  // The certificate is valid from now + not_before to now + not_after.
  TlsServer(std::chrono::seconds not_before, std::chrono::seconds not_after);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // "https://127.0.0.1:<port>" + path
  std::string URL(std::string_view path) const;
  // The certificate in PEM form.
  const std::string& CertFile() const { return cert_file_; }

 private:
  struct Tls;
  void serve();

  TempDir dir_;
  std::string cert_file_;
  std::unique_ptr<Tls> tls_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ztest
