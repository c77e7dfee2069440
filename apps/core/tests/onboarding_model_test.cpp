// The onboarding's navigation over flows and flags, the finish, and the shortcut step against the
// real settings store on a temporary file.
#include "parly_app/onboarding/onboarding_model.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "parly_app/hotkeys/hotkey_trigger_suppressor.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/shell/logging.h"
#include "parly_app_testing/onboarding_step_fakes.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/manual_clock.h"

namespace parly::app {
namespace {

using S = OnboardingStep;

struct RecordingSupervisor : IOnboardingSupervisor {
  std::vector<std::string> calls;
  void start() override { calls.push_back("start"); }
  void applyStatus(const ServeStatus&) override { calls.push_back("status"); }
  void setBackgroundLiveOptimizationSuppressed(bool s) override { calls.push_back(s ? "suppress" : "lift"); }
};

struct RecordingPractice : IOnboardingPractice {
  std::vector<std::string> stops;
  int words = 0;
  void stop(const std::string& source) override { stops.push_back(source); }
  int finalizedWordCount() const override { return words; }
};

// What the model step's precheck finds.
struct ModelCheck {
  bool installedAndActive = false;
  bool setupComplete = false;
};

class OnboardingModelTest : public ::testing::Test {
 protected:
  OnboardingModelTest()
      : logger_("onboarding-model-test.log"), store_(home_.root() / "config.json", false, &notices_, &logger_) {
    notices_.addObserver(SettingsNotice::parlyTranscriptionShortcutsChanged, [this] { ++shortcutNotices_; });
  }

  std::unique_ptr<OnboardingModel> make(OnboardingFlow flow, S start, ModelCheck check = {}) {
    fakes_.modelStatus = {};
    if (check.installedAndActive) fakes_.modelReady(check.setupComplete);
    trust(trusted_);
    OnboardingModelDependencies deps;
    deps.store = &store_;
    deps.supervisor = &supervisor_;
    deps.practice = &practice_;
    deps.registry = &registry_;
    deps.triggerSuppressor = &triggerSuppressor_;
    deps.clock = &clock_;
    fakes_.fill(deps, clock_);
    deps.accessibility.dismissAssistant = [this] { events_.push_back("dismiss"); };
    deps.onShowMenubar = [this] { events_.push_back("show-menubar"); };
    deps.onHideMenubar = [this] { events_.push_back("hide-menubar"); };
    deps.onComplete = [this] { events_.push_back("complete"); };
    return std::make_unique<OnboardingModel>(start, std::move(flow), std::move(deps));
  }

  void trust(bool trusted) {
    trusted_ = trusted;
    fakes_.permissions.trust = trusted
                                   ? platform::AccessibilityTrust{}
                                   : platform::AccessibilityTrust{platform::AccessibilityProblem::noAccessibilityBus};
  }

  std::vector<std::string> labels(const OnboardingModel& model) const {
    std::vector<std::string> out;
    for (const auto& row : model.onboardingHotkeyPresetMenuItems()) out.push_back(row.preset ? row.label : "--");
    return out;
  }
  void choose(OnboardingModel& model, const std::string& label) {
    for (const auto& row : model.onboardingHotkeyPresetMenuItems()) {
      if (row.preset && row.label == label) return model.applyOnboardingHotkeyPreset(*row.preset);
    }
    FAIL() << "no row " << label;
  }
  std::string selected(const OnboardingModel& model) const {
    return onboarding_shortcuts::presetLabel(model.selectedOnboardingHotkeyPreset());
  }

