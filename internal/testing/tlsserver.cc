#include "internal/testing/tlsserver.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ztest {

namespace {

struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeCert {
  void operator()(X509* x) const { X509_free(x); }
};
struct FreeCtx {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

void addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(x, ext, -1) != 1) {
    throw std::runtime_error("cannot add a certificate extension");
  }
  X509_EXTENSION_free(ext);
}

}  // namespace

struct TlsServer::Tls {
  std::unique_ptr<EVP_PKEY, FreeKey> key;
  std::unique_ptr<X509, FreeCert> cert;
  std::unique_ptr<SSL_CTX, FreeCtx> ctx;
};

TlsServer::TlsServer(std::chrono::seconds not_before, std::chrono::seconds not_after)
    : tls_(std::make_unique<Tls>()) {
  tls_->key.reset(EVP_EC_gen("P-256"));
  tls_->cert.reset(X509_new());
  X509* x = tls_->cert.get();
  if (!tls_->key || !x) throw std::runtime_error("cannot make the test certificate");
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(not_after.count()));
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, tls_->key.get());
  addExtension(x, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(x, NID_subject_alt_name, "IP:127.0.0.1");
  if (X509_sign(x, tls_->key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign the test certificate");
  }
  cert_file_ = dir_.Path("cert.pem");
  FILE* f = std::fopen(cert_file_.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, x) != 1) throw std::runtime_error("cannot write the cert");
  std::fclose(f);

  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!tls_->ctx || SSL_CTX_use_certificate(tls_->ctx.get(), x) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx.get(), tls_->key.get()) != 1) {
    throw std::runtime_error("cannot set up the TLS server");
  }

  fd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string TlsServer::URL(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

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

}  // namespace ztest
