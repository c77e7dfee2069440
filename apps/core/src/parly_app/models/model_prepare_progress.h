// What is being prepared for each model tier and how far it has come. The server's download
// prints nothing until it ends, so progress comes from its hidden staging entries in the model
// cache: their sizes against the mirror's archive sizes, their modification times as a sign of life.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QObject>

#include "parly_app/models/model_tier.h"
#include "parly_app/settings/engine_preferences.h"

namespace parly::app {

using ModelPrepareTime = std::chrono::system_clock::time_point;

struct ModelPrepareActivitySnapshot {
  std::set<ModelTierID> downloadingTiers;
  std::set<ModelTierID> confirmedDownloadTiers;
  std::map<ModelTierID, ModelPrepareTime> downloadStartedAt;
  std::map<ModelTierID, ModelPrepareTime> downloadLastConfirmedAt;
  std::map<ModelTierID, double> downloadProgress;  // 0 to 0.95, never falling while a download lasts
  std::map<ModelTierID, std::int64_t> downloadTempSizes;
  std::optional<ModelTierID> optimisingTier;
  std::optional<ModelTierID> liveOptimisationTaskTier;
  std::optional<ModelTierID> statusOptimisingTier;

  bool operator==(const ModelPrepareActivitySnapshot&) const = default;
  static ModelPrepareActivitySnapshot empty() { return {}; }
};

struct ModelPrepareTempActivity {
  std::int64_t sizeBytes = 0;
  bool confirmsActivity = false;  // changed since the last look, or written recently

  bool operator==(const ModelPrepareTempActivity&) const = default;
};

// The one record of download and live-optimisation activity, on the main thread. Every operation
// publishes the whole changed snapshot once (`changed`).
class ModelPrepareActivityStore : public QObject {
  Q_OBJECT

 public:
  static ModelPrepareActivityStore& shared();
  ModelPrepareActivityStore() = default;

  const ModelPrepareActivitySnapshot& snapshot() const { return snapshot_; }

  void markDownloadStarted(ModelTierID tier, ModelPrepareTime at);
  void markDownloadFinished(ModelTierID tier);
  void clearDownloadActivity();
  void markLiveOptimisationStarted(ModelTierID tier);
  void markLiveOptimisationFinished(ModelTierID tier);
  void reconcileLiveOptimisation(std::optional<ModelTierID> statusOptimisingTier);
  void reconcileDownloads(const std::map<ModelTierID, ModelPrepareTempActivity>& tempActivity,
                          const std::map<ModelTierID, double>& progressEstimates, ModelPrepareTime now,
                          std::chrono::milliseconds startGrace, std::chrono::milliseconds inactiveTimeout);

 signals:
  void changed();

 private:
  void publish(ModelPrepareActivitySnapshot next);

  ModelPrepareActivitySnapshot snapshot_;
};

// Reads the staging entries of in-flight downloads. Only reads the file system; any thread.
struct ModelPrepareFileProgress {
  // `roots` are the model cache folders; only their direct children named "*.download" or
  // "*.extract" count, as enhanced when the name holds "mxfp8", else balanced when it holds "4bit".
  static std::map<ModelTierID, ModelPrepareTempActivity> activeDownloadActivity(
      const std::vector<std::filesystem::path>& roots, const std::set<ModelTierID>& inFlightTiers,
      const std::map<ModelTierID, ModelPrepareTime>& startedAt,
      const std::map<ModelTierID, std::int64_t>& previousSizes, ModelPrepareTime now,
      std::chrono::milliseconds recencyWindow);

  // The tier a staging entry's name counts for, if any. Pure.
  static std::optional<ModelTierID> tierOfStagingEntry(const std::string& name);
  // A modification time counts as recent when it lies within the window before now (up to 1 s
  // ahead of now) and no earlier than 2 s before the tier's download started. Pure.
  static bool isRecent(ModelPrepareTime modified, std::optional<ModelPrepareTime> startedAt, ModelPrepareTime now,
                       std::chrono::milliseconds recencyWindow);
};

enum class ModelPreparePhase { idle, downloading, optimising };

struct ModelPrepareDecision {
  ModelPreparePhase phase = ModelPreparePhase::idle;
  std::optional<ModelTierID> tier;

  bool operator==(const ModelPrepareDecision&) const = default;
};

struct ModelPreparePolicy {
  // `selection` is the tier the quality setting names, none for automatic.
  static ModelPrepareDecision decide(const std::set<ModelTierID>& confirmedDownloadingTiers, bool calibrating,
                                     std::optional<ModelTierID> activeTier, std::optional<ModelTierID> selection);
  static ModelPrepareDecision decide(const std::set<ModelTierID>& confirmedDownloadingTiers, bool calibrating,
                                     std::optional<ModelTierID> activeTier, ModelQualityPreference selection);
};

}  // namespace parly::app
