// Fakes for the live dictation's seams: a focused field of an in-memory desktop, a
// badge that records its calls, a stream child driven by the test and a client runner with
// scripted replies per command.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "parly_app/insertion/insertion_adapter.h"
#include "parly_app/live_insert/badge/caret_mic_badge_view.h"
#include "parly_app/live_insert/command_runner.h"
#include "parly_app/live_insert/controller/controller_seams.h"
#include "parly_platform/clock.h"
#include "parly_platform/desktop/fake/fake_focused_text.h"
#include "parly_platform/desktop/fake/fake_key_synth.h"
#include "parly_platform/desktop/fake/fake_windows.h"

namespace parly_app_testing {

// The focused field of an in-memory desktop, captured by the real insertion adapter: an editable
// text with its caret at the end, edited in place over the fake accessibility element.
class RecordingFieldCapture final : public parly::app::ILiveInsertFieldCapture {
 public:
  RecordingFieldCapture() {
    windows.active = parly::platform::ActiveWindow{.id = 1, .pid = 4242, .wmClass = "target"};
    focused.element = element;
    keys.field = element;
  }
  std::unique_ptr<parly::app::InsertionAdapter> capture(const std::string& sessionID) override {
    ++captures;
    if (!log) log = std::make_shared<parly::app::FileLogWriter>("live-insert.log");
    return parly::app::InsertionAdapter::capture(*log, desktop_, sessionID);
  }

  std::string value() const { return element->currentText().value_or(QString()).toStdString(); }
  // What the user typed into the field: the caret goes to the end.
  void setValue(const std::string& text) {
    const QString q = QString::fromStdString(text);
    element->setTextDirectly(q);
    (void)element->setCaret(q.size());
  }
  // Snapshot restores that reached the field.
  int restores() const { return element->wholeWrites; }

  std::shared_ptr<parly::app::FileLogWriter> log;
  std::shared_ptr<parly::platform::FakeTextElement> element = std::make_shared<parly::platform::FakeTextElement>();
  parly::platform::FakeFocusedText focused;
  parly::platform::FakeKeySynth keys;
  parly::platform::FakeWindows windows;
  int captures = 0;

 private:
  parly::app::InsertionDesktop desktop_{focused, keys, windows};
};

class RecordingBadge final : public parly::app::CaretMicBadgeView {
 public:
  int shows = 0;
  int dismissals = 0;
  bool visible = false;
  void show(const std::optional<parly::app::BadgeRect>& near) override {
    ++shows;
    visible = near.has_value();
  }
  void showAnchored(const parly::app::BadgeRect&, bool) override {
    ++shows;
    visible = true;
  }
  void hide() override { visible = false; }
  void dismiss() override {
    ++dismissals;
    visible = false;
  }
  void setMicrophoneOpen(bool open) override { microphoneOpen.push_back(open); }
  std::vector<bool> microphoneOpen;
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
