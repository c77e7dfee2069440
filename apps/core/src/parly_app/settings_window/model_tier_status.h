// The Settings window's read-only view of the model tiers: the status texts of the inventory and
// the download plan, the two stores that run the server program's `model --json` commands on
// worker queues of their own (the last refresh requested wins), the small preparation ring's
// presentation and tool tip, and the poll that keeps download progress fresh while the
// Transcription tab is shown. Nothing here starts a download or changes the active model.
#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "parly_app/models/model_commands.h"
#include "parly_app/models/model_mirror_archive_sizes.h"
#include "parly_app/models/model_prepare_progress.h"
#include "parly_app/models/model_tier.h"
#include "parly_app/settings/engine_preferences.h"
#include "parly_app/shell/serial_queue.h"
#include "parly_platform/clock.h"

namespace parly::app {

// "Balanced" and "Enhanced".
std::string displayName(ModelTierID tier);

struct ModelTierSettingsStatus {
  ModelCacheInventory inventory;
  ManagedModelDownloadPlan plan;

  // "Balanced ready · Enhanced not cached" and the like.
  std::string cachedTiersText() const;
  // "Preparing <tier>", "<tier> will prepare in the background" or "No model download needed".
  std::string downloadText() const;
  // Why a Balanced target holds the machine there, when memory pressure is the reason.
  std::optional<std::string> pressureDowngradeText() const;
  // The rows of the loaded status block besides those three.
  std::string activeText() const;
  std::string plannedText() const;
  std::string fallbackText() const;
  bool showsDownloadSpinner() const;

  bool operator==(const ModelTierSettingsStatus&) const = default;
};

struct ModelTierSettingsStatusLoadState {
  enum class Kind { loaded, failed, idle, loading };
  Kind kind = Kind::idle;
  std::optional<ModelTierSettingsStatus> status;  // when loaded
  std::string failure;                            // when failed

  static ModelTierSettingsStatusLoadState idle() { return {}; }
  static ModelTierSettingsStatusLoadState loading() { return {Kind::loading, std::nullopt, {}}; }
  static ModelTierSettingsStatusLoadState loaded(ModelTierSettingsStatus s) { return {Kind::loaded, std::move(s), {}}; }
  static ModelTierSettingsStatusLoadState failed(std::string text) {
    return {Kind::failed, std::nullopt, std::move(text)};
  }
  bool operator==(const ModelTierSettingsStatusLoadState&) const = default;
};

inline constexpr std::string_view kModelStatusUnavailable = "Model status unavailable.";

// Inventory and plan for the Debug tab's status block.
class ModelTierSettingsStatusStore : public QObject {
  Q_OBJECT

 public:
  // The server program's commands when none are given.
  explicit ModelTierSettingsStatusStore(std::shared_ptr<const ModelCommanding> commands = nullptr,
                                        QObject* parent = nullptr);

  const ModelTierSettingsStatusLoadState& loadState() const { return loadState_; }
  std::int64_t generation() const { return generation_; }

  // Main thread. A loaded status stays on screen while it is refreshed.
  void refresh(ModelQualityPreference setting);
  // Waits until the commands of every refresh so far have run (their results still arrive as
  // queued calls). For tests.
  void drainForTesting() { queue_.drain(); }

 signals:
  void changed();

 private:
  std::shared_ptr<const ModelCommanding> commands_;
  SerialQueue queue_{"parly.model-tier-settings-status"};
  ModelTierSettingsStatusLoadState loadState_;
  std::int64_t generation_ = 0;
};

// Whether the quality control may be shown at all. A failed load keeps the previous policy.
class ModelTierUIPolicyStore : public QObject {
  Q_OBJECT

 public:
  using Loader = std::function<std::expected<ModelTierUIPolicy, common::Error>()>;

  // The server program's `model --json ui-policy` when no loader is given.
  explicit ModelTierUIPolicyStore(std::optional<ModelTierUIPolicy> initialPolicy = std::nullopt, Loader loadPolicy = {},
                                  QObject* parent = nullptr);

  const std::optional<ModelTierUIPolicy>& policy() const { return policy_; }
  std::int64_t generation() const { return generation_; }
  bool qualityControlVisible() const { return policy_ && policy_->qualityControlVisible; }

  void refresh();
  void drainForTesting() { queue_.drain(); }

 signals:
  void changed();

 private:
  Loader loadPolicy_;
  SerialQueue queue_{"parly.model-tier-ui-policy"};
  std::optional<ModelTierUIPolicy> policy_;
  std::int64_t generation_ = 0;
};

struct ModelPreparePresentation {
  bool isPreparing = false;
  std::optional<ModelTierID> tier;
  std::optional<double> progress;

  bool operator==(const ModelPreparePresentation&) const = default;
};

// Only a confirmed download of the tier the setting points at shows the ring.
ModelPreparePresentation modelPreparePresentation(const ModelPrepareActivitySnapshot& snapshot,
                                                  ModelQualityPreference selection);
// "", "Preparing…" or "<percent>% Preparing…" (rounded half away from zero).
std::string modelPrepareTooltip(const ModelPreparePresentation& presentation);

struct ModelPreparePollServices {
  ModelPrepareActivityStore* activity = nullptr;              // the shared store when null
  ModelMirrorArchiveSizeStore* archiveSizes = nullptr;        // the shared store when null
  platform::IScheduler* scheduler = nullptr;                  // the main scheduler when null
  const platform::IClock* clock = nullptr;                    // the system clock when null
  std::function<std::vector<std::filesystem::path>()> roots;  // the onboarding's model roots
  std::function<std::map<ModelTierID, ModelPrepareTempActivity>(const std::vector<std::filesystem::path>& roots,
                                                                const ModelPrepareActivitySnapshot& snapshot,
                                                                ModelPrepareTime now)>
      scan;  // the staging scan of the model layer
};

// While running: every 0.7 s, when some tier is downloading, scans the staging entries on a worker
// thread, turns their sizes into progress estimates against the mirror's archive sizes and
// reconciles the activity store. Stopping drops a scan still in flight.
class ModelPreparePoll : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kPeriod{700};
  static constexpr std::chrono::milliseconds kRecencyWindow{5000};
  static constexpr std::chrono::milliseconds kStartGrace{1000};
  static constexpr std::chrono::milliseconds kInactiveTimeout{30000};

  using Scan = std::function<std::map<ModelTierID, ModelPrepareTempActivity>(
      const std::vector<std::filesystem::path>& roots, const ModelPrepareActivitySnapshot& snapshot,
      ModelPrepareTime now)>;

  using Services = ModelPreparePollServices;

  explicit ModelPreparePoll(QObject* parent = nullptr) : ModelPreparePoll(Services{}, parent) {}
  explicit ModelPreparePoll(Services services, QObject* parent = nullptr);
  ~ModelPreparePoll() override;

  void start();
  void stop();
  bool isRunning() const { return running_; }
  int scansStarted() const { return scans_; }

  // The estimates of one look: size over archive size for tiers with both. Pure.
  static std::map<ModelTierID, double> progressEstimates(
      const std::set<ModelTierID>& downloading, const std::map<ModelTierID, std::int64_t>& archiveSizes,
      const std::map<ModelTierID, ModelPrepareTempActivity>& activity);

 private:
  void tick(std::uint64_t run);
  void scheduleNext(std::uint64_t run);

  Services services_;
  bool running_ = false;
  std::uint64_t run_ = 0;
  platform::TimerId timer_ = 0;
  int scans_ = 0;
};

}  // namespace parly::app
