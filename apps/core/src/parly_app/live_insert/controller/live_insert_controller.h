// The live dictation: while the user speaks, the growing transcript is typed into the field that had
// the keyboard focus when the shortcut was pressed. The controller runs the client's
// `transcribe stream --jsonl` child, turns its event lines into edits of the field, pauses and
// resumes the client's input, closes the session with the final text written at most once, and
// puts the field back when a dictation fails or is cancelled. Everything runs on the main thread;
// every delay goes through the scheduler and every asynchronous step carries its session id and
// does nothing once a newer session has started.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "parly_app/live_insert/transcription_capture_state.h"
#include "parly_app/insertion/insertion_adapter.h"
#include "parly_app/live_insert/badge/badge_coordinator.h"
#include "parly_app/live_insert/command_runner.h"
#include "parly_app/live_insert/controller/controller_seams.h"
#include "parly_app/live_insert/controller/line_buffer.h"
#include "parly_app/live_insert/delta_application_stats.h"
#include "parly_app/live_insert/dictation_notice.h"
#include "parly_app/live_insert/pipe_buffer.h"
#include "common/records/stream_event.h"
#include "parly_app/mic_health/mic_health.h"
#include "parly_app/settings/app_config.h"
#include "parly_platform/clock.h"
#include "parly_platform/permissions/permissions.h"

namespace parly::app {

class FileLogWriter;
class MicHealthStore;

// Everything the controller reaches outside itself. Unset members get the application's own.
struct LiveInsertControllerServices {
  std::shared_ptr<FileLogWriter> log;
  platform::IClock* clock = nullptr;
  platform::IScheduler* scheduler = nullptr;
  const platform::IPermissions* permissions = nullptr;
  // Shown when the desktop lacks what typing into other applications needs.
  std::function<void()> showAccessibilityAlert;
  // Shown once a dictation when nothing can be typed into its window (no window to send keys to,
  // or no keyboard); the Accessibility alert where unset.
  std::function<void()> showTypingUnavailableAlert;
  std::shared_ptr<ILiveInsertFieldCapture> fieldCapture;
  // The microphone badge (none: nothing shows) and the desktop its placement reads (none: the
  // default capture's desktop, else an empty one).
  std::shared_ptr<CaretMicBadgeView> badge;
  std::function<BadgeDesktop()> badgeDesktop;
  // The user's own input, the workspace changes and the focus changes; each may be missing.
  platform::IInputMonitor* inputMonitor = nullptr;
  platform::IWorkspaceEvents* workspaceEvents = nullptr;
  platform::IFocusEvents* focusEvents = nullptr;
  LiveInsertStreamProcessFactory streamProcessFactory;
  // The settings, read under the store's lock.
  std::function<ParlyAppConfig()> loadConfig;
  // One client command; the result arrives later on the main thread.
  std::function<void(std::vector<std::string>, double, std::function<void(LiveInsertCommandResult)>)> runParly;
  MicHealthStore* micHealthStore = nullptr;
  // The client program whose daemon may be signalled (its real path is compared).
  std::function<std::optional<std::filesystem::path>()> clientProgram;
  // Plays the capture start sound (when the user wants it). The microphone opens with the press, not
  // after the sound: the sound plays beside the first words. Unset: no sound from the controller.
  std::function<void(std::function<void()> finished)> startSound;
  // Shows a notice where the user looks (an alert or the tray). Unset: only the log line.
  std::function<void(const DictationNotice&)> showNotice;
  // Puts a text on the clipboard (the rest of a dictation that could not be typed). Unset: nothing.
  std::function<bool(const std::string&)> copyToClipboard;
};

class LiveInsertController {
 public:
  using Time = std::chrono::steady_clock::time_point;

  enum class InputPauseState { active, pausing, paused, resuming };
  using InputMonitorSuppressedHotkey = app::InputMonitorSuppressedHotkey;

