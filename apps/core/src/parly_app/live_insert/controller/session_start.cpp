// The start of a live dictation and its stream child: the settings copied in, the field captured,
// the preflight status probe (skipped when the server is known to be warm), the child's launch with
// the client environment, its output cut into lines, and what its exit means for the session,
// including the one retry after a refusal caused by a left-over recording.
#include <QUuid>
#include <algorithm>

#include "common/ascii.h"
#include "common/exit_status.h"
#include "common/utf8.h"
#include "parly_app/live_insert/controller/insertion_field.h"
#include "parly_app/live_insert/controller/live_insert_controller.h"
#include "parly_app/live_insert/diagnostics.h"
#include "parly_app/mic_health/mic_health_store.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/shell/logging.h"
#include "parly_app/supervisor/supervisor_decisions.h"
#include "parly_platform/desktop/fake/fake_focused_text.h"
#include "parly_platform/desktop/fake/fake_windows.h"

namespace parly::app {

namespace {

// A badge that shows nothing, where the program gives none.
class NoCaretMicBadgeView final : public CaretMicBadgeView {
 public:
  void show(const std::optional<BadgeRect>&) override {}
  void showAnchored(const BadgeRect&, bool) override {}
  void hide() override {}
  void dismiss() override {}
};

// A desktop without a focused element or windows: the badge's placement finds nothing there.
struct EmptyBadgeDesktop {
  platform::FakeFocusedText focused;
  platform::FakeWindows windows;
};

std::string boolText(bool v) {
  return v ? "true" : "false";
}

// "nil" keeps an unmeasured time apart from a measured 0 in the log.
std::string msText(std::optional<std::uint64_t> ms) {
  return ms ? std::to_string(*ms) : std::string("nil");
}

}  // namespace

std::optional<std::uint64_t> liveInsertMilliseconds(std::optional<std::chrono::steady_clock::time_point> from,
                                                    std::chrono::steady_clock::time_point to) {
  if (!from) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - *from).count();
  // Fractions of a millisecond are cut off, and a start later than the end gives 0; cast to
  // unsigned, a negative value would become a huge one.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string stderrDigest(std::string_view stderr) {
  return lengthForLog(stderr);
}

// Services that were given are kept and the missing ones get a default. The order matters: the log
// and the scheduler come first because later defaults take them in, and the badge coordinator
// comes last because it refers to what was filled in before.
LiveInsertController::LiveInsertController(LiveInsertControllerServices services) : services_(std::move(services)) {
  if (!services_.log) services_.log = std::make_shared<FileLogWriter>("live-insert.log");
  if (!services_.clock) services_.clock = &platform::systemClock();
  if (!services_.scheduler) services_.scheduler = &platform::mainScheduler();
  if (!services_.permissions) {
    // Static, because services_ keeps a bare pointer to it.
    static const platform::SystemPermissions system;
    services_.permissions = &system;
  }
  if (!services_.fieldCapture) {
    auto desktop = std::make_shared<DesktopFieldCapture>(services_.log);
    // The default capture also answers for the badge, so the typing and the badge's placement look
    // at the same desktop.
    if (!services_.badgeDesktop) services_.badgeDesktop = [desktop] { return desktop->badgeDesktop({}); };
    services_.fieldCapture = desktop;
  }
  if (!services_.badgeDesktop) {
    auto empty = std::make_shared<EmptyBadgeDesktop>();
    services_.badgeDesktop = [empty] { return BadgeDesktop{empty->focused, empty->windows, {}, 0}; };
  }
  if (!services_.badge) services_.badge = std::make_shared<NoCaretMicBadgeView>();
  if (!services_.streamProcessFactory) {
    // The factory takes the scheduler's pointer rather than this, so it does not depend on the
    // controller's lifetime; the scheduler itself must outlive it.
    auto* scheduler = services_.scheduler;
    services_.streamProcessFactory = [scheduler] { return makeQtLiveInsertStreamProcess(*scheduler); };
  }
  if (!services_.loadConfig) {
    services_.loadConfig = [] { return ConfigStore::shared().load(); };
  }
  if (!services_.micHealthStore) services_.micHealthStore = &MicHealthStore::shared();
  const Life weak = life();
  // The id is looked up when a line is written, so one runner serves all sessions of this
  // controller; after the controller's end the closure gives "-" and does not touch it.
  runner_ = std::make_shared<LiveInsertCommandRunner>(
      LiveInsertCommandRunner::sessionLog(services_.log, [this, weak] { return weak ? sessionID_ : std::string("-"); }),
      LiveInsertClientSettings::fromConfig(services_.loadConfig));
  if (!services_.clientProgram) {
    services_.clientProgram = [runner = runner_]() -> std::optional<std::filesystem::path> {
      auto programs = runner->findPrograms();
      if (!programs) return std::nullopt;
      return programs->first;
    };
  }
  // The host comes first because the coordinator is built on a reference to it.
  badgeHost_ = std::make_unique<BadgeHost>(*this);
  badgeCoordinator_ =
      std::make_unique<LiveInsertBadgeCoordinator>(*badgeHost_, LiveInsertBadgeServices{*services_.badge,
                                                                                        *services_.scheduler,
                                                                                        *services_.log,
                                                                                        services_.badgeDesktop,
                                                                                        services_.inputMonitor,
                                                                                        services_.workspaceEvents,
                                                                                        services_.focusEvents,
                                                                                        {}});
}

