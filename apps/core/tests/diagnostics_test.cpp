// The diagnostics report from fake /proc and /sys files and a fake installation in a temporary
// home, and once from this machine.
#include "parly_app/diagnostics/diagnostics.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "parly_app/shell/app_build_info.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/temp_home.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are created first, so a test can name a deep path such as
// sys/firmware/acpi/platform_profile directly. The stream is a temporary, closed at the end of its
// statement, so the text can be read back as soon as this returns. An existing file is replaced,
// not appended to.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Formats in UTC with whole seconds, so the result does not depend on the machine's time zone. The
// text is 20 characters plus the terminator, which fits the buffer.
std::string isoTime(time_t secs) {
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Cuts at the first '=', so a value may contain '=' itself. A line without one comes back whole,
// because find gives npos and substr then takes everything.
std::string key(const std::string& line) {
  return line.substr(0, line.find('='));
}

// Each test gets a fake machine under root_, an installation inside the fake home, and a probe
// that points at both. The build table and the executable path are static settings outside the
// fixture, so SetUp sets them and TearDown has to undo them.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "yesterday" is not a timestamp. The first test therefore expects app.builtAt to equal
    // generatedAt, the probe's own time.
    AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{
        {"CFBundleShortVersionString", "1.4.2"}, {"ParlyReleaseChannel", "beta"}, {"ParlyBuiltAt", "yesterday"}});
    root_ = home_.root() / "machine";
    // The report gives bytes: 16315880 kB * 1024 = 16707461120, and divided by 2^30 that is 15.56
    // GiB.
    writeFile(root_ / "proc/meminfo", "MemTotal:       16315880 kB\nMemFree:         1000 kB\n");
    // Both processors have physical id 0 and core id 0, so they are two threads of one core:
    // cpu.physical is 1 and cpu.logical is 2.
    writeFile(root_ / "proc/cpuinfo",
              "processor\t: 0\nmodel name\t: Test CPU 9000\nphysical id\t: 0\ncore id\t\t: 0\n\n"
              "processor\t: 1\nmodel name\t: Test CPU 9000\nphysical id\t: 0\ncore id\t\t: 0\n\n");
    writeFile(root_ / "sys/class/dmi/id/product_name", "Test Laptop 14\n");
    // This profile is what turns power.lowPowerMode to 1; without the file the second test expects
    // 0.
    writeFile(root_ / "sys/firmware/acpi/platform_profile", "low-power\n");
    // Both names are given so that the test shows PRETTY_NAME being the one reported.
    writeFile(root_ / "etc/os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    probe_.root = root_;
    // The two counts differ on purpose: 2 must come out as cpu.processorCount and 1 as
    // cpu.activeProcessorCount, so swapping them would fail.
    probe_.configuredProcessors = 2;
    probe_.onlineProcessors = 1;
    probe_.kernelRelease = "6.1.0-test";
    probe_.machine = "x86_64";
    // These seconds since the epoch are 2026-03-01T09:15:02Z, the generatedAt value the first test
    // expects.
    probe_.now = std::chrono::system_clock::time_point{std::chrono::seconds(1'772'356'502)};
    probe_.home = home_.home().string();

    // The bundle lies below the probe's home, which is why the expected paths start with
    // ~/opt/parly.
    bundle_ = home_.home() / "opt/parly";
    writeFile(bundle_ / "Parly", "#!/bin/sh\n");
    // Of the sidecars only this one is written. The other two stay absent, so their "missing"
    // lines can be tested.
    writeFile(bundle_ / "parly-serve", "serve!");
    // A file made by an ofstream has no execute permission, so it is added here for the
    // isExecutable=1 lines.
    fs::permissions(bundle_ / "Parly", fs::perms::owner_all);
    fs::permissions(bundle_ / "parly-serve", fs::perms::owner_all);
    // The expected bundle.path is the folder of this executable, and parly-serve is found beside
    // it.
    AppPaths::setExecutablePathForTesting(bundle_ / "Parly");
  }
  // Without this, later tests in the same process would still see the fake build table and a path
  // into this test's home.
  void TearDown() override {
    AppBuildInfo::setTableForTesting(std::nullopt);
    AppPaths::setExecutablePathForTesting({});
  }

  // Builds the five lines expected for a file that exists. Size and modification time are read
  // from the file itself, since the time differs on each run. The folder is written out as
  // ~/opt/parly, so the file must lie directly in bundle_.
  std::vector<std::string> summary(const fs::path& file, const std::string& prefix) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return {prefix + ".path=~/opt/parly/" + file.filename().string(), prefix + ".exists=1", prefix + ".isExecutable=1",
            prefix + ".sizeBytes=" + std::to_string(st.st_size), prefix + ".modifiedAt=" + isoTime(st.st_mtime)};
  }

  parly_app_testing::TempHome home_;
  fs::path root_;
  fs::path bundle_;
  DiagnosticsProbe probe_;
};

