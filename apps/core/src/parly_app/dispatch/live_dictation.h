// What the shortcut dispatcher needs of the live dictation, so it can be routed against a fake.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "parly_app/live_insert/transcription_capture_state.h"
#include "parly_app/live_insert/controller/live_insert_controller.h"
#include "parly_app/settings/transcription_shortcuts.h"

namespace parly::app {

// The dispatcher reads isActive() and isPaused() together: active and not paused is stopped by the
// insert shortcut, active and paused is resumed, inactive is started. An implementation must
// therefore stay active while it is paused.
class ILiveDictation {
 public:
  using Time = std::chrono::steady_clock::time_point;
  virtual ~ILiveDictation() = default;
  virtual bool isActive() const = 0;
  virtual bool isPaused() const = 0;
  // `triggeredAt` is the monotonic time at which the dispatcher accepted the press, not the time
  // of this call.
  virtual void start(std::optional<Time> triggeredAt) = 0;
  virtual void stop() = 0;
  virtual void resumePausedInput(std::optional<Time> triggeredAt) = 0;
  virtual void cancel() = 0;
  virtual void setWarmLiveInsertReady(bool ready) = 0;
  virtual void setSuppressedHotkeys(const std::vector<TranscriptionShortcutEntry>& entries) = 0;
  // The dictation plays the start sound itself, before its microphone opens.
  virtual bool playsStartSound() const { return false; }
  // HotkeyManager sets these once in its constructor, before it passes the first shortcuts. The
  // third is its cue for the feedback sound when input resumes.
  virtual void setCallbacks(std::function<void(bool)> onStateChange,
                            std::function<void(TranscriptionCaptureState)> onCaptureStateChange,
                            std::function<void()> onInputCaptureResumed) = 0;
};

// The real controller behind the interface.
class LiveInsertDictation final : public ILiveDictation {
 public:
  // Takes ownership. The controller must not be null, because the methods use it unchecked.
  explicit LiveInsertDictation(std::unique_ptr<LiveInsertController> controller) : controller_(std::move(controller)) {}
  LiveInsertController& controller() { return *controller_; }

  bool isActive() const override { return controller_->isActive(); }
  // Any pause state other than `paused` counts as not paused.
  bool isPaused() const override {
    return controller_->inputPauseState() == LiveInsertController::InputPauseState::paused;
  }
  void start(std::optional<Time> at) override { controller_->start(at); }
  void stop() override { controller_->stop(); }
  void resumePausedInput(std::optional<Time> at) override { controller_->resumePausedInput(at); }
  void cancel() override { controller_->cancel(); }
  bool playsStartSound() const override { return controller_->playsStartSound(); }
  void setWarmLiveInsertReady(bool ready) override { controller_->warmLiveInsertReady = ready; }
  // The controller's input monitor takes its own form of the shortcuts, so the entries are
  // converted first.
  void setSuppressedHotkeys(const std::vector<TranscriptionShortcutEntry>& entries) override {
    controller_->setInputMonitorSuppressedHotkeys(LiveInsertController::inputMonitorSuppressedHotkeysFrom(entries));
  }
  // Replaces all three callbacks; an empty function removes the earlier one.
  void setCallbacks(std::function<void(bool)> a, std::function<void(TranscriptionCaptureState)> b,
                    std::function<void()> c) override {
    controller_->onStateChange = std::move(a);
    controller_->onCaptureStateChange = std::move(b);
    controller_->onInputCaptureResumed = std::move(c);
  }

 private:
  std::unique_ptr<LiveInsertController> controller_;
};

}  // namespace parly::app
