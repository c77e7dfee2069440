// The runtime folder's private creation and the pid file reader.
#include "common/runtime_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace parly::common {
namespace {
namespace fs = std::filesystem;

// Checks which folders count as private, which texts count as a pid, and the order in which
// environment variables choose the runtime folder. Filesystem cases work inside a TempDir, a fresh
// mkdtemp folder whose destructor removes the whole tree, even when an ASSERT leaves the test
// early. mode_of reads the permission bits back, which tells a tightened folder from an untouched
// one. The environment test changes variables of the whole process, so it saves them first and
// restores them at the end.
struct TempDir {
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/parly-rt-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

std::uint32_t mode_of(const fs::path& p) {
  // lstat looks at the entry itself, not at a symlink's target. The mask drops the file type bits
  // and keeps setuid, setgid and sticky.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Ownership is judged before the mode: 1001 with 0777 is kOwnedByOther, not kWritableByOthers. A
// write bit for group (0770) or others (0702) refuses the folder, while read and search bits alone
// (0755) can be tightened.
TEST(PrivateDir, VerdictTable) {
  struct Case {
    std::uint32_t owner, mode;
    PrivateDirVerdict want;
  } cases[] = {
      {1000, 0700, PrivateDirVerdict::kAccept},           {1000, 0755, PrivateDirVerdict::kTighten},
      {1000, 0750, PrivateDirVerdict::kTighten},          {1000, 0770, PrivateDirVerdict::kWritableByOthers},
      {1000, 0702, PrivateDirVerdict::kWritableByOthers}, {1001, 0700, PrivateDirVerdict::kOwnedByOther},
      {1001, 0777, PrivateDirVerdict::kOwnedByOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(private_dir_verdict(c.owner, c.mode, 1000), c.want) << std::oct << c.mode << " owner " << c.owner;
  }
}

TEST(PrivateDir, CreatesTightensAndRefuses) {
  TempDir tmp;
  const fs::path fresh = tmp.path / "a" / "b" / "parly";
  ASSERT_TRUE(ensure_private_dir(fresh).has_value());
  EXPECT_EQ(mode_of(fresh), 0700u);
  ASSERT_TRUE(ensure_private_dir(fresh).has_value());  // again: accepted as it is

  const fs::path loose = tmp.path / "loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0700), 0);
  // mkdir filters its mode through the umask and chmod does not. Under umask 077, asking mkdir for
  // 0755 would yield 0700 and leave nothing to tighten.
  ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_dir(loose).has_value());
  EXPECT_EQ(mode_of(loose), 0700u);

  const fs::path shared = tmp.path / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const auto refused = ensure_private_dir(shared);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "runtime directory " + shared.string() + " is writable by other users");
  EXPECT_EQ(mode_of(shared), 0777u);  // a refused folder is left as it was

  const fs::path file = tmp.path / "file";
  std::ofstream(file) << "x";
  const auto not_dir = ensure_private_dir(file);
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().message(), "failed creating runtime directory " + file.string());

  const fs::path link = tmp.path / "link";
  // The target is a folder accepted above, so the refusal can only come from the path being a
  // symlink.
  fs::create_directory_symlink(fresh, link);
  EXPECT_FALSE(ensure_private_dir(link).has_value());
}

TEST(PrivateDir, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another uid";
  TempDir tmp;
  const fs::path theirs = tmp.path / "theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  const auto refused = ensure_private_dir(theirs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "runtime directory " + theirs.string() + " is owned by another user");
}

TEST(PidFile, ReadTable) {
  TempDir tmp;
  // Whitespace around the number and a single plus are accepted, and everything else must be
  // digits. 4294967295 is the largest 32-bit value; one more gives nullopt instead of wrapping to
  // 0.
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"4321\n", 4321u},
      {"  17  ", 17u},
      {"+5", 5u},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"1 2", std::nullopt},
      {"++1", std::nullopt},
  };
  const fs::path path = tmp.path / "x.pid";
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // it is read.
    std::ofstream(path, std::ios::trunc) << c.text;
    EXPECT_EQ(read_pid_from_path(path), c.want) << '"' << c.text << '"';
  }
  EXPECT_EQ(read_pid_from_path(tmp.path / "missing.pid"), std::nullopt);
  EXPECT_EQ(read_pid_from_path(tmp.path), std::nullopt);
}

TEST(RuntimeDir, ResolutionOrder) {
  const auto restore = [](const char* name, const char* old) {
    if (old)
      ::setenv(name, old, 1);
    else
      ::unsetenv(name);
  };
  const char* old_parly = std::getenv("PARLY_RUNTIME_DIR");
  const char* old_xdg = std::getenv("XDG_RUNTIME_DIR");
  const char* old_home = std::getenv("HOME");
  // Copies are needed because setenv may invalidate what getenv returned. The old pointers serve
  // afterwards only as a null test, which keeps an unset variable apart from an empty one.
  std::string keep_parly = old_parly ? old_parly : "", keep_xdg = old_xdg ? old_xdg : "",
              keep_home = old_home ? old_home : "";
  ::setenv("HOME", "/home/u", 1);
  ::setenv("PARLY_RUNTIME_DIR", "  rel/dir \n", 1);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1", 1);
  // The surrounding whitespace is trimmed, a relative path stays relative, and no parly component
  // is added, unlike with the two fallbacks below.
  EXPECT_EQ(runtime_dir().value(), fs::path("rel/dir"));
  ::setenv("PARLY_RUNTIME_DIR", "   ", 1);
  // A blank value counts as unset, so the next variable decides.
  EXPECT_EQ(runtime_dir().value(), fs::path("/run/user/1/parly"));
  ::unsetenv("PARLY_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(runtime_dir().value(), fs::path("/home/u/.local/state/parly"));
  ::setenv("PARLY_RUNTIME_DIR", "/ignored/by/the/fallback", 1);
  // XDG_RUNTIME_DIR is still empty here, so this shows only that PARLY_RUNTIME_DIR is passed over.
  EXPECT_EQ(default_runtime_dir().value(), fs::path("/home/u/.local/state/parly"));
  restore("PARLY_RUNTIME_DIR", old_parly ? keep_parly.c_str() : nullptr);
  restore("XDG_RUNTIME_DIR", old_xdg ? keep_xdg.c_str() : nullptr);
  restore("HOME", old_home ? keep_home.c_str() : nullptr);
}

}  // namespace
}  // namespace parly::common
