// The tier plan, step by step in the order its reasons are appended.
#include "serve/planner/planner.h"

#include <cctype>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace serve::planner {
namespace {

using resources::LowPowerMode;
using resources::MemoryPressure;
using resources::PowerSource;

enum class RamClass { unknown, below_24, from_24_to_31, at_least_32 };

RamClass ram_class(std::optional<std::uint64_t> ram) {
  if (!ram) return RamClass::unknown;
  // Each boundary belongs to the class above it: a size equal to kRamLowBoundary is already
  // from_24_to_31, and one equal to kRamHighBoundary is at_least_32.
  if (*ram < kRamLowBoundary) return RamClass::below_24;
  if (*ram < kRamHighBoundary) return RamClass::from_24_to_31;
  return RamClass::at_least_32;
}

std::string_view ram_reason(RamClass c) {
  switch (c) {
    case RamClass::unknown:
      return "ram_unknown";
    case RamClass::below_24:
      return "ram_below_24gb";
    case RamClass::from_24_to_31:
      return "ram_24_to_31gb";
    case RamClass::at_least_32:
      break;
  }
  return "ram_32gb_or_more";
}

struct ChipVerdict {
  bool eligible = false;
  std::string_view reason;
};

// "M" followed by digits that form an unsigned 32-bit number.
std::optional<std::uint32_t> chip_generation(std::string_view word) {
  // "M3" gives 3 and "M12" gives 12, while "M", "m3" and "M3x" give nothing: the letter must be a
  // capital and the rest all digits.
  if (word.size() < 2 || word[0] != 'M') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : word.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the value within 32 bits before the next multiplication by
    // ten, so the 64-bit sum cannot overflow however long the word is.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Judges the processor's brand text. "Apple M3 Pro" has generation 3 and a class word, so it is
// eligible; "Apple M4" has no class word and "Apple M2 Max" is below generation 3, so both stay
// under the floor. Only the automatic setting uses the eligibility, but the reason goes into each
// plan.
ChipVerdict chip_verdict(const std::optional<std::string>& brand) {
  if (!brand) return {false, "chip_unknown"};
  const std::string_view text = *brand;
  const auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
  if (!has("Apple")) return {false, "chip_unrecognized"};
  std::optional<std::uint32_t> generation;
  std::size_t i = 0;
  // Walks the words split at white space and stops at the first that parses as a generation;
  // "Apple" itself does not, so the search goes on to the next word.
  while (i < text.size() && !generation) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) generation = chip_generation(text.substr(start, i - start));
  }
  if (!generation) return {false, "chip_unrecognized"};
  // The class words are looked for anywhere in the text, with case, and need not follow the
  // generation.
  if (has("Ultra") || has("Max") || has("Pro")) {
    if (*generation >= 3) return {true, "chip_m3_pro_class_or_better"};
  }
  return {false, "chip_below_auto_enhanced_floor"};
}

struct PowerVerdict {
  bool suitable = false;
  std::string_view reason;
};

// Low power mode is tested before the battery, so when both apply only the first is given as the
// reason. An unknown mode or source does not count against the machine.
PowerVerdict power_verdict(const resources::MachineResourceSnapshot& m) {
  if (m.low_power_mode == LowPowerMode::on) return {false, "low_power_mode_prefers_balanced"};
  if (m.power_source == PowerSource::battery) return {false, "on_battery_prefers_balanced"};
  return {true, "power_ac_or_unknown"};
}

bool tier_ready(PlannedModelTier tier, const CachedTierState& cached) {
  return tier == PlannedModelTier::Enhanced ? cached.enhanced_ready : cached.balanced_ready;
}

