// The shell's routing and quit decisions; no windows, files or processes here.
#include "parly_app/app/app_routing.h"

#include <QUrl>
#include <algorithm>

#include "common/utf8.h"
#include "parly_app/serve/serve_client.h"

namespace parly::app {

// For example, {welcome, modelDownload, modelDownload} becomes {modelDownload, exit}. An exit in
// the input is filtered out so that it appears once, at the end.
std::vector<OnboardingStep> fixupFlowSteps(const std::vector<OnboardingStep>& steps) {
  std::vector<OnboardingStep> out;
  for (const auto step : steps) {
    if (step == OnboardingStep::welcome || step == OnboardingStep::firstRecording || step == OnboardingStep::exit)
      continue;
    if (std::find(out.begin(), out.end(), step) == out.end()) out.push_back(step);
  }
  out.push_back(OnboardingStep::exit);
  return out;
}

OnboardingLaunch fullOnboarding() {
  return {OnboardingStep::welcome, {kAllOnboardingSteps.begin(), kAllOnboardingSteps.end()}, false};
}

OnboardingLaunch fixupOnboarding(const std::vector<OnboardingStep>& fixupSteps, bool forceModelDownload) {
  OnboardingLaunch launch;
  launch.steps = fixupFlowSteps(fixupSteps);
  launch.startingFrom = launch.steps.empty() ? OnboardingStep::exit : launch.steps.front();
  launch.forceModelDownload = forceModelDownload;
  return launch;
}

// An unfinished onboarding takes precedence, and the fix-up steps are then ignored.
StartRoute routeNormalStart(bool onboardingCompleted, const std::vector<OnboardingStep>& fixupSteps) {
  if (!onboardingCompleted) return {fullOnboarding()};
  if (!fixupSteps.empty()) return {fixupOnboarding(fixupSteps, false)};
  return {};
}

// The notes go to one field only, so they are never both parked and offered at once.
PostUpdateRoute routePostUpdate(const PostUpdateRecord& record, const std::vector<OnboardingStep>& fixupSteps) {
  PostUpdateRoute route;
  if (!fixupSteps.empty()) {
    route.onboarding = fixupOnboarding(fixupSteps, record.modelsUpdated);
    route.parkedNotes = record.releaseNotes;
  } else {
    route.changelogNotes = record.releaseNotes;
  }
  return route;
}

std::optional<std::string> changelogToShow(const std::string& notes, bool showChangelogAfterUpdate) {
  const auto trimmed = common::trim_whitespace(notes);
  if (!showChangelogAfterUpdate || trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

SupervisorEndpoint supervisorEndpoint(const std::string& serveURL, const std::optional<std::string>& serveAPIKey) {
  QUrl url(QString::fromStdString(serveURL), QUrl::StrictMode);
  // A URL without a scheme is replaced as a whole: "//box:5000" yields the default host and port,
  // not box or 5000.
  if (!url.isValid() || url.scheme().isEmpty())
    url = QUrl(QString::fromUtf8(kDefaultServeURL.data(), static_cast<qsizetype>(kDefaultServeURL.size())));
  SupervisorEndpoint endpoint;
  if (!url.host().isEmpty()) endpoint.host = url.host().toStdString();
  endpoint.port = url.port(common::kDefaultServerPort);
  if (serveAPIKey) {
    const auto key = common::trim_whitespace(*serveAPIKey);
    if (!key.empty()) endpoint.apiKey = std::string(key);
  }
  return endpoint;
}

// With a menu and a supervisor the steps are disposeMenu, terminateSidecars, releaseLock,
// logExiting; disposing the menu already stops the supervisor. A start stopped at the lock skips
// the sidecars, which belong to the running instance. The lock goes after the processes, so a new
// instance cannot start while they are still ending.
std::vector<QuitStep> quitSteps(const QuitState& state) {
  std::vector<QuitStep> steps;
  if (state.hasOnboarding) steps.push_back(QuitStep::stopPractice);
  if (state.hasMenu)
    steps.push_back(QuitStep::disposeMenu);
  else if (state.hasSupervisor)
    steps.push_back(QuitStep::stopSupervisor);
  if (!state.stoppedAtLock) steps.push_back(QuitStep::terminateSidecars);
  if (state.holdsLock) steps.push_back(QuitStep::releaseLock);
  steps.push_back(QuitStep::logExiting);
  return steps;
}

}  // namespace parly::app