  // Whether an event may act, by the recording the session is bound to.
  struct StreamEventIdentityDecision {
    enum class Kind { accept, acceptAndBind, reject };
    Kind kind = Kind::accept;
    // The recording to bind (`acceptAndBind`).
    std::uint64_t recordingID = 0;
    // "recording_id_missing" or "recording_id_mismatch" (`reject`).
    std::string reason;
    static StreamEventIdentityDecision accept() { return {}; }
    static StreamEventIdentityDecision acceptAndBind(std::uint64_t id) { return {Kind::acceptAndBind, id, {}}; }
    static StreamEventIdentityDecision reject(std::string why) { return {Kind::reject, 0, std::move(why)}; }
    friend bool operator==(const StreamEventIdentityDecision&, const StreamEventIdentityDecision&) = default;
  };

  explicit LiveInsertController(LiveInsertControllerServices services = {});
  // The controller plays the start sound itself, before the microphone opens.
  bool playsStartSound() const { return static_cast<bool>(services_.startSound); }
  ~LiveInsertController();
  LiveInsertController(const LiveInsertController&) = delete;
  LiveInsertController& operator=(const LiveInsertController&) = delete;

  // Entry points of the shortcut dispatcher (main thread).
  void start(std::optional<Time> triggeredAt);
  void stop();
  void resumePausedInput(std::optional<Time> triggeredAt);
  void cancel();

  // One key code and the relevant modifiers per entry with both codes.
  static std::vector<InputMonitorSuppressedHotkey> inputMonitorSuppressedHotkeysFrom(
      const std::vector<TranscriptionShortcutEntry>& entries);
  static std::string_view rawValue(InputPauseState state);
  // The stored pause time-out within 60..900 seconds.
  static std::int64_t clampedInputPauseTimeout(std::int64_t seconds);
  // The identity rule: "started" binds the session to its recording, the recording's own events
  // need that binding and the same number, everything else passes.
  static StreamEventIdentityDecision streamEventIdentityDecision(std::string_view type,
                                                                 std::optional<std::uint64_t> expectedRecordingID,
                                                                 std::optional<std::uint64_t> eventRecordingID);
  static bool streamEventRequiresRecordingID(std::string_view type);
  // Whole milliseconds from `from` to `to`, negative as 0; nothing without a start.
  static std::optional<std::uint64_t> milliseconds(std::optional<Time> from, Time to);

  // One line of the stream child's output, with the session id current when the child started.
  void handleStreamLine(const std::string& line, const std::string& streamSessionID);
  // Confirmations, from the replies and from the stream's lines.
  void markInputPausedConfirmed(const std::string& expectedSessionID);
  void markInputResumedConfirmed(const std::string& expectedSessionID);
  bool closeWithoutWritingIfNeeded(const std::string& reason);
  void rebaseSegmentBaseline(const std::string& reason);
  void applyMicHealth(const std::optional<records::MicHealth>& verdict);
  void finish(std::optional<std::string> expectedSessionID);
  void restoreSnapshotUnlessPausedInputDirty();

  // Forcibly stops the client daemon named in the runtime folder's "daemon.pid", only when that
  // process runs the client program; SIGTERM, then SIGKILL after 0.7 s (on the scheduler).
  void killDaemonProcess();

  std::function<void(bool)> onStateChange;
  std::function<void(TranscriptionCaptureState)> onCaptureStateChange;
  std::function<void()> onInputCaptureResumed;

  // Set by the dispatcher.
  bool warmLiveInsertReady = false;
  // The shortcuts that never count as the user's input; replaced whenever the entries are reloaded.
  void setInputMonitorSuppressedHotkeys(std::vector<InputMonitorSuppressedHotkey> list) {
    badgeCoordinator_->setInputMonitorSuppressedHotkeys(std::move(list));
  }
  const std::vector<InputMonitorSuppressedHotkey>& inputMonitorSuppressedHotkeys() const {
    return badgeCoordinator_->inputMonitorSuppressedHotkeys();
  }

