// URLs: parsing and resolving them as libcurl will send them, and hiding their passwords.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

#include "internal/base/strings.h"
#include "internal/http/http.h"
#include "internal/http/http_internal.h"

namespace http {
namespace internal {

namespace {

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::Result<ParsedURL> parseURL(std::string_view base, std::string_view ref) {
  constexpr unsigned kAsGiven = CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  // libcurl takes C strings: a NUL byte would cut the URL short instead of failing it.
  if (base.find('\0') != std::string_view::npos || ref.find('\0') != std::string_view::npos) {
    return base::Error::New(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  UrlPtr u(curl_url());
  if (!u) return base::Error::New("out of memory");
  unsigned flags = kAsGiven | CURLU_PATH_AS_IS;
  if (!base.empty()) {
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(base).c_str(), flags);
    if (rc != CURLUE_OK) return base::Error::New(curl_url_strerror(rc));
    flags = kAsGiven;
  }
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(ref).c_str(), flags);
  if (rc != CURLUE_OK) return base::Error::New(curl_url_strerror(rc));
  ParsedURL p;
  p.url = urlPart(u.get(), CURLUPART_URL);
  p.scheme = toLower(urlPart(u.get(), CURLUPART_SCHEME));
  p.host = toLower(urlPart(u.get(), CURLUPART_HOST));
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  p.port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return p;
}

base::Error checkScheme(const ParsedURL& u) {
  if (u.scheme == "http" || u.scheme == "https") return base::Error();
  return base::Error::New("unsupported protocol scheme " + base::Quote(u.scheme));
}

}  // namespace internal

std::string RedactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out.append("xxxxx");
  out.append(url.substr(auth_start + at));
  return out;
}

std::string NoCacheParam() {
  uint64_t v = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                     std::chrono::nanoseconds(1));
  try {
    std::random_device random;
    v ^= static_cast<uint64_t>(random()) << 32 | random();
  } catch (...) {
    // The clock alone is unique enough: a cache entry made with it came from the origin just now.
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(v));
  return std::string("zelka-nocache=") + hex;
}

std::string WithParam(std::string_view url, std::string_view param) {
  const size_t end = std::min(url.find('#'), url.size());
  const bool has_query = url.substr(0, end).find('?') != std::string_view::npos;
  std::string out(url.substr(0, end));
  out += has_query ? '&' : '?';
  out += param;
  out += url.substr(end);
  return out;
}

}  // namespace http
