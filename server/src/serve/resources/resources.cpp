// Machine resource probes and the readers of their texts. The readers are pure so the Mac's tool
// outputs are tested on samples here too; only the small probe functions touch the system.
#include "serve/resources/resources.h"

#include <sys/statvfs.h>

#include <limits>
#include <system_error>

#include "common/text_file.h"
#include "common/utf8.h"
#include "serve/resources/process.h"

namespace serve::resources {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Tests by division before multiplying, because the unsigned product would wrap silently. With b =
// 1024, a = 2^54 exceeds kMax / 1024 = 2^54 - 1 and gives kMax. The zero test protects the
// division.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return (b != 0 && a > kMax / b) ? kMax : a * b;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The words are views into text, so the caller's string must outlive them. Runs of white space
// never produce empty words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Lines split at line feeds, a carriage return before the feed removed.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The comparison includes the end position, so "a\n" yields "a" and an empty line, and empty
  // text yields one empty line. Callers have to tolerate blank lines.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  return parly::common::trim_whitespace(text);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  auto text = parly::common::read_text_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// "<key>: <value> kB" of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_value(std::string_view text, std::string_view key) {
  for (const auto line : lines(text)) {
    const auto w = words(line);
    // The key is compared as a whole word, so it must include its colon. "MemTotal: 16384 kB"
    // becomes 16384 * 1024 = 16777216 bytes.
    if (w.size() < 2 || w[0] != key) continue;
    const auto value = parse_u64_word(w[1]);
    // The first line with the key decides; an unreadable number there ends the search instead of
    // trying later lines.
    if (!value) return std::nullopt;
    const bool kib = w.size() >= 3 && (w[2] == "kB" || w[2] == "KB" || w[2] == "kb");
    return kib ? saturating_mul(*value, 1024) : *value;
  }
  return std::nullopt;
}

// Runs the absolute path and, when that yields nothing, the bare name.
std::optional<std::string> run_tool(const CommandRunner& run, const std::string& absolute, const std::string& bare,
                                    const std::vector<std::string>& args) {
  // Only an absent result triggers the fall-back; a tool that succeeds with empty output counts as
  // an answer.
  if (auto out = run(absolute, args)) return out;
  return run(bare, args);
}

}  // namespace

MemoryPressure memory_pressure_for_free_percent(std::optional<std::uint8_t> percent) {
  if (!percent) return MemoryPressure::unknown;
  if (*percent < 6) return MemoryPressure::critical;
  if (*percent < 16) return MemoryPressure::elevated;
  return MemoryPressure::normal;
}

// Notes are appended in the order of the checks below, which is the order readers of the
// unavailable list see. Power, low-power and pressure signal failure by their unknown value, the
// other readings by being absent.
MachineResourceSnapshot snapshot_from_readings(const ResourceReadings& r, fs::path model_cache_dir) {
  MachineResourceSnapshot s;
  s.total_ram_bytes = r.total_ram_bytes;
  if (!s.total_ram_bytes) s.unavailable.emplace_back("total_ram_unavailable");
  if (r.chip_brand) {
    const std::string_view brand = trim(*r.chip_brand);
    // A brand made only of white space stays unset and so gets the same note as a failed probe.
    if (!brand.empty()) s.chip_brand = std::string(brand);
  }
  if (!s.chip_brand) s.unavailable.emplace_back("chip_brand_unavailable");
  s.power_source = r.power_source;
  if (s.power_source == PowerSource::unknown) s.unavailable.emplace_back("power_source_unavailable");
  s.low_power_mode = r.low_power_mode;
  if (s.low_power_mode == LowPowerMode::unknown) s.unavailable.emplace_back("low_power_mode_unavailable");
  s.model_cache_dir = std::move(model_cache_dir);
  s.free_disk_bytes = r.free_disk_bytes;
  if (!s.free_disk_bytes) s.unavailable.emplace_back("model_cache_free_disk_unavailable");
  s.memory_free_percent = r.memory_free_percent;
  s.memory_pressure = memory_pressure_for_free_percent(r.memory_free_percent);
  if (s.memory_pressure == MemoryPressure::unknown) s.unavailable.emplace_back("memory_pressure_unavailable");
  return s;
}

