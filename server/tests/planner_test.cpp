// The tier planner as a pure function over machine snapshots and cached tiers, the UI policy, and
// the plan's printed forms.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/model/inventory.h"
#include "serve/planner/planner.h"

namespace {

using serve::ModelQualitySetting;
using serve::planner::CachedTierState;
using serve::planner::PlannedModelTier;
using serve::resources::LowPowerMode;
using serve::resources::MachineResourceSnapshot;
using serve::resources::MemoryPressure;
using serve::resources::PowerSource;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Short names keep the rows of the decision table readable.
constexpr auto B = PlannedModelTier::Balanced;
constexpr auto E = PlannedModelTier::Enhanced;

// The defaults describe a healthy machine: mains power, normal memory pressure, 100 GiB free and
// low-power mode off. A table row therefore spells out only what makes it special.
MachineResourceSnapshot machine(std::optional<std::uint64_t> ram_gib, std::optional<std::string> chip,
                                PowerSource power = PowerSource::ac, MemoryPressure pressure = MemoryPressure::normal,
                                std::optional<std::uint64_t> disk = 100 * kGiB,
                                LowPowerMode low_power = LowPowerMode::off) {
  MachineResourceSnapshot m;
  // RAM comes in whole GiB. Without a value the member keeps its default, which the planner
  // reports as "ram_unknown".
  if (ram_gib) m.total_ram_bytes = *ram_gib * kGiB;
  m.chip_brand = std::move(chip);
  m.power_source = power;
  m.memory_pressure = pressure;
  // Given in bytes, unlike RAM, so callers write 7 * kGiB. None stands for a machine whose free
  // space could not be found out.
  m.free_disk_bytes = disk;
  m.low_power_mode = low_power;
  return m;
}

// The first four members after the label are the planner's inputs, the rest the expected plan. The
// table fills them by position, and the two neighbouring flags and the two optional tiers would
// swap without a compile error, so their order matters.
struct PlanCase {
  std::string label;
  MachineResourceSnapshot machine;
  CachedTierState cached;
  ModelQualitySetting setting;
  bool recording;
  PlannedModelTier target;
  // None means that nothing has to be fetched before the target can be used, or that the disk
  // rules the download out, as in the "df missing" row.
  std::optional<PlannedModelTier> first;
  std::optional<PlannedModelTier> background;
  // Stays false when the target is already active, since there is nothing to switch.
  bool activation;
  bool visible;
  // Compared as a whole list, order included, so a new, dropped or moved reason in the planner
  // changes the rows it touches.
  std::vector<std::string> reasons;
};

TEST(TierPlan, DecisionTable) {
  // With nothing cached, activation is blocked in each row that uses this, whatever tier is the
  // target.
  const CachedTierState nothing{};
  // On 24 GiB with an M3 Pro this state keeps Balanced as the target and fetches Enhanced in the
  // background. Low-power mode stops that download even with 48 GiB.
  const CachedTierState balanced_active{.enhanced_ready = false, .balanced_ready = true, .active_tier = B};
  // Enhanced is already on disk, so the rows with this state expect no download. They differ in
  // the switch: allowed on the healthy machine, held back while recording, and under memory
  // pressure the target stays Balanced.
  const CachedTierState both_balanced_active{.enhanced_ready = true, .balanced_ready = true, .active_tier = B};
  // Reasons follow a fixed order: RAM, chip, power, then pressure or disk, the setting, the choice
  // of target, downloads and activation. Normal pressure and enough disk add no entry. With 7 or 8
  // GiB free, Enhanced does not fit but Balanced does, so Balanced is downloaded first.
  const std::vector<PlanCase> cases = {
      {"36 GiB M3 Pro, nothing cached",
       machine(36, "Apple M3 Pro"),
       nothing,
       ModelQualitySetting::auto_,
       false,
       E,
       E,
       B,
       false,
       true,
       {"ram_32gb_or_more", "chip_m3_pro_class_or_better", "power_ac_or_unknown", "setting_auto", "enhanced_preferred",
        "download_enhanced_first", "background_download_balanced_fallback", "target_not_cached_activation_blocked"}},
      {"16 GiB M1 on battery, balanced active",
       machine(16, "Apple M1", PowerSource::battery),
       balanced_active,
       ModelQualitySetting::auto_,
       false,
       B,
       std::nullopt,
       std::nullopt,
       false,
       false,
       {"ram_below_24gb", "chip_below_auto_enhanced_floor", "on_battery_prefers_balanced", "setting_auto",
        "auto_enhanced_blocked_by_chip", "target_already_active"}},
      {"24 GiB M3 Pro, balanced active",
       machine(24, "Apple M3 Pro"),
       balanced_active,
       ModelQualitySetting::auto_,
       false,
       B,
       std::nullopt,
       E,
       false,
       true,
       {"ram_24_to_31gb", "chip_m3_pro_class_or_better", "power_ac_or_unknown", "setting_auto",
        "balanced_first_enhanced_background", "background_download_enhanced", "target_already_active"}},
      {"24 GiB M3 Pro, enhanced cached",
       machine(24, "Apple M3 Pro"),
       both_balanced_active,
       ModelQualitySetting::auto_,
       false,
       E,
       std::nullopt,
       std::nullopt,
       true,
       true,
       {"ram_24_to_31gb", "chip_m3_pro_class_or_better", "power_ac_or_unknown", "setting_auto", "enhanced_preferred",
        "activation_allowed"}},
      {"24 GiB, enhanced cached, pressure",
       machine(24, "Apple M3 Max", PowerSource::ac, MemoryPressure::elevated),
       both_balanced_active,
       ModelQualitySetting::auto_,
       false,
       B,
       std::nullopt,
       std::nullopt,
       false,
       true,
       {"ram_24_to_31gb", "chip_m3_pro_class_or_better", "power_ac_or_unknown", "memory_pressure_not_normal",
        "setting_auto", "enhanced_blocked_by_pressure", "target_already_active"}},
      {"enhanced setting, RAM unknown",
       machine(std::nullopt, "Apple M3 Pro"),
       nothing,
       ModelQualitySetting::enhanced,
       false,
       B,
       B,
       std::nullopt,
       false,
       false,
       {"ram_unknown", "chip_m3_pro_class_or_better", "power_ac_or_unknown", "setting_enhanced",
        "enhanced_blocked_by_ram", "download_balanced_first", "target_not_cached_activation_blocked"}},
      {"recording blocks activation",
       machine(24, "Apple M3 Pro"),
       both_balanced_active,
       ModelQualitySetting::auto_,
       true,
       E,
       std::nullopt,
       std::nullopt,
       false,
       true,
       {"ram_24_to_31gb", "chip_m3_pro_class_or_better", "power_ac_or_unknown", "setting_auto", "enhanced_preferred",
        "recording_active_activation_blocked"}},
      {"df missing",
       machine(36, "Apple M3 Pro", PowerSource::ac, MemoryPressure::normal, std::nullopt),
       nothing,
       ModelQualitySetting::auto_,
       false,
       B,
       std::nullopt,
       std::nullopt,
       false,
       true,
       {"ram_32gb_or_more", "chip_m3_pro_class_or_better", "power_ac_or_unknown", "disk_unknown_for_enhanced",
        "disk_unknown_for_balanced", "setting_auto", "enhanced_blocked_by_disk", "download_balanced_blocked",
        "target_not_cached_activation_blocked"}},
      {"balanced setting, little disk",
       machine(64, "Apple M4 Max", PowerSource::ac, MemoryPressure::normal, 7 * kGiB),
       nothing,
       ModelQualitySetting::balanced,
       false,
       B,
       B,
       std::nullopt,
       false,
       true,
       {"ram_32gb_or_more", "chip_m3_pro_class_or_better", "power_ac_or_unknown", "disk_insufficient_for_enhanced",
        "setting_balanced", "download_balanced_first", "target_not_cached_activation_blocked"}},
      {"enhanced setting, balanced cached only",
       machine(32, "Intel Xeon"),
       balanced_active,
       ModelQualitySetting::enhanced,
       false,
       B,
       E,
       std::nullopt,
       false,
       true,
       {"ram_32gb_or_more", "chip_unrecognized", "power_ac_or_unknown", "setting_enhanced", "enhanced_preferred",
        "enhanced_not_cached_using_balanced_fallback", "download_enhanced_first", "target_already_active"}},
      {"low-power mode",
       machine(48, "Apple M3 Ultra", PowerSource::ac, MemoryPressure::unknown, 100 * kGiB, LowPowerMode::on),
       balanced_active,
       ModelQualitySetting::auto_,
       false,
       B,
       std::nullopt,
       std::nullopt,
       false,
       true,
       {"ram_32gb_or_more", "chip_m3_pro_class_or_better", "low_power_mode_prefers_balanced", "memory_pressure_unknown",
        "setting_auto", "auto_enhanced_blocked_by_power", "target_already_active"}},
      {"enhanced cached, nothing active",
       machine(32, "Apple M3 Pro"),
       CachedTierState{.enhanced_ready = true, .balanced_ready = false, .active_tier = std::nullopt},
       ModelQualitySetting::enhanced,
       false,
       E,
       std::nullopt,
       B,
       true,
       true,
       {"ram_32gb_or_more", "chip_m3_pro_class_or_better", "power_ac_or_unknown", "setting_enhanced",
        "enhanced_preferred", "background_download_balanced_fallback", "activation_allowed"}},
      {"enhanced download blocked by disk, nothing cached",
       machine(32, "Apple M3 Pro", PowerSource::ac, MemoryPressure::normal, 8 * kGiB),
       nothing,
       ModelQualitySetting::auto_,
       false,
       B,
       B,
       std::nullopt,
       false,
       true,
       {"ram_32gb_or_more", "chip_m3_pro_class_or_better", "power_ac_or_unknown", "disk_insufficient_for_enhanced",
        "setting_auto", "enhanced_blocked_by_disk", "download_balanced_first", "target_not_cached_activation_blocked"}},
  };
  for (const auto& tc : cases) {
    // Adds the row's label to any failure below, as the checks themselves carry no text.
    SCOPED_TRACE(tc.label);
    const auto plan = serve::planner::plan_model_tiers(tc.machine, tc.cached, tc.setting, tc.recording);
    // The target may be a tier that is not cached yet: the first row aims at Enhanced with nothing
    // on disk. It may also fall short of the setting, as when Enhanced is asked for but only
    // Balanced is cached.
    EXPECT_EQ(plan.target_active_tier, tc.target);
    EXPECT_EQ(plan.first_download_tier, tc.first);
    // The two downloads are independent. The 36 GiB row fetches Enhanced first and Balanced behind
    // it as a fallback; the 24 GiB row with Balanced active has only a background download.
    EXPECT_EQ(plan.background_download_tier, tc.background);
    // True in two rows, both with Enhanced cached but not active, a healthy machine and no
    // recording.
    EXPECT_EQ(plan.activation_allowed, tc.activation);
    // Follows RAM alone: false for 16 GiB and for unknown RAM, true from 24 GiB up, even when
    // pressure, power or disk rules Enhanced out.
    EXPECT_EQ(plan.quality_control_visible, tc.visible);
    EXPECT_EQ(plan.reasons, tc.reasons);
  }
}

TEST(TierPlan, ChipBrands) {
  struct Case {
    std::optional<std::string> brand;
    std::string reason;
  };
  // The floor needs both generation 3 or later and a class such as Pro or Max: a plain M4 and an
  // M2 Max each miss one half. M10 Pro shows that the generation is compared as a number. Case
  // counts: "Apple M3 pro" is recognized as a chip but not as a Pro. A generation too large for 32
  // bits is unrecognized, not very new.
  const std::vector<Case> cases = {
      {std::nullopt, "chip_unknown"},
      {"Apple M4", "chip_below_auto_enhanced_floor"},
      {"Apple M2 Max", "chip_below_auto_enhanced_floor"},
      {"Apple M3 Max", "chip_m3_pro_class_or_better"},
      {"Apple M10 Pro", "chip_m3_pro_class_or_better"},
      {"Apple M", "chip_unrecognized"},
      {"Apple M3Pro", "chip_unrecognized"},
      {"Apple M99999999999 Pro", "chip_unrecognized"},
      {"M3 Pro", "chip_unrecognized"},
      {"apple M3 Pro", "chip_unrecognized"},
      {"Apple M3 pro", "chip_below_auto_enhanced_floor"},
  };
  for (const auto& tc : cases) {
    // RAM and setting are the same for each row, so only the chip entry can differ.
    const auto plan = serve::planner::plan_model_tiers(machine(16, tc.brand), {}, ModelQualitySetting::balanced, false);
    // The chip reason comes second, after the RAM one; this check stops the test before an index
    // past the end.
    ASSERT_GE(plan.reasons.size(), 2u);
    EXPECT_EQ(plan.reasons[1], tc.reason) << tc.brand.value_or("<none>");
  }
}

TEST(TierPlan, DiskAndHealthHelpers) {
  std::vector<std::string> reasons;
  EXPECT_FALSE(serve::planner::disk_allows_download(11 * kGiB, 12 * kGiB, E, reasons));
  // Exactly the needed space is enough, and an allowed download adds no reason.
  EXPECT_TRUE(serve::planner::disk_allows_download(12 * kGiB, 12 * kGiB, E, reasons));
  // Unknown free space refuses the download, as too little would, but with its own reason.
  EXPECT_FALSE(serve::planner::disk_allows_download(std::nullopt, 6 * kGiB, B, reasons));
  // Three calls leave two entries: the helper appends to the caller's list and works the tier's
  // name into the text.
  EXPECT_EQ(reasons, (std::vector<std::string>{"disk_insufficient_for_enhanced", "disk_unknown_for_balanced"}));
  std::vector<std::string> health;
  // The second argument is true in both calls, so the first one decides. Unlike the disk check,
  // this helper appends a reason for either answer.
  EXPECT_FALSE(serve::planner::enhanced_or_balanced_for_health(false, true, health));
  EXPECT_TRUE(serve::planner::enhanced_or_balanced_for_health(true, true, health));
  EXPECT_EQ(health, (std::vector<std::string>{"enhanced_blocked_by_pressure", "enhanced_preferred"}));
}

TEST(TierUiPolicy, ByRam) {
  struct Case {
    // In bytes, so that a row can sit one byte below the limit.
    std::optional<std::uint64_t> ram;
    bool visible;
    std::vector<std::string> reasons;
  };
  // 24 GiB itself is enough, one byte less hides the control, and unknown RAM hides it as well.
  // The first reason names the RAM band, the second the outcome.
  const std::vector<Case> cases = {
      {24 * kGiB, true, {"ram_24_to_31gb", "quality_control_visible"}},
      {std::nullopt, false, {"ram_unknown", "quality_control_hidden_by_ram"}},
      {24 * kGiB - 1, false, {"ram_below_24gb", "quality_control_hidden_by_ram"}},
      {64 * kGiB, true, {"ram_32gb_or_more", "quality_control_visible"}},
  };
  for (const auto& tc : cases) {
    const auto policy = serve::planner::tier_ui_policy(tc.ram);
    EXPECT_EQ(policy.quality_control_visible, tc.visible);
    EXPECT_EQ(policy.reasons, tc.reasons);
  }
}

TEST(TierPlan, PrintedForms) {
  // The same input as the first row of the decision table, so a failure here while that row passes
  // points at the printing.
  const auto plan =
      serve::planner::plan_model_tiers(machine(36, "Apple M3 Pro"), {}, ModelQualitySetting::auto_, false);
  // The text form writes tier names with a capital, the JSON form below in lower case.
  EXPECT_EQ(serve::planner::tier_plan_text(plan),
            "target active tier: Enhanced\nfirst download tier: Enhanced\nbackground download tier: Balanced\n"
            "activation allowed: false\nquality control visible: true\n"
            "reasons: ram_32gb_or_more, chip_m3_pro_class_or_better, power_ac_or_unknown, setting_auto, "
            "enhanced_preferred, download_enhanced_first, background_download_balanced_fallback, "
            "target_not_cached_activation_blocked\n");
  // Compared as a string, so the order of the keys and the lack of spaces are part of what is
  // checked.
  EXPECT_EQ(
      serve::planner::tier_plan_json(plan).dump(),
      R"({"targetActiveTier":"enhanced","firstDownloadTier":"enhanced","backgroundDownloadTier":"balanced",)"
      R"("activationAllowed":false,"qualityControlVisible":true,"reasons":["ram_32gb_or_more",)"
      R"("chip_m3_pro_class_or_better","power_ac_or_unknown","setting_auto","enhanced_preferred",)"
      R"("download_enhanced_first","background_download_balanced_fallback","target_not_cached_activation_blocked"]})");
  const auto policy = serve::planner::tier_ui_policy(std::nullopt);
  EXPECT_EQ(serve::planner::tier_ui_policy_text(policy),
            "quality control visible: false\nreasons: ram_unknown, quality_control_hidden_by_ram\n");
  EXPECT_EQ(serve::planner::tier_ui_policy_json(policy).dump(),
            R"({"qualityControlVisible":false,"reasons":["ram_unknown","quality_control_hidden_by_ram"]})");
}

TEST(TierPlan, CachedTiersFromTheInventory) {
  serve::model::CachedModelInventory inv;
  const auto model = [](std::string name, std::string tier, bool ready) {
    serve::model::CachedModelSummary m;
    m.name = std::move(name);
    m.tier = std::move(tier);
    // Readiness is held twice, as text and as a flag; the helper sets both from one argument so
    // that they cannot disagree.
    m.inference_readiness = ready ? "artifacts_ready" : "artifacts_incomplete";
    m.runtime_ready = ready;
    return m;
  };
  // Both models are ready, but the 4-bit fall-back flag has not been set yet.
  inv.models = {model("a-mxfp8", "enhanced", true), model("b-4bit", "balanced", true)};
  inv.active_tier = "enhanced";
  auto state = serve::model::cached_tier_state(inv);
  EXPECT_TRUE(state.enhanced_ready);
  EXPECT_FALSE(state.balanced_ready) << "balanced counts only with a 4-bit fall-back reported";
  EXPECT_EQ(state.active_tier, E);
  // The Balanced model itself is left as it was; this flag is what turns balanced_ready to true
  // below.
  inv.q4_fallback_available = true;
  inv.models[0] = model("a-mxfp8", "enhanced", false);
  // A tier name that matches neither tier must give no active tier, not a default one.
  inv.active_tier = "unknown";
  state = serve::model::cached_tier_state(inv);
  EXPECT_FALSE(state.enhanced_ready);
  EXPECT_TRUE(state.balanced_ready);
  EXPECT_EQ(state.active_tier, std::nullopt);
}

}  // namespace