  // Read-only views for the dispatcher and tests.
  bool isActive() const { return isActive_; }
  bool stopping() const { return stopping_; }
  InputPauseState inputPauseState() const { return inputPauseState_; }
  const std::string& sessionID() const { return sessionID_; }
  bool finalApplied() const { return finalApplied_; }
  bool pausedInputDirty() const { return pausedInputDirty_; }
  std::int64_t inputPauseTimeoutSeconds() const { return inputPauseTimeoutSeconds_; }
  const std::string& lastEmitted() const { return lastEmitted_; }
  const std::string& currentSegmentBaseline() const { return currentSegmentBaseline_; }
  bool streamProcessRunning() const;
  bool microphoneOpen() const { return microphoneOpen_; }
  // The badge, its delayed re-shows, the user-input reaction and the observers of this dictation.
  LiveInsertBadgeCoordinator& badgeCoordinator() { return *badgeCoordinator_; }

 private:
  // A cancellable asynchronous step: cancelling marks the token, the step's continuations look.
  struct TaskToken {
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
    void cancel() const { *cancelled = true; }
    bool isCancelled() const { return *cancelled; }
  };
  using Life = QPointer<const QObject>;
  class BadgeHost;

  // Session start and stream.
  void runSession(bool allowWarmPreflightSkip, TaskToken task);
  void playStartSound();
  // The badge shows whether the microphone is open yet (the stream's "started" event opens it).
  void setMicrophoneOpen(bool open);
  void notify(const DictationNotice& notice);
  // The stream child failed: the notice from its error output, and the error's first line logged.
  // `kind`: what the client's exit status names.
  void noticeStreamFailure(common::ErrorKind kind, const std::string& errorOutput);
  // The field lost the dictated span: the rest goes to the clipboard and the user is told.
  void keepRestOnClipboard(const std::string& finalSegment);
  void launchStream(const std::string& runID, bool skippedPreflight, Time preflightDone);
  void handleStreamExit(const std::string& runID, bool skippedPreflight, int status);
  void abortStart(const std::string& runID);
  void runParly(std::vector<std::string> args, double timeoutSeconds,
                std::function<void(LiveInsertCommandResult)> done);
  std::optional<std::filesystem::path> appRuntimeDirectory();
  void logLatencyBreakdown(const std::string& text);
  void logLiveCadenceFloor();
  void cancelCaretMicBadgeReappear();
  void badgeOff();
  void showBadge();

  // Pause, resume and close.
  void pauseInput();
  void sendResume(const std::string& id);
  void scheduleInputPauseCloseTask(const std::string& expectedSessionID);
  void cancelInputPauseCloseTask();
  void hardCloseLiveStream(const std::string& expectedSessionID, const std::string& reason);
  void hardCloseLiveStreamWithoutApplyingFinal(const std::string& expectedSessionID, const std::string& reason);
  void stopAndApplyFinal(std::optional<std::string> expectedSessionID, std::function<void()> then);
  void terminateStreamProcess();
  std::string inputPauseTraceFields() const;
  std::string inputPausedDurationMsText(Time now) const;

  // Text.
  // The text insertion's tail edit of the field, with this controller's counters and log.
  std::optional<DeltaApplicationStats> applyDelta(const std::string& text, const records::DaemonResponse& response);
  // The transcript without the characters of earlier segments.
  std::string segmentOf(const std::string& text);
  void updateMicGate(const std::optional<std::string>& segment);
  // A final text that the field could no longer take: a length in the log, the text on the clipboard.
  void logFinalKeptOffTheFieldIfNeeded(const std::string& finalSegment);
  void logInputPauseEvent(const std::string& event, const std::string& decision, const std::string& reason,
                          std::optional<std::uint64_t> seq, InputPauseState noted,
                          std::optional<std::size_t> incomingLen, std::optional<std::size_t> previousLen,
                          std::optional<std::size_t> segmentLen);
  void logFirstAudioMetricIfNeeded(const records::StreamEvent& event);
  void logFirstNonSilentAudioMetricIfNeeded(const records::StreamEvent& event);
  void logInputPauseFlushDone(const records::StreamEvent& event);
  void logFirstServerDeltaIfNeeded(Time receivedAt, std::size_t previewLen);
  void logFirstUIInsertionIfNeeded(Time insertedAt, const std::optional<DeltaApplicationStats>& stats);
  bool acceptStreamEventIdentity(const records::StreamEvent& event);

