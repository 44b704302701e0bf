/*
 * Runs TLS servers for tests in two ways: TlsServer does handshakes with OpenSSL on a thread of
 * its own, and Http2Server and NginxServer start an nginx process. Each first writes a self-signed
 * certificate into its own TempDir, then takes a loopback port, and its constructor returns once
 * clients can connect. The two nginx classes share startNginx, which takes a callback for the part
 * of the configuration that depends on the port, and accessLog, which polls the file nginx writes
 * its requests to. The destructors stop the thread or process before the folder goes away.
 */
#include "internal/testing/tlsserver.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

extern char** environ;

namespace ztest {

namespace {

// This and the next two types are deleters that let std::unique_ptr own OpenSSL objects, so an
// exception on the way frees what was already made.
struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeCert {
  void operator()(X509* x) const { X509_free(x); }
};
struct FreeCtx {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// value is in the syntax of OpenSSL's configuration files, such as "critical,CA:TRUE". x is passed
// as issuer and subject alike because the certificate signs itself.
void addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(x, ext, -1) != 1) {
    throw std::runtime_error("cannot add a certificate extension");
  }
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

struct KeyAndCert {
  std::unique_ptr<EVP_PKEY, FreeKey> key;
  std::unique_ptr<X509, FreeCert> cert;
};

// A certificate for 127.0.0.1, signed by its own key, valid from now + not_before to now +
// not_after, written in PEM form to cert_file.
KeyAndCert makeCertificate(std::chrono::seconds not_before, std::chrono::seconds not_after,
                           const std::string& cert_file) {
  KeyAndCert kc;
  kc.key.reset(EVP_EC_gen("P-256"));
  kc.cert.reset(X509_new());
  X509* x = kc.cert.get();
  if (!kc.key || !x) throw std::runtime_error("cannot make the test certificate");
  // Versions count from 0 here: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // The offset is added to the present time, so a negative one lies in the past. Two negative
  // offsets make a certificate that has already expired, and two positive ones make one that is
  // not valid yet.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(not_after.count()));
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, kc.key.get());
  // CA:TRUE lets a client take the certificate as a trust root, and the alternative name of type
  // IP is what clients compare with the address in the URL.
  addExtension(x, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(x, NID_subject_alt_name, "IP:127.0.0.1");
  // Signing comes last, since the signature covers all the fields set above; a later change would
  // make it invalid. X509_sign returns the signature's length, or 0 when it fails.
  if (X509_sign(x, kc.key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign the test certificate");
  }
  FILE* f = std::fopen(cert_file.c_str(), "w");
  bool written = f != nullptr && PEM_write_X509(f, x) == 1;
  if (f != nullptr) std::fclose(f);
  if (!written) throw std::runtime_error("cannot write the test certificate");
  return kc;
}

}  // namespace

struct TlsServer::Tls {
  std::unique_ptr<EVP_PKEY, FreeKey> key;
  std::unique_ptr<X509, FreeCert> cert;
  std::unique_ptr<SSL_CTX, FreeCtx> ctx;
};

TlsServer::TlsServer(std::chrono::seconds not_before, std::chrono::seconds not_after)
    : tls_(std::make_unique<Tls>()) {
  cert_file_ = dir_.Path("cert.pem");
  KeyAndCert kc = makeCertificate(not_before, not_after, cert_file_);
  tls_->key = std::move(kc.key);
  tls_->cert = std::move(kc.cert);
  X509* x = tls_->cert.get();

  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!tls_->ctx || SSL_CTX_use_certificate(tls_->ctx.get(), x) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx.get(), tls_->key.get()) != 1) {
    throw std::runtime_error("cannot set up the TLS server");
  }

  // The thread starts last because serve() uses fd_ and the context from its first round on. A
  // throw further up therefore leaves no thread behind.
  fd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] { serve(); });
}

