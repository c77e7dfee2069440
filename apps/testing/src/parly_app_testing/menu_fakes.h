// Fakes for the menu controller tests (core and widgets): a status item that records what it was told, a supervisor
// that records calls and sends snapshots when asked, the shortcut dispatcher's callbacks, an
// update checker answered by hand, and a settings store in a temporary home.
#pragma once

#include <algorithm>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parly_app/menu/menu_controller.h"
#include "parly_app/mic_health/mic_health_store.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/shell/logging.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/manual_clock.h"

namespace menu_testing {

using namespace parly::app;

// Stands in for what surrounds a menu controller, so a test can drive it step by step and read
// back what it did. MenuFixture owns the fakes, hands them over through services() and builds the
// controller in make(). Calls from the controller end up in counters, lists and last values;
// status polls and update checks wait in queues until the test answers them. Command replies go
// through the manual clock, so they arrive when it runs its due work, which make(), answerPoll()
// and the fixture's send() do themselves.
class FakeStatusItem : public StatusItemView {
 public:
  void setMenuWillOpen(std::function<void()> handler) override { menuWillOpen = std::move(handler); }
  void setRows(const std::vector<MenuRow>& newRows) override {
    rows = newRows;
    ++rebuilds;
    // Cleared before the scan, so a row list without a header or microphone row leaves none behind
    // from the previous list. With several rows of one kind the last one counts.
    header.reset();
    microphone.reset();
    for (const auto& row : rows) {
      if (row.kind == MenuRow::Kind::header) header = {row.on, row.subtitle};
      if (row.kind == MenuRow::Kind::microphone) microphone = {row.subtitle, row.active};
    }
  }
  void setHeader(bool on, const std::string& text) override {
    // Ignored while the menu has no header row. Only this copy changes; the entry in rows keeps
    // the subtitle it was built with, so tests of live updates read header or headerText().
    if (header) header = {on, text};
  }
  void setMicrophone(const std::string& subtitle, bool active) override {
    if (microphone) microphone = {subtitle, active};
  }
  void setCheckedMicDevice(const std::string& name) override {
    for (auto& row : rows) {
      // Ticks by exact title and unticks the other devices: with "A" ticked, a call with "B"
      // leaves only "B" selected, and an unknown name leaves none.
      if (row.kind == MenuRow::Kind::micDevice) row.selected = row.title == name;
    }
  }
  void setIcon(MenubarIconState state, bool update) override {
    icon = state;
    iconUpdate = update;
  }
  void setToolTip(const std::string& text) override { toolTip = text; }
  void setIconAlpha(double a) override {
    alpha = a;
    // The whole sequence is kept, so a test can check the steps of a fade and not just its end.
    alphas.push_back(a);
  }
  void closeMenu() override { ++closes; }
  void activateApplication() override { ++activations; }
  void remove() override { ++removals; }

  std::vector<MenuRow::Kind> kinds() const {
    std::vector<MenuRow::Kind> out;
    for (const auto& row : rows) out.push_back(row.kind);
    return out;
  }
  // The pointer leads into rows and is invalid after the next setRows(); null means there is no
  // such row.
  const MenuRow* find(MenuRow::Kind kind) const {
    for (const auto& row : rows) {
      if (row.kind == kind) return &row;
    }
    return nullptr;
  }
  const MenuRow* device(const std::string& name) const {
    for (const auto& row : rows) {
      if (row.kind == MenuRow::Kind::micDevice && row.title == name) return &row;
    }
    return nullptr;
  }
  // The placeholder tells a missing header from one with empty text.
  std::string headerText() const { return header ? header->second : std::string("<no header>"); }

