// What the model cache holds: one summary per candidate folder of the models folder (size,
// variant, tier, readiness) and the active model chosen from them, with the small tests the
// downloads, the planner and `model set` / `model clear` share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "serve/artifacts.h"
#include "serve/error.h"
#include "serve/planner/planner.h"

namespace serve::model {

enum class ModelTier { balanced, enhanced, unknown };

std::string_view tier_name(ModelTier tier);   // "balanced", "enhanced", "unknown"
std::string_view tier_label(ModelTier tier);  // "Balanced", "Enhanced", "Unknown"

struct CachedModelSummary {
  std::string name;
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
  std::string variant;
  std::string tier;
  std::string tier_label;
  bool known_tier = false;
  bool active = false;
  std::string inference_readiness;
  std::vector<std::string> setup_issues;
  bool runtime_ready = false;

  // Ready artifacts and no runtime issue: only such a model can become active.
  bool usable() const { return inference_readiness == "artifacts_ready" && runtime_ready; }
};

struct CachedModelInventory {
  std::filesystem::path cache_dir;  // the models folder
  std::optional<std::string> configured_active_model;
  std::optional<std::string> active_model;
  std::optional<std::string> active_tier;
  std::optional<std::string> active_tier_label;
  std::optional<std::string> active_model_fallback_reason;
  bool q4_fallback_available = false;
  std::optional<std::string> q4_fallback_model;
  std::vector<CachedModelSummary> models;
};

bool config_summary_is_q4_affine(const ModelConfigSummary& summary);
bool config_summary_is_mxfp8(const ModelConfigSummary& summary);

// The tier from the configuration's quantisation, else from the folder name.
ModelTier model_tier_for(std::string_view name, const std::optional<ModelConfigSummary>& summary);

// Total bytes of the regular files below `dir`; links are not followed, unreadable parts skipped.
std::uint64_t folder_size_bytes(const std::filesystem::path& dir);

// The scan of the real cache (models folder and active record of the cache root).
std::expected<CachedModelInventory, Error> cached_model_inventory();
std::expected<CachedModelInventory, Error> cached_model_inventory_for_paths(
    const std::filesystem::path& models_dir, std::optional<std::string> configured_active_model);

// The folder exists, its artifacts resolve and nothing blocks the engine from running it.
bool cached_model_ready(const std::filesystem::path& dir);

// <models folder>/<name> of an existing folder. The name is joined unchanged, but one that could
// address anything other than a folder directly inside the models folder is refused.
std::expected<std::filesystem::path, Error> resolve_cached_model_dir_by_name(std::string_view name);

// JSON records in declaration order; fails with "path contains invalid UTF-8 characters" when a
// path is not text.
std::expected<nlohmann::ordered_json, Error> inventory_json(const CachedModelInventory& inventory);
// The text listing of `model list`.
std::string inventory_text(const CachedModelInventory& inventory);

// What the cache offers the tier plan: a usable enhanced model, a usable balanced one (counted only
// when the 4-bit fall-back is reported), and the tier of the active model.
planner::CachedTierState cached_tier_state(const CachedModelInventory& inventory);

}  // namespace serve::model