  parly_app_testing::TempHome home_;
  SettingsNotificationCenter notices_;
  Logger logger_;
  ConfigStore store_;
  RecordingSupervisor supervisor_;
  RecordingPractice practice_;
  platform::ShortcutRegistry registry_;
  OneShotHotkeyTriggerSuppressor triggerSuppressor_;
  platform::ManualClock clock_;
  parly_app_testing::OnboardingStepFakes fakes_;
  bool trusted_ = false;
  int shortcutNotices_ = 0;
  std::vector<std::string> events_;
};

TEST_F(OnboardingModelTest, FooterPerStepAndFlow) {
  struct Case {
    OnboardingFlow flow;
    S step;
    bool back, continues;
  };
  const OnboardingFlow fixup{{S::hotkey, S::exit}, false};
  for (const auto& c : std::vector<Case>{{OnboardingFlow::firstRun(), S::welcome, false, true},
                                         {OnboardingFlow::firstRun(), S::hotkey, true, true},
                                         {OnboardingFlow::firstRun(), S::firstRecording, true, true},
                                         {OnboardingFlow::firstRun(), S::exit, true, false},
                                         {fixup, S::hotkey, false, true},
                                         {fixup, S::exit, true, false},
                                         {OnboardingFlow{{S::exit}, false}, S::exit, false, false}}) {
    const auto model = make(c.flow, c.step);
    EXPECT_EQ(model->step(), c.step);
    EXPECT_EQ(model->canGoBack(), c.back) << rawValue(c.step);
    EXPECT_EQ(model->showsContinue(), c.continues) << rawValue(c.step);
  }
}

TEST_F(OnboardingModelTest, CanContinuePerStep) {
  trusted_ = true;
  auto model = make(OnboardingFlow::firstRun(), S::welcome, {true, false});
  for (const auto& [step, expected] : std::vector<std::pair<S, bool>>{{S::welcome, true},
                                                                      {S::hotkey, true},
                                                                      {S::modelDownload, true},
                                                                      {S::accessibility, true},
                                                                      {S::firstRecording, false},
                                                                      {S::exit, true}}) {
    auto m = make(OnboardingFlow::firstRun(), step, {true, false});
    EXPECT_EQ(m->canContinue(), expected) << rawValue(step);
  }
  practice_.words = 2;
  EXPECT_TRUE(make(OnboardingFlow::firstRun(), S::firstRecording)->canContinue());
  trusted_ = false;
  EXPECT_FALSE(make(OnboardingFlow::firstRun(), S::accessibility)->canContinue());
  EXPECT_FALSE(make(OnboardingFlow::firstRun(), S::modelDownload, {false, false})->canContinue());
  // A forced download is never ready at opening.
  EXPECT_FALSE(make(OnboardingFlow{{S::modelDownload, S::exit}, true}, S::modelDownload, {true, true})->canContinue());
  // The microphone counts as granted once its state was read.
  auto mic = make(OnboardingFlow::firstRun(), S::microphone);
  EXPECT_FALSE(mic->canContinue());
  mic->appear();
  EXPECT_TRUE(mic->canContinue());
}

TEST_F(OnboardingModelTest, FixupHotkeyFlow) {
  store_.setShortcutBinding(ShortcutBinding{}, "insert");
  auto model = make(OnboardingFlow::fixup({S::hotkey}, false), S::welcome);
  model->appear();
  EXPECT_EQ(supervisor_.calls, std::vector<std::string>{"suppress"});
  EXPECT_EQ(model->step(), S::hotkey);
  EXPECT_FALSE(model->canContinue());
  choose(*model, "Press Either Control Key Twice");
  EXPECT_TRUE(model->canContinue());
  model->next();
  EXPECT_EQ(model->step(), S::exit);
  EXPECT_EQ(OnboardingModel::title(model->step()), "You're Set");
  EXPECT_EQ(events_, std::vector<std::string>{"show-menubar"});
  model->back();
  EXPECT_EQ(model->step(), S::hotkey);
  EXPECT_EQ(events_, (std::vector<std::string>{"show-menubar", "hide-menubar"}));
  model->next();
  EXPECT_FALSE(model->showsContinue());
  model->finish();
  EXPECT_TRUE(store_.load().onboardingCompleted);
  EXPECT_EQ(supervisor_.calls, (std::vector<std::string>{"suppress", "lift"}));
  EXPECT_EQ(events_.back(), "complete");
}

// A page that cannot continue is not left forward, whatever calls next() or finish().
TEST_F(OnboardingModelTest, NextAndFinishRefuseWhileThePageCannotContinue) {
  store_.setShortcutBinding(ShortcutBinding{}, "insert");
  struct Case {
    S step;
    ModelCheck check;
  };
  for (const auto& c : std::vector<Case>{{S::hotkey, {true, false}},
                                         {S::modelDownload, {false, false}},
                                         {S::accessibility, {true, false}},
                                         {S::firstRecording, {true, false}}}) {
    auto model = make(OnboardingFlow::firstRun(), c.step, c.check);
    ASSERT_FALSE(model->canContinue()) << rawValue(c.step);
    model->next();
    EXPECT_EQ(model->step(), c.step) << rawValue(c.step);
    EXPECT_TRUE(supervisor_.calls.empty()) << rawValue(c.step);
    EXPECT_TRUE(practice_.stops.empty()) << rawValue(c.step);
  }
  auto fixup = make(OnboardingFlow{{S::hotkey}, false}, S::hotkey);
  ASSERT_FALSE(fixup->showsContinue());
  fixup->finish();
  EXPECT_FALSE(store_.load().onboardingCompleted);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "complete"), 0);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "show-menubar"), 0);
}

