// Test-only helpers: temporary folders, the test signing key, and an in-process HTTP server on
// 127.0.0.1. Linked into test binaries only.
#pragma once

#include <httplib.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ztest {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string Path(std::string_view rel) const;
  // Writes a file below the folder, creating its parent folders; returns its full path.
  std::string Write(std::string_view rel, std::string_view content) const;

 private:
  std::string path_;
};

std::string ReadFileOrDie(const std::string& path);

// A small disk for a test: a tmpfs of size bytes mounted at path (made when missing) for the
// life of the guard, with room for files file entries (inodes, its root folder among them);
// files 0 sets no number of them, -1 leaves the system's default. Mounted() is false where
// that is not possible: not Linux, or no privilege to mount.
class Tmpfs {
 public:
  Tmpfs(const std::string& path, int64_t size, int64_t files = -1);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Every entry below root, hidden ones included: folders as "<path>/" with "", files with the
// SHA-256 (hex) of their content. Two snapshots are equal when nothing below root changed.
std::map<std::string, std::string> TreeOf(const std::string& root);

// Sets an environment variable (or unsets it, for nullopt) for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Changes the value again; the destructor still restores the one from before the guard.
  void Set(const std::optional<std::string>& value) { set(name_, value); }

 private:
  static void set(const char* name, const std::optional<std::string>& value);
  const char* name_;
  std::optional<std::string> old_;
};

// Replaces standard input with the read end of a pipe holding data, for one scope.
class PipedStdin {
 public:
  explicit PipedStdin(const std::string& data);
  ~PipedStdin();
  PipedStdin(const PipedStdin&) = delete;
  PipedStdin& operator=(const PipedStdin&) = delete;

 private:
  int saved_ = -1;
};

// The lines of text, without their line ends; a last line without one is left out.
std::vector<std::string> Lines(const std::string& text);

// The test signing key: RFC 8032's first test vector. The test builds of the launcher carry
// its public half.
inline constexpr std::string_view kTestSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kTestPublicKeyHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
std::array<uint8_t, 32> TestPublicKey();
// The root keys of the test launcher with root keys (testbin/roots/zelka-launcher), two of them
// needed: RFC 8032's second, third and 1024-byte test vectors.
inline constexpr std::string_view kTestRootSeedsHex[] = {
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
    "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
    "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5"};
inline constexpr std::string_view kTestRootPublicKeysHex[] = {
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
    "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
    "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e"};
// Writes a private key file as keygen does (64 hex digits, mode 0600) below dir as name, and its
// public key beside it as name + ".pub"; returns the private key file's path. The seed is
// seed_hex, or, when that is empty, the SHA-256 of name.
std::string WriteKeyFile(const TempDir& dir, const std::string& name,
                         std::string_view seed_hex = "");
// The signature document (base64 of the 64-byte signature) of document under the test key.
std::string SignWithTestKey(std::string_view document);

// gzip-compressed data, for servers that answer with Content-Encoding: gzip.
std::string Gzip(std::string_view data);

// A cpp-httplib server on 127.0.0.1 with an ephemeral port, running on its own thread from
// Start() until destruction. Register handlers on server() before calling Start().
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  httplib::Server& server() { return *server_; }
  void Start();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path
  std::string URL(std::string_view path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// The folder the build wrote its binaries to (ZELKA_BINARY_DIR, set by CTest).
std::string BinaryDir();

// A TCP socket listening on 127.0.0.1 at an ephemeral port, which *port receives; throws when
// it cannot be made.
int ListenLoopback(int* port);
// A connection accepted on a listening socket within 20 milliseconds, or -1, so that a server's
// loop can look at its stop flag between waits.
int AcceptSoon(int listen_fd);

}  // namespace ztest
