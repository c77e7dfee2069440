// Whether the server may switch to a model tier now, which cached model serves it, which model is
// the balanced fallback, and whether the stored live calibration stops matching. A pure decision
// over the cache inventory; the supervisor runs `model --json set` and restarts the server itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "parly_app/models/model_tier.h"
#include "parly_app/serve/serve_status.h"

namespace parly::app {

struct ModelTierActivationDecision {
  ModelTierID targetTier = ModelTierID::balanced;
  std::optional<std::string> targetModelName;
  std::optional<std::string> fallbackModelName;
  bool activationAllowed = false;
  bool calibrationShouldBeCleared = false;
  // The caller's initial reasons followed by exactly one of the planner's.
  std::vector<std::string> reasons;

  bool operator==(const ModelTierActivationDecision&) const = default;
};

struct ModelTierActivationPlanner {
  static ModelTierActivationDecision plan(ModelTierID target, const ModelCacheInventory& inventory, bool recording,
                                          const std::optional<ServeCalibrationIdentity>& calibrationIdentity,
                                          std::vector<std::string> initialReasons);

 private:
  static std::optional<std::string> readyModel(ModelTierID tier, const ModelCacheInventory& inventory);
};

}  // namespace parly::app