// serve() sees the flag after a wait of at most 20 milliseconds, or once the handshake it is in
// ends. The socket is closed only after the join, so the thread never polls a closed descriptor.
TlsServer::~TlsServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string TlsServer::URL(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Connections are handled one at a time. The two-second limit set below holds for each read and
// not for the whole handshake, and a failed handshake just ends that connection.
void TlsServer::serve() {
  while (!stop_) {
    int conn = AcceptSoon(fd_);
    if (conn < 0) continue;
    // A client that stops halfway cannot hold the server for long.
    timeval limit{2, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(tls_->ctx.get());
    if (ssl != nullptr) {
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(conn);
  }
}

namespace {

// The nginx program: on the PATH, else where Debian and Homebrew put it.
std::string findNginx() {
  std::vector<std::string> places;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty()) places.push_back(dir + "/nginx");
    }
  }
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/opt/homebrew/bin"}) {
    places.push_back(std::string(dir) + "/nginx");
  }
  for (const std::string& p : places) {
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  throw std::runtime_error("nginx not found (scripts/setup installs it)");
}

// A plain TCP connect shows that the port is open without a TLS handshake. nginx counts it as a
// connection, so the serial numbers in its log need not start at 1 for a test's first request.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The test certificate and its key in dir: cert.pem and key.pem.
void writeCertAndKey(const TempDir& dir) {
  // Valid from an hour ago until a day from now, which leaves room for small clock differences.
  KeyAndCert kc = makeCertificate(std::chrono::seconds(-3600), std::chrono::seconds(86400),
                                  dir.Path("cert.pem"));
  FILE* f = std::fopen(dir.Path("key.pem").c_str(), "w");
  // No cipher is given, so the key is written unencrypted and nginx can load it without a
  // passphrase.
  bool written = f != nullptr &&
                 PEM_write_PrivateKey(f, kc.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (f != nullptr) std::fclose(f);
  if (!written) throw std::runtime_error("cannot write the test key");
}

// Starts nginx in the foreground with dir as its prefix and the http {} context's body that
// http(port) gives for a port free a moment ago, and waits until it accepts connections there.
// The port is free when it is chosen, and taken by the time nginx binds it only if another
// program took it in between: then another one is tried.
pid_t startNginx(const TempDir& dir, const std::function<std::string(int)>& http, int* port) {
  const std::string nginx = findNginx();
  ::mkdir(dir.Path("tmp").c_str(), 0700);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Listening on port 0 and closing again is how a free port is found; nginx binds the same
    // number a moment later.
    int probe = ListenLoopback(port);
    ::close(probe);
    std::string conf;
    // With no daemon and no master process, the spawned pid is the one process that serves, so
    // killing and reaping it leaves nothing running.
    conf += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    conf += "pid " + dir.Path("nginx.pid") + ";\n";
    conf += "error_log " + dir.Path("error.log") + " warn;\n";
    conf += "events { worker_connections 256; }\n";
    conf += "http {\n";
    // nginx's folders for temporary files are moved below dir, because the built-in places may not
    // be writable for the user who runs the tests.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += std::string("  ") + temp + "_temp_path " + dir.Path("tmp/") + temp + ";\n";
    }
    conf += http(*port);
    conf += "}\n";
    dir.Write("nginx.conf", conf);

    const std::string error_log = dir.Path("error.log");
    const std::string prefix = dir.path() + "/";
    const std::string conf_file = dir.Path("nginx.conf");
    // -e names the log for errors met before the configuration has been read, so these too end up
    // in the file that is read below.
    std::vector<std::string> args = {nginx, "-e", error_log, "-p", prefix, "-c", conf_file};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change until posix_spawn has
    // returned. The list ends with a null pointer, as exec requires.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, nginx.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + nginx);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // nginx has exited by itself and is reaped here. Setting pid to -1 keeps the code after the
      // loop from sending a signal to a number that may already belong to another process.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      if (accepts(*port)) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running after 10 seconds without accepting: it is killed and reaped, so that neither
    // another attempt nor a throw leaves a process behind.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::ifstream log(error_log);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // Only a port that is taken is worth another try. Other failures would repeat, so they end
    // here with nginx's own words in the message.
    if (text.find("Address already in use") == std::string::npos) {
      throw std::runtime_error("nginx did not start: " + text);
    }
  }
  throw std::runtime_error("nginx found no free port");
}

