// The onboarding's practice recording: start the server, wait for its model, listen for the
// dictation shortcut, record with the client as a background recording whose stop runs no
// actions, show the growing transcript and then the final one with its word count. Nothing is typed
// or copied anywhere. Main thread only; every delay runs on the injected scheduler.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include "common/error.h"
#include "parly_app/onboarding/onboarding_model.h"
#include "parly_app/onboarding/onboarding_shortcuts.h"
#include "parly_app/onboarding/onboarding_supervisor.h"
#include "parly_app/serve/serve_status.h"
#include "parly_app/settings/app_config.h"
#include "parly_platform/clock.h"

namespace parly::app {

struct FirstRecordingPracticeState {
  enum class Kind { error, warmingUp, ready, listening, transcribing, finalized, idleNudge };
  Kind kind = Kind::warmingUp;
  std::string message;  // error only

  static FirstRecordingPracticeState error(std::string message) { return {Kind::error, std::move(message)}; }
  friend bool operator==(const FirstRecordingPracticeState&, const FirstRecordingPracticeState&) = default;
};

// The client's reply to the practice's stop.
struct OnboardingDaemonResponse {
  bool ok = false;
  bool recording = false;
  std::optional<std::string> message;
  std::optional<std::string> transcript;
  std::optional<std::string> transcriptPreview;
  std::optional<std::string> error;

  // Both required keys must be there; other keys are ignored. The failure's text otherwise.
  static std::expected<OnboardingDaemonResponse, common::Error> decode(std::string_view json);
};

// One finished client run: the exit status (127 when it never started) and both streams.
struct PracticeRunResult {
  int status = 0;
  std::string standardOutput;
  std::string standardError;
};

// Runs `parly-cli <args>` and calls `completion` exactly once, on the main thread, never inside
// the call.
class IPracticeRunner {
 public:
  virtual ~IPracticeRunner() = default;
  virtual void runParly(std::vector<std::string> args, double timeoutSeconds, std::string label,
                        std::function<void(PracticeRunResult)> completion) = 0;
};

struct FirstRecordingPracticeDependencies {
  IOnboardingSupervisor* supervisor = nullptr;
  IPracticeRunner* runner = nullptr;
  IPracticeShortcut* shortcut = nullptr;
  // Fetches the server status; the callback gets none on any failure (on the main thread).
  std::function<void(std::function<void(std::optional<ServeStatus>)>)> fetchStatus;
  // The current settings, read under the store's lock.
  std::function<ParlyAppConfig()> loadConfig;
  std::function<void()> playFinishedSound;
  // A line of "parly-cli.log"; never given transcript text.
  std::function<void(const std::string&)> log;
  const platform::IClock* clock = nullptr;
  platform::IScheduler* scheduler = nullptr;
};

class FirstRecordingPracticeController final : public IOnboardingPractice {
 public:
  using State = FirstRecordingPracticeState;

  static constexpr std::chrono::milliseconds kServePollInterval{1000};
  static constexpr std::chrono::milliseconds kStatusPollInterval{350};
  static constexpr std::chrono::milliseconds kIdleNudgeDelay{15000};
  static constexpr std::chrono::milliseconds kStopArmDelay{800};

  explicit FirstRecordingPracticeController(FirstRecordingPracticeDependencies deps);
  ~FirstRecordingPracticeController() override;
  FirstRecordingPracticeController(const FirstRecordingPracticeController&) = delete;
  FirstRecordingPracticeController& operator=(const FirstRecordingPracticeController&) = delete;

  // Told after every change of a published value.
  std::function<void()> onChanged;

  const State& state() const { return state_; }
  const std::string& transcript() const { return transcript_; }
  int finalizedWordCount() const override { return finalizedWordCount_; }
  bool started() const { return started_; }

  void begin();
  void retry();
  void stop(const std::string& source) override;
  void handleShortcut(const std::string& entryID);

  // "<prefix>: <stderr or else stdout, trimmed>", or the prefix alone when both are blank.
  static std::string failureMessage(std::string_view prefix, std::string_view stdout, std::string_view stderr);
  static int wordCount(std::string_view text);
  // The trimmed text after the first "transcript_preview=" of a status output (empty: none).
  static std::string previewFrom(std::string_view statusOutput);

 private:
  void installHotkey();
  void startServePolling();
  void scheduleServeTick();
  void pollServeStatus();
  void markReadyIfWaiting();
  void restartIdleTimer();
  void startRecording();
  void startStatusPolling();
  void scheduleStatusTick();
  void stopStatusPolling();
  void pollTranscribeStatus();
  void stopRecording(const std::string& source);
  void applyStopResponse(const OnboardingDaemonResponse& response);
  void stopDaemon(const std::string& source);
  void invalidateTimers();
  void cancel(platform::TimerId& timer);
  void run(std::vector<std::string> args, double timeout, std::string label,
           std::function<void(PracticeRunResult)> completion);
  void setState(State state);
  void changed();
  // Wraps a callback so it does nothing once this controller is gone.
  template <typename F>
  auto guarded(F f);

  FirstRecordingPracticeDependencies deps_;

  State state_;
  std::string transcript_;
  int finalizedWordCount_ = 0;
  bool started_ = false;
  bool recordingActive_ = false;
  bool startInFlight_ = false;
  bool stopInFlight_ = false;
  std::optional<std::chrono::steady_clock::time_point> stopHotkeyArmedAt_;
  bool statusRequestInFlight_ = false;
  bool hotkeyInstalled_ = false;
  platform::TimerId serveTimer_ = 0;
  platform::TimerId statusTimer_ = 0;
  platform::TimerId idleTimer_ = 0;
  // What guarded callbacks hold: gone with the controller, and it takes them with it (declared
  // last, so it goes before the members those callbacks use).
  QObject context_;
};

}  // namespace parly::app
