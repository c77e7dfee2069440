// The log writers on real files in a temporary home: level rules, line formats, the rotation
// table, raw bytes, and whole writes when two writers share one file.
#include "parly_app/shell/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_testing/scratch.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;
using parly_app_testing::TempHome;

// Runs Logger and FileLogWriter on files in a temporary home and compares the bytes on disk.
// Writes are queued, so the tests flush before they read; the one that drops its writer polls the
// file instead. The manual clock moves only when a test advances it, which makes the time stamps
// exact. Rotation is checked twice, as a bare size rule and through a writer on prepared files.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed stat gives 0, which can never equal the expected 0700, so a missing folder fails the
// comparison. The mask drops the file type and keeps the permission bits.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class LoggingTest : public ::testing::Test {
 protected:
  // Spelled out here and not taken from FileLogWriter::logDirectory(), so the tests check the
  // location independently.
  fs::path logDir() const { return home.stateHome() / "Parly/logs"; }
  TempHome home;
  platform::ManualClock clock;
};

TEST(LogLevelTest, RawValuesAreExactAndCaseSensitive) {
  EXPECT_EQ(rawValue(LogLevel::debug), "debug");
  EXPECT_EQ(rawValue(LogLevel::info), "info");
  EXPECT_EQ(rawValue(LogLevel::error), "error");
  EXPECT_EQ(logLevelFromRaw("error"), LogLevel::error);
  EXPECT_EQ(logLevelFromRaw("debug"), LogLevel::debug);
  // Parsing a raw value is strict about case, whereas setLevel() in the next test accepts "ERROR"
  // and "Debug".
  EXPECT_EQ(logLevelFromRaw("ERROR"), std::nullopt);
  EXPECT_EQ(logLevelFromRaw("warn"), std::nullopt);
  EXPECT_EQ(logLevelFromRaw(""), std::nullopt);
  EXPECT_LT(LogLevel::debug, LogLevel::info);
  EXPECT_LT(LogLevel::info, LogLevel::error);
}