  std::function<void()> menuWillOpen;
  std::vector<MenuRow> rows;
  int rebuilds = 0;
  std::optional<std::pair<bool, std::string>> header;
  std::optional<std::pair<std::string, bool>> microphone;
  MenubarIconState icon = MenubarIconState::off;
  bool iconUpdate = false;
  std::string toolTip;
  double alpha = 1.0;
  std::vector<double> alphas;
  int closes = 0;
  int activations = 0;
  int removals = 0;
};

// Keeps calls as short texts in the order they came, so a test can compare the sequence. It
// changes no state by itself: a start() is not followed by a snapshot until the test sends one.
class FakeSupervisor : public IMenuSupervisor {
 public:
  void setOnChange(std::function<void(const SupervisorSnapshot&)> cb) override { onChange = std::move(cb); }
  void start() override { calls.push_back("start"); }
  // The two forms differ in text, and count() compares whole texts, so count("stop") leaves out
  // the waiting stops.
  void stop(bool wait) override { calls.push_back(wait ? "stop(wait)" : "stop"); }
  void restart() override { calls.push_back("restart"); }
  void applyStatus(const ServeStatus& status) override { calls.push_back("status " + status.state); }
  void applyStatusError(const parly::common::Error&) override { calls.push_back("status error"); }
  void setRecordingActive(bool active) override { calls.push_back(active ? "recording" : "not recording"); }
  void handleEngineConfigChanged() override { calls.push_back("engine config"); }

  void send(SupervisorState state) {
    // Runs the callback directly, and does nothing before one is set. The fixture's send() also
    // runs the work this puts on the clock.
    if (onChange) onChange(SupervisorSnapshot{std::move(state), std::nullopt});
  }
  int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

  std::function<void(const SupervisorSnapshot&)> onChange;
  std::vector<std::string> calls;
};

// Watches no keys: the test plays a shortcut by calling the stored callbacks.
class FakeHotkeys : public IMenuHotkeys {
 public:
  void setCallbacks(std::function<void(bool)> a, std::function<void(TranscriptionCaptureState)> b,
                    std::function<void()> c) override {
    onStateChange = std::move(a);
    onCaptureStateChange = std::move(b);
    onAutomaticCaptureFeedback = std::move(c);
  }
  void setAvailable(bool a) override { available = a; }
  void reset() override { ++resets; }

  std::function<void(bool)> onStateChange;
  std::function<void(TranscriptionCaptureState)> onCaptureStateChange;
  std::function<void()> onAutomaticCaptureFeedback;
  // Empty until setAvailable() is called, which keeps "not told" apart from "told false".
  std::optional<bool> available;
  int resets = 0;
};

// Counts into an integer owned by the fixture, so the total goes on when the controller asks for
// another checker. The unanswered callbacks belong to this object and go with it.
class FakeUpdateChecker : public IMenuUpdateChecker {
 public:
  explicit FakeUpdateChecker(int* checks) : checks_(checks) {}
  void checkForUpdate(std::function<void(std::expected<UpdateStatus, UpdaterError>)> done) override {
    ++*checks_;
    pending.push_back(std::move(done));
  }
  std::deque<std::function<void(std::expected<UpdateStatus, UpdaterError>)>> pending;

 private:
  int* checks_;
};

inline UpdateStatus updateStatus(bool available) {
  UpdateStatus status;
  status.available = available;
  status.currentVersion = "1.0.0";
  // Left unset when there is no update. The current version equals the one services() reports.
  if (available) status.newVersion = "1.1.0";
  return status;
}

// One controller with its fakes, on the manual clock.
class MenuFixture {
 public:
  explicit MenuFixture(const std::string& settingsJson = "{}")
      : store(writeSettings(home, settingsJson), false, &notices, &appLog) {}

  static std::filesystem::path writeSettings(parly_app_testing::TempHome& home, const std::string& json) {
    const auto path = home.configHome() / "parly" / "config.json";
    std::filesystem::create_directories(path.parent_path());
    // The text goes in unchecked, so a test can also supply broken settings. The temporary stream
    // closes at the end of this statement, before the path is used.
    std::ofstream(path) << json;
    return path;
  }

