// TLS servers on 127.0.0.1 for tests, each with a certificate for 127.0.0.1 signed by itself and
// written to a file, so a test can make the client trust it (SSL_CERT_FILE):
// - TlsServer, for tests of certificate checks: its certificate is valid only between two times
//   the test chooses; it completes handshakes and answers nothing;
// - Http2Server, nginx speaking HTTP/2 (and HTTP/1.1 to a client that asks only for that) in
//   front of one of the tests' own loopback HTTP servers.
// Linked into test binaries only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// nginx passing every request on to the HTTP server at backend_port on 127.0.0.1, unbuffered,
// so a test's own handlers answer over HTTP/2, with what they send (and when) unchanged. nginx
// is found on the PATH or in /usr/sbin (scripts/setup installs it); the constructor throws
// when it is missing or does not start, so a test that needs it fails rather than skips.
class Http2Server {
 public:
  explicit Http2Server(int backend_port);
  ~Http2Server();
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  // "https://127.0.0.1:<port>" + path
  std::string URL(std::string_view path) const;
  const std::string& CertFile() const { return cert_file_; }

  // A request nginx has finished with, from its access log.
  struct Logged {
    std::string connection;  // nginx's serial number of the connection it came over
    std::string protocol;    // "HTTP/2.0", "HTTP/1.1"
    std::string uri;
  };
  // The log, once it holds at least `at_least` requests or 5 seconds have passed.
  std::vector<Logged> Log(size_t at_least) const;

 private:
  void start(int backend_port);

  TempDir dir_;
  std::string cert_file_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// nginx with a configuration of the test's, over TLS with a certificate for 127.0.0.1 signed by
// itself. server is text for the http {} context (server blocks) in which every "@PORT@",
// "@CERT@" and "@KEY@" becomes the port nginx is to listen on, and the certificate's and the key's
// files. The http {} context around it sets the access log; each of its lines is
// "<status>|<method>|<uri>|<protocol>|<Range>|<If-None-Match>|<If-Modified-Since>", a missing
// header "-". The constructor throws when nginx is missing (HaveNginx) or does not start.
class NginxServer {
 public:
  explicit NginxServer(const std::string& server);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // "https://127.0.0.1:<port>" + path
  std::string URL(std::string_view path) const;
  const std::string& CertFile() const { return cert_file_; }
  // The access log's lines, once it holds at least `at_least` or 5 seconds have passed.
  std::vector<std::string> Log(size_t at_least) const;

 private:
  TempDir dir_;
  std::string cert_file_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Whether nginx is found where Http2Server and NginxServer look for it.
bool HaveNginx();

}  // namespace ztest
