// The status menu's texts and states.
#include "parly_app/menu/menu_decisions.h"

#include <cmath>

namespace parly::app {

// Turns supervisor, microphone and build values into what the menu displays, each function working
// from its arguments alone. The engine switch takes precedence over the supervisor: with
// serveEnabled false, effectiveSnapshot yields off and both engineSwitchOn and engineReady are
// false, even if the supervisor still reports ready. headerText and the icon functions do not take
// the switch, so they agree with it only when given the state from effectiveSnapshot.
SupervisorSnapshot effectiveSnapshot(const SupervisorSnapshot& snapshot, bool serveEnabled) {
  if (serveEnabled) return snapshot;
  return SupervisorSnapshot{SupervisorState::off(), std::nullopt};
}

std::string headerText(const SupervisorState& state, bool hotkeyRecording, TranscriptionCaptureState captureState) {
  switch (state.kind()) {
    case SupervisorState::Kind::off:
      return "Idle";
    case SupervisorState::Kind::loading:
      return "Starting\u2026";
    case SupervisorState::Kind::calibrating:
      return "Optimising...";
    case SupervisorState::Kind::ready:
      // The capture state counts only during a shortcut recording; without one, or with any other
      // capture state, a ready engine reads "Active".
      if (hotkeyRecording && captureState == TranscriptionCaptureState::transcribing) return "Transcribing";
      if (hotkeyRecording && captureState == TranscriptionCaptureState::paused) return "Paused";
      return "Active";
    case SupervisorState::Kind::failed:
      return "Stopped";
  }
  return "Idle";
}

bool engineSwitchOn(const SupervisorState& state, bool serveEnabled) {
  return serveEnabled && !state.isFailed();
}

MenubarIconState baseIconState(const SupervisorState& state) {
  switch (state.kind()) {
    case SupervisorState::Kind::off:
      return MenubarIconState::off;
    case SupervisorState::Kind::loading:
    case SupervisorState::Kind::calibrating:
      return MenubarIconState::loading;
    case SupervisorState::Kind::ready:
      return MenubarIconState::ready;
    case SupervisorState::Kind::failed:
      return MenubarIconState::failed;
  }
  return MenubarIconState::off;
}

MenubarIconState menuIconState(const SupervisorState& state, const std::optional<MicHealthStatus>& micHealth,
                               bool recording) {
  const MenubarIconState icon = MicHealthPolicy::menubarIconState(baseIconState(state), micHealth);
  // Recording is applied after the health policy, so a ready engine with a silent microphone shows
  // micWarning even while recording, and a loading one stays loading.
  return recording && icon == MenubarIconState::ready ? MenubarIconState::recording : icon;
}

bool engineReady(const SupervisorState& state, bool serveEnabled) {
  return serveEnabled && state.kind() == SupervisorState::Kind::ready;
}

double loadingPulseAlpha(double phase) {
  // The sine's -1 to 1 is shifted to 0 to 2, scaled by 0.225 to 0 to 0.45, then raised by 0.55;
  // phase 0 gives 0.775.
  return (std::sin(phase) + 1.0) * 0.45 * 0.5 + 0.55;
}

std::string footerVersionText(std::string_view version, std::string_view releaseChannel) {
  std::string text = "v" + std::string(version);
  // The match is exact, so an empty or differently capitalised channel also gets the suffix: "1.2"
  // with "beta" gives "v1.2 (dev)".
  if (releaseChannel != "production") text += " (dev)";
  return text;
}

}  // namespace parly::app
