// The lexical path operations: Clean, IsClean, Join, Dir, Base. Texts only; no file is looked at.
#include "internal/platform/fs.h"

#include <string>
#include <string_view>

namespace platform::fs {

// The lexical operations follow the rules of Go's path/filepath on systems with "/" as the
// only separator, so paths print and compare the same way in every message.
bool IsClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/" || path == ".") return true;
  const bool rooted = path[0] == '/';
  // ".." stays only at the start of a relative path, where there is nothing to remove.
  bool leading = !rooted;
  size_t i = rooted ? 1 : 0;
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") return false;
    if (elem != "..") {
      leading = false;
    } else if (!leading) {
      return false;
    }
    if (j == path.size()) return true;
    i = j + 1;
  }
}

std::string Clean(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be shortened by a ".." element
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append("/").append(b);
  if (IsClean(joined)) return joined;
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') --i;
  return Clean(path.substr(0, i));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (path.empty()) return "/";
  return std::string(path);
}

}  // namespace platform::fs