  // The callbacks hold this fixture's address, so it must stay in place and outlive the
  // controller.
  MenuControllerServices services() {
    MenuControllerServices s;
    s.supervisor = &supervisor;
    s.fetchStatus = [this](ServeCompletion<ServeStatus> done) {
      ++fetches;
      pendingFetches.push_back(std::move(done));
    };
    s.makeHotkeys = [this](const ParlyAppConfig&) -> std::unique_ptr<IMenuHotkeys> {
      auto h = std::make_unique<FakeHotkeys>();
      // The controller owns the object; this pointer is for the test, follows the newest one and
      // dangles once that is destroyed.
      hotkeys = h.get();
      return h;
    };
    s.playStartSound = [this] { ++sounds; };
    s.runParly = [this](std::vector<std::string> args, double timeout,
                        std::function<void(LiveInsertCommandResult)> done) {
      // The same reply serves whatever command is asked. It is copied now, so changing
      // inputListReply later affects only later commands, and the callback does not run inside the
      // call.
      commands.push_back(args);
      lastTimeout = timeout;
      LiveInsertCommandResult result;
      result.stdout = inputListReply;
      result.status = inputListStatus;
      clock.schedule({}, [done = std::move(done), result] { done(result); });
    };
    s.makeUpdateChecker = [this]() -> std::unique_ptr<IMenuUpdateChecker> {
      auto checker = std::make_unique<FakeUpdateChecker>(&updateChecks);
      updater = checker.get();
      return checker;
    };
    s.presentUpdateAlert = [this] { ++alerts; };
    s.showSettings = [this] { ++settingsShown; };
    s.quit = [this] { ++quits; };
    s.openSoundInputSettings = [this] { ++soundSettingsOpened; };
    s.applyLogLevel = [this](const std::string& level) { logLevel = level; };
    s.configStore = &store;
    s.micHealthStore = &micHealth;
    s.notices = &notices;
    s.scheduler = &clock;
    s.version = "1.0.0";
    s.releaseChannel = "production";
    return s;
  }

  MenuController& make() {
    controller = std::make_unique<MenuController>(view, services());
    // Delivers what the constructor scheduled, so the test starts from a settled controller.
    clock.runDue();
    return *controller;
  }

  // Answers the oldest status poll.
  void answerPoll(std::expected<ServeStatus, parly::common::Error> result) {
    if (pendingFetches.empty()) return;
    // Taken out of the queue before it is called, because the answer may lead to a new poll. With
    // A and B waiting, answering A while C is added leaves B, then C.
    auto done = std::move(pendingFetches.front());
    pendingFetches.pop_front();
    done(std::move(result));
    clock.runDue();
  }
  void send(SupervisorState state) {
    supervisor.send(std::move(state));
    clock.runDue();
  }

  static std::string inputList(const std::vector<std::string>& names) {
    nlohmann::json reply{{"ok", true}, {"devices", nlohmann::json::array()}};
    int id = 0;
    // Ids are texts counted from zero: "Built-in" and "USB" get "0" and "1". No names give a
    // successful reply with an empty list.
    for (const auto& name : names) reply["devices"].push_back({{"id", std::to_string(id++)}, {"name", name}});
    return reply.dump();
  }

  // The order of these members matters: home, notices and appLog come before the store that is
  // built from them, and the clock before the logger.
  parly_app_testing::TempHome home;
  parly::platform::ManualClock clock;
  SettingsNotificationCenter notices;
  Logger appLog{"menu-test.log", clock};
  ConfigStore store;
  MicHealthStore micHealth;
  FakeStatusItem view;
  FakeSupervisor supervisor;
  FakeHotkeys* hotkeys = nullptr;
  FakeUpdateChecker* updater = nullptr;
  std::deque<ServeCompletion<ServeStatus>> pendingFetches;
  int fetches = 0;
  int sounds = 0;
  int updateChecks = 0;
  int alerts = 0;
  int settingsShown = 0;
  int quits = 0;
  int soundSettingsOpened = 0;
  std::string logLevel;
  std::vector<std::vector<std::string>> commands;
  double lastTimeout = 0;
  std::string inputListReply = inputList({});
  int inputListStatus = 0;
  // Declared last and so destroyed first, while the view, supervisor, store and clock it was given
  // still exist.
  std::unique_ptr<MenuController> controller;
};

}  // namespace menu_testing
