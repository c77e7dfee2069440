// What the onboarding tests share: a settings store on a temporary file, a supervisor and a client
// runner that only record, the registry and the manual clock, wired into window dependencies.
#pragma once

#include <string>
#include <vector>

#include "parly_app/hotkeys/hotkey_trigger_suppressor.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/shell/logging.h"
#include "parly_app_testing/onboarding_step_fakes.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_ui/onboarding/onboarding_window.h"

namespace parly::ui::testing {

struct RecordingSupervisor : app::IOnboardingSupervisor {
  std::vector<std::string> calls;
  void start() override { calls.push_back("start"); }
  void applyStatus(const app::ServeStatus&) override { calls.push_back("status"); }
  void setBackgroundLiveOptimizationSuppressed(bool on) override { calls.push_back(on ? "suppress" : "release"); }
};

struct RecordingRunner : app::IPracticeRunner {
  std::vector<std::string> labels;
  void runParly(std::vector<std::string>, double, std::string label,
                std::function<void(app::PracticeRunResult)>) override {
    labels.push_back(label);
  }
};

class OnboardingParts {
 public:
  OnboardingParts() : logger_("onboarding-ui-test.log"), store(home.root() / "config.json", false, nullptr, &logger_) {}

  OnboardingWindowDependencies deps() {
    OnboardingWindowDependencies d;
    d.model.store = &store;
    d.model.supervisor = &supervisor;
    d.model.registry = &registry;
    d.model.triggerSuppressor = &trigger;
    d.model.clock = &clock;
    fakes.modelReady(false);
    fakes.fill(d.model, clock);
    d.practice.supervisor = &supervisor;
    d.practice.runner = &runner;
    d.practice.fetchStatus = [](auto done) { done(std::nullopt); };
    d.practice.clock = &clock;
    d.practice.scheduler = &clock;
    d.scheduler = &clock;
    d.clock = &clock;
    return d;
  }
  // The same with a model already in place, so a walk through the pages goes on past the model's.
  OnboardingWindowDependencies depsWithAModel() {
    auto d = deps();
    fakes.modelReady(true);
    return d;
  }

  parly_app_testing::TempHome home;

 private:
  app::Logger logger_;

 public:
  app::ConfigStore store;
  RecordingSupervisor supervisor;
  RecordingRunner runner;
  platform::ShortcutRegistry registry;
  app::OneShotHotkeyTriggerSuppressor trigger;
  platform::ManualClock clock;
  parly_app_testing::OnboardingStepFakes fakes;
};

}  // namespace parly::ui::testing
