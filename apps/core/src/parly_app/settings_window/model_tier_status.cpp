/*
 * Turns model inventory, download plan and preparation activity into the texts and progress the
 * settings show. The two stores run their commands on a serial queue, post the result to the main
 * thread and accept it only if no newer refresh has begun. The poll works as a chain: a tick takes
 * a snapshot, a background scan measures the downloads, and its completion updates the activity
 * store and arms the next tick. State of the stores and the poll is changed on the main thread,
 * with generation and run numbers sorting out late results.
 */
#include "parly_app/settings_window/model_tier_status.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <cmath>

#include "parly_app/onboarding/preflight.h"
#include "parly_app/shell/background.h"

namespace parly::app {

namespace {
bool hasReason(const ManagedModelDownloadPlan& plan, std::string_view reason) {
  return std::ranges::find(plan.reasons, reason) != plan.reasons.end();
}

bool readyModel(const ModelCacheInventory& inventory, std::string_view tier) {
  return std::ranges::any_of(inventory.models, [&](const auto& m) { return m.tier == tier && m.runtimeReady; });
}

// Results reach the main thread through the application object's queue.
template <typename F>
void onMainThread(F&& work) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<F>(work), Qt::QueuedConnection);
}
}  // namespace

std::string displayName(ModelTierID tier) {
  return tier == ModelTierID::enhanced ? "Enhanced" : "Balanced";
}

std::string ModelTierSettingsStatus::cachedTiersText() const {
  // Balanced also counts as ready when just the fallback is available; Enhanced has no such
  // substitute.
  const bool balanced = readyModel(inventory, "balanced") || inventory.q4FallbackAvailable;
  const bool enhanced = readyModel(inventory, "enhanced");
  return std::string("Balanced ") + (balanced ? "ready" : "not cached") + " \u00B7 " + "Enhanced " +
         (enhanced ? "ready" : "not cached");
}

std::string ModelTierSettingsStatus::downloadText() const {
  // A first download outranks a background one when the plan holds both.
  if (plan.firstDownloadTier) return "Preparing " + displayName(*plan.firstDownloadTier);
  if (plan.backgroundDownloadTier) return displayName(*plan.backgroundDownloadTier) + " will prepare in the background";
  return "No model download needed";
}

std::optional<std::string> ModelTierSettingsStatus::pressureDowngradeText() const {
  if (plan.targetActiveTier != ModelTierID::balanced) return std::nullopt;
  // Unknown pressure is tested first, so it decides the text even if the plan lists other pressure
  // reasons as well.
  if (hasReason(plan, "memory_pressure_unknown")) return "Using Balanced until memory pressure is available.";
  if (hasReason(plan, "memory_pressure_not_normal") || hasReason(plan, "enhanced_blocked_by_pressure")) {
    return "Using Balanced until memory pressure drops.";
  }
  return std::nullopt;
}

std::string ModelTierSettingsStatus::activeText() const {
  // A missing active tier and a name that does not parse both read as "Not active".
  const auto tier = inventory.activeTier ? modelTierFromRaw(*inventory.activeTier) : std::nullopt;
  return tier ? displayName(*tier) : "Not active";
}

std::string ModelTierSettingsStatus::plannedText() const {
  return plan.targetActiveTier == ModelTierID::enhanced ? "Enhanced" : "Balanced";
}

std::string ModelTierSettingsStatus::fallbackText() const {
  return inventory.q4FallbackAvailable ? "Balanced fallback ready" : "Balanced fallback missing";
}

bool ModelTierSettingsStatus::showsDownloadSpinner() const {
  return plan.firstDownloadTier.has_value() || plan.backgroundDownloadTier.has_value();
}

// Status store ------------------------------------------------------------------------------------

ModelTierSettingsStatusStore::ModelTierSettingsStatusStore(std::shared_ptr<const ModelCommanding> commands,
                                                           QObject* parent)
    : QObject(parent), commands_(commands ? std::move(commands) : std::make_shared<SidecarModelCommands>()) {}

