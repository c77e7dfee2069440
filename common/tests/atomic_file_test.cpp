// Whole-file replacement: the exact mode, links followed, and nothing changed or left behind when
// the write cannot happen.
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "parly_testing/scratch.h"

namespace {

namespace fs = std::filesystem;

// Writes real files in a scratch folder, calls the replacement or folder-making function, then
// reads content and mode back from the disk. Each test has a folder of its own, so entries can be
// counted and no state is shared.
std::string text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so 0100600
// becomes 0600.
mode_t mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicFileTest, ReplacesWithTheExactModeAndLeavesNoTemporaryFile) {
  parly_testing::TempDir dir;
  const fs::path file = dir / "settings.json";
  // The unnamed stream is closed at the end of the statement, so "old" is on file before the
  // replacement starts.
  std::ofstream(file) << "old";
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(parly::common::replace_file_atomically(file, "new", 0600));
  EXPECT_EQ(text(file), "new");
  EXPECT_EQ(mode(file), 0600u);
  // Only settings.json may remain; a leftover temporary file would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFileTest, ALinkIsFollowedAndStays) {
  parly_testing::TempDir dir;
  fs::create_directories(dir / "real");
  std::ofstream(dir / "real" / "config.json") << "old";
  // The relative target is resolved from the link's own folder, not from the working directory.
  fs::create_symlink("real/config.json", dir / "config.json");
  ASSERT_TRUE(parly::common::replace_file_atomically(dir / "config.json", "new", 0600));
  // A rename onto the link's own path would have put a regular file in its place.
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  EXPECT_EQ(text(dir / "real" / "config.json"), "new");
}

TEST(AtomicFileTest, AMissingFolderFailsWithThePath) {
  parly_testing::TempDir dir;
  const auto result = parly::common::replace_file_atomically(dir / "missing" / "f", "x", 0600);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("missing/f"), std::string::npos);
}

TEST(AtomicFileTest, CreatesMissingFoldersWithTheMode) {
  parly_testing::TempDir dir;
  ASSERT_TRUE(parly::common::create_directories_with_mode(dir / "a" / "b", 0700));
  EXPECT_EQ(mode(dir / "a"), 0700u);
  EXPECT_EQ(mode(dir / "a" / "b"), 0700u);
  // A regular file stands in the way, first as the last part of the path, then as a parent.
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(parly::common::create_directories_with_mode(dir / "file", 0700));
  EXPECT_FALSE(parly::common::create_directories_with_mode(dir / "file" / "sub", 0700));
}

}  // namespace