LiveInsertController::~LiveInsertController() {
  // This goes first: the closures handed out earlier test this life before they touch the
  // controller, so from here on late replies and exits do nothing.
  life_.reset();
  cancelInputPauseCloseTask();
  // The coordinator is taken down explicitly while the host and the services it refers to still
  // exist.
  badgeCoordinator_.reset();
  // The list can also hold children of earlier sessions whose exit has not been handled yet, not
  // just the current one.
  for (const auto& process : runningProcesses_) process->terminate();
}

void LiveInsertController::write(const std::string& line) const {
  services_.log->writeLine(line);
}

void LiveInsertController::sessionLine(const std::string& text) const {
  write("session=" + sessionID_ + " " + text);
}

LiveInsertController::Time LiveInsertController::now() const {
  return services_.clock->monotonicNow();
}

ParlyAppConfig LiveInsertController::loadConfig() const {
  return services_.loadConfig();
}

bool LiveInsertController::streamProcessRunning() const {
  return streamProcess_ && streamProcess_->isRunning();
}

std::string_view LiveInsertController::rawValue(InputPauseState state) {
  switch (state) {
    case InputPauseState::active:
      return "active";
    case InputPauseState::pausing:
      return "pausing";
    case InputPauseState::paused:
      return "paused";
    case InputPauseState::resuming:
      return "resuming";
  }
  // Reached if the value matches none of the named states; the compiler does not rule that out for
  // an enum.
  return "active";
}

std::int64_t LiveInsertController::clampedInputPauseTimeout(std::int64_t seconds) {
  // Limits in seconds: 30 becomes 60, 300 stays, 1200 becomes 900.
  return std::clamp<std::int64_t>(seconds, 60, 900);
}

std::vector<LiveInsertController::InputMonitorSuppressedHotkey> LiveInsertController::inputMonitorSuppressedHotkeysFrom(
    const std::vector<TranscriptionShortcutEntry>& entries) {
  return app::inputMonitorSuppressedHotkeys(entries);
}

