// Machine resource readers: the Mac tools' outputs as samples, the Linux files from a fake /proc
// and /sys, the snapshot's notes, and the child-process helper.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/resources/process.h"
#include "serve/resources/resources.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace res = serve::resources;
using serve_test::TempDir;
using serve_test::write_file;

// Both parsers return an optional, and nullopt means the text held no usable number. The cases pin
// which words count as a number, which line of df is read, and what happens at the edge of 64
// bits.
TEST(ResourceText, MemsizeAndDf) {
  EXPECT_EQ(res::parse_memsize("38654705664\n"), 38654705664u);
  EXPECT_EQ(res::parse_memsize("hw.memsize: +17179869184"), 17179869184u);
  // The first word is above 18446744073709551615, the largest 64-bit value, so the parser passes
  // over it and takes the next word, 12. Wrapping or clamping here would report a made-up memory
  // size.
  EXPECT_EQ(res::parse_memsize("99999999999999999999 12"), 12u) << "an overflowing word is not a number";
  EXPECT_EQ(res::parse_memsize("unknown oid"), std::nullopt);
  EXPECT_EQ(res::parse_memsize(""), std::nullopt);

  // The sample ends in a blank line, which must not be taken for the row with the figures. The
  // value wanted is the fourth word, Available. A header is not required either, since the
  // one-line inputs further down still give a number.
  const std::string df =
      "Filesystem   1024-blocks      Used Available Capacity iused ifree %iused  Mounted on\n"
      "/dev/disk3s5   971350180 512345678 104857600    84%  1234 5678    1%   /System/Volumes/Data\n\n";
  // df -k counts blocks of 1024 bytes, so 104857600 blocks are 107374182400 bytes (100 GiB). The
  // braces make the product 64-bit; as plain int it would overflow.
  EXPECT_EQ(res::parse_df_available_bytes(df), std::uint64_t{104857600} * 1024);
  EXPECT_EQ(res::parse_df_available_bytes("header\n/dev/x 1 2\n"), std::nullopt);
  EXPECT_EQ(res::parse_df_available_bytes("/dev/x 1 2 lots\n"), std::nullopt);
  EXPECT_EQ(res::parse_df_available_bytes("/dev/x 1 2 +3"), 3072u);
  // Multiplying this count by 1024 would wrap to 2^64 - 1024. The parser has to notice the
  // overflow and return the largest value instead.
  EXPECT_EQ(res::parse_df_available_bytes("/dev/x 1 2 18446744073709551615"), ~std::uint64_t{0}) << "saturates";
  EXPECT_EQ(res::parse_df_available_bytes("   \n"), std::nullopt);
}

TEST(ResourceText, PmsetBattery) {
  struct Case {
    std::string text;
    res::PowerSource power;
  };
  // The UPS row stays unknown although a later line names AC power, so the search must not run on
  // past a source it does not know. The second row has CRLF line ends, and the carriage return
  // must not spoil the match.
  const std::vector<Case> cases = {
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t100%; charged;\n", res::PowerSource::ac},
      {"Now drawing from 'Battery Power'\r\n -InternalBattery-0\t80%; discharging;\r\n", res::PowerSource::battery},
      {"Now drawing from 'UPS Power'\nNow drawing from 'AC Power'\n", res::PowerSource::unknown},
      {"No batteries here\n", res::PowerSource::unknown},
      {"", res::PowerSource::unknown},
  };
  for (const auto& tc : cases) EXPECT_EQ(res::parse_pmset_battery(tc.text), tc.power) << tc.text;
}

TEST(ResourceText, PmsetLowPowerMode) {
  EXPECT_EQ(res::parse_pmset_low_power("System-wide power settings:\n lowpowermode         1\n"),
            res::LowPowerMode::on);
  EXPECT_EQ(res::parse_pmset_low_power(" lowpowermode 0\n"), res::LowPowerMode::off);
  // The key has to be the whole word lowpowermode. A looser match on its ending would read this
  // other setting as low power being on.
  EXPECT_EQ(res::parse_pmset_low_power(" powermode 1\n"), res::LowPowerMode::off);
  // Empty output counts as off at this level. The answer unknown is kept for a command that gave
  // no output at all, as the tool test below shows for pmset -g.
  EXPECT_EQ(res::parse_pmset_low_power(""), res::LowPowerMode::off);
}

