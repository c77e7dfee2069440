// The application shell's decisions, apart from the windows and processes they act on: where a
// start goes (onboarding, fix-up steps or the menu), what a post-update start does with its release
// notes, which server address and key the one supervisor gets, and the steps of the quit sequence.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/server_defaults.h"
#include "parly_app/onboarding/onboarding_step.h"

namespace parly::app {

// Which onboarding window to open: its first step, the steps it shows and whether the model step
// shows even when the models look complete.
struct OnboardingLaunch {
  OnboardingStep startingFrom = OnboardingStep::welcome;
  std::vector<OnboardingStep> steps;
  bool forceModelDownload = false;

  friend bool operator==(const OnboardingLaunch&, const OnboardingLaunch&) = default;
};

// The fix-up steps without welcome, firstRecording and exit, each once in first-seen order,
// followed by exit.
std::vector<OnboardingStep> fixupFlowSteps(const std::vector<OnboardingStep>& steps);
// The full flow from the welcome step for a user who never finished the onboarding.
OnboardingLaunch fullOnboarding();
// A fix-up flow started at its first step (exit when it has none).
OnboardingLaunch fixupOnboarding(const std::vector<OnboardingStep>& fixupSteps, bool forceModelDownload);

// An ordinary start: the onboarding, or the menu when nothing is missing.
struct StartRoute {
  std::optional<OnboardingLaunch> onboarding;  // nothing: the menu
  friend bool operator==(const StartRoute&, const StartRoute&) = default;
};
StartRoute routeNormalStart(bool onboardingCompleted, const std::vector<OnboardingStep>& fixupSteps);

// What the shell reads of the updater's restart record.
struct PostUpdateRecord {
  std::string fromVersion;
  std::string toVersion;
  std::optional<std::string> releaseNotes;
  bool modelsUpdated = false;
};

// A start after an update: the fix-up onboarding with the notes parked for after it, or the menu
// with the notes offered at once.
struct PostUpdateRoute {
  std::optional<OnboardingLaunch> onboarding;
  // Saved as the pending changelog (only with an onboarding).
  std::optional<std::string> parkedNotes;
  // Offered to the changelog window (only without an onboarding).
  std::optional<std::string> changelogNotes;
  friend bool operator==(const PostUpdateRoute&, const PostUpdateRoute&) = default;
};
PostUpdateRoute routePostUpdate(const PostUpdateRecord& record, const std::vector<OnboardingStep>& fixupSteps);

// The notes trimmed at both ends when the setting allows them and something is left; nothing
// otherwise (the notes are then dropped).
std::optional<std::string> changelogToShow(const std::string& notes, bool showChangelogAfterUpdate);

// The host, port and key the supervisor is built with: the serve URL's host (127.0.0.1 without
// one) and port (4077 without one), a URL that does not parse counting as the built-in default;
// the key trimmed, none when blank or absent.
struct SupervisorEndpoint {
  std::string host{common::kDefaultServerHost};
  int port = common::kDefaultServerPort;
  std::optional<std::string> apiKey;
  friend bool operator==(const SupervisorEndpoint&, const SupervisorEndpoint&) = default;
};
SupervisorEndpoint supervisorEndpoint(const std::string& serveURL, const std::optional<std::string>& serveAPIKey);

// The quit sequence, in order.
enum class QuitStep {
  stopPractice,       // the onboarding's practice recording, source "app-terminate"
  disposeMenu,        // stopping the supervisor and waiting
  stopSupervisor,     // with waiting, when there is no menu
  terminateSidecars,  // with waiting
  releaseLock,        // the lock file deleted while still held, then closed
  logExiting,         // "Parly exiting"
};
struct QuitState {
  bool hasOnboarding = false;
  bool hasMenu = false;
  bool hasSupervisor = false;
  bool stoppedAtLock = false;
  bool holdsLock = false;
};
std::vector<QuitStep> quitSteps(const QuitState& state);

}  // namespace parly::app