TEST_F(LoggingTest, LevelNamesSelectTheMinimum) {
  struct Case {
    const char* name;
    const char* expected;  // the levels whose lines get through, in order
  };
  const Case cases[] = {
      {"ERROR", "E"}, {"error", "E"},   {"warn", "IE"},   {"info", "IE"},
      {"", "IE"},     {"Debug", "DIE"}, {"debug", "DIE"}, {"infoo", "IE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file per case keeps earlier lines out of the result. "ERROR" and "error" stay apart only
    // on a case-sensitive file system.
    const std::string file = std::string("levels-") + (c.name[0] ? c.name : "empty") + ".log";
    Logger logger(file, clock);
    logger.setLevel(c.name);
    logger.write(LogLevel::debug, "D");
    logger.write(LogLevel::info, "I");
    logger.write(LogLevel::error, "E");
    logger.flush();
    std::string got;
    std::istringstream lines(readAll(logDir() / file));
    // Each message is a single letter at the end of its line, so the last characters spell out
    // which levels got through.
    for (std::string line; std::getline(lines, line);) got += line.back();
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(LoggingTest, InfoIsTheMinimumUntilSetAndAChangeAffectsOnlyLaterLines) {
  Logger logger("order.log", clock);
  logger.write(LogLevel::debug, "dropped");
  logger.info("first");
  // No flush lies between these calls, so the level has to be applied when a line is handed in,
  // not when it reaches the disk.
  logger.setLevel("error");
  logger.info("dropped too");
  logger.error("second");
  logger.setLevel("info");
  logger.info("third");
  logger.flush();
  EXPECT_EQ(readAll(logDir() / "order.log"),
            "2026-03-01T09:15:02Z [INFO] first\n"
            "2026-03-01T09:15:02Z [ERROR] second\n"
            "2026-03-01T09:15:02Z [INFO] third\n");
}

TEST_F(LoggingTest, ApplicationLogLandsInTheStateFolderWithPrivateFolders) {
  Logger logger("parly-app.log", clock);
  clock.advance(std::chrono::milliseconds(999));  // whole seconds only
  logger.info("message");
  logger.setLevel("debug");
  logger.write(LogLevel::debug, "details");
  logger.flush();
  const fs::path file = home.stateHome() / "Parly/logs/parly-app.log";
  EXPECT_EQ(readAll(file),
            "2026-03-01T09:15:02Z [INFO] message\n"
            "2026-03-01T09:15:02Z [DEBUG] details\n");
  EXPECT_EQ(modeOf(home.stateHome() / "Parly"), 0700u);
  EXPECT_EQ(modeOf(home.stateHome() / "Parly/logs"), 0700u);
}

TEST_F(LoggingTest, WriteLineTakesTheTimeOfTheCall) {
  FileLogWriter writer("updater.log", clock);
  EXPECT_EQ(writer.fileURL(), logDir() / "updater.log");
  writer.writeLine("checking for updates");
  // 61 seconds carry into the minute: 09:15:02 becomes 09:16:03. The first line keeps its earlier
  // stamp although the flush comes later.
  clock.advance(std::chrono::seconds(61));
  // An empty message still gives a line, with the stamp and the blank after it.
  writer.writeLine("");
  writer.flush();
  EXPECT_EQ(readAll(logDir() / "updater.log"),
            "2026-03-01T09:15:02Z checking for updates\n"
            "2026-03-01T09:16:03Z \n");
}

TEST_F(LoggingTest, RawBytesAreStoredExactlyPartialLinesIncluded) {
  FileLogWriter writer("parly-serve.log", clock);
  // The length 6 counts n, e, \r, \n, the zero byte and \xff. Without it the string would end at
  // the zero byte.
  const std::string chunks[] = {"partial li", std::string("ne\r\n\0\xff", 6), "no line feed"};
  for (const auto& chunk : chunks) writer.write(chunk);
  writer.flush();
  EXPECT_EQ(readAll(logDir() / "parly-serve.log"), chunks[0] + chunks[1] + chunks[2]);
}

TEST_F(LoggingTest, EmptyDataCreatesNoFile) {
  FileLogWriter writer("parly-cli.log", clock);
  // Raw empty data is no write at all, unlike writeLine(""), which stores a stamp.
  writer.write("");
  writer.flush();
  EXPECT_FALSE(fs::exists(logDir() / "parly-cli.log"));
}

TEST_F(LoggingTest, WritesQueuedBeforeTheWriterIsDroppedStillHappen) {
  {
    FileLogWriter writer("dropped.log", clock);
    for (int i = 0; i < 100; ++i) writer.write("x");
  }
  // With the writer gone there is nothing left to flush, so the test polls until all 100 single
  // bytes have arrived.
  EXPECT_TRUE(parly_testing::eventually([&] { return readAll(logDir() / "dropped.log").size() == 100; }));
}

TEST_F(LoggingTest, TwoWritersOfOneFileNeverTearAWrite) {
  FileLogWriter a("shared.log", clock);
  FileLogWriter b("shared.log", clock);
  // The lines are 301 and 501 bytes long, so the file reaches 2000 * 802 = 1,604,000 bytes. That
  // is well below the rotation limit, and every line stays in the one file that is read back.
  constexpr int kWrites = 2000;
  const std::string lineA = std::string(300, 'a') + "\n";
  const std::string lineB = std::string(500, 'b') + "\n";
  std::thread ta([&] {
    for (int i = 0; i < kWrites; ++i) a.write(lineA);
  });
  std::thread tb([&] {
    for (int i = 0; i < kWrites; ++i) b.write(lineB);
  });
  ta.join();
  tb.join();
  // Each writer is flushed, since one writer's flush need not cover what the other has queued.
  a.flush();
  b.flush();
  std::istringstream lines(readAll(logDir() / "shared.log"));
  int countA = 0;
  int countB = 0;
  for (std::string line; std::getline(lines, line);) {
    // getline removes the newline; putting it back lets the whole write be compared.
    line += "\n";
    if (line == lineA) {
      ++countA;
    } else if (line == lineB) {
      ++countB;
    } else {
      ADD_FAILURE() << "torn line of " << line.size() << " bytes";
      // One torn line is enough to fail, and stopping here keeps the output short.
      break;
    }
  }
  EXPECT_EQ(countA, kWrites);
  EXPECT_EQ(countB, kWrites);
}

TEST(LogRotationRuleTest, RotatesOnlyWhenTheWriteWouldPassTenMebibytes) {
  // 10,485,000 + 760 is exactly 10,485,760 bytes, or 10 MiB, and still fits; one byte more does
  // not. The rule looks at the sum alone, so an oversized write asks for rotation even at size 0.
  EXPECT_FALSE(logFileNeedsRotation(10'485'000, 760));
  EXPECT_TRUE(logFileNeedsRotation(10'485'000, 761));
  EXPECT_FALSE(logFileNeedsRotation(0, 10'485'760));
  EXPECT_TRUE(logFileNeedsRotation(0, 10'485'761));
}

// Each file is told by its size: the current file's given size, ".1" 11, ".2" 22, ".3" 33 bytes.
TEST_F(LoggingTest, RotationTable) {
  // A negative value cannot be a real size, so a missing file stays distinct from an empty one.
  constexpr std::int64_t kMissing = -1;
  struct Case {
    const char* name;
    std::int64_t current;  // size of the current file before the write, or missing
    bool one, two, three;  // which numbered copies exist before the write
    std::size_t incoming;
    std::int64_t after[4];  // sizes of current, .1, .2, .3 after the write, or missing
  };
  // Rotation moves .2 to .3, .1 to .2 and the current file to .1, then writes to a new file. In
  // the full chain 22 replaces 33, 11 moves to .2 and 10,485,000 becomes .1. A gap moves nothing:
  // without .2 the old .3 keeps its 33 bytes, and without a current file .1 ends up missing.
  const Case cases[] = {
      {"exactly ten MiB is kept", 10'485'000, false, false, false, 760, {10'485'760, kMissing, kMissing, kMissing}},
      {"one byte more rotates", 10'485'000, false, false, false, 761, {761, 10'485'000, kMissing, kMissing}},
      {"full chain drops the old .3", 10'485'000, true, true, true, 761, {761, 10'485'000, 11, 22}},
      {"large write into a missing file shifts .1 and .2",
       kMissing,
       true,
       true,
       false,
       10'485'761,
       {10'485'761, kMissing, 11, 22}},
      {"large write into an empty file", 0, true, false, false, 10'485'761, {10'485'761, 0, 11, kMissing}},
      {".2 absent keeps .3", 10'485'000, true, false, true, 761, {761, 10'485'000, 11, 33}},
      {"small write leaves the copies", 100, true, true, true, 10, {110, 11, 22, 33}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "rotate-" + std::to_string(index++) + ".log";
    const fs::path file = logDir() / name;
    // The files are laid out before any writer exists, so the folder has to be made here.
    fs::create_directories(logDir());
    const auto numbered = [&](int n) { return n == 0 ? file : fs::path(file.string() + "." + std::to_string(n)); };
    if (c.current != kMissing) {
      std::ofstream(numbered(0)).close();
      // Resizing sets the size without writing ten megabytes of data.
      fs::resize_file(numbered(0), static_cast<std::uintmax_t>(c.current));
    }
    const bool present[] = {c.one, c.two, c.three};
    for (int n = 1; n <= 3; ++n) {
      // Copy n holds 11 * n times its own digit, so .2 is 22 characters of '2'.
      if (present[n - 1]) std::ofstream(numbered(n)) << std::string(static_cast<std::size_t>(11 * n), '0' + n);
    }
    FileLogWriter writer(name, clock);
    writer.write(std::string(c.incoming, 'w'));
    writer.flush();
    for (int n = 0; n <= 3; ++n) {
      SCOPED_TRACE(n);
      std::error_code ec;
      const auto size = fs::file_size(numbered(n), ec);
      // An error from file_size is read as missing, so an unexpected copy fails the case as surely
      // as a wrong size.
      EXPECT_EQ(ec ? kMissing : static_cast<std::int64_t>(size), c.after[n]);
    }
    // Removing a file that is not there is no error, so all four names can be tried whatever the
    // case left behind.
    for (int n = 0; n <= 3; ++n) fs::remove(numbered(n));
  }
}

TEST_F(LoggingTest, WithoutAHomeFolderLinesAreDropped) {
  home.set("HOME", std::nullopt);
  home.set("XDG_STATE_HOME", std::nullopt);
  // The password database is the last source of a home folder once both variables are gone, so it
  // has to come up empty too.
  AppPaths::setPasswordDatabaseHomeForTesting([] { return std::optional<fs::path>(); });
  EXPECT_EQ(FileLogWriter::logDirectory(), std::nullopt);
  FileLogWriter writer("parly-app.log", clock);
  EXPECT_TRUE(writer.fileURL().empty());
  writer.writeLine("lost");
  writer.flush();
  // The override is shared by the whole process and would otherwise reach later tests.
  AppPaths::setPasswordDatabaseHomeForTesting(nullptr);
}

TEST_F(LoggingTest, LogFolderFollowsTheStateHome) {
  EXPECT_EQ(FileLogWriter::logDirectory(), home.stateHome() / "Parly/logs");
  // An empty variable counts as unset and falls back to .local/state under the home folder. The
  // folder is worked out anew on each call, so the change shows at once.
  home.set("XDG_STATE_HOME", "");
  EXPECT_EQ(FileLogWriter::logDirectory(), home.home() / ".local/state/Parly/logs");
  home.set("XDG_STATE_HOME", std::nullopt);
  EXPECT_EQ(FileLogWriter::logDirectory(), home.home() / ".local/state/Parly/logs");
}

}  // namespace
}  // namespace parly::app
