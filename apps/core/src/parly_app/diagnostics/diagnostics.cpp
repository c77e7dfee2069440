// Linux sources of the report's facts: /proc/meminfo and /proc/cpuinfo, the DMI product name, the
// ACPI platform profile, the hybrid core lists of the kernel, os-release, uname and sysconf.
#include "parly_app/diagnostics/diagnostics.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>

#include "common/ascii.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/utf8.h"
#include "parly_app/shell/app_build_info.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/sidecars/sidecars.h"

namespace parly::app {
namespace {

std::optional<std::string> readFile(const std::filesystem::path& path) {
  return common::read_proc_file(path.string());
}

std::string trim(std::string_view text) {
  return std::string(common::ascii_trim(text));
}

// Text of the system without NULs, valid UTF-8 and trimmed; no line breaks survive.
std::string cleanText(std::string_view raw) {
  // Without a NUL, find returns npos and substr keeps the whole text. The cut comes before
  // trimming, so blanks just ahead of the NUL go too.
  const auto nul = raw.find('\0');
  std::string text = trim(raw.substr(0, nul));
  for (auto& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return common::lossy_utf8(text);
}

std::string isoTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Tests the shape only, not the ranges: month 99 would match. A zone is required, either Z or an
// offset such as +02:00, and fractions of a second are optional.
bool isInternetDateTime(const std::string& text) {
  static const std::regex kPattern(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$)");
  return std::regex_match(text, kPattern);
}

// An absent or empty value adds no line at all, so a reader of the report must treat a missing key
// as "not known".
void appendOptional(const std::string& key, const std::optional<std::string>& value, std::vector<std::string>& out) {
  if (value && !value->empty()) out.push_back(key + "=" + *value);
}

void appendOptional(const std::string& key, const std::optional<long>& value, std::vector<std::string>& out) {
  if (value) out.push_back(key + "=" + std::to_string(*value));
}

void appendFileSummary(const std::string& prefix, const std::optional<std::filesystem::path>& file,
                       const std::string& home, std::vector<std::string>& out) {
  // No path at all gives just these two lines. A path to a file that isn't there still gets its
  // path, exists=0 and isExecutable=0, and then stops at the failed stat below.
  if (!file) {
    out.push_back(prefix + ".path=missing");
    out.push_back(prefix + ".exists=0");
    return;
  }
  // The error code selects the overload that doesn't throw. A failed check then counts as "does
  // not exist" and the report goes on.
  std::error_code ec;
  out.push_back(prefix + ".path=" + Diagnostics::homeShortened(common::path_text(*file), home));
  out.push_back(prefix + ".exists=" + (std::filesystem::exists(*file, ec) ? "1" : "0"));
  out.push_back(prefix + ".isExecutable=" + (::access(file->c_str(), X_OK) == 0 ? "1" : "0"));
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return;
  out.push_back(prefix + ".sizeBytes=" + std::to_string(static_cast<unsigned long long>(st.st_size)));
  out.push_back(prefix + ".modifiedAt=" + isoTime(std::chrono::system_clock::from_time_t(st.st_mtime)));
}

// Each processor's fields of /proc/cpuinfo, in order.
std::vector<std::vector<std::pair<std::string, std::string>>> cpuinfoBlocks(const std::string& text) {
  // Starting with one empty block keeps back() valid from the first line on.
  std::vector<std::vector<std::pair<std::string, std::string>>> blocks(1);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (trim(line).empty()) {
      // A new block opens only after a filled one, so several blank lines in a row leave no empty
      // blocks between processors.
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    // Splits at the first colon, so a value may hold further colons. Lines without one are
    // dropped.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    blocks.back().emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  // A blank line at the end of the text has already opened a block that nothing filled. Empty text
  // also ends here, with no blocks.
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

std::optional<std::string> field(const std::vector<std::pair<std::string, std::string>>& block, std::string_view name) {
  for (const auto& [k, v] : block) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// "0-3,8,10-11" → the listed CPU numbers.
std::vector<long> cpuList(const std::string& text) {
  std::vector<long> cpus;
  std::istringstream in(trim(text));
  std::string range;
  while (std::getline(in, range, ',')) {
    long first = 0;
    long last = 0;
    // The two-number form must be tried first, because "0-3" would also match the single number as
    // 0. For "0-3,8,10-11" the pieces give 0 to 3, then 8, then 10 and 11: seven CPUs. A piece
    // that matches neither form is skipped.
    if (std::sscanf(range.c_str(), "%ld-%ld", &first, &last) == 2) {
      // The cap limits one range to 65536 entries, so a malformed upper bound can't exhaust
      // memory. A reversed range adds nothing.
      for (long c = first; c <= last && c - first < 65536; ++c) cpus.push_back(c);
    } else if (std::sscanf(range.c_str(), "%ld", &first) == 1) {
      cpus.push_back(first);
    }
  }
  return cpus;
}

// The physical cores of one hybrid core type: its CPUs, one per (package, core) when the topology
// says which share a core.
std::optional<long> hybridCores(const std::filesystem::path& root, const char* type) {
  // A machine without this core type has no such file, and the empty result makes the caller leave
  // the line out.
  auto list = readFile(root / "sys/devices" / type / "cpus");
  if (!list) return std::nullopt;
  const auto cpus = cpuList(*list);
  if (cpus.empty()) return std::nullopt;
  std::set<std::pair<std::string, std::string>> cores;
  for (long cpu : cpus) {
    const auto topology = root / "sys/devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "topology";
    auto core = readFile(topology / "core_id");
    auto package = readFile(topology / "physical_package_id");
    // One CPU without topology makes the set incomplete, so the function falls back to counting
    // CPUs, hardware threads included.
    if (!core || !package) return static_cast<long>(cpus.size());
    // Core ids can repeat across packages, hence the pair. Four CPUs that read (0,0), (0,0),
    // (0,1), (0,1) leave two entries, so two cores.
    cores.emplace(trim(*package), trim(*core));
  }
  return static_cast<long>(cores.size());
}

// Chosen at compile time, so it describes the program and can differ from the machine name uname
// reports, for example with a 32-bit build on a 64-bit kernel.
const char* buildArchitecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

DiagnosticsProbe DiagnosticsProbe::system(const platform::IClock& clock) {
  DiagnosticsProbe probe;
  // sysconf returns -1 on failure. The field then stays empty and the report prints "unknown"
  // instead of a false count.
  if (const long n = ::sysconf(_SC_NPROCESSORS_CONF); n > 0) probe.configuredProcessors = n;
  if (const long n = ::sysconf(_SC_NPROCESSORS_ONLN); n > 0) probe.onlineProcessors = n;
  struct utsname names {};
  if (::uname(&names) == 0) {
    probe.kernelRelease = names.release;
    probe.machine = names.machine;
  }
  probe.now = clock.now();
  if (auto home = common::home_dir()) probe.home = home->string();
  return probe;
}

std::string Diagnostics::homeShortened(const std::string& path, const std::string& home) {
  // A whole folder name must match: "/home/al" is no prefix of "/home/alice".
  std::string base = home;
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  // An empty home or "/" shortens nothing, since every absolute path would otherwise match the
  // root.
  if (base.empty() || base == "/" || !path.starts_with(base)) return path;
  if (path.size() != base.size() && path[base.size()] != '/') return path;
  // With home "/home/al/", the slash is dropped first, so "/home/al/bin/x" becomes "~/bin/x" and
  // the home folder itself becomes plain "~".
  return "~" + path.substr(base.size());
}

std::string Diagnostics::osVersion(const DiagnosticsProbe& probe) {
  std::string name;
  if (auto release = readFile(probe.root / "etc/os-release")) {
    std::istringstream in(*release);
    std::string line;
    // The loop doesn't stop at a match, so the last PRETTY_NAME line wins, as it would if a shell
    // read the file.
    while (std::getline(in, line)) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      name = trim(line.substr(12));
      // Quotes are removed only as a matching pair. The size check keeps a lone quote character
      // from counting as both ends.
      if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
        name = name.substr(1, name.size() - 2);
      }
      name = cleanText(name);
    }
  }
  // Covers a missing file, a file without the key and an empty value alike.
  if (name.empty()) name = "Linux";
  if (probe.kernelRelease.empty()) return name;
  return name + "; kernel " + cleanText(probe.kernelRelease);
}

// Gathers the live machine's facts and passes them on, so both overloads build the report with the
// same code.
std::vector<std::string> Diagnostics::summaryLines(const std::optional<std::filesystem::path>& serveExecutable) {
  return summaryLines(DiagnosticsProbe::system(), serveExecutable);
}

std::vector<std::string> Diagnostics::summaryLines(const DiagnosticsProbe& probe,
                                                   const std::optional<std::filesystem::path>& serveExecutable) {
  std::vector<std::string> lines;
  // Formatted once and kept, because the build time below may reuse it and the two lines must then
  // agree exactly.
  const std::string generatedAt = isoTime(probe.now);
  lines.push_back("generatedAt=" + generatedAt);
  lines.push_back("app.version=" + cleanText(AppBuildInfo::version()));
  lines.push_back("app.channel=" + cleanText(AppBuildInfo::releaseChannel()));
  const auto builtAt = AppBuildInfo::value("ParlyBuiltAt");
  // A missing or malformed build time is replaced by the report's own time, so app.builtAt equal
  // to generatedAt usually means that the build fact was not usable.
  lines.push_back("app.builtAt=" + (builtAt && isInternetDateTime(*builtAt) ? *builtAt : generatedAt));
  lines.push_back("os=" + osVersion(probe));
  lines.push_back(std::string("process.arch=") + buildArchitecture());

  std::optional<std::string> profile = readFile(probe.root / "sys/firmware/acpi/platform_profile");
  // Only the exact profile "low-power" gives 1. A machine without the file reports 0, the same as
  // one running in another profile.
  lines.push_back(std::string("power.lowPowerMode=") + (profile && trim(*profile) == "low-power" ? "1" : "0"));
  lines.push_back("power.thermalState=unknown");

  std::optional<unsigned long long> memoryBytes;
  if (auto meminfo = readFile(probe.root / "proc/meminfo")) {
    std::istringstream in(*meminfo);
    std::string line;
    while (std::getline(in, line)) {
      unsigned long long kib = 0;
      // A blank in the sscanf format matches any run of spaces, so the kernel's column padding
      // doesn't matter. A line of 16777216 kB gives 17179869184 bytes and prints as 16.00 GiB.
      if (std::sscanf(line.c_str(), "MemTotal: %llu kB", &kib) == 1) {
        memoryBytes = kib * 1024ULL;
        break;
      }
    }
  }
  // Memory keeps both keys in either case, unlike the optional hardware lines further down, which
  // disappear when unknown.
  if (memoryBytes) {
    char gib[64];
    std::snprintf(gib, sizeof gib, "%.2f", static_cast<double>(*memoryBytes) / static_cast<double>(1ULL << 30));
    lines.push_back("memory.physicalBytes=" + std::to_string(*memoryBytes));
    lines.push_back(std::string("memory.physicalGiB=") + gib);
  } else {
    lines.push_back("memory.physicalBytes=unknown");
    lines.push_back("memory.physicalGiB=unknown");
  }
  lines.push_back("cpu.processorCount=" +
                  (probe.configuredProcessors ? std::to_string(*probe.configuredProcessors) : "unknown"));
  lines.push_back("cpu.activeProcessorCount=" +
                  (probe.onlineProcessors ? std::to_string(*probe.onlineProcessors) : "unknown"));

  std::optional<std::string> model;
  if (auto product = readFile(probe.root / "sys/class/dmi/id/product_name")) model = cleanText(*product);
  appendOptional("hardware.model", model, lines);
  appendOptional("hardware.machine", std::optional<std::string>(cleanText(probe.machine)), lines);

  std::optional<std::string> brand;
  std::optional<long> physical;
  std::optional<long> logical;
  if (auto cpuinfo = readFile(probe.root / "proc/cpuinfo")) {
    const auto blocks = cpuinfoBlocks(*cpuinfo);
    std::set<std::pair<std::string, std::string>> cores;
    long processors = 0;
    // Stays true only while each processor names both its package and its core.
    bool topology = true;
    for (const auto& block : blocks) {
      // Some architectures add a block about the whole machine, which has no processor number and
      // must not be counted.
      if (!field(block, "processor")) continue;
      ++processors;
      if (!brand) {
        if (auto name = field(block, "model name")) brand = cleanText(*name);
      }
      auto package = field(block, "physical id");
      auto core = field(block, "core id");
      if (package && core) {
        // Threads of one core insert the same pair. Eight processors spread over four pairs end as
        // logical 8 and physical 4.
        cores.emplace(*package, *core);
      } else {
        topology = false;
      }
    }
    if (processors > 0) logical = processors;
    // With ids missing for even one processor the set could be too small, so the physical count is
    // left out rather than understated.
    if (topology && !cores.empty()) physical = static_cast<long>(cores.size());
  }
  appendOptional("cpu.brand", brand, lines);
  appendOptional("cpu.physical", physical, lines);
  appendOptional("cpu.logical", logical, lines);
  // These counts come from the kernel's separate core type lists, not from cpuinfo, and each line
  // is absent when its list is.
  appendOptional("cpu.performanceCores", hybridCores(probe.root, "cpu_core"), lines);
  appendOptional("cpu.efficiencyCores", hybridCores(probe.root, "cpu_atom"), lines);

  const auto executable = AppPaths::executablePath();
  lines.push_back("bundle.path=" + homeShortened(common::path_text(AppPaths::executableDirectory()), probe.home));
  if (!executable.empty()) appendFileSummary("app.executable", executable, probe.home, lines);
  // The caller's path takes precedence, and the sidecar lookup runs only when none was given.
  appendFileSummary("sidecar.parlyServe", serveExecutable ? serveExecutable : Sidecars::executable("parly-serve"),
                    probe.home, lines);
  appendFileSummary("sidecar.parlyCli", Sidecars::executable("parly"), probe.home, lines);
  appendFileSummary("sidecar.transcribeUi", Sidecars::executable("parly-transcribe-ui"), probe.home, lines);
  return lines;
}

}  // namespace parly::app