void stopNginx(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The lines of the access log in dir, once there are at least `at_least` or 5 seconds passed.
std::vector<std::string> accessLog(const TempDir& dir, size_t at_least) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<std::string> out;
    std::ifstream log(dir.Path("access.log"));
    for (std::string line; std::getline(log, line);) out.push_back(line);
    if (out.size() >= at_least || std::chrono::steady_clock::now() >= until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Http2Server::Http2Server(int backend_port) {
  cert_file_ = dir_.Path("cert.pem");
  // The certificate and key must be on disk before nginx starts, since it loads them while reading
  // its configuration.
  writeCertAndKey(dir_);
  start(backend_port);
}

void Http2Server::start(int backend_port) {
  pid_ = startNginx(
      dir_,
      [&](int port) {
        std::string conf;
        // Log() splits each line at spaces in just this order, so the format and the reads there
        // must change together.
        conf += "  log_format connections '$connection $server_protocol $request_uri';\n";
        conf += "  access_log " + dir_.Path("access.log") + " connections;\n";
        conf += "  server {\n";
        conf += "    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n";
        conf += "    ssl_certificate " + cert_file_ + ";\n";
        conf += "    ssl_certificate_key " + dir_.Path("key.pem") + ";\n";
        conf += "    location / {\n";
        conf += "      proxy_pass http://127.0.0.1:" + std::to_string(backend_port) + ";\n";
        // Without buffering nginx passes on each part of an answer as it arrives, so a test can
        // observe the timing of its own handler.
        conf += "      proxy_buffering off;\n";
        conf += "      proxy_http_version 1.1;\n";
        conf += "    }\n  }\n";
        return conf;
      },
      &port_);
}

Http2Server::~Http2Server() { stopNginx(pid_); }

std::string Http2Server::URL(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<Http2Server::Logged> Http2Server::Log(size_t at_least) const {
  std::vector<Logged> out;
  for (const std::string& line : accessLog(dir_, at_least)) {
    std::istringstream fields(line);
    Logged l;
    fields >> l.connection >> l.protocol >> l.uri;
    out.push_back(std::move(l));
  }
  return out;
}

NginxServer::NginxServer(const std::string& server) {
  cert_file_ = dir_.Path("cert.pem");
  writeCertAndKey(dir_);
  pid_ = startNginx(
      dir_,
      [&](int port) {
        std::string text = server;
        for (auto [from, to] : {std::pair<std::string, std::string>{"@PORT@", std::to_string(port)},
                                {"@CERT@", cert_file_},
                                {"@KEY@", dir_.Path("key.pem")}}) {
          // The search goes on behind the inserted text, so a replacement is never scanned again.
          // In "listen @PORT@ ssl;" with port 40123 the mark is found at 7, and the next search
          // begins at 12.
          for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            text.replace(at, from.size(), to);
            at += to.size();
          }
        }
        std::string conf;
        // The format must be defined before the access_log line that names it, and both stand
        // ahead of the test's own server blocks.
        conf +=
            "  log_format requests '$status|$request_method|$request_uri|$server_protocol|"
            "$http_range|$http_if_none_match|$http_if_modified_since';\n";
        conf += "  access_log " + dir_.Path("access.log") + " requests;\n";
        return conf + text;
      },
      &port_);
}

NginxServer::~NginxServer() { stopNginx(pid_); }

std::string NginxServer::URL(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> NginxServer::Log(size_t at_least) const {
  return accessLog(dir_, at_least);
}

bool HaveNginx() {
  try {
    findNginx();
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace ztest
