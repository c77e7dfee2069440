// The XDG Base Directory rules every program shares, as a table: which values count, the folders
// under home, no relative fallback, and the model cache's earlier folder.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "common/xdg.h"

namespace {

namespace fs = std::filesystem;
using parly::common::XdgBase;

// A value counts only if it is absolute once its surrounding blanks are gone; otherwise the base's
// own folder under home is used. The runtime base has no such folder and falls back to the one for
// state.
TEST(Xdg, BaseFoldersTable) {
  struct Case {
    XdgBase base;
    std::optional<std::string> value;
    std::optional<fs::path> home;
    std::optional<fs::path> folder;  // none: an error for the caller
  };
  const fs::path home = "/home/u";
  const Case cases[] = {
      {XdgBase::cache, std::nullopt, home, "/home/u/.cache"},
      {XdgBase::cache, "/var/cache/u", home, "/var/cache/u"},
      {XdgBase::cache, "", home, "/home/u/.cache"},
      {XdgBase::cache, " ", home, "/home/u/.cache"},
      {XdgBase::cache, "relative/cache", home, "/home/u/.cache"},
      {XdgBase::cache, " /padded\t", home, "/padded"},
      {XdgBase::cache, " relative ", home, "/home/u/.cache"},
      {XdgBase::config, std::nullopt, home, "/home/u/.config"},
      {XdgBase::config, "/etc/u", home, "/etc/u"},
      {XdgBase::config, ".", home, "/home/u/.config"},
      {XdgBase::data, std::nullopt, home, "/home/u/.local/share"},
      {XdgBase::data, "data", home, "/home/u/.local/share"},
      {XdgBase::state, std::nullopt, home, "/home/u/.local/state"},
      {XdgBase::state, " ", home, "/home/u/.local/state"},
      {XdgBase::state, "/s", home, "/s"},
      {XdgBase::runtime, "/run/user/1000", home, "/run/user/1000"},
      {XdgBase::runtime, "run", home, "/home/u/.local/state"},
      // No home folder: an absolute value still serves; otherwise nothing, never a relative folder.
      {XdgBase::cache, "/c", std::nullopt, "/c"},
      {XdgBase::cache, std::nullopt, std::nullopt, std::nullopt},
      {XdgBase::state, " ", std::nullopt, std::nullopt},
      {XdgBase::config, std::nullopt, fs::path("relative-home"), std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since all rows share the same check.
    SCOPED_TRACE(std::string(parly::common::xdg_variable(c.base)) + "=" + c.value.value_or("<unset>") +
                 " home=" + (c.home ? c.home->string() : "<none>"));
    // The view points into the row's string, which outlives the call.
    const auto folder = parly::common::xdg_base_dir_for(
        c.base, c.value ? std::optional<std::string_view>(*c.value) : std::nullopt, c.home);
    // Compares optionals, so a row without a folder passes only if the function gave none; an
    // empty path would fail.
    EXPECT_EQ(folder, c.folder);
  }
}

// The new folder wins if it exists, then the earlier one if that exists, and with neither the new
// one is returned for the caller to create. The earlier folder even goes before an explicit
// XDG_CACHE_HOME: with `/x` set and only the earlier folder present, the earlier one is used.
TEST(Xdg, TheModelCacheAndItsEarlierFolder) {
  struct Case {
    std::optional<std::string> xdg_cache_home;
    std::set<fs::path> existing;
    std::optional<fs::path> folder;
  };
  const fs::path home = "/home/u";
  const fs::path earlier = "/home/u/Library/Caches/parly";
  const Case cases[] = {
      {std::nullopt, {}, "/home/u/.cache/parly"},
      {"/x", {}, "/x/parly"},
      {"rel", {}, "/home/u/.cache/parly"},
      // An earlier cache is still read while the new folder does not exist.
      {std::nullopt, {earlier}, earlier},
      {"/x", {earlier}, earlier},
      {std::nullopt, {earlier, "/home/u/.cache/parly"}, "/home/u/.cache/parly"},
      {"/x", {earlier, "/x/parly"}, "/x/parly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg_cache_home.value_or("<unset>") + " with " + std::to_string(c.existing.size()));
    // Existence is asked through a function, so the table decides which folders exist and the test
    // never touches the disk.
    const auto folder = parly::common::parly_cache_dir_for(
        c.xdg_cache_home ? std::optional<std::string_view>(*c.xdg_cache_home) : std::nullopt, home,
        [&](const fs::path& p) { return c.existing.contains(p); });
    EXPECT_EQ(folder, c.folder);
  }
  // With neither a variable nor a home there is no path to build, so the result is empty even
  // though the function says that every folder exists.
  EXPECT_EQ(parly::common::parly_cache_dir_for(std::nullopt, std::nullopt, [](const fs::path&) { return true; }),
            std::nullopt);
}

}  // namespace
