/*
 * Turns the answers of the model commands into the model step's starting state. The plan picks the
 * tier, and the inventory is then searched for that tier alone. A failed command leaves its part
 * empty instead of stopping the other.
 */
#include "parly_app/onboarding/model_setup_planner.h"

#include "parly_app/onboarding/preflight.h"

namespace parly::app {

namespace fs = std::filesystem;

OnboardingModelSetupStatus OnboardingModelSetupPlanner::setupStatus(ModelQualityPreference setting) const {
  std::optional<ManagedModelDownloadPlan> plan;
  std::optional<ModelCacheInventory> inventory;
  if (commands) {
    if (auto planned = commands->planModelTiers(setting, false)) plan = std::move(*planned);
    if (auto listed = commands->loadInventory()) inventory = std::move(*listed);
  }
  ModelTierID tier = ModelTierID::balanced;
  // A tier the plan wants downloaded first takes precedence over the tier it means to end up
  // active.
  if (plan) tier = plan->firstDownloadTier.value_or(plan->targetActiveTier);
  return status(tier, inventory);
}

OnboardingModelSetupStatus OnboardingModelSetupPlanner::status(ModelTierID tier,
                                                               const std::optional<ModelCacheInventory>& inventory) {
  OnboardingModelSetupStatus result;
  result.tier = tier;
  if (!inventory) return result;
  const auto raw = rawValue(tier);
  for (const auto& model : inventory->models) {
    if (model.tier != raw) continue;
    // The first ready model gives the name, while the active flag may come from another: with A
    // active but not ready and B ready, the result is B, installed and active.
    if (model.runtimeReady && !result.modelName) result.modelName = model.name;
    if (model.active) result.active = true;
  }
  result.installed = result.modelName.has_value();
  return result;
}

std::vector<std::string> OnboardingModelSetupPlanner::downloadArguments(ModelTierID tier) {
  switch (tier) {
    // Progress lines under --json; with no mirror the server fetches the public release and
    // converts it to the tier's form.
    case ModelTierID::balanced:
      return {"model", "download", "--4bit", "--json"};
    case ModelTierID::enhanced:
      return {"model", "download", "--mxfp8", "--json"};
  }
  // A value matching neither case gets the balanced arguments.
  return {"model", "download", "--4bit", "--json"};
}

bool Preflight::modelSetupComplete(const ParlyAppConfig& config, const std::vector<fs::path>& candidateDirs) {
  // Only presence is checked, not whether the calibration fits the engine; without one the folders
  // are not searched.
  if (!config.liveCadenceCalibration) return false;
  return Preflight::modelAlignedWeightsPresent(candidateDirs);
}

}  // namespace parly::app
