// The dictation's badge and input side, owned by the live-insert controller: the placement
// decision and its log line, the three delayed re-shows under one generation counter, the reaction
// to the user's own input, the workspace and focus observers and the input monitor's life. Every
// delay runs on the injected scheduler; every task checks its generation, the dictation's activity
// and whether the coordinator still exists, so a stale task never moves the badge.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "parly_app/insertion/badge_anchor.h"
#include "parly_app/live_insert/badge/badge_placement.h"
#include "parly_app/live_insert/badge/caret_mic_badge_view.h"
#include "parly_app/live_insert/badge/live_insert_input_monitor.h"
#include "parly_app/live_insert/badge/suppressed_hotkeys.h"
#include "parly_app/shell/logging.h"
#include "parly_platform/clock.h"
#include "parly_platform/input_monitor/focus_events.h"
#include "parly_platform/input_monitor/input_monitor.h"
#include "parly_platform/input_monitor/workspace_events.h"

namespace parly::app {

// What the coordinator reads of the controller's dictation state, and the one close it asks for.
class LiveInsertBadgeHost {
 public:
  virtual ~LiveInsertBadgeHost() = default;
  virtual bool isActive() const = 0;
  virtual bool stopping() const = 0;
  virtual std::string sessionID() const = 0;
  // The input-pause state is pausing, paused or resuming (not active).
  virtual bool inputPaused() const = 0;
  virtual bool pausedInputDirty() const = 0;
  virtual void setPausedInputDirty(bool dirty) = 0;
  virtual bool noApplyCloseInProgress() const = 0;
  virtual bool liveMetricsLoggingEnabled() const = 0;
  virtual void hardCloseLiveStreamWithoutApplyingFinal(const std::string& expectedSessionID,
                                                       const std::string& reason) = 0;
};

// The desktop services; every pointer may be null where the desktop lacks the service. All of them
// outlive the coordinator.
struct LiveInsertBadgeServices {
  CaretMicBadgeView& badge;
  platform::IScheduler& scheduler;
  FileLogWriter& log;
  // The focused text, the windows and the screens as they are now.
  std::function<BadgeDesktop()> desktop;
  platform::IInputMonitor* inputMonitor = nullptr;
  platform::IWorkspaceEvents* workspace = nullptr;
  platform::IFocusEvents* focusEvents = nullptr;
  // The verbose live-insert log switch; by default the environment's.
  std::function<bool()> verboseLogging;
};

class LiveInsertBadgeCoordinator {
 public:
  static constexpr std::chrono::milliseconds kReappearDelay{1200};
  static constexpr std::chrono::milliseconds kSettleProbeInterval{80};
  static constexpr int kSettleProbes = 14;
  static constexpr std::chrono::milliseconds kMissingFrontmostRetryDelay{120};

  LiveInsertBadgeCoordinator(LiveInsertBadgeHost& host, LiveInsertBadgeServices services);
  ~LiveInsertBadgeCoordinator();
  LiveInsertBadgeCoordinator(const LiveInsertBadgeCoordinator&) = delete;
  LiveInsertBadgeCoordinator& operator=(const LiveInsertBadgeCoordinator&) = delete;

  // Placement.
  void showCaretMicBadgeAtCurrentCaret(bool allowMissingFrontmostRetry);
  void logBadgePlacement(const BadgePlacement& placement, const std::optional<BadgeRect>& caretRect,
                         const std::optional<std::string>& hiddenReason, bool includeRectSummary);

  // Delayed re-shows: at most one pending, each scheduling or cancellation bumps the generation.
  void scheduleCaretMicBadgeReappear(std::chrono::milliseconds after);
  void scheduleSettledAnchoredReappear();
  void scheduleMissingFrontmostBadgeAnchorRetry();
  void cancelCaretMicBadgeReappear();

  // The user's own input.
  void handleUserInput(LiveInsertInputKind kind);
  void setInputMonitorSuppressedHotkeys(std::vector<InputMonitorSuppressedHotkey> list) {
    suppressedHotkeys_ = std::move(list);
  }
  const std::vector<InputMonitorSuppressedHotkey>& inputMonitorSuppressedHotkeys() const { return suppressedHotkeys_; }
  bool shouldSuppressDirtyInputHotkey(const platform::InputEvent& event) const;
  // Builds the monitor of the running dictation (nothing where the desktop has none); the stop
  // releases it.
  void startInputMonitor();
  void stopInputMonitor();
  bool hasInputMonitor() const { return inputMonitor_ != nullptr; }

  // Workspace and focus observers, for the life of one dictation.
  void startReanchorObservers();
  void stopReanchorObservers();
  void startFocusObserver(std::int32_t pid);
  void stopFocusObserver();
  std::int32_t focusObserverPID() const { return focusObserverPID_; }
  void workspaceChanged(platform::WorkspaceChange change);
  void focusedElementChanged();

  // The badge state within a dictation.
  CaretMicBadgeView& badge() { return services_.badge; }
  bool caretMicBadgeVisible() const { return visible_; }
  void setCaretMicBadgeVisible(bool visible) { visible_ = visible; }
  bool caretMicBadgeAnchored() const { return anchored_; }
  const std::optional<BadgeRect>& anchoredWindowRect() const { return anchoredWindowRect_; }
  bool hasPendingReappear() const { return reappearTask_ != 0; }
  std::uint64_t caretMicBadgeGeneration() const { return generation_; }
  AnchoredBadgeAppCache& anchoredBadgeAppCache() { return appCache_; }

 private:
  bool detailedLogging() const;
  bool taskMayRun(std::uint64_t generation) const;
  // Stores a freshly scheduled task as the one pending, after bumping the generation.
  std::uint64_t beginTask();
  void settleProbe(std::uint64_t generation, int probe);
  std::optional<BadgeRect> frontmostWindowRect(const BadgeDesktop& desktop);
  bool buttonPressed() const;
  bool frontmostPrefersAnchored(const BadgeDesktop& desktop);

  LiveInsertBadgeHost& host_;
  LiveInsertBadgeServices services_;

  bool visible_ = false;
  bool anchored_ = false;
  std::optional<BadgeRect> anchoredWindowRect_;
  std::optional<BadgeRect> settleProbeRect_;
  platform::TimerId reappearTask_ = 0;
  std::uint64_t generation_ = 0;
  AnchoredBadgeAppCache appCache_;

  std::vector<InputMonitorSuppressedHotkey> suppressedHotkeys_;
  std::unique_ptr<LiveInsertInputMonitor> inputMonitor_;
  std::optional<platform::WorkspaceListenerId> workspaceListener_;
  std::unique_ptr<platform::FocusSubscription> focusObserver_;
  std::int32_t focusObserverPID_ = 0;
  // What the scheduled tasks and observers' callbacks hold: gone with the coordinator, and it
  // takes them with it (declared last, so it goes before the members those callbacks use).
  QObject context_;
};

}  // namespace parly::app
