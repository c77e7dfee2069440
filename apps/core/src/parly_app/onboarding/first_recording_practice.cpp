#include "parly_app/onboarding/first_recording_practice.h"

#include "parly_app/settings/hotkey_settings.h"

#include "common/try.h"
#include "common/utf8.h"
#include "parly_app/serve/json_fields.h"
#include "parly_app/shell/while_alive.h"

namespace parly::app {

namespace {

using Kind = FirstRecordingPracticeState::Kind;
constexpr std::string_view kPreviewMarker = "transcript_preview=";

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::expected<OnboardingDaemonResponse, common::Error> OnboardingDaemonResponse::decode(std::string_view json) {
  namespace jf = json_fields;
  const auto read = [json]() -> std::expected<OnboardingDaemonResponse, common::Error> {
    PARLY_TRY(object, jf::parseObject(json));
    PARLY_TRY(ok, jf::requiredBool(*object, "ok"));
    PARLY_TRY(recording, jf::requiredBool(*object, "recording"));
    PARLY_TRY(message, jf::optionalString(*object, "message"));
    PARLY_TRY(transcript, jf::optionalString(*object, "transcript"));
    PARLY_TRY(preview, jf::optionalString(*object, "transcript_preview"));
    PARLY_TRY(error, jf::optionalString(*object, "error"));
    return OnboardingDaemonResponse{
        *ok, *recording, std::move(*message), std::move(*transcript), std::move(*preview), std::move(*error)};
  };
  auto response = read();
  // The whole chain as one message: it is shown after "Failed to read transcript: ".
  if (!response) return std::unexpected(common::Error(response.error().chain(), common::ErrorKind::invalid_input));
  return std::move(*response);
}

FirstRecordingPracticeController::FirstRecordingPracticeController(FirstRecordingPracticeDependencies deps)
    : deps_(std::move(deps)) {}

FirstRecordingPracticeController::~FirstRecordingPracticeController() {
  invalidateTimers();
}

template <typename F>
auto FirstRecordingPracticeController::guarded(F f) {
  return whileAlive(&context_, std::move(f));
}

std::string FirstRecordingPracticeController::failureMessage(std::string_view prefix, std::string_view stdout,
                                                             std::string_view stderr) {
  auto detail = common::is_valid_utf8(stderr) ? common::trim_whitespace(stderr) : std::string_view{};
  if (detail.empty() && common::is_valid_utf8(stdout)) detail = common::trim_whitespace(stdout);
  if (detail.empty()) return std::string(prefix);
  return std::string(prefix) + ": " + std::string(detail);
}

int FirstRecordingPracticeController::wordCount(std::string_view text) {
  int count = 0;
  bool inWord = false;
  for (const unsigned char c : text) {
    if (isSpace(c)) {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++count;
    }
  }
  return count;
}

std::string FirstRecordingPracticeController::previewFrom(std::string_view output) {
  if (!common::is_valid_utf8(output)) return {};
  const auto at = output.find(kPreviewMarker);
  if (at == std::string_view::npos) return {};
  return std::string(common::trim_whitespace(output.substr(at + kPreviewMarker.size())));
}

void FirstRecordingPracticeController::begin() {
  transcript_.clear();
  finalizedWordCount_ = 0;
  state_ = State{};
  changed();
  if (started_) return;
  started_ = true;
  if (deps_.supervisor) deps_.supervisor->start();
  installHotkey();
  startServePolling();
}

void FirstRecordingPracticeController::installHotkey() {
  if (hotkeyInstalled_ || !deps_.shortcut) return;
  hotkeyInstalled_ = true;
  const auto config = deps_.loadConfig ? deps_.loadConfig() : ParlyAppConfig{};
  const auto entry = FirstRecordingPracticeHotkeyPlan::make(config).entry;
  deps_.shortcut->install(hotkeyBinding(entry), guarded([this](const std::string& id) { handleShortcut(id); }));
}

void FirstRecordingPracticeController::handleShortcut(const std::string& entryID) {
  if (entryID != "insert" || !started_) return;
  switch (state_.kind) {
    case Kind::error:
      retry();
      break;
    case Kind::ready:
    case Kind::finalized:
    case Kind::idleNudge:
      if (!startInFlight_ && !stopInFlight_) startRecording();
      break;
    case Kind::listening:
    case Kind::transcribing:
      if (!stopInFlight_ && !startInFlight_ && stopHotkeyArmedAt_ &&
          deps_.clock->monotonicNow() >= *stopHotkeyArmedAt_) {
        stopRecording("hotkey");
      }
      break;
    case Kind::warmingUp:
      break;
  }
}

void FirstRecordingPracticeController::startServePolling() {
  cancel(serveTimer_);
  pollServeStatus();
  scheduleServeTick();
}

void FirstRecordingPracticeController::scheduleServeTick() {
  serveTimer_ = deps_.scheduler->schedule(kServePollInterval, guarded([this] {
                                            serveTimer_ = 0;
                                            if (!started_) return;
                                            pollServeStatus();
                                            scheduleServeTick();
                                          }));
}

void FirstRecordingPracticeController::pollServeStatus() {
  if (!started_ || !deps_.fetchStatus) return;
  deps_.fetchStatus(guarded([this](std::optional<ServeStatus> status) {
    if (!started_ || !status) return;
    if (deps_.supervisor) deps_.supervisor->applyStatus(*status);
    if (status->modelLoaded) markReadyIfWaiting();
  }));
}

void FirstRecordingPracticeController::markReadyIfWaiting() {
  if (state_.kind != Kind::warmingUp) return;
  setState({Kind::ready, {}});
  restartIdleTimer();
}

void FirstRecordingPracticeController::restartIdleTimer() {
  cancel(idleTimer_);
  idleTimer_ = deps_.scheduler->schedule(kIdleNudgeDelay, guarded([this] {
                                           idleTimer_ = 0;
                                           if (started_ && state_.kind == Kind::ready) setState({Kind::idleNudge, {}});
                                         }));
}

void FirstRecordingPracticeController::startRecording() {
  if (startInFlight_ || stopInFlight_) return;
  startInFlight_ = true;
  stopHotkeyArmedAt_.reset();
  cancel(idleTimer_);
  transcript_.clear();
  setState({Kind::listening, {}});
  run({"--json", "transcribe", "start", "--background"}, 12.0, "onboarding start", [this](PracticeRunResult r) {
    startInFlight_ = false;
    if (!started_) {
      run({"--json", "transcribe", "stop", "onboarding"}, 25.0, "onboarding stop after start completed post-cleanup",
          [this](PracticeRunResult) { stopDaemon("post-start-cleanup"); });
      return;
    }
    if (r.status != 0) {
      recordingActive_ = false;
      setState(State::error(failureMessage("Failed to start recording", r.standardOutput, r.standardError)));
      return;
    }
    recordingActive_ = true;
    stopHotkeyArmedAt_ = deps_.clock->monotonicNow() + kStopArmDelay;
    startStatusPolling();
  });
}

void FirstRecordingPracticeController::startStatusPolling() {
  cancel(statusTimer_);
  pollTranscribeStatus();
  scheduleStatusTick();
}

void FirstRecordingPracticeController::scheduleStatusTick() {
  statusTimer_ = deps_.scheduler->schedule(kStatusPollInterval, guarded([this] {
                                             statusTimer_ = 0;
                                             pollTranscribeStatus();
                                             scheduleStatusTick();
                                           }));
}

void FirstRecordingPracticeController::stopStatusPolling() {
  cancel(statusTimer_);
  statusRequestInFlight_ = false;
}

void FirstRecordingPracticeController::pollTranscribeStatus() {
  if (!started_ || !recordingActive_ || startInFlight_ || stopInFlight_ || statusRequestInFlight_) return;
  statusRequestInFlight_ = true;
  run({"transcribe", "status"}, 1.2, "onboarding status", [this](PracticeRunResult r) {
    statusRequestInFlight_ = false;
    if (!started_ || !recordingActive_ || stopInFlight_ || r.status != 0) return;
    auto preview = previewFrom(r.standardOutput);
    if (!preview.empty()) {
      transcript_ = std::move(preview);
      setState({Kind::transcribing, {}});
    } else if (state_.kind != Kind::transcribing) {
      setState({Kind::listening, {}});
    }
  });
}

void FirstRecordingPracticeController::stopRecording(const std::string& source) {
  if (startInFlight_ || stopInFlight_ || !recordingActive_) return;
  if (source == "hotkey" && !(stopHotkeyArmedAt_ && deps_.clock->monotonicNow() >= *stopHotkeyArmedAt_)) return;
  stopInFlight_ = true;
  stopStatusPolling();
  run({"--json", "transcribe", "stop", "onboarding"}, 25.0, "onboarding stop source=" + source,
      [this](PracticeRunResult r) {
        stopInFlight_ = false;
        recordingActive_ = false;
        if (!started_) return;
        const auto reply = OnboardingDaemonResponse::decode(r.standardOutput);
        if (reply && reply->ok) return applyStopResponse(*reply);
        if (r.status != 0) {
          setState(State::error(failureMessage("Failed to stop recording", r.standardOutput, r.standardError)));
          stopDaemon("stop-failed");
          return;
        }
        if (!reply) return setState(State::error("Failed to read transcript: " + reply.error().message()));
        applyStopResponse(*reply);
      });
}

void FirstRecordingPracticeController::applyStopResponse(const OnboardingDaemonResponse& response) {
  const auto text = response.transcript.value_or(response.transcriptPreview.value_or(""));
  transcript_ = std::string(common::trim_whitespace(text));
  const int words = wordCount(transcript_);
  if (words > 0) {
    finalizedWordCount_ = words;
    setState({Kind::finalized, {}});
    if (deps_.playFinishedSound) deps_.playFinishedSound();
  } else {
    setState(State::error("No words detected. Try again."));
  }
}

void FirstRecordingPracticeController::retry() {
  if (!started_) return begin();
  if (recordingActive_ && !startInFlight_) stopRecording("retry");
  transcript_.clear();
  statusRequestInFlight_ = false;
  stopStatusPolling();
  setState({Kind::warmingUp, {}});
  if (deps_.supervisor) deps_.supervisor->start();
  startServePolling();
}

void FirstRecordingPracticeController::stop(const std::string& source) {
  if (!started_) return;
  started_ = false;
  invalidateTimers();
  if (hotkeyInstalled_) {
    if (deps_.shortcut) deps_.shortcut->remove();
    hotkeyInstalled_ = false;
  }
  const bool recording = recordingActive_ || startInFlight_;
  recordingActive_ = false;
  startInFlight_ = false;
  statusRequestInFlight_ = false;
  stopHotkeyArmedAt_.reset();
  transcript_.clear();
  finalizedWordCount_ = 0;
  state_ = State{};
  changed();
  if (!recording || stopInFlight_) return stopDaemon(source);
  stopInFlight_ = true;
  run({"--json", "transcribe", "stop", "onboarding"}, 25.0, "onboarding cleanup stop source=" + source,
      [this, source](PracticeRunResult) {
        stopInFlight_ = false;
        stopDaemon(source);
      });
}

void FirstRecordingPracticeController::stopDaemon(const std::string& source) {
  run({"--json", "stop"}, 4.0, "onboarding daemon stop source=" + source, [](PracticeRunResult) {});
}

void FirstRecordingPracticeController::invalidateTimers() {
  cancel(serveTimer_);
  cancel(statusTimer_);
  cancel(idleTimer_);
}

void FirstRecordingPracticeController::cancel(platform::TimerId& timer) {
  if (timer != 0 && deps_.scheduler) deps_.scheduler->cancel(timer);
  timer = 0;
}

void FirstRecordingPracticeController::run(std::vector<std::string> args, double timeout, std::string label,
                                           std::function<void(PracticeRunResult)> completion) {
  if (!deps_.runner) return;
  deps_.runner->runParly(std::move(args), timeout, std::move(label), guarded(std::move(completion)));
}

void FirstRecordingPracticeController::setState(State state) {
  state_ = std::move(state);
  changed();
}

void FirstRecordingPracticeController::changed() {
  if (onChanged) onChanged();
}

}  // namespace parly::app
