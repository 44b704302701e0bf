/*
 * Gives tests throwaway surroundings: folders, mounts, environment variables, standard input, key
 * files and loopback servers. The classes are guards: the constructor or a later Start() makes or
 * changes something and the destructor puts it back, so a test's scope decides how long the change
 * lasts. The free functions make inputs, such as signatures and gzip data, or read results back.
 * Set-up that fails throws, except for a mount, which Mounted() reports. An HttpServer learns its
 * port in Start(), so URL() is of use only after that call.
 */
#include "internal/testing/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif
#include <zlib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/crypto/crypto.h"

namespace ztest {

namespace stdfs = std::filesystem;

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X characters in place, so the template must be a writable string of
  // our own. An empty TMPDIR counts as unset.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelka-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolve links (macOS /tmp is a link) so paths compare equal to what the code resolves.
  std::error_code ec;
  auto canonical = stdfs::canonical(tmpl, ec);
  path_ = ec ? tmpl : canonical.string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back write permission first, so folders a test made read-only can be removed.
  for (auto it = stdfs::recursive_directory_iterator(path_, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    // The walk enters a folder only on the next increment, so the permission added here comes in
    // time for it. is_directory follows links; without the is_symlink test a link would change the
    // mode of a folder outside the temporary one.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    }
  }
  // The walk yields what is below path_ but not path_ itself.
  stdfs::permissions(path_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
  stdfs::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string TempDir::Write(std::string_view rel, std::string_view content) const {
  std::string full = Path(rel);
  stdfs::create_directories(stdfs::path(full).parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + full);
  return full;
}

// With size 1048576 and files 16 the options read "size=1048576,nr_inodes=16". A mount that fails
// leaves mounted_ false and does not throw, so a test must ask Mounted().
Tmpfs::Tmpfs(const std::string& path, int64_t size, int64_t files) : path_(path) {
  stdfs::create_directories(path);
#if defined(__linux__)
  std::string options = "size=" + std::to_string(size);
  if (files >= 0) options += ",nr_inodes=" + std::to_string(files);
  mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
#else
  (void)size;
  (void)files;
#endif
}

Tmpfs::~Tmpfs() {
#if defined(__linux__)
  // MNT_DETACH takes the mount out of the tree at once, even while a file on it is still open.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
#endif
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file a/b gives two entries: "a/" with "" and "a/b" with its hash. Empty folders therefore
// count, while modes and times are not recorded, so a change to those alone goes unseen.
std::map<std::string, std::string> TreeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).generic_string();
    tree[e.is_directory() ? rel + "/" : rel] =
        e.is_directory() ? ""
                         : crypto::HexLower(crypto::Sha256Of(ReadFileOrDie(e.path().string())));
  }
  return tree;
}

// The old value is copied before set() runs, because setenv may invalidate what getenv returned.
// If there was none, old_ stays empty and the destructor unsets the variable. Only the pointer to
// name is kept, so that string must outlive the guard.
EnvGuard::EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  set(name, value);
}

EnvGuard::~EnvGuard() { set(name_, old_); }

void EnvGuard::set(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

PipedStdin::PipedStdin(const std::string& data) {
  saved_ = ::dup(STDIN_FILENO);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // All of data is written before anything reads it, so it must fit in the pipe's buffer or write
  // would block. The write end is closed afterwards, so that a reader meets the end of input after
  // data.
  if (::write(fds[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    throw std::runtime_error("write to pipe failed");
  }
  ::close(fds[1]);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
}

PipedStdin::~PipedStdin() {
  ::dup2(saved_, STDIN_FILENO);
  ::close(saved_);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // "a\n\nb" gives "a" and "": the empty line is kept, and "b" has no line end.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

std::array<uint8_t, 32> TestPublicKey() {
  auto bytes = crypto::HexDecode(kTestPublicKeyHex);
  std::array<uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string SignWithTestKey(std::string_view document) {
  auto seed = crypto::HexDecode(kTestSeedHex);
  auto sig = crypto::Ed25519Sign(
      *seed, std::span(reinterpret_cast<const uint8_t*>(document.data()), document.size()));
  if (!sig.ok()) throw std::runtime_error(sig.error().message());
  return crypto::Base64Encode(*sig);
}

// A seed made from name is the same in every run and differs between names. A seed_hex that is
// given must be valid hexadecimal, since its decoded bytes are used directly.
std::string WriteKeyFile(const TempDir& dir, const std::string& name, std::string_view seed_hex) {
  const std::string seed =
      seed_hex.empty() ? crypto::HexLower(crypto::Sha256Of(name)) : std::string(seed_hex);
  auto bytes = crypto::HexDecode(seed);
  auto pair = crypto::Ed25519FromSeed(*bytes);
  if (!pair.ok()) throw std::runtime_error(pair.error().message());
  const std::string path = dir.Write(name, seed + "\n");
  if (::chmod(path.c_str(), 0600) != 0) throw std::runtime_error("chmod " + path);
  dir.Write(name + ".pub", crypto::HexLower(pair->public_key) + "\n");
  return path;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 asks zlib for a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can complete; the
  // string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {
  // A client that hangs up early must not end the test process through a write to its socket.
  std::signal(SIGPIPE, SIG_IGN);
}

HttpServer::~HttpServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// The port is bound before the thread starts, so port_ is known here, and the wait for is_running
// means that a request sent right after Start() finds the server at work.
void HttpServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a test server port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

std::string HttpServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string BinaryDir() {
  const char* dir = std::getenv("ZELKA_BINARY_DIR");
  if (dir == nullptr || *dir == '\0') throw std::runtime_error("ZELKA_BINARY_DIR is not set");
  return dir;
}

// sin_port stays 0, which lets the system pick a free port; getsockname then reads back which one.
// The caller owns the returned descriptor and must close it.
int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot start the test server");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// -1 stands for a timeout as well as for a failed poll or accept, so a caller simply tries again.
int AcceptSoon(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 20) <= 0) return -1;
  return ::accept(listen_fd, nullptr, nullptr);
}

}  // namespace ztest
