// The onboarding steps' services for tests that do not run them for real: a model status and
// completion the test sets, no server program, permissions set by hand, a fixed device list, and
// the sounds and log lines recorded. Everything runs on the given manual clock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "parly_app/onboarding/onboarding_model.h"
#include "parly_platform/fake/fake_permissions.h"
#include "parly_platform/fake/manual_clock.h"

namespace parly_app_testing {

struct OnboardingStepFakes {
  parly::platform::FakePermissions permissions;
  parly::app::OnboardingModelSetupStatus modelStatus;
  bool setupComplete = false;
  std::vector<std::string> devices;
  std::string storedDevice = "default";
  std::vector<std::string> sounds;
  std::vector<std::string> logs;
  std::vector<std::string> assistant;  // "present", "dismiss"
  int focusRequests = 0;

  // An installed and active model of the planned tier, complete or not.
  void modelReady(bool complete) {
    modelStatus.installed = true;
    modelStatus.active = true;
    modelStatus.modelName = "model-q4";
    setupComplete = complete;
  }

  void fill(parly::app::OnboardingModelDependencies& deps, parly::platform::ManualClock& clock) {
    auto& m = deps.modelSetup;
    // No server: the optimisation's requests meet a closed loopback port.
    m.loadSettings = [] {
      parly::app::ParlyAppConfig config;
      config.serveURL = "http://127.0.0.1:9/v1";
      return config;
    };
    m.setupStatus = [this](parly::app::ModelQualityPreference) { return modelStatus; };
    m.locateServe = [] { return std::optional<std::filesystem::path>(); };
    m.anyCandidateModelDir = [this] { return modelStatus.installed; };
    m.setupComplete = [this](const parly::app::ParlyAppConfig&) { return setupComplete; };
    m.playSound = [this](const std::string& name) { sounds.push_back(name); };
    m.log = [this](const std::string& line) { logs.push_back(line); };
    m.clock = &clock;
    m.scheduler = &clock;
    auto& mic = deps.microphone;
    mic.permissions = &permissions;
    mic.deviceNames = [this] { return devices; };
    mic.storedDevice = [this] { return storedDevice; };
    mic.storeDevice = [this](const std::string& device) { storedDevice = device; };
    mic.log = [this](const std::string& line) { logs.push_back(line); };
    mic.focusWindow = [this] { ++focusRequests; };
    auto& ax = deps.accessibility;
    ax.permissions = &permissions;
    ax.presentAssistant = [this] { assistant.push_back("present"); };
    ax.dismissAssistant = [this] { assistant.push_back("dismiss"); };
    ax.focusWindow = [this] { ++focusRequests; };
    ax.scheduler = &clock;
  }
};

}  // namespace parly_app_testing
