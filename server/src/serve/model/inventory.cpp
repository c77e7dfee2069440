// The cached model inventory: a fresh scan of the models folder on every call, nothing kept.
#include "serve/model/inventory.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <system_error>

#include "common/ascii.h"
#include "common/saturating.h"
#include "common/try.h"
#include "common/utf8.h"
#include "serve/model/cache.h"
#include "serve/model/variant.h"
#include "serve/paths.h"

namespace serve::model {
namespace fs = std::filesystem;

namespace {

using parly::common::ascii_lower;

std::string_view trim(std::string_view text) {
  return parly::common::trim_whitespace(text);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

using parly::common::saturating_add;

// Variant, tier and readiness all derive from the resolved artifacts. When resolving fails, an
// empty ModelArtifacts runs through the same steps, so the tier can still come from the folder
// name.
CachedModelSummary summarise(const fs::path& dir) {
  CachedModelSummary s;
  s.name = folder_name_text(dir);
  s.path = dir;
  auto resolved = resolve_model_artifacts_for_paths(dir, std::nullopt);
  ModelArtifacts artifacts;
  if (resolved) {
    artifacts = std::move(*resolved);
  } else {
    // A folder whose files cannot be read counts as holding nothing; it keeps its name and path.
    artifacts.model_dir = dir;
  }
  s.size_bytes = folder_size_bytes(dir);
  s.variant = infer_model_variant(s.name, artifacts.config_summary);
  const ModelTier tier = model_tier_for(s.name, artifacts.config_summary);
  s.tier = tier_name(tier);
  s.tier_label = tier_label(tier);
  s.known_tier = tier != ModelTier::unknown;
  s.inference_readiness = artifacts.inference_readiness();
  if (resolved) {
    s.setup_issues = artifacts.setup_issues();
    s.runtime_ready = !artifacts.runtime_readiness_issue().has_value();
  } else {
    // There are no artifacts to ask for their issues here, so a fixed list reports each required
    // part as missing.
    s.setup_issues = {"missing_tekken", "missing_model_config", "missing_weights"};
    s.runtime_ready = false;
  }
  return s;
}

// The configured model wins if it is usable, then the balanced fall-back. The fall-back is looked
// up in either case because it is reported on its own. With "a" configured but unusable and
// "model-4bit" usable, "model-4bit" becomes active with the reason
// configured_active_model_unavailable.
void choose_active(CachedModelInventory& inv) {
  if (inv.models.empty()) return;
  const CachedModelSummary* configured = nullptr;
  if (inv.configured_active_model) {
    for (const auto& m : inv.models) {
      if (m.name == *inv.configured_active_model && m.usable()) {
        configured = &m;
        break;
      }
    }
  }
  const CachedModelSummary* fallback = nullptr;
  for (const auto& m : inv.models) {
    // The exact name goes before list order: "alpha-4bit" sorts ahead of "model-4bit", yet
    // "model-4bit" is taken. The second pass accepts the first usable balanced model under another
    // name.
    if (m.name == "model-4bit" && m.tier == "balanced" && m.usable()) {
      fallback = &m;
      break;
    }
  }
  if (!fallback) {
    for (const auto& m : inv.models) {
      if (m.tier == "balanced" && m.usable()) {
        fallback = &m;
        break;
      }
    }
  }
  if (fallback) {
    inv.q4_fallback_available = true;
    inv.q4_fallback_model = fallback->name;
  }
  if (configured) {
    inv.active_model = configured->name;
  } else if (fallback) {
    inv.active_model = fallback->name;
    inv.active_model_fallback_reason =
        inv.configured_active_model ? "configured_active_model_unavailable" : "active_model_not_configured";
  } else {
    // With nothing usable to choose, the active model, its tier and the reason stay unset, even if
    // a model was configured.
    return;
  }
  bool tier_copied = false;
  // The match is by name, so entries that share a name are all marked active, while the reported
  // tier comes from the first of them.
  for (auto& m : inv.models) {
    if (m.name != *inv.active_model) continue;
    m.active = true;
    if (!tier_copied) {
      inv.active_tier = m.tier;
      inv.active_tier_label = m.tier_label;
      tier_copied = true;
    }
  }
}

// A native path may hold arbitrary bytes, and nlohmann::json by default throws when it dumps
// invalid UTF-8. Checking here turns that into an ordinary Error.
std::expected<std::string, Error> utf8_path(const fs::path& path) {
  if (!parly::common::is_valid_utf8(path.native())) {
    return std::unexpected(Error("path contains invalid UTF-8 characters"));
  }
  return path.native();
}

// An unset value becomes null rather than a left-out key, so the JSON object keeps the same keys
// whatever was found.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// choose_active and cached_tier_state compare these exact strings, so a changed name has to be
// changed there as well.
std::string_view tier_name(ModelTier tier) {
  switch (tier) {
    case ModelTier::balanced:
      return "balanced";
    case ModelTier::enhanced:
      return "enhanced";
    case ModelTier::unknown:
      break;
  }
  return "unknown";
}

std::string_view tier_label(ModelTier tier) {
  switch (tier) {
    case ModelTier::balanced:
      return "Balanced";
    case ModelTier::enhanced:
      return "Enhanced";
    case ModelTier::unknown:
      break;
  }
  return "Unknown";
}

bool config_summary_is_q4_affine(const ModelConfigSummary& summary) {
  // An unset optional compares unequal to a number, so missing bits fail here. The group size just
  // has to be present; its value is not tested.
  if (summary.quantization_bits != 4u || !summary.quantization_group_size) return false;
  if (!summary.quantization_mode) return true;
  const std::string mode = ascii_lower(trim(*summary.quantization_mode));
  return mode.empty() || mode == "affine";
}

// Stricter than the 4-bit test: a missing mode fails, and the group size must be exactly 32. Case
// and outer blanks in the mode do not matter, so " MXFP8 " passes.
bool config_summary_is_mxfp8(const ModelConfigSummary& summary) {
  return summary.quantization_bits == 8u && summary.quantization_group_size == 32u && summary.quantization_mode &&
         ascii_lower(trim(*summary.quantization_mode)) == "mxfp8";
}

// The configuration outranks the name: a folder "x-mxfp8" whose summary says 4 bits is balanced. A
// summary that fits neither tier, such as 8 bits with mode "affine", falls through to the name.
// There mxfp8 is tested first, so "mxfp8-q4" is enhanced.
ModelTier model_tier_for(std::string_view name, const std::optional<ModelConfigSummary>& summary) {
  if (summary && config_summary_is_mxfp8(*summary)) return ModelTier::enhanced;
  if (summary && (config_summary_is_q4_affine(*summary) || summary->quantization_bits == 4u)) {
    return ModelTier::balanced;
  }
  const std::string lowered = ascii_lower(name);
  if (lowered == "model-mxfp8" || contains(lowered, "mxfp8")) return ModelTier::enhanced;
  if (lowered == "model-4bit" || contains(lowered, "4bit") || contains(lowered, "int4") || contains(lowered, "q4")) {
    return ModelTier::balanced;
  }
  return ModelTier::unknown;
}

std::uint64_t folder_size_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  // An explicit stack replaces recursion, so deep nesting cannot exhaust the call stack. The
  // visiting order does not affect the sum.
  std::vector<fs::path> stack{dir};
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code st_ec;
      // symlink_status reports a link as a link, which is neither a regular file nor a directory
      // here. A link back to a parent folder therefore cannot make the walk loop.
      const fs::file_status st = fs::symlink_status(it->path(), st_ec);
      if (st_ec) continue;
      if (fs::is_regular_file(st)) {
        std::error_code size_ec;
        const auto size = fs::file_size(it->path(), size_ec);
        if (!size_ec) total = saturating_add(total, size);
      } else if (fs::is_directory(st)) {
        stack.push_back(it->path());
      }
    }
  }
  return total;
}

