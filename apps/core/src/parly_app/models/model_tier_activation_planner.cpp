// The activation decision: one reason, checked in a fixed order.
#include "parly_app/models/model_tier_activation_planner.h"

namespace parly::app {

// Decides whether a tier may be activated now and which model would serve it. `plan` finds the
// target and fallback models through `readyModel`, then adds exactly one reason to those passed
// in. The order of its checks matters: recording outranks a missing model, which outranks an
// already active one, and only the last branch allows activation.
std::optional<std::string> ModelTierActivationPlanner::readyModel(ModelTierID tier,
                                                                  const ModelCacheInventory& inventory) {
  if (tier == ModelTierID::balanced && inventory.q4FallbackAvailable && inventory.q4FallbackModel) {
    return inventory.q4FallbackModel;
  }
  for (const auto& model : inventory.models) {
    if (model.tier == rawValue(tier) && model.runtimeReady) return model.name;
  }
  return std::nullopt;
}

ModelTierActivationDecision ModelTierActivationPlanner::plan(
    ModelTierID target, const ModelCacheInventory& inventory, bool recording,
    const std::optional<ServeCalibrationIdentity>& calibrationIdentity, std::vector<std::string> initialReasons) {
  ModelTierActivationDecision d;
  d.targetTier = target;
  d.targetModelName = readyModel(target, inventory);
  d.fallbackModelName = readyModel(ModelTierID::balanced, inventory);
  // The fallback can still be named when it is not ready, unlike the target.
  if (!d.fallbackModelName) d.fallbackModelName = inventory.q4FallbackModel;
  d.reasons = std::move(initialReasons);
  if (recording) {
    d.reasons.push_back("recording_blocks_activation");
  } else if (!d.targetModelName) {
    d.reasons.push_back("target_model_not_cached");
  } else if (inventory.activeTier == rawValue(target) && inventory.activeModel &&
             inventory.activeModel == d.targetModelName) {
    d.reasons.push_back("target_already_active");
  } else {
    d.reasons.push_back("idle_allows_activation");
    d.activationAllowed = true;
    // A calibration made for the target tier is kept; with none there is nothing to clear.
    d.calibrationShouldBeCleared = calibrationIdentity && calibrationIdentity->modelTier != rawValue(target);
  }
  return d;
}

}  // namespace parly::app