void ModelTierSettingsStatusStore::refresh(ModelQualityPreference setting) {
  // Numbers this request: if refresh runs again and makes the count 5, the result that captured 4
  // is dropped on arrival, whatever it holds.
  const std::int64_t generation = ++generation_;
  if (loadState_.kind != ModelTierSettingsStatusLoadState::Kind::loaded) {
    loadState_ = ModelTierSettingsStatusLoadState::loading();
    emit changed();
  }
  // The guarded pointer turns null when the store is destroyed, so a result still queued on the
  // main thread then does nothing. The worker only carries it along and never looks through it.
  QPointer<ModelTierSettingsStatusStore> self(this);
  queue_.post([commands = commands_, setting, generation, self] {
    // A placeholder, since the type needs a value; each path below overwrites it. The plan is
    // requested only after the inventory has loaded, and the first failure becomes the result.
    std::expected<ModelTierSettingsStatus, common::Error> result = std::unexpected(common::Error("not run"));
    if (auto inventory = commands->loadInventory()) {
      if (auto plan = commands->planModelTiers(setting, false)) {
        result = ModelTierSettingsStatus{std::move(*inventory), std::move(*plan)};
      } else {
        result = std::unexpected(plan.error());
      }
    } else {
      result = std::unexpected(inventory.error());
    }
    onMainThread([self, generation, result = std::move(result)] {
      if (!self || self->generation_ != generation) return;
      // The command's own failure text is not shown here.
      self->loadState_ = result ? ModelTierSettingsStatusLoadState::loaded(*result)
                                : ModelTierSettingsStatusLoadState::failed(std::string(kModelStatusUnavailable));
      emit self->changed();
    });
  });
}

// Policy store ------------------------------------------------------------------------------------

ModelTierUIPolicyStore::ModelTierUIPolicyStore(std::optional<ModelTierUIPolicy> initialPolicy, Loader loadPolicy,
                                               QObject* parent)
    : QObject(parent), loadPolicy_(std::move(loadPolicy)), policy_(std::move(initialPolicy)) {
  // An empty loader would throw when called on the worker, so the default is filled in here once.
  if (!loadPolicy_) {
    loadPolicy_ = [] { return SidecarModelCommands().loadModelTierUIPolicy(); };
  }
}

void ModelTierUIPolicyStore::refresh() {
  const std::int64_t generation = ++generation_;
  QPointer<ModelTierUIPolicyStore> self(this);
  queue_.post([load = loadPolicy_, generation, self] {
    auto result = load();
    onMainThread([self, generation, result = std::move(result)] {
      // A failed load emits nothing and leaves the policy as it was, unlike the status store,
      // which switches to its failed state.
      if (!self || self->generation_ != generation || !result) return;
      self->policy_ = *result;
      emit self->changed();
    });
  });
}

// Presentation ------------------------------------------------------------------------------------

ModelPreparePresentation modelPreparePresentation(const ModelPrepareActivitySnapshot& snapshot,
                                                  ModelQualityPreference selection) {
  const auto decision = ModelPreparePolicy::decide(snapshot.confirmedDownloadTiers, snapshot.optimisingTier.has_value(),
                                                   snapshot.optimisingTier, selection);
  // Other phases, optimising among them, give the empty presentation and therefore no ring.
  if (decision.phase != ModelPreparePhase::downloading || !decision.tier) return {};
  ModelPreparePresentation p;
  p.isPreparing = true;
  p.tier = decision.tier;
  // A download without an estimate yet keeps progress empty, and the tool tip then leaves out the
  // percentage.
  if (auto it = snapshot.downloadProgress.find(*decision.tier); it != snapshot.downloadProgress.end()) {
    p.progress = it->second;
  }
  return p;
}

std::string modelPrepareTooltip(const ModelPreparePresentation& presentation) {
  if (!presentation.isPreparing) return {};
  if (!presentation.progress) return "Preparing\u2026";
  // Progress is a fraction: 0.426 becomes 42.6 and shows as 43%.
  const long percent = std::lround(*presentation.progress * 100.0);
  return std::to_string(percent) + "% Preparing\u2026";
}

// Poll --------------------------------------------------------------------------------------------

