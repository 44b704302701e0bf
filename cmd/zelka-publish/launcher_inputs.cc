// Launcher builds among the files of an input folder. An operator who publishes from a copy of a
// working install folder publishes the launcher as a game file: players' launchers install it
// over themselves, and the next release without it lists it for removal, so every launcher
// deletes its own program. Such a folder is refused before anything is written.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/manifest/names.h"

namespace publish {

namespace {

// The launcher's program in the install root, and the names its self-update gives the builds
// beside it: the previous build, a new build being tried, and its download.
constexpr std::string_view kLauncherNames[] = {"zelka-launcher", "zelka-launcher.old",
                                               "zelka-launcher.new", "zelka-launcher.new.part"};
// How many launcher builds the error names; the rest are counted.
constexpr size_t kNamed = 10;

// The launcher's own name that path (an install path) is on a Mac's disk; empty when none. Only
// the install root holds the launcher: that is the folder it is started from.
std::string_view launcherName(std::string_view path) {
  if (path.find('/') != std::string_view::npos) return {};
  const std::string key = manifest::DiskKey(path);
  for (std::string_view own : kLauncherNames) {
    if (key == own) return own;
  }
  return {};
}

}  // namespace

base::Error refuseLauncherInputs(const std::string& in, const std::vector<Input>& inputs,
                                 bool by_name, const std::vector<KnownBuild>& builds,
                                 std::map<std::string, Content>* hashed) {
  std::vector<std::string> found;  // "<path below in> (<why>)"
  for (const Input& input : inputs) {
    const std::string rel =
        std::filesystem::path(input.source).lexically_relative(in).generic_string();
    if (std::string_view own = by_name ? launcherName(input.path) : ""; !own.empty()) {
      found.push_back(base::Format("%s (named as the launcher's own file %s)", rel.c_str(),
                                   base::Quote(own).c_str()));
      continue;
    }
    // Only a file of a build's size can be that build; an empty build is no program, and
    // taking it as one would refuse every empty game file.
    const bool sized = std::any_of(builds.begin(), builds.end(), [&](const KnownBuild& b) {
      return b.content.size > 0 && b.content.size == input.size;
    });
    if (!sized) continue;
    auto it = hashed->find(input.source);
    if (it == hashed->end()) {
      base::Result<Content> c = hashFile(input.source);
      if (!c.ok()) return c.error();
      it = hashed->emplace(input.source, std::move(*c)).first;
    }
    for (const KnownBuild& b : builds) {
      if (b.content.size == it->second.size && b.content.sha256 == it->second.sha256) {
        found.push_back(base::Format("%s (the content of %s)", rel.c_str(), b.what.c_str()));
        break;
      }
    }
  }
  if (found.empty()) return {};

  std::string list;
  for (size_t i = 0; i < found.size() && i < kNamed; ++i) {
    list += (i == 0 ? "" : ", ") + found[i];
  }
  if (found.size() > kNamed) list += base::Format(" and %zu more", found.size() - kNamed);
  return base::Error::New(base::Format(
      "input folder %s holds %s: %s. Players' launchers would install such a file as a game "
      "file, and a later release without it would make them remove their own program; take "
      "each out of the input folder (launcher builds are offered with -launcher)",
      in.c_str(),
      found.size() == 1 ? "a launcher build"
                        : base::Format("%zu launcher builds", found.size()).c_str(),
      list.c_str()));
}

std::vector<KnownBuild> offeredBuilds(const std::vector<Release>& releases) {
  std::vector<KnownBuild> builds;
  std::set<std::string> seen;  // digests; the newest release that offered one describes it
  for (const Release& r : releases) {
    if (!r.manifest.Launcher) continue;
    for (const auto& [platform, b] : r.manifest.Launcher->Builds) {
      Content c{b.Size, b.SHA256};
      // An earlier publishing tool, or a manifest written by hand, may spell a digest in capitals.
      std::transform(c.sha256.begin(), c.sha256.end(), c.sha256.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      if (!seen.insert(c.sha256).second) continue;
      builds.push_back({std::move(c), base::Format("launcher %s for %s, offered by release %s",
                                                   r.manifest.Launcher->Version.c_str(),
                                                   platform.c_str(), r.name.c_str())});
    }
  }
  return builds;
}

}  // namespace publish
