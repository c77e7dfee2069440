// Model tier planning: which tier (balanced 4-bit or enhanced MXFP8) this machine should run for
// the user's quality setting, what to download first and in the background, and whether the
// application may switch now. Pure decisions over a resource snapshot and the cached tiers; every
// decision appends a reason code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "serve/cli.h"
#include "serve/resources/resources.h"

namespace serve::planner {

enum class PlannedModelTier { Balanced, Enhanced };

std::string_view tier_json_name(PlannedModelTier tier);  // "balanced", "enhanced"
std::string_view tier_text(PlannedModelTier tier);       // "Balanced", "Enhanced"

inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kRamLowBoundary = 24 * kGiB;
inline constexpr std::uint64_t kRamHighBoundary = 32 * kGiB;
inline constexpr std::uint64_t kEnhancedDownloadDisk = 12 * kGiB;
inline constexpr std::uint64_t kBalancedDownloadDisk = 6 * kGiB;

// What the cache offers the plan.
struct CachedTierState {
  bool enhanced_ready = false;
  bool balanced_ready = false;
  std::optional<PlannedModelTier> active_tier;
};

// "balanced" and "enhanced" name a tier; any other name, or none, names nothing.
std::optional<PlannedModelTier> planned_tier_from_name(const std::optional<std::string>& name);

struct TierPlan {
  PlannedModelTier target_active_tier = PlannedModelTier::Balanced;
  std::optional<PlannedModelTier> first_download_tier;
  std::optional<PlannedModelTier> background_download_tier;
  bool activation_allowed = false;
  bool quality_control_visible = false;
  std::vector<std::string> reasons;
};

struct TierUiPolicy {
  bool quality_control_visible = false;
  std::vector<std::string> reasons;
};

// Appends "disk_insufficient_for_<tier>" or "disk_unknown_for_<tier>" when the download does not fit.
bool disk_allows_download(std::optional<std::uint64_t> free_bytes, std::uint64_t needed, PlannedModelTier tier,
                          std::vector<std::string>& reasons);

// Appends one reason and says whether enhanced can be the target.
bool enhanced_or_balanced_for_health(bool memory_pressure_normal, bool enhanced_obtainable,
                                     std::vector<std::string>& reasons);

TierPlan plan_model_tiers(const resources::MachineResourceSnapshot& machine, const CachedTierState& cached,
                          ModelQualitySetting setting, bool recording);

TierUiPolicy tier_ui_policy(std::optional<std::uint64_t> total_ram_bytes);

nlohmann::ordered_json tier_plan_json(const TierPlan& plan);
std::string tier_plan_text(const TierPlan& plan);
nlohmann::ordered_json tier_ui_policy_json(const TierUiPolicy& policy);
std::string tier_ui_policy_text(const TierUiPolicy& policy);

}  // namespace serve::planner
