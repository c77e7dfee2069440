// What the onboarding's model step has to do: the tier to prepare, whether a ready model of it is
// cached and active, the server program's arguments that download it, and whether the whole setup
// (model, aligned weights, stored live optimisation) is already done so the step can be skipped.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parly_app/models/model_commands.h"
#include "parly_app/models/model_tier.h"
#include "parly_app/settings/app_config.h"

namespace parly::app {

struct OnboardingModelSetupStatus {
  ModelTierID tier = ModelTierID::balanced;
  bool installed = false;  // a runtime-ready model of the tier is cached
  bool active = false;     // some cached model of the tier is the active model
  std::optional<std::string> modelName;

  bool operator==(const OnboardingModelSetupStatus&) const = default;
};

struct OnboardingModelSetupPlanner {
  std::shared_ptr<const ModelCommanding> commands;

  // Never fails: without a plan the tier is balanced; without an inventory nothing is installed.
  // Blocks while the two `model` commands run.
  OnboardingModelSetupStatus setupStatus(ModelQualityPreference setting) const;
  static OnboardingModelSetupStatus status(ModelTierID tier, const std::optional<ModelCacheInventory>& inventory);
  // The onboarding's own download (it activates; no --json, no --no-activate).
  static std::vector<std::string> downloadArguments(ModelTierID tier);
};

namespace Preflight {
// A live cadence calibration is stored and some usable candidate folder has aligned weights.
bool modelSetupComplete(const ParlyAppConfig& config, const std::vector<std::filesystem::path>& candidateDirs);
}  // namespace Preflight

}  // namespace parly::app