TEST_F(OnboardingModelTest, ModelStepStartsSupervisorOnlyForward) {
  auto model = make(OnboardingFlow::firstRun(), S::modelDownload, {true, false});
  model->back();
  EXPECT_EQ(model->step(), S::hotkey);
  EXPECT_TRUE(supervisor_.calls.empty());
  model->next();
  model->next();
  EXPECT_EQ(model->step(), S::microphone);
  EXPECT_EQ(supervisor_.calls, std::vector<std::string>{"start"});
}

TEST_F(OnboardingModelTest, PracticeStoppedWhenLeavingEitherWay) {
  practice_.words = 3;
  trusted_ = true;
  auto model = make(OnboardingFlow::firstRun(), S::firstRecording);
  model->back();
  model->next();
  model->next();
  EXPECT_EQ(model->step(), S::exit);
  EXPECT_EQ(practice_.stops, (std::vector<std::string>{"back", "continue"}));
}

TEST_F(OnboardingModelTest, CompletedModelSetupIsPassedOver) {
  auto model = make(OnboardingFlow::firstRun(), S::hotkey, {true, true});
  model->next();
  EXPECT_EQ(model->step(), S::microphone);
  model->back();
  EXPECT_EQ(model->step(), S::hotkey);

  // A flow that starts on a completed model step skips it at once; Back after it does nothing.
  auto fixup = make(OnboardingFlow{{S::modelDownload, S::microphone, S::exit}, false}, S::modelDownload, {true, true});
  fixup->appear();
  EXPECT_EQ(fixup->step(), S::microphone);
  EXPECT_TRUE(fixup->canGoBack());
  EXPECT_FALSE(fixup->previousStepForBack());
  fixup->back();
  EXPECT_EQ(fixup->step(), S::microphone);

  // Not complete: the model step is shown both ways.
  auto plain = make(OnboardingFlow::firstRun(), S::hotkey, {true, false});
  plain->next();
  EXPECT_EQ(plain->step(), S::modelDownload);
  plain->next();
  plain->back();
  EXPECT_EQ(plain->step(), S::modelDownload);
}

TEST_F(OnboardingModelTest, ActivationOnAccessibilityStep) {
  auto model = make(OnboardingFlow::firstRun(), S::accessibility);
  EXPECT_FALSE(model->canContinue());
  trust(true);
  model->applicationBecameActive();
  EXPECT_TRUE(model->canContinue());
  EXPECT_EQ(events_, std::vector<std::string>{"dismiss"});
}

TEST_F(OnboardingModelTest, ShortcutStepDefaultsToControlTwice) {
  auto model = make(OnboardingFlow::firstRun(), S::hotkey);
  EXPECT_EQ(selected(*model), "Press Either Control Key Twice");
  EXPECT_TRUE(model->canContinue());
  EXPECT_EQ(labels(*model), (std::vector<std::string>{"Press Super Space", "--", "Press Left Super Key Twice",
                                                      "Press Right Super Key Twice", "Press Either Super Key Twice",
                                                      "Press Left Control Key Twice", "Press Right Control Key Twice",
                                                      "Press Either Control Key Twice", "--", "Customise..."}));
}

TEST_F(OnboardingModelTest, ShortcutStepCommandSpaceStoresAtOnce) {
  registry_.setShortcut("toggleTranscription", platform::RecordedShortcut{40, 256});
  auto model = make(OnboardingFlow::firstRun(), S::hotkey);
  choose(*model, "Press Super Space");
  const auto stored = store_.load();
  const auto& insert = stored.transcriptionShortcuts.front();
  EXPECT_EQ(insert.id, "insert");
  EXPECT_EQ(insert.carbonKeyCode, 49);
  EXPECT_EQ(insert.carbonModifiers, 256);
  EXPECT_FALSE(insert.gesture);
  EXPECT_FALSE(registry_.shortcut("toggleTranscription"));
  EXPECT_EQ(shortcutNotices_, 1);
  EXPECT_EQ(selected(*model), "Press Super Space");
  EXPECT_TRUE(model->canContinue());
}

