// The activity store's operations, the staging-entry scan and the view policy. The scan never
// follows symbolic links and treats anything it cannot read as nothing seen.
#include "parly_app/models/model_prepare_progress.h"

#include <sys/stat.h>

#include <algorithm>

namespace parly::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Turns file-system traces and explicit marks into a snapshot of what each tier is doing, and
// picks one phase to show. `activeDownloadActivity` sums the staging entries of each in-flight
// tier and says whether they show life; `reconcileDownloads` takes such a result and confirms,
// keeps or drops each downloading tier. Each store operation edits a copy of the snapshot and
// hands it to `publish`, so listeners see one complete state per call. The scan and the policy
// keep no state: the time, earlier sizes and confirmed tiers come in as arguments.
struct EntryFacts {
  bool ok = false;
  bool isDirectory = false;
  bool isRegular = false;
  std::int64_t size = 0;
  ModelPrepareTime modified;
};

// `lstat` describes a link itself, so a symbolic link comes back as neither directory nor regular
// file. On failure `ok` stays false and the other fields keep their defaults, so callers must test
// `ok` first.
EntryFacts lstatFacts(const fs::path& path) {
  struct stat st {};
  EntryFacts facts;
  if (::lstat(path.c_str(), &st) != 0) return facts;
  facts.ok = true;
  facts.isDirectory = S_ISDIR(st.st_mode);
  facts.isRegular = S_ISREG(st.st_mode);
  facts.size = static_cast<std::int64_t>(st.st_size);
  facts.modified = ModelPrepareTime(std::chrono::duration_cast<ModelPrepareTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return facts;
}

// Walks a folder without following links; unreadable entries are skipped.
template <typename F>
void walk(const fs::path& folder, F&& visit) {
  std::error_code ec;
  // Without the option to follow directory links the iterator lists a link but does not enter it.
  // The error-code overload turns a folder that cannot be opened into an empty walk instead of an
  // exception.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    if (!visit(it->path())) return;
  }
}

// Adds up file lengths, not disk blocks, so a file extended to its full length in advance counts
// in full before its data arrives. Links and directories add nothing.
std::int64_t directorySizeBytes(const fs::path& folder) {
  std::int64_t total = 0;
  walk(folder, [&](const fs::path& p) {
    const EntryFacts f = lstatFacts(p);
    if (f.ok && f.isRegular) total += f.size;
    return true;
  });
  return total;
}

bool directoryHasRecentChild(const fs::path& folder, std::optional<ModelPrepareTime> startedAt, ModelPrepareTime now,
                             milliseconds window) {
  bool found = false;
  walk(folder, [&](const fs::path& p) {
    const EntryFacts f = lstatFacts(p);
    // A nested folder's own modification time is no evidence; only what lies inside it counts.
    if (!f.ok || f.isDirectory) return true;
    if (ModelPrepareFileProgress::isRecent(f.modified, startedAt, now, window)) found = true;
    // Returning false ends the walk, so a large tree is read only up to the first recent file.
    return !found;
  });
  return found;
}

// Clears the six download fields together, so no start time or progress is left for a later
// download of the tier to inherit. The optimisation fields are not touched.
void dropTier(ModelPrepareActivitySnapshot& s, ModelTierID tier) {
  s.downloadingTiers.erase(tier);
  s.confirmedDownloadTiers.erase(tier);
  s.downloadStartedAt.erase(tier);
  s.downloadLastConfirmedAt.erase(tier);
  s.downloadProgress.erase(tier);
  s.downloadTempSizes.erase(tier);
}

}  // namespace

ModelPrepareActivityStore& ModelPrepareActivityStore::shared() {
  static auto* store = new ModelPrepareActivityStore();
  return *store;
}

void ModelPrepareActivityStore::publish(ModelPrepareActivitySnapshot next) {
  // The snapshot is replaced before the signal, so a directly connected slot that calls
  // `snapshot()` reads the new state. The signal goes out even when nothing differs.
  snapshot_ = std::move(next);
  emit changed();
}

void ModelPrepareActivityStore::markDownloadStarted(ModelTierID tier, ModelPrepareTime at) {
  auto s = snapshot_;
  // A second start of a running download keeps its first start time and its progress; only a tier
  // not yet downloading begins afresh.
  if (!s.downloadingTiers.contains(tier)) {
    s.downloadStartedAt[tier] = at;
    s.downloadLastConfirmedAt.erase(tier);
    s.downloadProgress.erase(tier);
    s.downloadTempSizes.erase(tier);
  }
  s.downloadingTiers.insert(tier);
  publish(std::move(s));
}

