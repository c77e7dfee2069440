// The post-update records on disk and the relaunch shell with real processes.
#include "parly_app/updates/restart_info.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "parly_app/updates/relaunch_helper.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/update_signing.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;

// The parent directory is created first because a record's folder need not exist yet in a fresh
// home. Binary mode keeps the bytes exactly as given, which the invalid UTF-8 case relies on. The
// stream is a temporary, so the file is flushed and closed when the statement ends, before a
// caller reads or executes it.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(RestartInfo, RoundTripAndOneRead) {
  parly_app_testing::TempHome home;
  EXPECT_FALSE(RestartInfo::readAndClear().has_value());
  const RestartInfo info{"1.4.2", "1.5", "notes\n[models_updated]", true};
  info.save();
  const auto path = RestartInfo::fileURL();
  ASSERT_TRUE(path && fs::exists(*path));
  std::ifstream in(*path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The whole text is compared, so key order and the lack of spaces count too. The line break in
  // the notes must appear as the two characters \n inside the JSON string.
  EXPECT_EQ(
      text,
      R"({"from_version":"1.4.2","to_version":"1.5","release_notes":"notes\n[models_updated]","models_updated":true})");
  EXPECT_EQ(RestartInfo::readAndClear(), info);
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_FALSE(RestartInfo::readAndClear().has_value());

  // Absent notes must come back as nullopt, not as an empty string.
  const RestartInfo noNotes{"1.4.2", "1.5", std::nullopt, false};
  noNotes.save();
  EXPECT_EQ(RestartInfo::readAndClear(), noNotes);
}

TEST(RestartInfo, DamagedRecordsReadAsNoneAndAreDeleted) {
  parly_app_testing::TempHome home;
  const auto path = *RestartInfo::fileURL();
  // Four kinds of damage: a missing models_updated, a number where to_version needs text, text
  // that is not JSON, and bytes that are not UTF-8.
  for (const std::string& text : {std::string(R"({"from_version":"1.4.2","to_version":"1.5"})"),
                                  std::string(R"({"from_version":"1.4.2","to_version":1,"models_updated":true})"),
                                  std::string("not json"), std::string("\xff\xfe")}) {
    writeFile(path, text);
    EXPECT_FALSE(RestartInfo::readAndClear().has_value()) << text;
    EXPECT_FALSE(fs::exists(path)) << text;
  }
}

TEST(PendingChangelog, RoundTripAndRequiredKeys) {
  parly_app_testing::TempHome home;
  const PendingChangelog pending{"1.5", "  untrimmed notes \n"};
  pending.save();
  EXPECT_EQ(PendingChangelog::readAndClear(), pending);
  EXPECT_FALSE(PendingChangelog::readAndClear().has_value());
  const auto path = *PendingChangelog::fileURL();
  // A record without its notes is refused here, whereas RestartInfo accepts having none.
  writeFile(path, R"({"version":"1.5"})");
  EXPECT_FALSE(PendingChangelog::readAndClear().has_value());
  EXPECT_FALSE(fs::exists(path));
}

TEST(RelaunchHelper, ScriptWaitsForTheProcessThenRunsTheExecutable) {
  EXPECT_EQ(RelaunchHelper::script(4242), "while kill -0 4242 2>/dev/null; do sleep 0.1; done; exec \"$1\"");
}

TEST(RelaunchHelper, StartsTheExecutableOnlyAfterTheOldProcessHasEnded) {
  parly_app_testing::TempHome home;
  const fs::path marker = home.root() / "started";
  const fs::path executable = home.root() / "bundle dir/Parly";
  // The script records its own path, so the marker shows both that it ran and which file was
  // started. The space in "bundle dir" would split the path if the shell passed it on unquoted.
  writeFile(executable, "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n");
  fs::permissions(executable, fs::perms::owner_all);

  // The "old application": a child that waits until it is told to end.
  const pid_t old = ::fork();
  // This check must precede any use of the pid: fork returns -1 on failure, and kill with -1
  // addresses every process the user may signal.
  ASSERT_GE(old, 0);
  if (old == 0) {
    ::pause();
    ::_exit(0);
  }
  auto shell = RelaunchHelper::startRelaunchShell(old, executable);
  ASSERT_TRUE(shell.has_value()) << shell.error().chain();

  // Several polling rounds of the shell pass while the old process lives: nothing starts.
  parly_app_testing::spinUntil([] { return false; }, 500);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(::kill(*shell, 0), 0);

  ::kill(old, SIGTERM);
  ::waitpid(old, nullptr, 0);
  // The old process had to be reaped first: kill -0 still succeeds on a zombie, so without that
  // waitpid the shell would poll forever.
  int status = 0;
  // exec keeps the shell's pid, so this waits for the started script and gets its exit status.
  ASSERT_EQ(::waitpid(*shell, &status, 0), *shell);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(marker);
  std::string started;
  std::getline(in, started);
  EXPECT_EQ(started, executable.string());
}

}  // namespace
}  // namespace parly::app