void LiveInsertController::start(std::optional<Time> triggeredAt) {
  // A second start during a session is ignored, so the running session keeps its id, field and
  // child.
  if (isActive_) return;
  // The first 8 characters of a random UUID. Asynchronous replies compare this id with the one
  // they were sent under, and so recognise a session that has been replaced.
  sessionID_ = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toStdString();
  hotkeyTriggeredAt_ = triggeredAt;
  sessionStartedAt_ = now();
  // finish leaves these marks and counters standing for its closing line, so they have to be
  // cleared here or the new session would report the old one's figures.
  streamProcessRunAt_.reset();
  streamStartedEventAt_.reset();
  firstServerDeltaAt_.reset();
  firstUIInsertionAt_.reset();
  firstPartialMs_.reset();
  inputPausedStartedAt_.reset();
  expectedRecordingID_.reset();
  firstAudioMetricLogged_ = firstNonSilentAudioMetricLogged_ = firstPreviewLogged_ = false;
  finalApplied_ = streamStoppedReceived_ = pausedInputDirty_ = noApplyCloseInProgress_ = false;
  micHealthSessionGate_.hasTranscribedWord = false;
  deltaCount_ = finalTextLength_ = insertedCharacterCount_ = 0;
  inputPauseSequence_ = 0;
  typingImpossibleShown_ = false;
  inputPauseState_ = InputPauseState::active;
  lastStreamText_.clear();
  currentSegmentBaseline_.clear();
  // A badge reappearance still pending from the last session must not show up in this one.
  cancelCaretMicBadgeReappear();

  // Settings are read at each start, so a change made during a dictation to pausing or its
  // time-out takes effect with the next one.
  const ParlyAppConfig config = loadConfig();
  liveMetricsLoggingEnabled_ = config.liveMetricsEnabled;
  // The pause ends when the user types or clicks: where those cannot be watched (Wayland) it would
  // never end, so the second press stops the dictation there.
  const bool inputWatched = services_.inputMonitor && services_.inputMonitor->watchesUserInput();
  inputPauseEnabled_ = config.inputPauseEnabled && inputWatched;
  inputPauseTimeoutSeconds_ = clampedInputPauseTimeout(config.inputPauseTimeoutSeconds);

  sessionLine("start requested");
  if (config.inputPauseEnabled && !inputWatched)
    sessionLine("input pause off: the user's own keys cannot be watched on this desktop");
  // Comes after the settings are read, since the line is dropped unless metrics logging is on.
  logLatencyBreakdown("hotkeyToControllerStartMs=" +
                      msText(liveInsertMilliseconds(hotkeyTriggeredAt_, sessionStartedAt_)));

  // Checked before the session becomes active, so leaving here needs no finish and the listeners
  // hear nothing.
  if (!services_.permissions->accessibilityTrust().trusted()) {
    sessionLine("start aborted: missing Accessibility");
    if (services_.showAccessibilityAlert) services_.showAccessibilityAlert();
    return;
  }

  // The field is taken at the press, before the badge, the sound or the child can move things;
  // what the session types goes through this adapter until a resume captures anew.
  insertionAdapter_ = services_.fieldCapture->capture(sessionID_);
  microphoneOpen_ = restOnClipboard_ = false;
  showBadge();
  // The line above the badge resets just the controller's own flag; this call tells the badge as
  // well.
  setMicrophoneOpen(false);

  badgeCoordinator_->startInputMonitor();
  badgeCoordinator_->startReanchorObservers();

  lastEmitted_.clear();
  isActive_ = true;
  stopping_ = false;
  // The verdict stored by an earlier session must not pass for this one's.
  services_.micHealthStore->markStale();
  if (onCaptureStateChange) onCaptureStateChange(TranscriptionCaptureState::transcribing);
  if (onStateChange) onStateChange(true);

  // One token covers the start and its possible retry. finish and cancel revoke it, which stops a
  // preflight reply from launching a child for a session that is over.
  TaskToken task;
  pollTask_ = task;
  // The microphone opens with the press: the start sound plays beside it, never before it.
  playStartSound();
  const Life weak = life();
  const std::string id = sessionID_;
  // Queued rather than called, so start returns to the shortcut handler before any command runs.
  services_.scheduler->schedule(std::chrono::milliseconds(0), [this, weak, id, task] {
    if (!weak || sessionID_ != id || task.isCancelled()) return;
    runSession(true, task);
  });
}

void LiveInsertController::playStartSound() {
  // The completion callback is empty because nothing waits for the sound to end.
  if (services_.startSound) services_.startSound([] {});
}

void LiveInsertController::setMicrophoneOpen(bool open) {
  // The flag is kept here besides the badge because a failure notice is worded with it.
  microphoneOpen_ = open;
  badgeCoordinator_->badge().setMicrophoneOpen(open);
}