std::expected<CachedModelInventory, Error> cached_model_inventory() {
  PARLY_TRY(models, models_root());
  return cached_model_inventory_for_paths(*models, read_active_model_name());
}

std::expected<CachedModelInventory, Error> cached_model_inventory_for_paths(
    const fs::path& models_dir, std::optional<std::string> configured_active_model) {
  CachedModelInventory inv;
  inv.cache_dir = models_dir;
  inv.configured_active_model = std::move(configured_active_model);
  std::error_code ec;
  (void)fs::status(models_dir, ec);
  // status() sets the error for a missing folder too, so a cache that was never created gives an
  // empty inventory instead of a failure. A folder that exists but cannot be listed is an error
  // below.
  if (ec) return inv;

  fs::directory_iterator it(models_dir, ec);
  if (ec) {
    return std::unexpected(
        Error(fmt::format("failed reading model cache dir {}: {}", models_dir.string(), ec.message())));
  }
  std::vector<fs::path> candidates;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    // is_directory follows links, so a link to a model folder is a candidate as well. Plain files
    // are left out.
    if (fs::is_directory(it->path(), kind_ec)) candidates.push_back(it->path());
  }
  // Directory iteration has no defined order. Sorting by the bytes of the name makes the listing,
  // and the first match in choose_active, the same from run to run.
  std::ranges::stable_sort(
      candidates, [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const auto& dir : candidates) inv.models.push_back(summarise(dir));
  // This has to wait until the list is complete, because the choice holds pointers into the vector
  // and compares all its models.
  choose_active(inv);
  return inv;
}

