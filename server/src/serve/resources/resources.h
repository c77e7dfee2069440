// The machine as the tier planner sees it: memory, chip, power source, low-power mode, memory
// pressure and free disk. On the Mac these come from sysctl, pmset, memory_pressure and df; on
// Linux from /proc, /sys and statvfs. Every probe that fails becomes an unknown value and a note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::resources {

enum class PowerSource { battery, ac, unknown };
enum class LowPowerMode { on, off, unknown };
enum class MemoryPressure { normal, elevated, critical, unknown };

struct MachineResourceSnapshot {
  std::optional<std::uint64_t> total_ram_bytes;
  std::vector<std::string> unavailable;  // notes, in probe order
  std::optional<std::string> chip_brand;
  PowerSource power_source = PowerSource::unknown;
  LowPowerMode low_power_mode = LowPowerMode::unknown;
  std::filesystem::path model_cache_dir;
  std::optional<std::uint64_t> free_disk_bytes;
  MemoryPressure memory_pressure = MemoryPressure::unknown;
  std::optional<std::uint8_t> memory_free_percent;
};

// What one machine reports, before the snapshot's rules are applied; absent means the probe failed.
struct ResourceReadings {
  std::optional<std::uint64_t> total_ram_bytes;
  std::optional<std::string> chip_brand;  // untrimmed
  PowerSource power_source = PowerSource::unknown;
  LowPowerMode low_power_mode = LowPowerMode::unknown;
  std::optional<std::uint64_t> free_disk_bytes;
  std::optional<std::uint8_t> memory_free_percent;
};

// Below 6 % free critical, below 16 % elevated, otherwise normal.
MemoryPressure memory_pressure_for_free_percent(std::optional<std::uint8_t> percent);

// Trims the brand, classifies pressure and records a note for every probe that failed.
MachineResourceSnapshot snapshot_from_readings(const ResourceReadings& readings, std::filesystem::path model_cache_dir);

// ---- Pure readers of the tools' and files' texts ----

// An optional leading "+", then only digits, no overflow.
std::optional<std::uint64_t> parse_u64_word(std::string_view word);
// `sysctl -n hw.memsize`: the first white-space separated word that is a number.
std::optional<std::uint64_t> parse_memsize(std::string_view text);
// `pmset -g batt`: the first line holding "Now drawing from".
PowerSource parse_pmset_battery(std::string_view text);
// `pmset -g`: on when a line's first two words are "lowpowermode" and "1".
LowPowerMode parse_pmset_low_power(std::string_view text);
// `memory_pressure -Q`: the first "System-wide memory free percentage:" line that gives a number.
std::optional<std::uint8_t> parse_memory_pressure_free_percent(std::string_view text);
// `df -k <path>`: the fourth word of the last non-blank line, times 1024 (saturating).
std::optional<std::uint64_t> parse_df_available_bytes(std::string_view text);

// /proc/meminfo: MemTotal in bytes, and MemAvailable as a whole percentage of MemTotal.
std::optional<std::uint64_t> parse_meminfo_total_bytes(std::string_view text);
std::optional<std::uint8_t> parse_meminfo_free_percent(std::string_view text);
// /proc/cpuinfo: the first "model name" value.
std::optional<std::string> parse_cpuinfo_brand(std::string_view text);

// ---- Probes ----

// Runs a program and returns its standard output, or nothing (command_stdout in production).
using CommandRunner =
    std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args)>;

// The Mac's tools: absolute path first, the bare name on the search path as fall-back.
ResourceReadings read_resources_with_tools(const CommandRunner& run, const std::filesystem::path& model_cache_dir);

// Where the Linux probe reads; tests point these at a folder of sample files.
struct LinuxSystemPaths {
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path power_supply_dir = "/sys/class/power_supply";
  std::filesystem::path platform_profile = "/sys/firmware/acpi/platform_profile";
};

// Any online mains or USB supply is AC; otherwise a battery that discharges, or a battery beside an
// offline mains supply, is battery power; no supplies at all is unknown.
PowerSource read_linux_power_source(const std::filesystem::path& power_supply_dir);
// The ACPI platform profile "low-power" is low-power mode; no profile is unknown.
LowPowerMode read_linux_low_power_mode(const std::filesystem::path& platform_profile);
ResourceReadings read_linux_resources(const LinuxSystemPaths& paths, const std::filesystem::path& model_cache_dir);

// Total RAM of this machine.
std::optional<std::uint64_t> total_ram_bytes();
// Free bytes (for unprivileged users) of the volume holding `path` or its nearest existing ancestor.
std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

// This machine's snapshot (the Mac's tools on macOS, /proc and /sys elsewhere).
MachineResourceSnapshot machine_resource_snapshot(const std::filesystem::path& model_cache_dir);

}  // namespace serve::resources