void ModelPrepareActivityStore::markDownloadFinished(ModelTierID tier) {
  auto s = snapshot_;
  dropTier(s, tier);
  publish(std::move(s));
}

void ModelPrepareActivityStore::clearDownloadActivity() {
  auto s = snapshot_;
  s.downloadingTiers.clear();
  s.confirmedDownloadTiers.clear();
  s.downloadStartedAt.clear();
  s.downloadLastConfirmedAt.clear();
  s.downloadProgress.clear();
  s.downloadTempSizes.clear();
  publish(std::move(s));
}

void ModelPrepareActivityStore::markLiveOptimisationStarted(ModelTierID tier) {
  auto s = snapshot_;
  s.liveOptimisationTaskTier = tier;
  s.optimisingTier = tier;
  publish(std::move(s));
}

void ModelPrepareActivityStore::markLiveOptimisationFinished(ModelTierID tier) {
  auto s = snapshot_;
  // A finish for a tier that is not the live task leaves that task in place: with enhanced
  // running, finishing balanced changes nothing here.
  if (s.liveOptimisationTaskTier == tier) s.liveOptimisationTaskTier.reset();
  // Once no live task is left, the tier last reported through `reconcileLiveOptimisation` shows
  // again.
  s.optimisingTier = s.liveOptimisationTaskTier ? s.liveOptimisationTaskTier : s.statusOptimisingTier;
  publish(std::move(s));
}

void ModelPrepareActivityStore::reconcileLiveOptimisation(std::optional<ModelTierID> statusOptimisingTier) {
  auto s = snapshot_;
  s.statusOptimisingTier = statusOptimisingTier;
  s.optimisingTier = s.liveOptimisationTaskTier ? s.liveOptimisationTaskTier : statusOptimisingTier;
  publish(std::move(s));
}

void ModelPrepareActivityStore::reconcileDownloads(const std::map<ModelTierID, ModelPrepareTempActivity>& tempActivity,
                                                   const std::map<ModelTierID, double>& progressEstimates,
                                                   ModelPrepareTime now, milliseconds startGrace,
                                                   milliseconds inactiveTimeout) {
  auto s = snapshot_;
  // A copy is walked because `dropTier` erases from `s.downloadingTiers` inside the loop, which
  // would invalidate the iterator.
  const auto tiers = s.downloadingTiers;
  for (ModelTierID tier : tiers) {
    if (auto e = progressEstimates.find(tier); e != progressEstimates.end()) {
      // The cap keeps an estimate from looking complete before the download is marked finished,
      // and the maximum below stops it falling: 1.2 is stored as 0.95, and 0.40 after 0.55 stays
      // 0.55.
      const double clamped = std::clamp(e->second, 0.0, 0.95);
      const auto present = s.downloadProgress.find(tier);
      s.downloadProgress[tier] = std::max(clamped, present == s.downloadProgress.end() ? 0.0 : present->second);
    }
    const auto activity = tempActivity.find(tier);
    if (activity != tempActivity.end()) s.downloadTempSizes[tier] = activity->second.sizeBytes;
    const auto started = s.downloadStartedAt.find(tier);
    // Without a recorded start the download counts as started in the distant past.
    const bool hasStart = started != s.downloadStartedAt.end();
    if (activity != tempActivity.end() && activity->second.confirmsActivity) {
      s.confirmedDownloadTiers.insert(tier);
      s.downloadLastConfirmedAt[tier] = now;
      continue;
    }
    // Staging entries may not exist yet just after the start, so a tier within the grace period is
    // kept even with none. This test must come before the drop below.
    if (hasStart && now - started->second <= startGrace) continue;
    // After the grace period a missing entry drops the tier at once, without waiting for
    // `inactiveTimeout`.
    if (activity == tempActivity.end()) {
      dropTier(s, tier);
      continue;
    }
    const auto confirmed = s.downloadLastConfirmedAt.find(tier);
    const bool hasConfirmed = confirmed != s.downloadLastConfirmedAt.end();
    // Silence is measured from the last confirmation, or from the start if there was none. With a
    // time-out of 30 s and a confirmation at 100 s, the tier is kept at 129 s and dropped at 130
    // s.
    std::optional<ModelPrepareTime> since;
    if (hasConfirmed) {
      since = confirmed->second;
    } else if (hasStart) {
      since = started->second;
    }
    if (!since || now - *since >= inactiveTimeout) {
      dropTier(s, tier);
      continue;
    }
    if (hasConfirmed) s.confirmedDownloadTiers.insert(tier);
  }
  publish(std::move(s));
}