nlohmann::ordered_json tier_or_null(const std::optional<PlannedModelTier>& tier) {
  return tier ? nlohmann::ordered_json(tier_json_name(*tier)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view tier_json_name(PlannedModelTier tier) {
  return tier == PlannedModelTier::Enhanced ? "enhanced" : "balanced";
}

// The match is exact and with case. An absent name compares unequal to both texts and so gives
// none, like an unknown name.
std::optional<PlannedModelTier> planned_tier_from_name(const std::optional<std::string>& name) {
  if (name == "balanced") return PlannedModelTier::Balanced;
  if (name == "enhanced") return PlannedModelTier::Enhanced;
  return std::nullopt;
}

std::string_view tier_text(PlannedModelTier tier) {
  return tier == PlannedModelTier::Enhanced ? "Enhanced" : "Balanced";
}

// Free space equal to the need is enough. Unknown free space counts as too little but gets its own
// reason, such as "disk_unknown_for_enhanced". Success appends nothing.
bool disk_allows_download(std::optional<std::uint64_t> free_bytes, std::uint64_t needed, PlannedModelTier tier,
                          std::vector<std::string>& reasons) {
  if (free_bytes && *free_bytes >= needed) return true;
  reasons.push_back(fmt::format("{}_for_{}", free_bytes ? "disk_insufficient" : "disk_unknown", tier_json_name(tier)));
  return false;
}

// Pressure is tested before obtainability, so one reason is appended whatever the outcome.
// plan_model_tiers calls this only with the enhanced tier cached, where the tier is obtainable and
// just the pressure can refuse it.
bool enhanced_or_balanced_for_health(bool memory_pressure_normal, bool enhanced_obtainable,
                                     std::vector<std::string>& reasons) {
  if (!memory_pressure_normal) {
    reasons.emplace_back("enhanced_blocked_by_pressure");
    return false;
  }
  if (!enhanced_obtainable) {
    reasons.emplace_back("enhanced_blocked_by_disk");
    return false;
  }
  reasons.emplace_back("enhanced_preferred");
  return true;
}

// Gathers the facts and their reasons, picks a path from the setting, turns the path into a target
// and a first download, then adds a background download and decides on activation. For auto on an
// eligible chip with mains power, normal pressure, middle-class memory, ample disk and nothing
// cached, the target and first download are Balanced, the background download is Enhanced, and
// activation waits because the target is not cached. The reasons are appended as the steps run, so
// moving a step changes the output order.
TierPlan plan_model_tiers(const resources::MachineResourceSnapshot& machine, const CachedTierState& cached,
                          ModelQualitySetting setting, bool recording) {
  TierPlan plan;
  auto& reasons = plan.reasons;
  const RamClass ram = ram_class(machine.total_ram_bytes);
  const ChipVerdict chip = chip_verdict(machine.chip_brand);
  const PowerVerdict power = power_verdict(machine);
  // Unknown pressure is not normal either, so it blocks the enhanced tier just as high pressure
  // does; only the reason differs.
  const bool pressure_normal = machine.memory_pressure == MemoryPressure::normal;
  reasons.emplace_back(ram_reason(ram));
  reasons.emplace_back(chip.reason);
  reasons.emplace_back(power.reason);
  if (machine.memory_pressure == MemoryPressure::unknown) {
    reasons.emplace_back("memory_pressure_unknown");
  } else if (!pressure_normal) {
    reasons.emplace_back("memory_pressure_not_normal");
  }

  // Both disk checks run whatever the setting or cache holds, so a disk reason can appear for a
  // tier that is already cached or that the plan does not choose.
  const bool enhanced_fits =
      disk_allows_download(machine.free_disk_bytes, kEnhancedDownloadDisk, PlannedModelTier::Enhanced, reasons);
  const bool balanced_fits =
      disk_allows_download(machine.free_disk_bytes, kBalancedDownloadDisk, PlannedModelTier::Balanced, reasons);
  // A cached tier needs no download, so lack of disk space does not rule it out.
  const bool enhanced_obtainable = cached.enhanced_ready || enhanced_fits;
  // Unknown memory is treated as too little.
  const bool ram_too_small = ram == RamClass::unknown || ram == RamClass::below_24;

  // The enhanced path may still need a download and a fallback. The direct path is for a copy that
  // is already cached and skips both download steps below.
  enum class Path { balanced, enhanced, enhanced_cached_direct };
  Path path = Path::balanced;
  // Decides between the two paths by the pressure, then what can be had.
  const auto enhanced_when_healthy = [&] {
    // Pressure goes first, so when disk space is lacking as well only the pressure is recorded
    // here.
    if (!pressure_normal) {
      reasons.emplace_back("enhanced_blocked_by_pressure");
      return Path::balanced;
    }
    if (enhanced_obtainable) {
      reasons.emplace_back("enhanced_preferred");
      return Path::enhanced;
    }
    reasons.emplace_back("enhanced_blocked_by_disk");
    return Path::balanced;
  };

  switch (setting) {
    case ModelQualitySetting::balanced:
      reasons.emplace_back("setting_balanced");
      break;
    case ModelQualitySetting::enhanced:
      reasons.emplace_back("setting_enhanced");
      // An explicit wish for the enhanced tier passes over the chip and power verdicts; memory
      // size, pressure and disk still apply.
      if (ram_too_small) {
        reasons.emplace_back("enhanced_blocked_by_ram");
      } else {
        path = enhanced_when_healthy();
      }
      break;
    case ModelQualitySetting::auto_:
      reasons.emplace_back("setting_auto");
      // The automatic setting stops at the first obstacle in the order chip, power, memory, and
      // path then keeps its starting value, balanced.
      if (!chip.eligible) {
        reasons.emplace_back("auto_enhanced_blocked_by_chip");
      } else if (!power.suitable) {
        reasons.emplace_back("auto_enhanced_blocked_by_power");
      } else if (ram_too_small) {
        // balanced, no further reason
      } else if (ram == RamClass::at_least_32) {
        // Only the largest memory class may go straight to an enhanced tier that has yet to be
        // downloaded.
        path = enhanced_when_healthy();
      } else if (!cached.enhanced_ready) {
        // In the middle class the balanced tier is used first, and the enhanced one is left to the
        // background step further down.
        reasons.emplace_back("balanced_first_enhanced_background");
      } else if (enhanced_or_balanced_for_health(pressure_normal, enhanced_obtainable, reasons)) {
        path = Path::enhanced_cached_direct;
      }
      break;
  }

  if (path == Path::enhanced_cached_direct) {
    plan.target_active_tier = PlannedModelTier::Enhanced;
  } else if (path == Path::balanced) {
    plan.target_active_tier = PlannedModelTier::Balanced;
    // The target is Balanced even when it is neither cached nor able to fit on the disk; the
    // activation step then refuses it as not cached.
    if (!cached.balanced_ready) {
      if (balanced_fits) {
        plan.first_download_tier = PlannedModelTier::Balanced;
        reasons.emplace_back("download_balanced_first");
      } else {
        reasons.emplace_back("download_balanced_blocked");
      }
    }
  } else if (cached.enhanced_ready) {
    plan.target_active_tier = PlannedModelTier::Enhanced;
  } else {
    // The enhanced tier still has to be fetched. A cached balanced tier serves as the target
    // meanwhile; without one the target is Enhanced, which cannot be activated until it has
    // arrived.
    if (cached.balanced_ready) {
      reasons.emplace_back("enhanced_not_cached_using_balanced_fallback");
      plan.target_active_tier = PlannedModelTier::Balanced;
    } else {
      plan.target_active_tier = PlannedModelTier::Enhanced;
    }
    if (enhanced_fits) {
      plan.first_download_tier = PlannedModelTier::Enhanced;
      reasons.emplace_back("download_enhanced_first");
    } else {
      reasons.emplace_back("download_enhanced_blocked");
    }
  }

  // The balanced setting gets no background download, and the direct path has its enhanced copy
  // already.
  if (path != Path::enhanced_cached_direct && setting != ModelQualitySetting::balanced) {
    bool appended = false;
    if (setting == ModelQualitySetting::auto_ && ram == RamClass::from_24_to_31) {
      // The chip, power and pressure conditions are repeated because the path may be balanced on
      // account of any of them, and then no enhanced download should start. A failed condition
      // adds no further reason here.
      if (!cached.enhanced_ready && chip.eligible && power.suitable && pressure_normal && enhanced_fits) {
        reasons.emplace_back("background_download_enhanced");
        plan.background_download_tier = PlannedModelTier::Enhanced;
        appended = true;
      }
    } else if (path == Path::enhanced && !cached.balanced_ready && balanced_fits) {
      reasons.emplace_back("background_download_balanced_fallback");
      plan.background_download_tier = PlannedModelTier::Balanced;
      appended = true;
    }
    if (appended && plan.first_download_tier == plan.background_download_tier) plan.background_download_tier.reset();
  }

  // The first test that applies gives the only activation reason. A recording blocks activation
  // even when the target is cached, and a target that is not cached is reported as such before it
  // is compared with the active tier.
  if (recording) {
    reasons.emplace_back("recording_active_activation_blocked");
  } else if (!tier_ready(plan.target_active_tier, cached)) {
    reasons.emplace_back("target_not_cached_activation_blocked");
  } else if (cached.active_tier != plan.target_active_tier) {
    reasons.emplace_back("activation_allowed");
    plan.activation_allowed = true;
  } else {
    reasons.emplace_back("target_already_active");
  }
  // True exactly when the memory size is known and at least kRamLowBoundary, the same rule as in
  // tier_ui_policy; change the two together.
  plan.quality_control_visible = ram == RamClass::from_24_to_31 || ram == RamClass::at_least_32;
  return plan;
}

// Answers from the memory size alone, without a machine snapshot or cache state. An unknown size
// hides the control and gives "ram_unknown" as the first reason.
TierUiPolicy tier_ui_policy(std::optional<std::uint64_t> total_ram_bytes) {
  TierUiPolicy policy;
  policy.reasons.emplace_back(ram_reason(ram_class(total_ram_bytes)));
  policy.quality_control_visible = total_ram_bytes && *total_ram_bytes >= kRamLowBoundary;
  policy.reasons.emplace_back(policy.quality_control_visible ? "quality_control_visible"
                                                             : "quality_control_hidden_by_ram");
  return policy;
}

// The ordered object writes its keys in the order they are set here. A download tier that is not
// planned appears as null, whereas tier_plan_text leaves its line out.
nlohmann::ordered_json tier_plan_json(const TierPlan& plan) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["targetActiveTier"] = tier_json_name(plan.target_active_tier);
  o["firstDownloadTier"] = tier_or_null(plan.first_download_tier);
  o["backgroundDownloadTier"] = tier_or_null(plan.background_download_tier);
  o["activationAllowed"] = plan.activation_allowed;
  o["qualityControlVisible"] = plan.quality_control_visible;
  o["reasons"] = plan.reasons;
  return o;
}

std::string tier_plan_text(const TierPlan& plan) {
  std::string out = fmt::format("target active tier: {}\n", tier_text(plan.target_active_tier));
  if (plan.first_download_tier) out += fmt::format("first download tier: {}\n", tier_text(*plan.first_download_tier));
  if (plan.background_download_tier) {
    out += fmt::format("background download tier: {}\n", tier_text(*plan.background_download_tier));
  }
  out += fmt::format("activation allowed: {}\n", plan.activation_allowed);
  out += fmt::format("quality control visible: {}\n", plan.quality_control_visible);
  out += fmt::format("reasons: {}\n", fmt::join(plan.reasons, ", "));
  return out;
}

nlohmann::ordered_json tier_ui_policy_json(const TierUiPolicy& policy) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["qualityControlVisible"] = policy.quality_control_visible;
  o["reasons"] = policy.reasons;
  return o;
}

std::string tier_ui_policy_text(const TierUiPolicy& policy) {
  return fmt::format("quality control visible: {}\nreasons: {}\n", policy.quality_control_visible,
                     fmt::join(policy.reasons, ", "));
}

}  // namespace serve::planner
