// The gzip decoder of a body that is inflated as it is read.
#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "internal/http/http_internal.h"

namespace http::internal {

namespace {

// The most compressed bytes held at once: one chunk as libcurl hands it over.
constexpr size_t kCompressedChunk = CURL_MAX_WRITE_SIZE;

base::Error decodeError(const std::string& cause) {
  return base::Error::New("Error while processing content unencoding: " + cause);
}

}  // namespace

struct Gunzip::State {
  z_stream z{};
  bool ok = false;
  std::vector<char> in = std::vector<char>(kCompressedChunk);
  bool raw_end = false;
  bool stream_end = false;
};

Gunzip::Gunzip() : s_(std::make_unique<State>()) {
  s_->ok = inflateInit2(&s_->z, 16 + MAX_WBITS) == Z_OK;
}

Gunzip::~Gunzip() {
  if (s_->ok) inflateEnd(&s_->z);
}

base::Result<size_t> Gunzip::Read(std::span<char> out, const ReadRaw& read_raw) {
  State& s = *s_;
  if (!s.ok) return base::Error::New("cannot set up the gzip decoder");
  for (;;) {
    if (s.z.avail_in == 0 && !s.raw_end) {
      base::Result<size_t> n = read_raw(std::span<char>(s.in.data(), s.in.size()));
      if (!n.ok()) return n.error();
      if (*n == 0) s.raw_end = true;
      s.z.next_in = reinterpret_cast<Bytef*>(s.in.data());
      s.z.avail_in = static_cast<uInt>(*n);
    }
    if (s.stream_end) {
      if (s.z.avail_in > 0) return decodeError("data after the end of the compressed body");
      return size_t{0};
    }
    if (s.z.avail_in == 0 && s.raw_end) return base::Error::New("unexpected EOF");
    s.z.next_out = reinterpret_cast<Bytef*>(out.data());
    s.z.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), 1u << 30));
    const uInt offered = s.z.avail_out;
    int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.stream_end = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return decodeError(s.z.msg ? s.z.msg : "invalid data");
    }
    size_t produced = offered - s.z.avail_out;
    if (produced > 0) return produced;
  }
}

}  // namespace http::internal