void LiveInsertController::noticeStreamFailure(common::ErrorKind kind, const std::string& errorOutput) {
  const std::string errorLine = firstErrorLine(errorOutput);
  const DictationNotice notice = dictationFailureNotice(kind, errorLine, microphoneOpen_);
  // The log gets what errorTextForLog makes of the error line, while the user sees the notice; the
  // two are built from the same first line.
  sessionLine("stream failed error=" + errorTextForLog(notice, errorLine));
  notify(notice);
}

void LiveInsertController::notify(const DictationNotice& notice) {
  // The notice is the application's own text, never the transcript.
  sessionLine("notice shown kind=" + notice.kind + " title=\"" + notice.title + "\"");
  if (services_.showNotice) services_.showNotice(notice);
}

void LiveInsertController::runSession(bool allowWarmPreflightSkip, TaskToken task) {
  const std::string runID = sessionID_;
  // Skipping saves the round trip of the status command but leaves a left-over recording
  // undetected. The child then exits as busy, and handleStreamExit repairs that with a run where
  // skipping is not allowed.
  if (allowWarmPreflightSkip && warmLiveInsertReady) {
    const Time preflightDone = now();
    logLatencyBreakdown("preflightStatusMs=0 startToPreflightDoneMs=" +
                        msText(liveInsertMilliseconds(sessionStartedAt_, preflightDone)) +
                        " preflightSkipped=1 preflightSkipReason=1");
    launchStream(runID, true, preflightDone);
    return;
  }
  const Time preflightStart = now();
  const Life weak = life();
  // A short limit of 3 seconds, since the user is already waiting for the dictation to start.
  runParly({"transcribe", "status", "--json", "--no-debug"}, 3,
           [this, weak, task, runID, preflightStart](LiveInsertCommandResult result) {
             if (!weak || task.isCancelled() || sessionID_ != runID) return;
             const Time preflightDone = now();
             logLatencyBreakdown(
                 "preflightStatusMs=" + msText(liveInsertMilliseconds(preflightStart, preflightDone)) +
                 " startToPreflightDoneMs=" + msText(liveInsertMilliseconds(sessionStartedAt_, preflightDone)) +
                 " status=" + std::to_string(result.status) + " timedOut=" + boolText(result.timedOut));
             // A failed status query does not end the start: the stream is launched anyway, and if
             // something is really wrong, its own exit gives the error to show.
             if (result.status != 0) {
               sessionLine("preflight status failed status=" + std::to_string(result.status) +
                           " stderr=" + stderrDigest(result.stderr));
               launchStream(runID, false, preflightDone);
               return;
             }
             const auto reply = records::decode_command_reply(result.stdout);
             // No recording, or a reply that cannot be read, leaves nothing to stop first.
             if (!reply || !reply->recording) {
               launchStream(runID, false, preflightDone);
               return;
             }
             sessionLine(
                 "preflight active recording durationMs=" + std::to_string(reply->duration_ms.value_or(0)) +
                 " previewLen=" +
                 std::to_string(reply->transcript_preview ? liveInsertCharacterCount(*reply->transcript_preview) : 0) +
                 "; stopping stale recording");
             // The left-over recording is stopped before the launch, since the stream child would
             // be refused as busy while it runs.
             runParly({"transcribe", "stop", "live_insert", "--json"}, 10,
                      [this, weak, task, runID, preflightDone](LiveInsertCommandResult stop) {
                        if (!weak || task.isCancelled() || sessionID_ != runID) return;
                        // Even a failed stop leads to the launch below. After a time-out the
                        // server is killed first, as it no longer answers.
                        if (stop.status != 0) {
                          sessionLine("stale stop failed status=" + std::to_string(stop.status) +
                                      " stderr=" + stderrDigest(stop.stderr));
                          if (stop.timedOut) killDaemonProcess();
                        }
                        launchStream(runID, false, preflightDone);
                      });
           });
}

