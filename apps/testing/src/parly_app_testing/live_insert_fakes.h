// Fakes for the live dictation's seams: a focused field that records what is written into it, a
// badge that records its calls, a stream child driven by the test and a client runner with
// scripted replies per command.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "parly_app/live_insert/command_runner.h"
#include "parly_app/live_insert/controller/controller_seams.h"
#include "parly_platform/clock.h"

namespace parly_app_testing {

// What a recording field shows: its value as typed through tail edits.
struct RecordedFieldState {
  std::string value;
  std::string capturedValue;
  int restores = 0;
  int focusCalls = 0;
  int edits = 0;
};

class RecordingField final : public parly::app::ILiveInsertField {
 public:
  explicit RecordingField(std::shared_ptr<RecordedFieldState> state) : state_(std::move(state)) {
    state_->capturedValue = state_->value;
  }
  bool hasCapturedElement() const override { return true; }
  void replaceTail(int backspaces, std::string_view text) override {
    // Code points are enough for the texts of these tests.
    for (int i = 0; i < backspaces && !state_->value.empty(); ++i) {
      std::size_t n = state_->value.size() - 1;
      while (n > 0 && (static_cast<unsigned char>(state_->value[n]) & 0xC0) == 0x80) --n;
      state_->value.erase(n);
    }
    state_->value.append(text);
    ++state_->edits;
  }
  bool restoreSnapshot() override {
    state_->value = state_->capturedValue;
    ++state_->restores;
    return true;
  }
  void focusCapturedElement() override { ++state_->focusCalls; }

 private:
  std::shared_ptr<RecordedFieldState> state_;
};

class RecordingFieldCapture final : public parly::app::ILiveInsertFieldCapture {
 public:
  std::shared_ptr<RecordedFieldState> state = std::make_shared<RecordedFieldState>();
  int captures = 0;
  std::unique_ptr<parly::app::ILiveInsertField> capture(const std::string&) override {
    ++captures;
    return std::make_unique<RecordingField>(state);
  }
};

class RecordingBadge final : public parly::app::CaretBadge {
 public:
  int shows = 0;
  int dismissals = 0;
  bool visible = false;
  void showAtCurrentCaret() override {
    ++shows;
    visible = true;
  }
  void dismiss() override {
    ++dismissals;
    visible = false;
  }
};

class ScriptedStreamProcess final : public parly::app::ILiveInsertStreamProcess {
 public:
  struct Shared {
    std::vector<ScriptedStreamProcess*> started;
    std::map<std::string, std::string> lastEnvironment;
    bool failStart = false;
  };
  explicit ScriptedStreamProcess(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  bool start(const std::filesystem::path&, const std::vector<std::string>&,
             const std::map<std::string, std::string>& environment, Callbacks callbacks, std::string& error) override {
    if (shared_->failStart) {
      error = "scripted launch failure";
      return false;
    }
    shared_->lastEnvironment = environment;
    callbacks_ = std::move(callbacks);
    running_ = true;
    shared_->started.push_back(this);
    return true;
  }
  bool isRunning() const override { return running_; }
  void terminate() override {
    ++terminations;
    exit(143);
  }
  void out(const std::string& bytes) {
    if (callbacks_.onStdout) callbacks_.onStdout(bytes);
  }
  void err(const std::string& bytes) {
    if (callbacks_.onStderr) callbacks_.onStderr(bytes);
  }
  void exit(int status) {
    if (!running_) return;
    running_ = false;
    if (callbacks_.onExit) callbacks_.onExit(status);
  }
  int terminations = 0;

 private:
  std::shared_ptr<Shared> shared_;
  Callbacks callbacks_;
  bool running_ = false;
};

// One reply per command (its arguments joined by blanks; the latest script answers every call),
// delivered on the scheduler, or when the test releases it while held; commands without a script
// get a failure.
class ScriptedRunner {
 public:
  struct Call {
    std::string command;
    double timeoutSeconds;
    std::function<void(parly::app::LiveInsertCommandResult)> done;
  };
  explicit ScriptedRunner(parly::platform::IScheduler& scheduler) : scheduler_(scheduler) {}

  void script(const std::string& command, parly::app::LiveInsertCommandResult result) {
    replies_[command] = {std::move(result)};
  }
  // Replies wait for `release` while held.
  bool hold = false;
  std::vector<std::string> commands;
  std::deque<Call> held;

  auto function() {
    return [this](std::vector<std::string> args, double timeout,
                  std::function<void(parly::app::LiveInsertCommandResult)> done) {
      std::string command;
      for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
      commands.push_back(command);
      if (hold) {
        held.push_back({command, timeout, std::move(done)});
        return;
      }
      deliver(command, std::move(done));
    };
  }
  void releaseOne() {
    auto call = std::move(held.front());
    held.pop_front();
    deliver(call.command, std::move(call.done));
  }
  int count(const std::string& command) const {
    int n = 0;
    for (const auto& c : commands) n += c == command;
    return n;
  }

 private:
  void deliver(const std::string& command, std::function<void(parly::app::LiveInsertCommandResult)> done) {
    parly::app::LiveInsertCommandResult result{.status = 1, .stdout = "", .stderr = "unscripted", .timedOut = false};
    auto& queue = replies_[command];
    if (!queue.empty()) result = queue.front();
    scheduler_.schedule(std::chrono::milliseconds(0), [done = std::move(done), result] { done(result); });
  }
  parly::platform::IScheduler& scheduler_;
  std::map<std::string, std::deque<parly::app::LiveInsertCommandResult>> replies_;
};

}  // namespace parly_app_testing
