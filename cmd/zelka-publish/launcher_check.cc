// What build can tell about a launcher build before players download it: the processor its
// executable header names, and, for the platform this tool runs on, the version it answers.
// A build for the wrong processor, or one that answers another version than the one it is
// offered under, is downloaded by every launcher on every run and refused each time.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"

namespace publish {

namespace {

namespace fs = platform::fs;

constexpr uint32_t kMachOArm64 = 0x0100000c;
constexpr uint32_t kMachOX86_64 = 0x01000007;
constexpr uint16_t kElfX86_64 = 62;
constexpr uint16_t kElfAarch64 = 183;
// Enough of the file for a universal header with a dozen slices.
constexpr size_t kHeaderBytes = 512;
constexpr std::chrono::seconds kVersionLimit{10};

uint32_t le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}
uint32_t be32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | uint8_t(b[at + i]);
  return v;
}

std::string machoCPU(uint32_t cpu) {
  if (cpu == kMachOArm64) return "arm64";
  if (cpu == kMachOX86_64) return "x86_64";
  return base::Format("cpu type 0x%08x", cpu);
}

// The executable kind the platform's launcher is, and its processor in that kind's words; empty
// for a platform this tool does not know.
struct Want {
  std::string kind;  // "Mach-O" or "ELF"
  uint32_t cpu = 0;  // Mach-O cpu type or ELF machine
  std::string name;
};

Want wantFor(std::string_view platform) {
  if (platform == "darwin-arm64") return {"Mach-O", kMachOArm64, "Mach-O arm64"};
  if (platform == "darwin-amd64") return {"Mach-O", kMachOX86_64, "Mach-O x86_64"};
  if (platform == "linux-amd64") return {"ELF", kElfX86_64, "ELF x86-64"};
  if (platform == "linux-arm64") return {"ELF", kElfAarch64, "ELF aarch64"};
  return {};
}

}  // namespace

std::string headerFault(std::string_view platform, std::string_view header) {
  const Want want = wantFor(platform);
  if (want.kind.empty()) return "";
  std::string is;  // what the header says, when it is not what the platform needs
  const std::string_view b = header;
  const uint32_t magic_be = b.size() >= 8 ? be32(b, 0) : 0;
  const uint32_t magic_le = b.size() >= 8 ? le32(b, 0) : 0;
  if (magic_be == 0xcafebabe || magic_be == 0xcafebabf) {
    // Universal: big-endian slice records of 20 bytes (32 for the 64-bit form).
    const size_t record = magic_be == 0xcafebabe ? 20 : 32;
    const uint32_t n = be32(b, 4);
    std::string slices;
    bool has = false;
    for (uint32_t i = 0; i < n && 8 + (i + 1) * record <= b.size(); ++i) {
      const uint32_t cpu = be32(b, 8 + i * record);
      has = has || (want.kind == "Mach-O" && cpu == want.cpu);
      slices += (slices.empty() ? "" : ", ") + machoCPU(cpu);
    }
    if (has) return "";
    is = "a universal Mach-O with " + (slices.empty() ? std::string("no slices") : slices);
  } else if (magic_le == 0xfeedfacf || magic_le == 0xfeedface) {
    const uint32_t cpu = le32(b, 4);
    if (want.kind == "Mach-O" && cpu == want.cpu) return "";
    is = "a Mach-O " + machoCPU(cpu) + (magic_le == 0xfeedface ? " (32-bit)" : "");
  } else if (b.size() >= 20 && b.substr(0, 4) == std::string_view("\x7f"
                                                                  "ELF",
                                                                  4)) {
    const bool big = b[5] == 2;  // EI_DATA: 2 is big-endian
    const uint8_t hi = uint8_t(b[big ? 18 : 19]), lo = uint8_t(b[big ? 19 : 18]);
    const uint16_t machine = uint16_t(hi << 8 | lo);
    if (want.kind == "ELF" && machine == want.cpu && b[4] == 2) return "";
    is = machine == kElfX86_64    ? "an ELF x86-64"
         : machine == kElfAarch64 ? "an ELF aarch64"
                                  : base::Format("an ELF for machine %u", unsigned(machine));
    if (b[4] != 2) is += " (32-bit)";
  } else {
    is = "no Mach-O or ELF program";
  }
  return is + ", not " + want.name;
}

std::vector<std::string> launcherNotes(const std::string& platform, const std::string& file,
                                       const std::string& version) {
  std::vector<std::string> notes;
  const std::string what =
      base::Format("launcher build for %s (%s)", platform.c_str(), file.c_str());
  // A file that cannot be read is build's error when it stores the file, not a warning.
  base::Result<fs::File> f = fs::File::Open(file);
  if (!f.ok()) return notes;
  std::vector<char> buf(kHeaderBytes);
  base::Result<size_t> n = f->Read(buf);
  if (!n.ok()) return notes;
  const std::string header(buf.data(), *n);
  if (std::string fault = headerFault(platform, header); !fault.empty()) {
    notes.push_back(what + " is " + fault + ": launchers on " + platform +
                    " will download it and refuse it on every run");
  }
  if (platform != buildinfo::HostPlatform()) return notes;

  platform::process::StartOptions run;
  run.program = file;
  run.argv = {file, "-version"};
  run.env = platform::process::Environ();
  run.stdin_null = true;
  base::Result<platform::process::Captured> ran = platform::process::Capture(
      run, std::chrono::duration_cast<std::chrono::milliseconds>(kVersionLimit), 256);
  std::string fault;
  if (!ran.ok()) {
    fault = "could not be run: " + ran.error().message();
  } else if (ran->timed_out) {
    fault =
        "was still running " + std::to_string(kVersionLimit.count()) + " seconds after -version";
  } else if (!ran->status.exited || ran->status.code != 0) {
    fault = ran->status.exited ? base::Format("ended with status %d", ran->status.code)
                               : base::Format("was killed by signal %d", ran->status.signal);
  } else if (ran->out != version + "\n") {
    fault = "printed " + base::Quote(ran->out) + " for -version";
  }
  if (!fault.empty()) {
    notes.push_back(what + " " + fault + ", want " + base::Quote(version + "\n") +
                    " (-launcher-version): launchers will download it and refuse it on every run");
  }
  return notes;
}

}  // namespace publish