TEST_F(OnboardingModelTest, ShortcutStepCustomiseWaitsForARecording) {
  auto model = make(OnboardingFlow::firstRun(), S::hotkey);
  choose(*model, "Customise...");
  EXPECT_FALSE(model->canContinue());
  EXPECT_EQ(selected(*model), "Customise...");
  model->saveRecordedShortcut(platform::RecordedShortcut{0, kCarbonControl | kCarbonShift});
  EXPECT_TRUE(model->canContinue());
  EXPECT_EQ(selected(*model), "Customise...");
  EXPECT_EQ(store_.load().transcriptionShortcuts.front().carbonKeyCode, 0);
  model->saveRecordedShortcut(std::nullopt);
  EXPECT_FALSE(model->canContinue());
}

TEST_F(OnboardingModelTest, ShortcutStepHidesPresetsOtherEntriesUse) {
  auto entries = store_.load().transcriptionShortcuts;
  for (auto& e : entries) {
    if (e.id != "insert") {
      e.setBinding(ShortcutBinding{{},
                                   std::nullopt,
                                   std::nullopt,
                                   HotkeyGesture{HotkeyGestureKind::doubleModifier, HotkeyGestureModifier::leftCommand},
                                   HotkeyShortcutSource::preset});
    }
  }
  auto other = entries.back();
  other.id = "other";
  other.setBinding(ShortcutBinding{{}, 49, 256, std::nullopt, HotkeyShortcutSource::preset});
  entries.push_back(other);
  store_.setTranscriptionShortcuts(entries);
  auto model = make(OnboardingFlow::firstRun(), S::hotkey);
  const auto rows = labels(*model);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "Press Super Space"), 0);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "Press Either Super Key Twice"), 0);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "Press Left Super Key Twice"), 0);
  EXPECT_EQ(rows.front(), "Press Right Super Key Twice");  // the first group went with its divider
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "--"), 1);
}

TEST_F(OnboardingModelTest, KeyCodeWithoutModifiersIsNotConfigured) {
  store_.setShortcutBinding(ShortcutBinding{{}, 12, std::nullopt, std::nullopt, HotkeyShortcutSource::custom},
                            "insert");
  auto model = make(OnboardingFlow::firstRun(), S::hotkey);
  EXPECT_FALSE(model->hotkeyConfigured());
  EXPECT_FALSE(model->canContinue());
}

}  // namespace
}  // namespace parly::app

namespace parly::app {
namespace {

TEST_F(OnboardingModelTest, TheStepsOwnStateDecidesContinue) {
  // A desktop without X11 can never grant Automation: Continue stays enabled so onboarding ends.
  fakes_.permissions.trust = platform::AccessibilityTrust{platform::AccessibilityProblem::noX11Desktop};
  auto noX11 = make(OnboardingFlow::firstRun(), S::accessibility);
  fakes_.permissions.trust = platform::AccessibilityTrust{platform::AccessibilityProblem::noX11Desktop};
  noX11->refresh();
  EXPECT_TRUE(noX11->canContinue());
  EXPECT_FALSE(noX11->accessibility().accessibilityGranted());
  fakes_.permissions.trust = platform::AccessibilityTrust{platform::AccessibilityProblem::noAccessibilityBus};
  noX11->refresh();
  EXPECT_FALSE(noX11->canContinue());

  // No sound server: the microphone is not granted and Continue waits.
  fakes_.permissions.microphone = platform::MicrophoneAuthorization::notDetermined;
  auto mic = make(OnboardingFlow::firstRun(), S::microphone);
  mic->appear();
  EXPECT_TRUE(mic->microphone().micStatePrimed());
  EXPECT_FALSE(mic->canContinue());

  // Without the server program the model step fails with Retry and Continue stays disabled.
  auto model = make(OnboardingFlow::firstRun(), S::modelDownload);
  model->modelSetup().autoStartDownload();
  EXPECT_EQ(model->modelSetup().state().downloadStatus, "Missing parly-serve.");
  EXPECT_TRUE(model->modelSetup().state().downloadFailed);
  EXPECT_FALSE(model->canContinue());
}

TEST_F(OnboardingModelTest, ACompletedModelStepIsSkippedWhenShownAndLogged) {
  auto model = make(OnboardingFlow::firstRun(), S::modelDownload, {true, true});
  model->modelSetup().bodyShown();
  EXPECT_EQ(model->step(), S::microphone);
  EXPECT_EQ(supervisor_.calls, std::vector<std::string>{"start"});  // leaving the model step starts the engine
  ASSERT_FALSE(fakes_.logs.empty());
  EXPECT_EQ(fakes_.logs.front(),
            "onboarding skipped model setup because model, aligned weights, and live optimization are already ready");
}

}  // namespace
}  // namespace parly::app