  void write(const std::string& line) const;
  void sessionLine(const std::string& text) const;
  Time now() const;
  ParlyAppConfig loadConfig() const;
  Life life() const { return life_ ? &*life_ : nullptr; }

  LiveInsertControllerServices services_;
  std::shared_ptr<LiveInsertCommandRunner> runner_;
  // What every callback holds (as a Life); reset first when the controller goes.
  std::optional<QObject> life_{std::in_place};

  std::optional<TaskToken> pollTask_;
  std::optional<TaskToken> stopTask_;
  std::optional<platform::TimerId> inputPauseCloseTask_;
  std::shared_ptr<ILiveInsertStreamProcess> streamProcess_;
  // Every child not yet reaped, the current one included.
  std::vector<std::shared_ptr<ILiveInsertStreamProcess>> runningProcesses_;
  std::unique_ptr<InsertionAdapter> insertionAdapter_;
  std::string lastEmitted_;
  std::string lastStreamText_;
  std::string currentSegmentBaseline_;
  std::string sessionID_ = "-";
  std::optional<Time> hotkeyTriggeredAt_;
  Time sessionStartedAt_{};
  std::optional<Time> streamProcessRunAt_;
  std::optional<Time> streamStartedEventAt_;
  bool firstAudioMetricLogged_ = false;
  bool firstNonSilentAudioMetricLogged_ = false;
  std::optional<Time> firstServerDeltaAt_;
  std::optional<Time> firstUIInsertionAt_;
  bool firstPreviewLogged_ = false;
  std::int64_t deltaCount_ = 0;
  std::optional<std::uint64_t> firstPartialMs_;
  std::int64_t finalTextLength_ = 0;
  std::int64_t insertedCharacterCount_ = 0;
  bool finalApplied_ = false;
  bool streamStoppedReceived_ = false;
  MicHealthSessionGate micHealthSessionGate_;
  bool liveMetricsLoggingEnabled_ = false;
  bool inputPauseEnabled_ = false;
  bool typingImpossibleShown_ = false;
  std::int64_t inputPauseTimeoutSeconds_ = 900;
  std::optional<Time> inputPausedStartedAt_;
  bool pausedInputDirty_ = false;
  bool noApplyCloseInProgress_ = false;
  bool microphoneOpen_ = false;
  bool restOnClipboard_ = false;
  bool isActive_ = false;
  bool stopping_ = false;
  InputPauseState inputPauseState_ = InputPauseState::active;
  std::uint64_t inputPauseSequence_ = 0;
  std::optional<std::uint64_t> expectedRecordingID_;
  std::shared_ptr<LiveInsertLineBuffer> lineBuffer_;
  std::shared_ptr<LiveInsertPipeBuffer> pipeBuffer_;
  // Last: they read the state above and go first.
  std::unique_ptr<BadgeHost> badgeHost_;
  std::unique_ptr<LiveInsertBadgeCoordinator> badgeCoordinator_;
};

// Whole milliseconds from `from` to `to`, negative as 0; nothing without a start.
std::optional<std::uint64_t> liveInsertMilliseconds(std::optional<std::chrono::steady_clock::time_point> from,
                                                    std::chrono::steady_clock::time_point to);
// Number of user-perceived characters.
std::size_t liveInsertCharacterCount(std::string_view text);
// Standard error's log form: its length only (a client's error text can quote the transcript).
std::string stderrDigest(std::string_view stderr);

}  // namespace parly::app