// Compares the whole report as one list, so an extra, absent, changed or misplaced line fails.
TEST_F(DiagnosticsTest, LinesInOrderWithMissingSidecars) {
  std::vector<std::string> expected {
    "generatedAt=2026-03-01T09:15:02Z", "app.version=1.4.2", "app.channel=beta", "app.builtAt=2026-03-01T09:15:02Z",
        "os=Debian GNU/Linux 12 (bookworm); kernel 6.1.0-test",
#if defined(__x86_64__)
        "process.arch=x86_64",
#elif defined(__aarch64__)
        "process.arch=aarch64",
#endif
        "power.lowPowerMode=1", "power.thermalState=unknown", "memory.physicalBytes=16707461120",
        "memory.physicalGiB=15.56", "cpu.processorCount=2", "cpu.activeProcessorCount=1",
        "hardware.model=Test Laptop 14", "hardware.machine=x86_64", "cpu.brand=Test CPU 9000", "cpu.physical=1",
        "cpu.logical=2", "bundle.path=~/opt/parly",
  };
  for (auto& l : summary(bundle_ / "Parly", "app.executable")) expected.push_back(l);
  for (auto& l : summary(bundle_ / "parly-serve", "sidecar.parlyServe")) expected.push_back(l);
  // A sidecar that is not found gives two lines, with the word "missing" for its path and no size,
  // time or permission.
  expected.insert(expected.end(), {"sidecar.parlyCli.path=missing", "sidecar.parlyCli.exists=0",
                                   "sidecar.transcribeUi.path=missing", "sidecar.transcribeUi.exists=0"});
  EXPECT_EQ(Diagnostics::summaryLines(probe_, std::nullopt), expected);
}

// Takes sources away and checks which lines vanish and which stay with a fallback. Without /proc
// and the old /sys, hardware.model, cpu.brand, cpu.physical and cpu.logical disappear, while
// memory.physicalBytes stays as "unknown".
TEST_F(DiagnosticsTest, OptionalLinesAndHybridCores) {
  // Replaces the whole table from SetUp, so the version is gone too and app.version falls back to
  // "dev". This time the build time is valid and is kept as written, fraction included.
  AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"ParlyBuiltAt", "2026-02-27T08:00:00.250Z"}});
  fs::remove_all(root_ / "proc");
  fs::remove_all(root_ / "sys");
  // The two lists describe a hybrid processor: CPUs 0 to 3 are performance cores, 4 to 7
  // efficiency cores.
  writeFile(root_ / "sys/devices/cpu_core/cpus", "0-3\n");
  writeFile(root_ / "sys/devices/cpu_atom/cpus", "4-7\n");
  for (int cpu = 0; cpu < 4; ++cpu) {
    const auto topology = root_ / "sys/devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "topology";
    // cpu / 2 gives the core ids 0, 0, 1, 1, so four logical CPUs count as 2 performance cores.
    // CPUs 4 to 7 get no topology files and are expected to count singly, as 4 efficiency cores.
    writeFile(topology / "core_id", std::to_string(cpu / 2) + "\n");
    writeFile(topology / "physical_package_id", "0\n");
  }
  // An empty machine name drops the hardware.machine line.
  probe_.machine.clear();
  // The second argument replaces the parly-serve path from the bundle. This one lies outside the
  // probe's home, so it is reported unshortened.
  const auto lines = Diagnostics::summaryLines(probe_, home_.root() / "elsewhere/parly-serve");
  std::vector<std::string> keys;
  for (const auto& l : lines) keys.push_back(key(l));
  const std::vector<std::string> expectedKeys{"generatedAt",
                                              "app.version",
                                              "app.channel",
                                              "app.builtAt",
                                              "os",
                                              "process.arch",
                                              "power.lowPowerMode",
                                              "power.thermalState",
                                              "memory.physicalBytes",
                                              "memory.physicalGiB",
                                              "cpu.processorCount",
                                              "cpu.activeProcessorCount",
                                              "cpu.performanceCores",
                                              "cpu.efficiencyCores",
                                              "bundle.path",
                                              "app.executable.path",
                                              "app.executable.exists",
                                              "app.executable.isExecutable",
                                              "app.executable.sizeBytes",
                                              "app.executable.modifiedAt",
                                              "sidecar.parlyServe.path",
                                              "sidecar.parlyServe.exists",
                                              "sidecar.parlyServe.isExecutable",
                                              "sidecar.parlyCli.path",
                                              "sidecar.parlyCli.exists",
                                              "sidecar.transcribeUi.path",
                                              "sidecar.transcribeUi.exists"};
  EXPECT_EQ(keys, expectedKeys);
  auto value = [&](const std::string& k) {
    for (const auto& l : lines) {
      if (key(l) == k) return l.substr(k.size() + 1);
    }
    return std::string("<none>");
  };
  EXPECT_EQ(value("app.version"), "dev");
  EXPECT_EQ(value("app.builtAt"), "2026-02-27T08:00:00.250Z");
  EXPECT_EQ(value("power.lowPowerMode"), "0");
  EXPECT_EQ(value("memory.physicalBytes"), "unknown");
  EXPECT_EQ(value("cpu.performanceCores"), "2");
  EXPECT_EQ(value("cpu.efficiencyCores"), "4");
  // A file that does not exist: its path, and no attributes.
  EXPECT_EQ(value("sidecar.parlyServe.path"), (home_.root() / "elsewhere/parly-serve").string());
  EXPECT_EQ(value("sidecar.parlyServe.exists"), "0");
}