ModelPreparePoll::ModelPreparePoll(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
  // Each service left empty gets its default here, so the rest of the class uses them without
  // checks.
  if (!services_.activity) services_.activity = &ModelPrepareActivityStore::shared();
  if (!services_.archiveSizes) services_.archiveSizes = &ModelMirrorArchiveSizeStore::shared();
  if (!services_.scheduler) services_.scheduler = &platform::mainScheduler();
  if (!services_.clock) services_.clock = &platform::systemClock();
  if (!services_.roots) services_.roots = [] { return Preflight::modelRoots(); };
  if (!services_.scan) {
    services_.scan = [](const std::vector<std::filesystem::path>& roots, const ModelPrepareActivitySnapshot& s,
                        ModelPrepareTime now) {
      return ModelPrepareFileProgress::activeDownloadActivity(roots, s.downloadingTiers, s.downloadStartedAt,
                                                              s.downloadTempSizes, now, kRecencyWindow);
    };
  }
}

ModelPreparePoll::~ModelPreparePoll() {
  // The timer callback holds a bare this, so it has to be cancelled before the object is gone.
  stop();
}

void ModelPreparePoll::start() {
  if (running_) return;
  running_ = true;
  // Ticks and scan results carry this number, so those of an earlier run are told apart even after
  // a quick stop and start.
  const auto run = ++run_;
  // The first look happens at once, as the tab comes on screen.
  timer_ = services_.scheduler->schedule(std::chrono::milliseconds(0), [this, run] { tick(run); });
}

void ModelPreparePoll::stop() {
  if (!running_) return;
  running_ = false;
  ++run_;  // a scan in flight finds its run gone and is dropped
  if (timer_) services_.scheduler->cancel(timer_);
  timer_ = 0;
}

void ModelPreparePoll::scheduleNext(std::uint64_t run) {
  // Called only once a look is finished, so within one run scans never overlap, and a slow scan
  // delays the next look.
  if (!running_ || run != run_) return;
  timer_ = services_.scheduler->schedule(kPeriod, [this, run] { tick(run); });
}

std::map<ModelTierID, double> ModelPreparePoll::progressEstimates(
    const std::set<ModelTierID>& downloading, const std::map<ModelTierID, std::int64_t>& archiveSizes,
    const std::map<ModelTierID, ModelPrepareTempActivity>& activity) {
  std::map<ModelTierID, double> estimates;
  for (auto tier : downloading) {
    const auto size = archiveSizes.find(tier);
    const auto seen = activity.find(tier);
    // Tiers lacking a positive archive size or a seen staging entry get no estimate, which also
    // rules out dividing by zero. For example, 150 bytes of 600 give 0.25.
    if (size == archiveSizes.end() || size->second < 1 || seen == activity.end()) continue;
    estimates[tier] = static_cast<double>(seen->second.sizeBytes) / static_cast<double>(size->second);
  }
  return estimates;
}

void ModelPreparePoll::tick(std::uint64_t run) {
  // This timer has fired, so its id is cleared and stop() will not cancel a spent one.
  timer_ = 0;
  if (!running_ || run != run_) return;
  const ModelPrepareActivitySnapshot snapshot = services_.activity->snapshot();
  // With nothing downloading the scan and the size refresh are skipped, but the loop goes on and
  // notices a later download.
  if (snapshot.downloadingTiers.empty()) {
    scheduleNext(run);
    return;
  }
  services_.archiveSizes->refreshIfNeeded();
  const auto roots = services_.roots();
  const ModelPrepareTime now = services_.clock->now();
  ++scans_;
  // The file-system scan leaves the main thread; the loop waits for it before touching the stores.
  runInBackground(
      this, [roots, snapshot, now, scan = services_.scan] { return scan(roots, snapshot, now); },
      [this, run, snapshot](std::map<ModelTierID, ModelPrepareTempActivity> activity) {
        // stop() may have run during the scan; returning here also ends the old chain, as nothing
        // schedules its next tick.
        if (!running_ || run != run_) return;
        const auto estimates =
            progressEstimates(snapshot.downloadingTiers, services_.archiveSizes->archiveSizes(), activity);
        // The clock is read again because the scan took time since the tick. The estimates cover
        // the tiers of the snapshot the scan worked from, not those downloading by now.
        services_.activity->reconcileDownloads(activity, estimates, services_.clock->now(), kStartGrace,
                                               kInactiveTimeout);
        scheduleNext(run);
      });
}

}  // namespace parly::app
