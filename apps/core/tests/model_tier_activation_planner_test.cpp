#include "parly_app/models/model_tier_activation_planner.h"

#include <gtest/gtest.h>

namespace parly::app {
namespace {

using T = ModelTierID;

ServeCalibrationIdentity identityFor(const std::string& tier) {
  ServeCalibrationIdentity id;
  id.modelTier = tier;
  return id;
}

TEST(ModelTierActivationPlannerTest, TheTable) {
  const ModelCacheSummary b1{"b1", "balanced", false, true};
  const ModelCacheSummary b2{"b2", "balanced", false, true};
  const ModelCacheSummary e1{"e1", "enhanced", false, true};
  const ModelCacheSummary eNotReady{"e0", "enhanced", false, false};
  struct Case {
    const char* name;
    T target;
    ModelCacheInventory inventory;
    bool recording;
    std::optional<ServeCalibrationIdentity> identity;
    std::optional<std::string> targetModel;
    std::optional<std::string> fallback;
    const char* reason;
    bool allowed;
    bool clear;
  };
  const Case cases[] = {
      {"recording beats not cached",
       T::enhanced,
       {},
       true,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "recording_blocks_activation",
       false,
       false},
      {"not cached",
       T::enhanced,
       {std::nullopt, std::nullopt, false, std::nullopt, {b1}},
       false,
       std::nullopt,
       std::nullopt,
       "b1",
       "target_model_not_cached",
       false,
       false},
      {"q4 fallback model wins for balanced",
       T::balanced,
       {std::nullopt, std::nullopt, true, "A", {b2}},
       false,
       std::nullopt,
       "A",
       "A",
       "idle_allows_activation",
       true,
       false},
      {"q4 available without a model falls through to the list",
       T::balanced,
       {std::nullopt, std::nullopt, true, std::nullopt, {e1, b2, b1}},
       false,
       std::nullopt,
       "b2",
       "b2",
       "idle_allows_activation",
       true,
       false},
      {"enhanced skips a model that is not ready",
       T::enhanced,
       {std::nullopt, std::nullopt, true, "A", {eNotReady, e1}},
       false,
       std::nullopt,
       "e1",
       "A",
       "idle_allows_activation",
       true,
       false},
      {"enhanced never uses the q4 model",
       T::enhanced,
       {std::nullopt, std::nullopt, true, "A", {eNotReady}},
       false,
       std::nullopt,
       std::nullopt,
       "A",
       "target_model_not_cached",
       false,
       false},
      {"already active",
       T::enhanced,
       {"e1", "enhanced", false, std::nullopt, {e1}},
       false,
       std::nullopt,
       "e1",
       std::nullopt,
       "target_already_active",
       false,
       false},
      {"no active tier",
       T::enhanced,
       {"e1", std::nullopt, false, std::nullopt, {e1}},
       false,
       std::nullopt,
       "e1",
       std::nullopt,
       "idle_allows_activation",
       true,
       false},
      {"same tier, another active model",
       T::enhanced,
       {"e9", "enhanced", false, std::nullopt, {e1}},
       false,
       std::nullopt,
       "e1",
       std::nullopt,
       "idle_allows_activation",
       true,
       false},
      {"unknown active tier never matches",
       T::enhanced,
       {"e1", "Enhanced", false, std::nullopt, {e1}},
       false,
       std::nullopt,
       "e1",
       std::nullopt,
       "idle_allows_activation",
       true,
       false},
      {"fallback q4 model even when unavailable",
       T::enhanced,
       {std::nullopt, std::nullopt, false, "Q", {e1}},
       false,
       std::nullopt,
       "e1",
       "Q",
       "idle_allows_activation",
       true,
       false},
      {"balanced calibration, switch to enhanced",
       T::enhanced,
       {std::nullopt, std::nullopt, false, std::nullopt, {e1}},
       false,
       identityFor("balanced"),
       "e1",
       std::nullopt,
       "idle_allows_activation",
       true,
       true},
      {"balanced calibration, switch to balanced",
       T::balanced,
       {std::nullopt, std::nullopt, false, std::nullopt, {b1}},
       false,
       identityFor("balanced"),
       "b1",
       "b1",
       "idle_allows_activation",
       true,
       false},
      {"a calibration is never cleared when blocked",
       T::enhanced,
       {std::nullopt, std::nullopt, false, std::nullopt, {e1}},
       true,
       identityFor("balanced"),
       "e1",
       std::nullopt,
       "recording_blocks_activation",
       false,
       false},
  };
  for (const auto& c : cases) {
    const auto d = ModelTierActivationPlanner::plan(c.target, c.inventory, c.recording, c.identity,
                                                    {"setting_auto", "managed_activation_target"});
    EXPECT_EQ(d.targetTier, c.target) << c.name;
    EXPECT_EQ(d.targetModelName, c.targetModel) << c.name;
    EXPECT_EQ(d.fallbackModelName, c.fallback) << c.name;
    EXPECT_EQ(d.activationAllowed, c.allowed) << c.name;
    EXPECT_EQ(d.calibrationShouldBeCleared, c.clear) << c.name;
    EXPECT_EQ(d.reasons, (std::vector<std::string>{"setting_auto", "managed_activation_target", c.reason})) << c.name;
  }
}

}  // namespace
}  // namespace parly::app