// The home must match whole path components: /home/alice begins with the characters of /home/al
// but is not inside it. A trailing slash on the home changes nothing, the home itself becomes "~",
// and an empty home shortens nothing.
TEST(DiagnosticsHome, Shortening) {
  EXPECT_EQ(Diagnostics::homeShortened("/home/al/opt/Parly", "/home/al"), "~/opt/Parly");
  EXPECT_EQ(Diagnostics::homeShortened("/home/al/opt/Parly", "/home/al/"), "~/opt/Parly");
  EXPECT_EQ(Diagnostics::homeShortened("/home/al", "/home/al"), "~");
  EXPECT_EQ(Diagnostics::homeShortened("/home/alice/Parly", "/home/al"), "/home/alice/Parly");
  EXPECT_EQ(Diagnostics::homeShortened("/opt/Parly", "/home/al"), "/opt/Parly");
  EXPECT_EQ(Diagnostics::homeShortened("/opt/Parly", ""), "/opt/Parly");
}

// The values here depend on the machine, so only the keys and their order are checked, by walking
// the report and the full key list side by side.
TEST(DiagnosticsOnThisMachine, EveryKeyInOrder) {
  parly_app_testing::TempHome home;
  const std::vector<std::string> order{"generatedAt",
                                       "app.version",
                                       "app.channel",
                                       "app.builtAt",
                                       "os",
                                       "process.arch",
                                       "power.lowPowerMode",
                                       "power.thermalState",
                                       "memory.physicalBytes",
                                       "memory.physicalGiB",
                                       "cpu.processorCount",
                                       "cpu.activeProcessorCount",
                                       "hardware.model",
                                       "hardware.machine",
                                       "cpu.brand",
                                       "cpu.physical",
                                       "cpu.logical",
                                       "cpu.performanceCores",
                                       "cpu.efficiencyCores",
                                       "bundle.path",
                                       "sidecar.parlyServe.path",
                                       "sidecar.parlyServe.exists",
                                       "sidecar.parlyCli.path",
                                       "sidecar.parlyCli.exists",
                                       "sidecar.transcribeUi.path",
                                       "sidecar.transcribeUi.exists"};
  // Keys that a machine may lack, for instance when it has no hybrid cores. Any other key of the
  // order must be present.
  const std::vector<std::string> optional{"hardware.model", "cpu.brand", "cpu.physical", "cpu.performanceCores",
                                          "cpu.efficiencyCores"};
  const auto lines = Diagnostics::summaryLines();
  std::size_t at = 0;
  for (const auto& line : lines) {
    ASSERT_EQ(line.find('\n'), std::string::npos);
    const std::string k = key(line);
    // These lines depend on which files happen to exist beside the test program, so they are
    // passed over and are not in the order list.
    if (k.starts_with("app.executable.") || k.ends_with(".isExecutable") || k.ends_with(".sizeBytes") ||
        k.ends_with(".modifiedAt")) {
      continue;
    }
    // Steps over expected keys that the report left out, each of which must be optional. If
    // hardware.machine follows cpu.activeProcessorCount, hardware.model is skipped and accepted. A
    // key that is unknown or out of place runs this to the end of the list, and the check below
    // then stops the test.
    while (at < order.size() && order[at] != k) {
      EXPECT_TRUE(std::ranges::find(optional, order[at]) != optional.end()) << "missing " << order[at];
      ++at;
    }
    ASSERT_LT(at, order.size()) << "unexpected or misplaced " << line;
    ++at;
  }
  // The loop notices a gap only when a later line arrives, so keys missing at the very end are
  // caught here.
  EXPECT_EQ(at, order.size());
}

}  // namespace
}  // namespace parly::app
