// The badge's placement, delayed re-shows, input reaction and observers.
#include "parly_app/live_insert/badge/badge_coordinator.h"

#include <cmath>

#include "parly_app/live_insert/diagnostics.h"
#include "parly_app/shell/while_alive.h"

namespace parly::app {

// Decides where the dictation badge appears and when it hides and returns. Input, workspace and
// focus callbacks arrive here; most hide the badge and schedule a later placement, which looks at
// the desktop afresh and picks caret, window anchor or hidden. The delayed paths share one task
// slot and one generation number, so starting any of them ends the previous one. `visible_`,
// `anchored_` and the remembered window rectangle record the last placement and steer how later
// events are handled. The observers and the input monitor are started and stopped separately from
// placement.
LiveInsertBadgeCoordinator::LiveInsertBadgeCoordinator(LiveInsertBadgeHost& host, LiveInsertBadgeServices services)
    : host_(host), services_(std::move(services)) {
  if (!services_.verboseLogging) services_.verboseLogging = [] { return shouldLogVerboseLiveInsert(); };
}

LiveInsertBadgeCoordinator::~LiveInsertBadgeCoordinator() {
  if (reappearTask_ != 0) services_.scheduler.cancel(reappearTask_);
  stopInputMonitor();
  stopReanchorObservers();
}

bool LiveInsertBadgeCoordinator::detailedLogging() const {
  return host_.liveMetricsLoggingEnabled() || services_.verboseLogging();
}

bool LiveInsertBadgeCoordinator::frontmostPrefersAnchored(const BadgeDesktop& desktop) {
  return appCache_.frontmostAppPrefersAnchoredBadge(frontmostAppIdentity(desktop.windows));
}

// Tries the focused caret, then the pointer, and looks for a window anchor only when neither gives
// a rectangle or the frontmost app prefers an anchored badge.
void LiveInsertBadgeCoordinator::showCaretMicBadgeAtCurrentCaret(bool allowMissingFrontmostRetry) {
  const BadgeDesktop desktop = services_.desktop();
  const std::string session = host_.sessionID();
  std::optional<BadgeRect> caret;
  if (!frontmostPrefersAnchored(desktop)) {
    caret = currentFocusedCaretScreenRect(services_.log, desktop, session);
    // No caret and no field extents: near the pointer, where the user is looking.
    if (!caret) caret = currentPointerBadgeRect(desktop);
  }
  const bool detailed = detailedLogging();

  BadgePlacement placement = BadgePlacement::hidden();
  std::optional<BadgeAnchorLookup> lookup;
  if (caret) {
    placement = BadgePlacement::caret(*caret);
  } else {
    lookup = frontmostWindowBadgeAnchorLookup(detailed ? &services_.log : nullptr, session, desktop);
    if (lookup->anchor) placement = BadgePlacement::anchored(*lookup->anchor);
  }
  // The retry passes false here, so a second miss falls through and hides the badge instead of
  // scheduling again.
  if (allowMissingFrontmostRetry && placement.mode == BadgePlacement::Mode::hidden && lookup && lookup->diagnostics &&
      !lookup->diagnostics->frontmostPIDPresent) {
    scheduleMissingFrontmostBadgeAnchorRetry();
    return;
  }
  const std::optional<std::string> hiddenReason =
      lookup ? badgeHiddenReason(lookup->diagnostics, lookup->topWindowDiagnostics) : std::nullopt;
  logBadgePlacement(placement, caret, hiddenReason, detailed);

  switch (placement.mode) {
    case BadgePlacement::Mode::caret:
      services_.badge.show(placement.caretRect);
      visible_ = true;
      anchored_ = false;
      anchoredWindowRect_.reset();
      break;
    case BadgePlacement::Mode::anchored: {
      const BadgeAnchor& anchor = *placement.anchor;
      // The second argument of `showAnchored` is false only when an anchored badge is already
      // showing for a window at nearly the same rectangle. Any earlier hide clears `visible_` and
      // makes it true again.
      const bool same =
          visible_ && anchored_ && anchoredWindowRect_ && rectsClose(anchor.windowRect, *anchoredWindowRect_);
      services_.badge.showAnchored(anchor.rect, !same);
      visible_ = true;
      anchored_ = true;
      anchoredWindowRect_ = anchor.windowRect;
      break;
    }
    case BadgePlacement::Mode::hidden:
      services_.badge.hide();
      visible_ = false;
      anchored_ = false;
      anchoredWindowRect_.reset();
      break;
  }
}

void LiveInsertBadgeCoordinator::logBadgePlacement(const BadgePlacement& placement,
                                                   const std::optional<BadgeRect>& caretRect,
                                                   const std::optional<std::string>& hiddenReason,
                                                   bool includeRectSummary) {
  services_.log.writeLine(
      badgePlacementLogLine(host_.sessionID(), placement, caretRect, hiddenReason, includeRectSummary));
}

std::uint64_t LiveInsertBadgeCoordinator::beginTask() {
  // The new number makes an already dispatched callback fail `taskMayRun`, even if cancelling its
  // timer comes too late.
  ++generation_;
  if (reappearTask_ != 0) services_.scheduler.cancel(reappearTask_);
  reappearTask_ = 0;
  return generation_;
}

bool LiveInsertBadgeCoordinator::taskMayRun(std::uint64_t generation) const {
  return generation == generation_ && host_.isActive() && !host_.stopping();
}

bool LiveInsertBadgeCoordinator::buttonPressed() const {
  return services_.inputMonitor != nullptr && services_.inputMonitor->anyButtonPressed();
}

void LiveInsertBadgeCoordinator::scheduleCaretMicBadgeReappear(std::chrono::milliseconds after) {
  const std::uint64_t generation = beginTask();
  auto reappear = [this, generation, after] {
    if (!taskMayRun(generation)) return;
    // The timer has fired, so its id is cleared before anything below schedules or cancels
    // another.
    reappearTask_ = 0;
    // While a mouse button is held the whole delay starts over, so the badge does not return in
    // the middle of a drag or selection.
    if (buttonPressed()) {
      scheduleCaretMicBadgeReappear(after);
      return;
    }
    showCaretMicBadgeAtCurrentCaret(true);
  };
  reappearTask_ = services_.scheduler.schedule(after, whileAlive(&context_, std::move(reappear)));
}

std::optional<BadgeRect> LiveInsertBadgeCoordinator::frontmostWindowRect(const BadgeDesktop& desktop) {
  const auto active = desktop.windows.activeWindow();
  const std::optional<std::int32_t> pid = active ? active->pid : std::nullopt;
  if (!pid || *pid <= 0) return std::nullopt;
  const auto summary = badgeWindowAnchorSummary(pid, desktop.windows.windowList());
  if (!summary.windowRect) return std::nullopt;
  return screenRectFromDesktop(*summary.windowRect, desktop.screens);
}

void LiveInsertBadgeCoordinator::scheduleSettledAnchoredReappear() {
  const std::uint64_t generation = beginTask();
  // Without the reset, a rectangle left from an earlier run could match the first probe and show
  // the badge too soon.
  settleProbeRect_.reset();
  reappearTask_ = services_.scheduler.schedule(
      kSettleProbeInterval, whileAlive(&context_, [this, generation] { settleProbe(generation, 1); }));
}

// Waits for the frontmost window to stop moving: two successive probes must read nearly the same
// rectangle. With x at 100, 140 and 140, the third probe shows the badge, about 240 ms after
// scheduling.
void LiveInsertBadgeCoordinator::settleProbe(std::uint64_t generation, int probe) {
  if (!taskMayRun(generation)) return;
  reappearTask_ = 0;
  if (buttonPressed()) {
    // Forgetting the rectangle means two fresh readings are needed after the button is released.
    settleProbeRect_.reset();
  } else {
    const auto rect = frontmostWindowRect(services_.desktop());
    if (rect && settleProbeRect_ && rectsClose(*rect, *settleProbeRect_)) {
      showCaretMicBadgeAtCurrentCaret(true);
      return;
    }
    settleProbeRect_ = rect;
  }
  // The wait is bounded: after 14 probes of 80 ms, about 1.1 seconds, the badge is placed even if
  // the window still moves or has no rectangle.
  if (probe >= kSettleProbes) {
    showCaretMicBadgeAtCurrentCaret(true);
    return;
  }
  // The next probe keeps the same generation instead of calling `beginTask`, so the chain stays
  // one task that any other scheduling or cancellation ends.
  reappearTask_ = services_.scheduler.schedule(
      kSettleProbeInterval, whileAlive(&context_, [this, generation, probe] { settleProbe(generation, probe + 1); }));
}

void LiveInsertBadgeCoordinator::scheduleMissingFrontmostBadgeAnchorRetry() {
  const std::uint64_t generation = beginTask();
  if (detailedLogging()) {
    services_.log.writeLine("session=" + host_.sessionID() +
                            " badge anchor retry scheduled reason=frontmost_pid_absent");
  }
  auto retry = [this, generation] {
    if (!taskMayRun(generation)) return;
    reappearTask_ = 0;
    showCaretMicBadgeAtCurrentCaret(false);
  };
  reappearTask_ = services_.scheduler.schedule(kMissingFrontmostRetryDelay, whileAlive(&context_, std::move(retry)));
}

void LiveInsertBadgeCoordinator::cancelCaretMicBadgeReappear() {
  // Starting a task without scheduling one leaves the slot empty and outdates whatever was
  // pending.
  beginTask();
}

void LiveInsertBadgeCoordinator::handleUserInput(LiveInsertInputKind kind) {
  if (!host_.isActive() || host_.stopping()) return;
  if (host_.inputPaused()) {
    const std::string session = host_.sessionID();
    // The line is written only on the first input of a pause, before the flag is set; later input
    // finds it already set.
    if (!host_.pausedInputDirty()) services_.log.writeLine("session=" + session + " paused input marked dirty");
    host_.setPausedInputDirty(true);
    if (!host_.noApplyCloseInProgress()) host_.hardCloseLiveStreamWithoutApplyingFinal(session, "paused_user_input");
    return;
  }
  if (kind == LiveInsertInputKind::mouseUp) {
    // This state follows a drag that hid an anchored badge, since hiding leaves `anchored_` true.
    // Releasing the button replaces the 1200 ms wait with the shorter settle probes.
    if (anchored_ && !visible_ && reappearTask_ != 0) scheduleSettledAnchoredReappear();
    return;
  }
  if (anchored_) {
    // An anchored badge does not sit at the text, so typing and clicks leave it alone; only a drag
    // that may be moving its window matters.
    if (kind != LiveInsertInputKind::mouseDrag || !visible_ || !anchoredWindowRect_) return;
    const auto rect = frontmostWindowRect(services_.desktop());
    if (!rect) return;
    // Up to 2 pixels on each axis counts as standing still: from x = 100, a window at 102 keeps
    // the badge and one at 103 hides it.
    if (std::abs(rect->x - anchoredWindowRect_->x) <= 2 && std::abs(rect->y - anchoredWindowRect_->y) <= 2) return;
  }
  if (visible_) {
    services_.badge.hide();
    visible_ = false;
  }
  // Reached even when the badge is already hidden, so continued typing keeps pushing the return
  // back by the full delay.
  scheduleCaretMicBadgeReappear(kReappearDelay);
}

bool LiveInsertBadgeCoordinator::shouldSuppressDirtyInputHotkey(const platform::InputEvent& event) const {
  // The `app::` qualifier is needed because the member of the same name hides the free function.
  return app::shouldSuppressDirtyInputHotkey(suppressedHotkeys_, event.carbonKeyCode, event.modifierWord);
}

void LiveInsertBadgeCoordinator::startInputMonitor() {
  inputMonitor_ = LiveInsertInputMonitor::create(
      services_.log, host_.sessionID(), services_.inputMonitor, services_.scheduler,
      whileAlive(&context_, [this](const platform::InputEvent& e) { return shouldSuppressDirtyInputHotkey(e); }),
      whileAlive(&context_, [this](LiveInsertInputKind kind) { handleUserInput(kind); }));
}

void LiveInsertBadgeCoordinator::stopInputMonitor() {
  inputMonitor_.reset();
}

void LiveInsertBadgeCoordinator::startReanchorObservers() {
  // This listener captures `this` without `whileAlive`, so it must be removed before the
  // coordinator goes; the destructor does that through `stopReanchorObservers`. The check on the
  // id prevents a second registration.
  if (services_.workspace != nullptr && !workspaceListener_) {
    workspaceListener_ =
        services_.workspace->addListener([this](platform::WorkspaceChange change) { workspaceChanged(change); });
  }
  const auto active = services_.desktop().windows.activeWindow();
  startFocusObserver(active && active->pid ? *active->pid : 0);
}

void LiveInsertBadgeCoordinator::stopReanchorObservers() {
  if (workspaceListener_ && services_.workspace != nullptr) services_.workspace->removeListener(*workspaceListener_);
  workspaceListener_.reset();
  stopFocusObserver();
}

void LiveInsertBadgeCoordinator::workspaceChanged(platform::WorkspaceChange change) {
  if (change == platform::WorkspaceChange::activeWindow) {
    const auto active = services_.desktop().windows.activeWindow();
    // Focus events are observed per process, so the observer has to follow the active window.
    startFocusObserver(active && active->pid ? *active->pid : 0);
  }
  if (host_.isActive() && !host_.stopping() && visible_) {
    services_.badge.hide();
    visible_ = false;
    scheduleSettledAnchoredReappear();
  }
}

void LiveInsertBadgeCoordinator::startFocusObserver(std::int32_t pid) {
  // An unknown pid keeps the current observer, and the same pid does not subscribe twice.
  if (pid <= 0 || pid == focusObserverPID_) return;
  stopFocusObserver();
  if (services_.focusEvents == nullptr) return;
  auto subscription = services_.focusEvents->observe(pid, whileAlive(&context_, [this] { focusedElementChanged(); }));
  // The pid stays 0 after a failed subscription, so a later call for the same process tries again.
  if (!subscription) return;
  focusObserver_ = std::move(subscription);
  focusObserverPID_ = pid;
}

void LiveInsertBadgeCoordinator::stopFocusObserver() {
  focusObserver_.reset();
  focusObserverPID_ = 0;
}

void LiveInsertBadgeCoordinator::focusedElementChanged() {
  if (!host_.isActive() || host_.stopping() || !visible_) return;
  const BadgeDesktop desktop = services_.desktop();
  const bool prefersAnchored = frontmostPrefersAnchored(desktop);
  bool caretFound = false;
  // The caret lookup is skipped for apps that prefer the anchored badge, as its result would not
  // be used for placement.
  if (!prefersAnchored) {
    caretFound = currentFocusedCaretScreenRect(services_.log, desktop, host_.sessionID()).has_value();
  }
  if (!badgePlacementNoLongerFits(prefersAnchored, anchored_, caretFound)) return;
  services_.badge.hide();
  visible_ = false;
  showCaretMicBadgeAtCurrentCaret(true);
}

}  // namespace parly::app
