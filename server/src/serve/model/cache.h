// The per-user model cache as far as the server needs it: where it lives and which cached model
// the user made active. The model command builds the rest of the cache on these two.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace serve::model {

// <home>/Library/Caches/parly, or the relative path ./parly when no home folder can be found.
std::filesystem::path parly_cache_dir();

// <cache root>/models.
std::filesystem::path models_root();

// The trimmed content of <cache root>/active-model.txt; nothing when unreadable, not UTF-8 or blank.
std::optional<std::string> read_active_model_name();

}  // namespace serve::model