TEST(ResourceText, MemoryPressure) {
  struct Case {
    std::string text;
    std::optional<std::uint8_t> percent;
    res::MemoryPressure pressure;
  };
  const std::string label = "System-wide memory free percentage: ";
  // The rows sit on both sides of each limit: 5 is critical, 6 and 15 are elevated, 16 is normal.
  // The first row has other numbers ahead of the label, which must be ignored, and a labelled line
  // without a number gives way to the next one. A figure above 100 is dropped, not clamped.
  const std::vector<Case> cases = {
      {"The system has 38654705664 (9437184 pages with a page size of 4096).\n" + label + "5%\n", 5,
       res::MemoryPressure::critical},
      {label + "6%%\n", 6, res::MemoryPressure::elevated},
      {label + "15 %\n", 15, res::MemoryPressure::elevated},
      {label + "16%\n", 16, res::MemoryPressure::normal},
      {label + "lots\n" + label + "+42%\n", 42, res::MemoryPressure::normal},
      {label + "300%\n", std::nullopt, res::MemoryPressure::unknown},
      {"nothing useful\n", std::nullopt, res::MemoryPressure::unknown},
  };
  for (const auto& tc : cases) {
    const auto percent = res::parse_memory_pressure_free_percent(tc.text);
    EXPECT_EQ(percent, tc.percent) << tc.text;
    // The optional goes straight from the parser to the classifier, so nullopt reaches it too and
    // has to come out as unknown, not as some pressure level.
    EXPECT_EQ(res::memory_pressure_for_free_percent(percent), tc.pressure) << tc.text;
  }
}

TEST(ResourceTools, AbsolutePathFirstThenBareName) {
  std::vector<std::string> calls;
  // The keys choose which spelling of each command succeeds. Memory size answers to the bare name
  // alone, so it needs the second try, while the chip brand answers at its absolute path, so no
  // second try may follow.
  const std::map<std::string, std::string> outputs = {
      {"sysctl -n hw.memsize", "25769803776\n"},
      {"/usr/sbin/sysctl -n machdep.cpu.brand_string", "  Apple M3 Pro\n"},
      {"pmset -g batt", "Now drawing from 'Battery Power'\n"},
      {"memory_pressure -Q", "System-wide memory free percentage: 12%\n"},
  };
  // Stands in for starting processes. Program and arguments are joined with blanks into one key,
  // which is recorded before the lookup, so failed attempts show up in calls as well. Returning
  // nullopt plays the part of a failed command.
  const res::CommandRunner runner = [&](const std::string& program, const std::vector<std::string>& args) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    const auto it = outputs.find(line);
    return it == outputs.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const auto readings = res::read_resources_with_tools(runner, "/nonexistent/parly/models");
  const auto snap = res::snapshot_from_readings(readings, "/nonexistent/parly/models");
  EXPECT_EQ(snap.total_ram_bytes, 25769803776u);
  EXPECT_EQ(snap.chip_brand, "Apple M3 Pro");
  EXPECT_EQ(snap.power_source, res::PowerSource::battery);
  EXPECT_EQ(snap.low_power_mode, res::LowPowerMode::unknown);
  EXPECT_EQ(snap.memory_pressure, res::MemoryPressure::elevated);
  EXPECT_EQ(snap.free_disk_bytes, std::nullopt);
  EXPECT_EQ(snap.unavailable,
            (std::vector<std::string>{"low_power_mode_unavailable", "model_cache_free_disk_unavailable"}));
  // The exact order is pinned. An absolute path that fails is followed at once by the bare name,
  // and one that succeeds is not. The models folder does not exist, so df is asked about its
  // nearest existing ancestor, the root.
  EXPECT_EQ(calls, (std::vector<std::string>{"/usr/sbin/sysctl -n hw.memsize", "sysctl -n hw.memsize",
                                             "/usr/sbin/sysctl -n machdep.cpu.brand_string", "/usr/bin/pmset -g batt",
                                             "pmset -g batt", "/usr/bin/pmset -g", "pmset -g", "df -k /",
                                             "/usr/bin/memory_pressure -Q", "memory_pressure -Q"}));
}

TEST(ResourceSnapshot, EveryProbeFailedGivesEveryNote) {
  res::ResourceReadings nothing;
  // A brand made of blanks trims to nothing and must be noted as unavailable like the unset
  // fields, not shown as an empty name.
  nothing.chip_brand = "   ";
  const auto snap = res::snapshot_from_readings(nothing, "/x");
  EXPECT_EQ(snap.chip_brand, std::nullopt);
  EXPECT_EQ(snap.unavailable,
            (std::vector<std::string>{"total_ram_unavailable", "chip_brand_unavailable", "power_source_unavailable",
                                      "low_power_mode_unavailable", "model_cache_free_disk_unavailable",
                                      "memory_pressure_unavailable"}));
}