std::optional<std::uint64_t> parse_u64_word(std::string_view word) {
  // One sign at most is removed: "+5" reads as 5, while "+" alone and "++5" are rejected.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before the step that value * 10 + digit still fits. At value 1844674407370955161 the
    // digit 5 reaches exactly kMax and is accepted, whereas 6 lowers the limit to
    // 1844674407370955160 and is rejected.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Words that are not numbers are skipped, so a label in front of the value does no harm.
std::optional<std::uint64_t> parse_memsize(std::string_view text) {
  for (const auto w : words(text)) {
    if (auto value = parse_u64_word(w)) return value;
  }
  return std::nullopt;
}

PowerSource parse_pmset_battery(std::string_view text) {
  for (const auto line : lines(text)) {
    if (!contains(line, "Now drawing from")) continue;
    if (contains(line, "AC Power")) return PowerSource::ac;
    if (contains(line, "Battery Power")) return PowerSource::battery;
    // The first matching line is final: a source other than these two is reported as unknown
    // without looking further.
    return PowerSource::unknown;
  }
  return PowerSource::unknown;
}

LowPowerMode parse_pmset_low_power(std::string_view text) {
  for (const auto line : lines(text)) {
    const auto w = words(line);
    if (w.size() >= 2 && w[0] == "lowpowermode" && w[1] == "1") return LowPowerMode::on;
  }
  // Text without the setting means off. Unknown remains only when the caller had no text to parse
  // and kept the default.
  return LowPowerMode::off;
}

std::optional<std::uint8_t> parse_memory_pressure_free_percent(std::string_view text) {
  constexpr std::string_view kLabel = "System-wide memory free percentage:";
  for (const auto line : lines(text)) {
    const auto at = line.find(kLabel);
    if (at == std::string_view::npos) continue;
    std::string_view value = trim(line.substr(at + kLabel.size()));
    while (value.ends_with('%')) value.remove_suffix(1);
    // The second trim handles a space before the sign: "43 %" loses the "%" and then the space,
    // leaving "43".
    value = trim(value);
    const auto number = parse_u64_word(value);
    // The bound is what the return type can hold, so the cast cannot truncate. A line whose number
    // is larger or unreadable is passed over and the search continues.
    if (number && *number <= 255) return static_cast<std::uint8_t>(*number);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_df_available_bytes(std::string_view text) {
  std::optional<std::string_view> last;
  for (const auto line : lines(text)) {
    // Keeping the last non-blank line steps over the column headings and the empty line after the
    // final line feed.
    if (!trim(line).empty()) last = line;
  }
  if (!last) return std::nullopt;
  const auto w = words(*last);
  if (w.size() < 4) return std::nullopt;
  // The fourth column is the available space in KiB: "/dev/disk1 1000 400 600 40% /" gives 600 *
  // 1024 = 614400 bytes.
  const auto kib = parse_u64_word(w[3]);
  if (!kib) return std::nullopt;
  return saturating_mul(*kib, 1024);
}

std::optional<std::uint64_t> parse_meminfo_total_bytes(std::string_view text) {
  return meminfo_value(text, "MemTotal:");
}

std::optional<std::uint8_t> parse_meminfo_free_percent(std::string_view text) {
  const auto total = meminfo_value(text, "MemTotal:");
  const auto available = meminfo_value(text, "MemAvailable:");
  // A zero total is treated as a failed reading, which also protects the division below.
  if (!total || !available || *total == 0) return std::nullopt;
  // The 128-bit product cannot overflow even for a saturated byte count. The division rounds down:
  // 6000000 kB available of 16384000 kB is 36.6 %, reported as 36.
  const auto percent = static_cast<unsigned __int128>(*available) * 100 / *total;
  // Clamped before narrowing, so a reading of more available than total memory gives 100 rather
  // than a wrapped value.
  return static_cast<std::uint8_t>(percent > 100 ? 100 : percent);
}

std::optional<std::string> parse_cpuinfo_brand(std::string_view text) {
  // The file repeats the model name for each processor, so the first match is enough. The value
  // keeps its leading space; snapshot_from_readings trims it.
  for (const auto line : lines(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trim(line.substr(0, colon)) != "model name") continue;
    return std::string(line.substr(colon + 1));
  }
  return std::nullopt;
}

// A tool that yields nothing leaves its field at the default, absent or unknown, and the remaining
// tools still run. snapshot_from_readings later turns those defaults into notes.
ResourceReadings read_resources_with_tools(const CommandRunner& run, const fs::path& model_cache_dir) {
  ResourceReadings r;
  if (auto out = run_tool(run, "/usr/sbin/sysctl", "sysctl", {"-n", "hw.memsize"}))
    r.total_ram_bytes = parse_memsize(*out);
  r.chip_brand = run_tool(run, "/usr/sbin/sysctl", "sysctl", {"-n", "machdep.cpu.brand_string"});
  if (auto out = run_tool(run, "/usr/bin/pmset", "pmset", {"-g", "batt"})) r.power_source = parse_pmset_battery(*out);
  if (auto out = run_tool(run, "/usr/bin/pmset", "pmset", {"-g"})) r.low_power_mode = parse_pmset_low_power(*out);
  // df takes the nearest existing folder: a fresh machine has no models folder yet.
  fs::path probe_path = model_cache_dir;
  // Walks up until a path can be examined: if only /a exists, /a/b/models is measured at /a. When
  // no ancestor can be examined, probe_path stays the requested folder.
  for (fs::path p = model_cache_dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    (void)fs::status(p, ec);
    if (!ec) {
      probe_path = p;
      break;
    }
    // The parent of the root is the root itself, so without this exit the loop would never end
    // there. A relative path ends by becoming empty instead.
    if (p == p.parent_path()) break;
  }
  if (auto out = run("df", {"-k", probe_path.string()})) r.free_disk_bytes = parse_df_available_bytes(*out);
  if (auto out = run_tool(run, "/usr/bin/memory_pressure", "memory_pressure", {"-Q"})) {
    r.memory_free_percent = parse_memory_pressure_free_percent(*out);
  }
  return r;
}

// Flags are collected over the whole folder before deciding, so the result does not depend on the
// order in which supplies are listed.
PowerSource read_linux_power_source(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return PowerSource::unknown;
  bool mains_online = false;
  bool mains_offline = false;
  bool battery = false;
  bool discharging = false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // Errors while advancing arrive through ec rather than as exceptions; the scan then stops and
    // the decision uses the supplies seen so far.
    if (ec) break;
    const auto type = read_small_file(it->path() / "type");
    if (!type) continue;
    const std::string_view kind = trim(*type);
    if (kind == "Battery") {
      battery = true;
      if (const auto status = read_small_file(it->path() / "status"); status && trim(*status) == "Discharging") {
        discharging = true;
      }
    } else if (kind == "Mains" || kind.starts_with("USB")) {
      const auto online = read_small_file(it->path() / "online");
      if (online && trim(*online) == "1") {
        mains_online = true;
      } else if (online) {
        // Reached only when the online file was read and does not say 1. An unreadable file counts
        // as neither online nor offline.
        mains_offline = true;
      }
    }
  }
  // An online supply wins even over a discharging battery, so this test must come first.
  if (mains_online) return PowerSource::ac;
  // A "Full" battery beside an offline supply counts as battery power, but a "Full" battery with
  // no supply entry proves nothing and gives unknown.
  if (battery && (discharging || mains_offline)) return PowerSource::battery;
  return PowerSource::unknown;
}

LowPowerMode read_linux_low_power_mode(const fs::path& platform_profile) {
  const auto profile = read_small_file(platform_profile);
  if (!profile) return LowPowerMode::unknown;
  return trim(*profile) == "low-power" ? LowPowerMode::on : LowPowerMode::off;
}

ResourceReadings read_linux_resources(const LinuxSystemPaths& paths, const fs::path& model_cache_dir) {
  ResourceReadings r;
  // Read once and used for both the total and the free percentage, so the two figures come from
  // the same moment.
  const auto meminfo = read_small_file(paths.meminfo);
  if (meminfo) r.total_ram_bytes = parse_meminfo_total_bytes(*meminfo);
  if (const auto cpuinfo = read_small_file(paths.cpuinfo)) r.chip_brand = parse_cpuinfo_brand(*cpuinfo);
  r.power_source = read_linux_power_source(paths.power_supply_dir);
  r.low_power_mode = read_linux_low_power_mode(paths.platform_profile);
  r.free_disk_bytes = available_disk_bytes(model_cache_dir);
  if (meminfo) r.memory_free_percent = parse_meminfo_free_percent(*meminfo);
  return r;
}

std::optional<std::uint64_t> total_ram_bytes() {
#ifdef __APPLE__
  if (auto out = run_tool(&command_stdout, "/usr/sbin/sysctl", "sysctl", {"-n", "hw.memsize"})) {
    return parse_memsize(*out);
  }
  return std::nullopt;
#else
  const auto meminfo = read_small_file(LinuxSystemPaths{}.meminfo);
  return meminfo ? parse_meminfo_total_bytes(*meminfo) : std::nullopt;
#endif
}

std::optional<std::uint64_t> available_disk_bytes(const fs::path& path) {
  fs::path probe = path;
  // Same upward walk as in read_resources_with_tools: a models folder not yet created is measured
  // at its nearest existing ancestor.
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    (void)fs::status(p, ec);
    if (!ec) {
      probe = p;
      break;
    }
    if (p == p.parent_path()) break;
  }
#ifdef __APPLE__
  if (auto out = command_stdout("df", {"-k", probe.string()})) return parse_df_available_bytes(*out);
  return std::nullopt;
#else
  struct statvfs st {};
  // Also the outcome when no ancestor was found, since probe is then still the missing path.
  if (statvfs(probe.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks in units of f_frsize: 1000000 blocks of 4096 bytes are 4096000000
  // bytes. Both are widened to 64 bits before multiplying.
  return saturating_mul(static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize));
#endif
}

// The snapshot records the requested cache folder, even when free space was measured at one of its
// ancestors.
MachineResourceSnapshot machine_resource_snapshot(const fs::path& model_cache_dir) {
#ifdef __APPLE__
  return snapshot_from_readings(read_resources_with_tools(&command_stdout, model_cache_dir), model_cache_dir);
#else
  return snapshot_from_readings(read_linux_resources(LinuxSystemPaths{}, model_cache_dir), model_cache_dir);
#endif
}

}  // namespace serve::resources
