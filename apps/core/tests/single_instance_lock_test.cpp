// The lock file on a real file system, within one process and between two.
#include "parly_app/app/single_instance_lock.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "parly_app_testing/temp_home.h"

namespace parly::app {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SingleInstanceLock, TheDefaultPathIsInTheSupportFolder) {
  parly_app_testing::TempHome home;
  EXPECT_EQ(SingleInstanceLock::defaultLockPath(), home.dataHome() / "Parly" / "parly.lock");
  EXPECT_TRUE(std::filesystem::is_directory(home.dataHome() / "Parly"));
}

TEST(SingleInstanceLock, HoldsTheLockWritesThePidAndDeletesTheFileOnRelease) {
  parly_app_testing::TempHome home;
  const auto path = home.root() / "parly.lock";
  SingleInstanceLock first;
  ASSERT_EQ(first.acquire(path), LockOutcome::acquired);
  EXPECT_EQ(readFile(path), std::to_string(::getpid()));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  SingleInstanceLock second;
  EXPECT_EQ(second.acquire(path), LockOutcome::heldElsewhere);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(readFile(path), std::to_string(::getpid()));

  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(second.acquire(path), LockOutcome::acquired);
}

TEST(SingleInstanceLock, AStaleFileIsTakenAndItsPidRewritten) {
  parly_app_testing::TempHome home;
  const auto path = home.root() / "parly.lock";
  std::ofstream(path) << "4000000123";
  SingleInstanceLock lock;
  ASSERT_EQ(lock.acquire(path), LockOutcome::acquired);
  EXPECT_EQ(readFile(path), std::to_string(::getpid()));
}

TEST(SingleInstanceLock, AFileThatCannotBeOpenedLeavesTheApplicationUnguarded) {
  parly_app_testing::TempHome home;
  SingleInstanceLock lock;
  EXPECT_EQ(lock.acquire(home.root() / "missing" / "parly.lock"), LockOutcome::unguarded);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.acquire({}), LockOutcome::unguarded);
}

// Two processes take and release the lock in a loop; while one holds it, it creates a marker file
// exclusively, which fails if the other holds it too.
TEST(SingleInstanceLock, TwoProcessesNeverHoldItAtTheSameTime) {
  parly_app_testing::TempHome home;
  const auto path = home.root() / "parly.lock";
  const auto marker = home.root() / "holder";
  auto run = [&](int rounds) {
    int overlaps = 0, taken = 0;
    for (int i = 0; i < rounds; ++i) {
      SingleInstanceLock lock;
      if (lock.acquire(path) != LockOutcome::acquired) continue;
      ++taken;
      const int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
      if (fd < 0) {
        ++overlaps;
      } else {
        ::close(fd);
        ::unlink(marker.c_str());
      }
      lock.release();
    }
    return std::pair{overlaps, taken};
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto [overlaps, taken] = run(3000);
    ::_exit(overlaps == 0 ? 0 : 1);
  }
  const auto [overlaps, taken] = run(3000);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(taken, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace parly::app
