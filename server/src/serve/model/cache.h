// The per-user model cache: where it lives, which cached model the user made active, and the two
// clearing operations. Every other part of the server reaches cached models through these paths.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/error.h"

namespace serve::model {

// $XDG_CACHE_HOME/parly, else ~/.cache/parly (an earlier ~/Library/Caches/parly while the new
// folder does not exist); "failed to resolve home directory" when there is no home folder.
std::expected<std::filesystem::path, Error> parly_cache_dir();

// <cache root>/models.
std::expected<std::filesystem::path, Error> models_root();
// The same folder, created when missing ("failed creating model cache directory <folder>: <reason>").
std::expected<std::filesystem::path, Error> created_models_root();

// <cache root>/active-model.txt.
std::expected<std::filesystem::path, Error> active_model_file();

// The trimmed content of <cache root>/active-model.txt; nothing when unreadable, not UTF-8 or blank.
std::optional<std::string> read_active_model_name();

// Records `name` (byte for byte, then a line feed), creating the cache root when needed.
std::expected<void, Error> write_active_model_name(std::string_view name);

// Removes active-model.txt when it exists.
std::expected<void, Error> clear_active_model_name();

// A name may only ever address one folder directly inside the models folder: refuses ".", "..",
// and anything holding "/" or "\" (which covers absolute paths). Emptiness is the caller's rule.
std::expected<void, Error> check_model_folder_name(std::string_view name);

// Which folders `clear_cached_models` removes: all of them, or one already resolved by name.
struct ClearSelection {
  bool all = false;
  std::filesystem::path one;  // used when !all
};

struct ClearResult {
  bool models_dir_missing = false;   // nothing was looked at
  std::vector<std::string> removed;  // sorted
  bool cleared_active_model = false;
};

std::expected<ClearResult, Error> clear_cached_models(const ClearSelection& selection);

// The folder's final component as text (invalid UTF-8 replaced), or the whole path without one.
std::string folder_name_text(const std::filesystem::path& path);

}  // namespace serve::model
