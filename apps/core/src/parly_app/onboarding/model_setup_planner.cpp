#include "parly_app/onboarding/model_setup_planner.h"

#include <system_error>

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
    if (model.runtimeReady && !result.modelName) result.modelName = model.name;
    if (model.active) result.active = true;
  }
  result.installed = result.modelName.has_value();
  return result;
}

std::vector<std::string> OnboardingModelSetupPlanner::downloadArguments(ModelTierID tier) {
  switch (tier) {
    case ModelTierID::balanced:
      return {"model", "download", "--4bit"};
    case ModelTierID::enhanced:
      return {"model", "download", "--mirror-model-id", "model-mxfp8"};
  }
  return {"model", "download", "--4bit"};
}

bool Preflight::modelSetupComplete(const ParlyAppConfig& config, const std::vector<fs::path>& candidateDirs) {
  if (!config.liveCadenceCalibration) return false;
  return Preflight::modelAlignedWeightsPresent(candidateDirs);
}

std::int64_t cacheBytesOnDisk(const std::vector<fs::path>& roots) {
  std::int64_t largest = 0;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::directory_iterator entries(root, ec);
    if (ec) continue;
    for (const auto& entry : entries) {
      std::error_code typeError;
      if (!entry.is_directory(typeError)) continue;
      std::int64_t total = 0;
      std::error_code walkError;
      fs::recursive_directory_iterator walk(entry.path(), fs::directory_options::skip_permission_denied, walkError);
      if (walkError) continue;
      for (auto it = walk; it != fs::recursive_directory_iterator(); it.increment(walkError)) {
        if (walkError) break;
        std::error_code fileError;
        if (!it->is_regular_file(fileError) || it->is_symlink(fileError)) continue;
        const auto size = it->file_size(fileError);
        if (!fileError) total += static_cast<std::int64_t>(size);
      }
      if (total > largest) largest = total;
    }
  }
  return largest;
}

}  // namespace parly::app