void LiveInsertController::launchStream(const std::string& runID, bool skippedPreflight, Time preflightDone) {
  // Of the two programs found, the first is the client that gets started; the second goes into the
  // environment the client runs with.
  auto programs = runner_->findPrograms();
  if (!programs) {
    sessionLine("stream start failed: " + programs.error().stderr);
    abortStart(runID);
    return;
  }
  liveMetricsLoggingEnabled_ = loadConfig().liveMetricsEnabled;
  auto environment = runner_->clientEnvironment(programs->second);
  if (!environment) {
    sessionLine("failed to write stream cli config: " + environment.error().stderr);
    abortStart(runID);
    return;
  }
  // Each launch gets its own buffers, held by its callbacks as well. Late output of an older child
  // therefore lands in its old buffer and cannot mix with the new child's lines.
  auto lines = std::make_shared<LiveInsertLineBuffer>();
  auto pipe = std::make_shared<LiveInsertPipeBuffer>();
  lineBuffer_ = lines;
  pipeBuffer_ = pipe;
  logLiveCadenceFloor();

  std::shared_ptr<ILiveInsertStreamProcess> process = services_.streamProcessFactory();
  // The callbacks are moved into the process, so a strong pointer inside them would make the
  // process keep itself alive.
  const std::weak_ptr<ILiveInsertStreamProcess> weakProcess = process;
  const Life weak = life();
  auto* scheduler = services_.scheduler;
  ILiveInsertStreamProcess::Callbacks callbacks;
  callbacks.onStdout = [this, weak, lines, runID, scheduler](std::string_view chunk) {
    // A chunk can end in the middle of a line; append returns the lines completed so far and holds
    // the rest for the next chunk or for the flush at exit.
    auto complete = lines->append(chunk);
    if (complete.empty()) return;
    // The lines are handled on the scheduler, not inside the process's callback, and the
    // controller's life is tested there again because it may have ended in between.
    scheduler->schedule(std::chrono::milliseconds(0), [this, weak, runID, complete = std::move(complete)] {
      if (!weak) return;
      for (const auto& line : complete) handleStreamLine(line, runID);
    });
  };
  callbacks.onStderr = [this, weak, pipe, runID](std::string_view chunk) {
    // Kept in full for the exit, where the error notice is drawn from it. A chunk cut inside a
    // multi-byte character fails the UTF-8 test and gets no log line, but its bytes are still
    // stored.
    pipe->append(chunk);
    if (chunk.empty() || !common::is_valid_utf8(chunk) || !weak) return;
    write("session=" + runID + " stream stderr=" + lengthForLog(chunk));
  };
  callbacks.onExit = [this, weak, runID, skippedPreflight, weakProcess, scheduler](int status) {
    // The exit is handed to the scheduler like the output. Dropping the process here and not in
    // its own callback also avoids destroying it while it is still calling.
    scheduler->schedule(std::chrono::milliseconds(0), [this, weak, runID, skippedPreflight, weakProcess, status] {
      if (!weak) return;
      const auto exited = weakProcess.lock();
      // Removes the list's share of the process; the local pointer keeps it alive to the end of
      // this step. If it is already gone, the null pointer matches no running child.
      std::erase(runningProcesses_, exited);
      // A newer child may have taken this place already, and the exit of an old one must not clear
      // it.
      if (exited && streamProcess_ == exited && sessionID_ == runID) streamProcess_.reset();
      handleStreamExit(runID, skippedPreflight, status);
    });
  };

  const Time launchStart = now();
  sessionLine("stream starting: parly transcribe stream --jsonl");
  std::string error;
  // A child that could not be started is not entered in the list of running ones, so there is no
  // exit to wait for and the session is ended right here.
  if (!process->start(programs->first, {"transcribe", "stream", "--jsonl"}, *environment, std::move(callbacks),
                      error)) {
    sessionLine("stream start failed: " + error);
    abortStart(runID);
    return;
  }
  runningProcesses_.push_back(process);
  streamProcessRunAt_ = now();
  streamProcess_ = process;
  sessionLine("stream launched");
  logLatencyBreakdown(
      "streamLaunchMs=" + msText(liveInsertMilliseconds(launchStart, *streamProcessRunAt_)) +
      " startToStreamRunMs=" + msText(liveInsertMilliseconds(sessionStartedAt_, *streamProcessRunAt_)) +
      " preflightDoneToStreamRunMs=" + msText(liveInsertMilliseconds(preflightDone, *streamProcessRunAt_)));
}

