// Model cache root and the active-model record.
#include "serve/model/cache.h"

#include "common/text_file.h"
#include "common/utf8.h"
#include "serve/paths.h"

namespace serve::model {

std::filesystem::path parly_cache_dir() {
  if (auto home = home_dir()) return *home / "Library/Caches" / "parly";
  return std::filesystem::path(".") / "parly";
}

std::filesystem::path models_root() { return parly_cache_dir() / "models"; }

std::optional<std::string> read_active_model_name() {
  const auto text = parly::common::read_text_file(parly_cache_dir() / "active-model.txt");
  if (!text) return std::nullopt;
  const std::string_view name = parly::common::trim_whitespace(*text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace serve::model