bool cached_model_ready(const fs::path& dir) {
  std::error_code ec;
  (void)fs::symlink_status(dir, ec);
  if (ec) return false;
  // A resolve error is folded into "not ready", so a caller cannot tell unreadable files from
  // missing ones.
  const auto artifacts = resolve_model_artifacts_for_paths(dir, std::nullopt);
  return artifacts && !artifacts->runtime_readiness_issue().has_value();
}

std::expected<fs::path, Error> resolve_cached_model_dir_by_name(std::string_view name) {
  if (trim(name).empty()) return std::unexpected(Error("model name cannot be empty"));
  // The check must come before the join: with fs::path an absolute right-hand side replaces the
  // left, so "/x" joined to the models folder would give "/x".
  PARLY_TRY_VOID(check_model_folder_name(name));
  PARLY_TRY(models, models_root());
  const fs::path dir = *models / fs::path(std::string(name));
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (ec) {
    return std::unexpected(Error(fmt::format("cached model not found: {} (expected at {})", name, dir.string())));
  }
  if (!fs::is_directory(st)) {
    return std::unexpected(Error(fmt::format("cached model path is not a directory: {}", dir.string())));
  }
  return dir;
}

std::expected<nlohmann::ordered_json, Error> inventory_json(const CachedModelInventory& inv) {
  using ojson = nlohmann::ordered_json;
  PARLY_TRY(cache_dir, utf8_path(inv.cache_dir));
  ojson models = ojson::array();
  for (const auto& m : inv.models) {
    PARLY_TRY(path, utf8_path(m.path));
    ojson o = ojson::object();
    o["name"] = m.name;
    o["path"] = *path;
    o["size_bytes"] = m.size_bytes;
    o["variant"] = m.variant;
    o["tier"] = m.tier;
    o["tier_label"] = m.tier_label;
    o["known_tier"] = m.known_tier;
    o["active"] = m.active;
    o["inference_readiness"] = m.inference_readiness;
    o["setup_issues"] = m.setup_issues;
    o["runtimeReady"] = m.runtime_ready;
    models.push_back(std::move(o));
  }
  ojson out = ojson::object();
  out["cacheDir"] = *cache_dir;
  out["configuredActiveModel"] = optional_text(inv.configured_active_model);
  out["activeModel"] = optional_text(inv.active_model);
  out["activeTier"] = optional_text(inv.active_tier);
  out["activeTierLabel"] = optional_text(inv.active_tier_label);
  out["activeModelFallbackReason"] = optional_text(inv.active_model_fallback_reason);
  out["q4FallbackAvailable"] = inv.q4_fallback_available;
  out["q4FallbackModel"] = optional_text(inv.q4_fallback_model);
  out["models"] = std::move(models);
  return out;
}

std::string inventory_text(const CachedModelInventory& inv) {
  const std::string dir = path_text(inv.cache_dir);
  if (inv.models.empty()) return fmt::format("no cached models found in {}\n", dir);
  std::string out = fmt::format("cached models ({}):\n", dir);
  if (inv.active_tier_label) out += fmt::format("active tier: {}\n", *inv.active_tier_label);
  if (inv.active_model_fallback_reason) {
    out += fmt::format("active model fallback: {}\n", *inv.active_model_fallback_reason);
  }
  out += fmt::format("{:<2} {:<34} {:>10} {:<8} {:<18} {:<18}\n", "", "name", "size", "variant", "tier", "readiness");
  for (const auto& m : inv.models) {
    // The unit printed as GB is 2^30 bytes: 3221225472 bytes show as 3.00GB.
    const double gib = static_cast<double>(m.size_bytes) / static_cast<double>(std::uint64_t{1} << 30);
    out += fmt::format("{:<2} {:<34} {:>7.2f}GB {:<8} {:<18} {:<18}\n", m.active ? "*" : " ", m.name, gib, m.variant,
                       m.tier_label, m.inference_readiness);
    if (!m.setup_issues.empty()) out += fmt::format("   issues: {}\n", fmt::join(m.setup_issues, ", "));
  }
  return out;
}

planner::CachedTierState cached_tier_state(const CachedModelInventory& inventory) {
  planner::CachedTierState state;
  for (const auto& m : inventory.models) {
    if (!m.usable()) continue;
    if (m.tier == "enhanced") state.enhanced_ready = true;
    // choose_active sets the fall-back flag whenever a usable balanced model exists, so for a
    // scanned inventory both conditions agree. The flag matters for an inventory filled in some
    // other way.
    if (m.tier == "balanced" && inventory.q4_fallback_available) state.balanced_ready = true;
  }
  state.active_tier = planner::planned_tier_from_name(inventory.active_tier);
  return state;
}

}  // namespace serve::model
