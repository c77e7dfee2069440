// The one way the application reaches the server program's `model` command: a short-lived child
// per call whose JSON standard output is decoded. A call blocks its thread until the child ends;
// callers that must not block the main thread run it on the download worker.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "parly_app/models/model_tier.h"
#include "parly_app/settings/engine_preferences.h"

namespace parly::app {

class ModelCommanding {
 public:
  virtual ~ModelCommanding() = default;
  // `model --json list`
  virtual std::expected<ModelCacheInventory, common::Error> loadInventory() const = 0;
  // `model --json plan --setting <auto|balanced|enhanced> [--recording]`
  virtual std::expected<ManagedModelDownloadPlan, common::Error> planModelTiers(ModelQualityPreference setting,
                                                                                bool recording) const = 0;
  // `model --json ui-policy`
  virtual std::expected<ModelTierUIPolicy, common::Error> loadModelTierUIPolicy() const = 0;
  // `model --json download --no-activate ...`, without a time limit.
  virtual std::expected<void, common::Error> downloadModel(ModelTierID tier) const = 0;
  // `model --json set <name>`: makes a cached model the active one.
  virtual std::expected<void, common::Error> activateModel(const std::string& name) const = 0;
};

class SidecarModelCommands final : public ModelCommanding {
 public:
  // A `model` command that hangs would freeze its caller for good: every command but a download
  // ends after this limit with status -2 and "command timed out".
  static constexpr std::chrono::milliseconds kQueryTimeLimit{60000};

  explicit SidecarModelCommands(std::chrono::milliseconds queryTimeLimit = kQueryTimeLimit,
                                std::chrono::milliseconds terminateGrace = std::chrono::milliseconds(2000))
      : queryTimeLimit_(queryTimeLimit), terminateGrace_(terminateGrace) {}

  std::expected<ModelCacheInventory, common::Error> loadInventory() const override;
  std::expected<ManagedModelDownloadPlan, common::Error> planModelTiers(ModelQualityPreference setting,
                                                                        bool recording) const override;
  std::expected<ModelTierUIPolicy, common::Error> loadModelTierUIPolicy() const override;
  std::expected<void, common::Error> downloadModel(ModelTierID tier) const override;
  std::expected<void, common::Error> activateModel(const std::string& name) const override;

  // The arguments after "model" of each command. Pure.
  static std::vector<std::string> planArguments(ModelQualityPreference setting, bool recording);
  static std::vector<std::string> downloadArguments(ModelTierID tier);

 private:
  // Runs `parly-serve model <arguments>` and returns its standard output.
  std::expected<std::string, common::Error> runModelCommand(const std::vector<std::string>& arguments,
                                                            bool limited) const;

  std::chrono::milliseconds queryTimeLimit_;
  std::chrono::milliseconds terminateGrace_;
};

}  // namespace parly::app