void LiveInsertController::handleStreamExit(const std::string& runID, bool skippedPreflight, int status) {
  // The last line may have come without a line break. It is handled before the exit is judged, so
  // an event in it still counts for the decisions below.
  if (lineBuffer_ && sessionID_ == runID) {
    for (const auto& line : lineBuffer_->flush()) handleStreamLine(line, runID);
  }
  if (sessionID_ != runID) {
    write("session=" + runID + " stale stream exit ignored current=" + sessionID_ +
          " status=" + std::to_string(status));
    return;
  }
  sessionLine("stream exited status=" + std::to_string(status));
  if (!isActive_) return;
  if (stopping_) {
    // The child has gone but the stop command's reply with the final text is still due. Finishing
    // now would cancel that task and drop the adapter, so the close's own continuation is left to
    // call finish.
    if (stopTask_ && !finalApplied_ && !streamStoppedReceived_) {
      sessionLine("stream exit waiting for stop final");
      return;
    }
    finish(runID);
    return;
  }
  // A normal exit without a stop request ends the session and leaves the typed text in the field.
  if (status == 0) {
    finish(runID);
    return;
  }
  const std::string stderrText = pipeBuffer_ ? pipeBuffer_->snapshot() : std::string();
  // The chunks are joined before this test, so a character split between two of them is whole
  // again. Text that is still invalid is replaced by an empty one.
  const std::string decoded = common::is_valid_utf8(stderrText) ? stderrText : std::string();
  // A crash (-1) names no kind.
  const common::ErrorKind kind = common::error_kind_for_exit_status(status);
  // The client found a recording running (one the skipped preflight would have stopped).
  const bool retryAfterStaleRecording = skippedPreflight && kind == common::ErrorKind::busy;
  // No notice before a retry: the user would be told of a failure that the second attempt may well
  // mend.
  if (!retryAfterStaleRecording) noticeStreamFailure(kind, decoded);
  if (retryAfterStaleRecording) {
    sessionLine("skipped preflight found active recording; stopping stale recording and retrying once");
    const Life weak = life();
    // Kept in the closure, because finish clears pollTask_ while the stop command runs; the copy
    // then still shows the cancellation.
    const std::optional<TaskToken> poll = pollTask_;
    runParly({"transcribe", "stop", "live_insert", "--json"}, 10, [this, weak, runID, poll](LiveInsertCommandResult r) {
      if (!weak || sessionID_ != runID) return;
      if (r.status != 0) {
        sessionLine("stale stop after skipped preflight failed status=" + std::to_string(r.status) +
                    " stderr=" + stderrDigest(r.stderr));
        if (r.timedOut) killDaemonProcess();
        // With the old recording still there a new attempt would be refused again, so the start is
        // given up.
        abortStart(runID);
        return;
      }
      // The session may have been ended or cancelled while the command ran, and no new child may
      // be launched for it.
      if (!isActive_ || (poll && poll->isCancelled())) return;
      // With skipping disallowed, the next launch carries skippedPreflight = false, so another
      // busy exit is reported and the retry cannot loop.
      runSession(false, poll.value_or(TaskToken{}));
    });
    return;
  }
  badgeOff();
  // What this dictation typed is taken back while the adapter is still there; finish then releases
  // it.
  restoreSnapshotUnlessPausedInputDirty();
  finish(runID);
}

// The way out for a start that fails before its child runs, or whose left-over recording could not
// be stopped. It brings the field back and ends the session but shows no notice.
void LiveInsertController::abortStart(const std::string& runID) {
  badgeOff();
  restoreSnapshotUnlessPausedInputDirty();
  finish(runID);
}

void LiveInsertController::runParly(std::vector<std::string> args, double timeoutSeconds,
                                    std::function<void(LiveInsertCommandResult)> done) {
  // A runner given by the program replaces the built-in one completely. Callers handle the reply
  // in done in either case and check there whether their session still exists.
  if (services_.runParly) {
    services_.runParly(std::move(args), timeoutSeconds, std::move(done));
    return;
  }
  runner_->runParly(std::move(args), timeoutSeconds, std::move(done));
}