TEST(LinuxResources, ProcAndSysFiles) {
  TempDir tmp;
  res::LinuxSystemPaths paths{.meminfo = tmp.path() / "meminfo",
                              .cpuinfo = tmp.path() / "cpuinfo",
                              .power_supply_dir = tmp.path() / "power_supply",
                              .platform_profile = tmp.path() / "platform_profile"};
  // 33554432 kB is exactly 32 GiB. MemAvailable is a hair under 5% of that (5% would be 1677721.6
  // kB), so the percentage comes out as 4, rounded down. Using MemFree instead would give 0.
  write_file(paths.meminfo, "MemTotal:       33554432 kB\nMemFree:  100 kB\nMemAvailable:    1677721 kB\n");
  write_file(paths.cpuinfo, "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz\nflags\t: x\n");
  write_file(paths.platform_profile, "low-power\n");
  write_file(paths.power_supply_dir / "AC" / "type", "Mains\n");
  write_file(paths.power_supply_dir / "AC" / "online", "0\n");
  write_file(paths.power_supply_dir / "BAT0" / "type", "Battery\n");
  write_file(paths.power_supply_dir / "BAT0" / "status", "Discharging\n");

  // The models folder is not created, so the disk figure has to come from the folder above it.
  const auto snap = res::snapshot_from_readings(res::read_linux_resources(paths, tmp.path() / "models"), tmp.path());
  EXPECT_EQ(snap.total_ram_bytes, std::uint64_t{32} << 30);
  EXPECT_EQ(snap.chip_brand, "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz");
  EXPECT_EQ(snap.memory_free_percent, 4);
  EXPECT_EQ(snap.memory_pressure, res::MemoryPressure::critical);
  EXPECT_EQ(snap.power_source, res::PowerSource::battery);
  EXPECT_EQ(snap.low_power_mode, res::LowPowerMode::on);
  EXPECT_TRUE(snap.free_disk_bytes.has_value()) << "statvfs of the nearest existing folder";
  EXPECT_TRUE(snap.unavailable.empty());

  // The battery still says Discharging, yet a mains supply that is online decides the answer.
  write_file(paths.power_supply_dir / "AC" / "online", "1\n");
  EXPECT_EQ(res::read_linux_power_source(paths.power_supply_dir), res::PowerSource::ac);
  fs::remove_all(paths.power_supply_dir);
  EXPECT_EQ(res::read_linux_power_source(paths.power_supply_dir), res::PowerSource::unknown) << "a desktop";
  write_file(paths.platform_profile, "balanced\n");
  EXPECT_EQ(res::read_linux_low_power_mode(paths.platform_profile), res::LowPowerMode::off);
  // A profile file that can't be read is unknown, while a readable one with another profile, such
  // as balanced above, is off.
  EXPECT_EQ(res::read_linux_low_power_mode(tmp.path() / "none"), res::LowPowerMode::unknown);
  EXPECT_EQ(res::parse_meminfo_free_percent("MemTotal: 100 kB\n"), std::nullopt);
  EXPECT_EQ(res::parse_cpuinfo_brand("processor : 0\n"), std::nullopt);
}

TEST(ResourceProcess, CommandStdout) {
  // The doubled backslashes leave the escapes for printf to expand. The blank must reach it inside
  // one argument, and the byte 0xFF, which is not valid UTF-8, comes back as the three bytes of
  // U+FFFD.
  EXPECT_EQ(res::command_stdout("printf", {"a b\\n\\377"}), "a b\n\xEF\xBF\xBD");
  EXPECT_EQ(res::command_stdout("false", {}), std::nullopt);
  EXPECT_EQ(res::command_stdout("/nonexistent/program", {"x"}), std::nullopt);
  EXPECT_EQ(res::command_stdout("sh", {"-c", "echo kept; echo dropped >&2"}), "kept\n");
}

TEST(ResourceProcess, ExitStatusText) {
  EXPECT_EQ(res::describe_exit_status({.exited = true, .code = 3}), "exit status: 3");
  EXPECT_EQ(res::describe_exit_status({.exited = false, .code = 0, .signal = 9}), "signal: 9 (SIGKILL)");
  auto status = res::run_inheriting_stdio("sh", {"-c", "exit 7"});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 7);
  // A program that can't be started gives no status at all, which keeps it apart from one that ran
  // and exited with a non-zero code.
  EXPECT_FALSE(res::run_inheriting_stdio("/nonexistent/program", {}).has_value());
}

}  // namespace
