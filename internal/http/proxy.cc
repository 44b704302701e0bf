// The proxy of a request, from the environment: HTTPS_PROXY, HTTP_PROXY and NO_PROXY.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/base/strings.h"
#include "internal/http/http.h"
#include "internal/http/http_internal.h"

namespace http {
namespace internal {

namespace {

// The first of the variables that is set to a non-empty value.
std::string firstEnv(const char* upper, const char* lower) {
  std::string v = getenvString(upper);
  return v.empty() ? getenvString(lower) : v;
}

// An IP address; IPv4-mapped IPv6 addresses count as IPv4.
struct IP {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
};

std::optional<IP> parseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), &a6, 16);
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    ip.v4 = true;
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
  }
  return ip;
}

bool isLoopback(const IP& ip) {
  if (ip.v4) return ip.bytes[0] == 127;
  static const std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoopback6;
}

// True when ip lies in the range of the first bits bits of net (same address family only).
bool inPrefix(const IP& ip, const IP& net, int bits) {
  if (ip.v4 != net.v4) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// Whether a NO_PROXY list exempts host:port from the proxy. Entries are separated by commas:
// "*" exempts everything; an IP address (with an optional port) or a CIDR range exempts the
// addresses it names; a domain exempts itself and its subdomains, and with a leading "." (or
// "*.") only its subdomains; a domain may carry a port too.
bool exempted(std::string_view no_proxy, const std::string& host, const std::string& port) {
  std::optional<IP> host_ip = parseIP(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = toLower(base::TrimSpace(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      std::optional<IP> net = parseIP(entry.substr(0, slash));
      std::string bits_text = entry.substr(slash + 1);
      if (!net || bits_text.empty() || bits_text.size() > 3 ||
          bits_text.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      int bits = std::stoi(bits_text);
      if (bits > (net->v4 ? 32 : 128)) continue;
      if (host_ip && inPrefix(*host_ip, *net, bits)) return true;
      continue;
    }

    std::string entry_host = entry;
    std::string entry_port;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      entry_host = entry.substr(1, close - 1);
      if (close + 1 < entry.size()) {
        if (entry[close + 1] != ':') continue;
        entry_port = entry.substr(close + 2);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      entry_host = entry.substr(0, colon);
      entry_port = entry.substr(colon + 1);
    }
    if (entry_host.empty()) continue;
    bool port_ok = entry_port.empty() || entry_port == port;

    if (std::optional<IP> ip = parseIP(entry_host)) {
      if (host_ip && host_ip->v4 == ip->v4 && host_ip->bytes == ip->bytes && port_ok) return true;
      continue;
    }

    if (entry_host.rfind("*.", 0) == 0) entry_host.erase(0, 1);
    bool match_self = entry_host.front() != '.';
    std::string suffix = match_self ? "." + entry_host : entry_host;
    bool match = (host.size() > suffix.size() &&
                  host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) ||
                 (match_self && host == entry_host);
    if (match && port_ok) return true;
  }
  return false;
}

}  // namespace

std::string getenvString(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string proxyFor(const ParsedURL& u) {
  if (u.host == "localhost") return "";
  if (std::optional<IP> ip = parseIP(u.host); ip && isLoopback(*ip)) return "";
  std::string proxy = u.scheme == "https" ? firstEnv("HTTPS_PROXY", "https_proxy")
                                          : firstEnv("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  if (exempted(firstEnv("NO_PROXY", "no_proxy"), u.host, u.port)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace internal

std::string ProxyFromEnvironment(std::string_view url) {
  auto parsed = internal::parseURL("", url);
  if (!parsed.ok() || internal::checkScheme(*parsed)) return "";
  return internal::proxyFor(*parsed);
}

}  // namespace http