// The failure is logged here, so a caller has to deal with the empty result but not report it.
std::optional<std::filesystem::path> LiveInsertController::appRuntimeDirectory() {
  auto dir = AppPaths::ensureRuntimeDirectory();
  if (!dir) {
    write("failed to create runtime dir: " + dir.error().chain());
    return std::nullopt;
  }
  return *dir;
}

void LiveInsertController::logLatencyBreakdown(const std::string& text) {
  if (liveMetricsLoggingEnabled_) sessionLine("latency " + text);
}

void LiveInsertController::logLiveCadenceFloor() {
  if (!liveMetricsLoggingEnabled_) return;
  const ParlyAppConfig config = loadConfig();
  const TranscriptionPace pace = config.transcriptionPace;
  // The cadence the supervisor starts the server with.
  const LiveCadenceValues values = liveCadenceFor(config);
  // The least time before new words can show: the delay plus the commits needed for one partial
  // decode. With a delay of 480 ms, 2 commits and 80 ms each it is 480 + 2 × 80 = 640 ms.
  const std::int64_t floor = values.transcriptionDelayMs + values.partialDecodeEveryNCommits * values.commitMs;
  logLatencyBreakdown("cadence pace=" + std::string(parly::app::rawValue(pace)) + " transcriptionDelayMs=" +
                      std::to_string(values.transcriptionDelayMs) + " commitMs=" + std::to_string(values.commitMs) +
                      " partialDecodeEveryNCommits=" + std::to_string(values.partialDecodeEveryNCommits) +
                      " streamingMinFeedTokens=" + std::to_string(values.streamingMinFeedTokens) +
                      " estimatedVisibleFloorMs=" + std::to_string(floor));
}

// The controller's dictation state as the badge coordinator reads it.
class LiveInsertController::BadgeHost final : public LiveInsertBadgeHost {
 public:
  // Holds a plain reference, which is sound because the controller owns its host.
  explicit BadgeHost(LiveInsertController& controller) : c_(controller) {}
  bool isActive() const override { return c_.isActive_; }
  bool stopping() const override { return c_.stopping_; }
  std::string sessionID() const override { return c_.sessionID_; }
  // True while pausing and resuming as well, so the coordinator treats the input as paused until a
  // resume is confirmed.
  bool inputPaused() const override { return c_.inputPauseState_ != InputPauseState::active; }
  bool pausedInputDirty() const override { return c_.pausedInputDirty_; }
  // Lets the coordinator mark the pause as dirty. From then on a resume or a hard close ends the
  // session without writing the final text.
  void setPausedInputDirty(bool dirty) override { c_.pausedInputDirty_ = dirty; }
  bool noApplyCloseInProgress() const override { return c_.noApplyCloseInProgress_; }
  bool liveMetricsLoggingEnabled() const override { return c_.liveMetricsLoggingEnabled_; }
  void hardCloseLiveStreamWithoutApplyingFinal(const std::string& expectedSessionID,
                                               const std::string& reason) override {
    c_.hardCloseLiveStreamWithoutApplyingFinal(expectedSessionID, reason);
  }

 private:
  LiveInsertController& c_;
};

void LiveInsertController::cancelCaretMicBadgeReappear() {
  badgeCoordinator_->cancelCaretMicBadgeReappear();
}

void LiveInsertController::badgeOff() {
  // The pending reappearance is cancelled first, or it could bring the badge back after the
  // dismissal. Several closing paths call this more than once per session, so it has to stay
  // harmless when repeated.
  badgeCoordinator_->cancelCaretMicBadgeReappear();
  badgeCoordinator_->badge().dismiss();
  badgeCoordinator_->setCaretMicBadgeVisible(false);
}

void LiveInsertController::showBadge() {
  badgeCoordinator_->showCaretMicBadgeAtCurrentCaret(true);
}

}  // namespace parly::app