std::optional<ModelTierID> ModelPrepareFileProgress::tierOfStagingEntry(const std::string& name) {
  if (!name.ends_with(".download") && !name.ends_with(".extract")) return std::nullopt;
  if (name.find("mxfp8") != std::string::npos) return ModelTierID::enhanced;
  if (name.find("4bit") != std::string::npos) return ModelTierID::balanced;
  return std::nullopt;
}

bool ModelPrepareFileProgress::isRecent(ModelPrepareTime modified, std::optional<ModelPrepareTime> startedAt,
                                        ModelPrepareTime now, milliseconds recencyWindow) {
  // With a window of 10 s, a start at 100 s and now at 105 s, times from 98 s to 106 s pass; 97 s
  // is too early for this download and 107 s too far ahead.
  if (modified > now + std::chrono::seconds(1)) return false;
  if (now - modified > recencyWindow) return false;
  if (startedAt && modified < *startedAt - std::chrono::seconds(2)) return false;
  return true;
}

std::map<ModelTierID, ModelPrepareTempActivity> ModelPrepareFileProgress::activeDownloadActivity(
    const std::vector<fs::path>& roots, const std::set<ModelTierID>& inFlightTiers,
    const std::map<ModelTierID, ModelPrepareTime>& startedAt, const std::map<ModelTierID, std::int64_t>& previousSizes,
    ModelPrepareTime now, milliseconds recencyWindow) {
  std::map<ModelTierID, ModelPrepareTempActivity> out;
  if (inFlightTiers.empty()) return out;
  std::map<ModelTierID, std::int64_t> totals;
  std::map<ModelTierID, bool> recent;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // A root that cannot be opened is passed over, and the remaining roots still count.
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      const auto tier = tierOfStagingEntry(name);
      if (!tier || !inFlightTiers.contains(*tier)) continue;
      const auto start = startedAt.find(*tier);
      const std::optional<ModelPrepareTime> started =
          start == startedAt.end() ? std::nullopt : std::optional<ModelPrepareTime>(start->second);
      const EntryFacts facts = lstatFacts(it->path());
      std::int64_t size = 0;
      bool isRecentEntry = false;
      if (facts.ok && facts.isDirectory) {
        size = directorySizeBytes(it->path());
        isRecentEntry = directoryHasRecentChild(it->path(), started, now, recencyWindow);
      } else {
        size = facts.ok ? facts.size : 0;
        isRecentEntry = facts.ok && isRecent(facts.modified, started, now, recencyWindow);
      }
      // The tier is entered even when the size is 0, because `reconcileDownloads` treats an entry
      // without activity more leniently than no entry at all.
      totals[*tier] += size;
      recent[*tier] = recent[*tier] || isRecentEntry;
    }
  }
  for (const auto& [tier, total] : totals) {
    const auto previous = previousSizes.find(tier);
    // A change in either direction is a sign of life: 500 bytes before and 700 now confirms even
    // with old modification times. Without a previous size only recency can confirm.
    const bool changed = previous != previousSizes.end() && previous->second != total;
    out[tier] = {total, recent[tier] || changed};
  }
  return out;
}

ModelPrepareDecision ModelPreparePolicy::decide(const std::set<ModelTierID>& confirmed, bool calibrating,
                                                std::optional<ModelTierID> activeTier,
                                                std::optional<ModelTierID> selection) {
  // A named tier shows only its own work; a download of the other tier leaves the decision idle.
  if (selection) {
    if (confirmed.contains(*selection)) return {ModelPreparePhase::downloading, selection};
    if (calibrating && activeTier == selection) return {ModelPreparePhase::optimising, selection};
    return {};
  }
  // In automatic mode the active tier comes first, then enhanced, then balanced. The active tier
  // may appear twice, which is harmless as the first match returns.
  std::vector<ModelTierID> order;
  if (activeTier) order.push_back(*activeTier);
  order.push_back(ModelTierID::enhanced);
  order.push_back(ModelTierID::balanced);
  for (ModelTierID tier : order) {
    if (confirmed.contains(tier)) return {ModelPreparePhase::downloading, tier};
  }
  if (calibrating) return {ModelPreparePhase::optimising, activeTier};
  return {};
}

ModelPrepareDecision ModelPreparePolicy::decide(const std::set<ModelTierID>& confirmed, bool calibrating,
                                                std::optional<ModelTierID> activeTier,
                                                ModelQualityPreference selection) {
  // Any preference other than these two leaves the tier empty, which the other overload reads as
  // automatic.
  std::optional<ModelTierID> tier;
  if (selection == ModelQualityPreference::balanced) tier = ModelTierID::balanced;
  if (selection == ModelQualityPreference::enhanced) tier = ModelTierID::enhanced;
  return decide(confirmed, calibrating, activeTier, tier);
}

}  // namespace parly::app
