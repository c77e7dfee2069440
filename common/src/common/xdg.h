// The per-user folders by the XDG Base Directory rules, one rule for every program: a variable
// counts only when it holds an absolute path once trimmed of ASCII white space (unset, empty, blank
// or relative values are ignored,
// never used relative to wherever a program was started), else the folder under the home folder;
// without a home folder there is no fallback, only an error.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace parly::common {

enum class XdgBase {
  cache,    // XDG_CACHE_HOME, else ~/.cache
  config,   // XDG_CONFIG_HOME, else ~/.config
  data,     // XDG_DATA_HOME, else ~/.local/share
  state,    // XDG_STATE_HOME, else ~/.local/state
  runtime,  // XDG_RUNTIME_DIR, else ~/.local/state (the runtime folder's own fallback)
};

// The variable of a base folder ("XDG_CACHE_HOME", ...).
std::string_view xdg_variable(XdgBase base);

// The base folder given the variable's value and the home folder; none when the value does not
// count and there is no home folder. Pure.
std::optional<std::filesystem::path> xdg_base_dir_for(XdgBase base, std::optional<std::string_view> value,
                                                      const std::optional<std::filesystem::path>& home);

// The same from the environment and home_dir(); "failed to resolve home directory" without either.
std::expected<std::filesystem::path, Error> xdg_base_dir(XdgBase base);

// The model cache: <cache base>/parly. A cache from an earlier version at ~/Library/Caches/parly is
// still used while the new folder does not exist, so nothing a user downloaded is lost. `exists`
// tells whether a folder is there. Pure apart from `exists`.
std::optional<std::filesystem::path> parly_cache_dir_for(
    std::optional<std::string_view> xdg_cache_home, const std::optional<std::filesystem::path>& home,
    const std::function<bool(const std::filesystem::path&)>& exists);

// The same from the environment, the home folder and the file system.
std::expected<std::filesystem::path, Error> parly_cache_dir();

// The folder a user reads about in help texts and messages: "$XDG_CACHE_HOME/parly (else
// ~/.cache/parly)".
inline constexpr std::string_view kParlyCacheDirText = "$XDG_CACHE_HOME/parly (default ~/.cache/parly)";

}  // namespace parly::common
