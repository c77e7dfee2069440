// What the status menu shows for a state of the engine, the microphone and the build: the header
// text, the icon state, the tool tip, the loading pulse's opacity, the microphone names and the
// version text. Pure functions; the menu controller applies them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parly_app/live_insert/transcription_capture_state.h"
#include "parly_app/mic_health/menubar_icon_state.h"
#include "parly_app/mic_health/mic_health.h"
#include "parly_app/supervisor/supervisor_state.h"
#include "parly_app/audio_input/input_devices.h"

namespace parly::app {

// The snapshot the menu shows: the supervisor's while the engine is switched on, else off.
SupervisorSnapshot effectiveSnapshot(const SupervisorSnapshot& snapshot, bool serveEnabled);

// "Idle", "Starting…", "Optimising...", "Active" (or "Transcribing"/"Paused" while recording),
// "Stopped".
std::string headerText(const SupervisorState& state, bool hotkeyRecording, TranscriptionCaptureState captureState);

// The icon state before the microphone's health is looked at.
MenubarIconState baseIconState(const SupervisorState& state);

// The status item's icon state: the base state, with a ready one turned into the microphone warning.
// `recording`: a dictation of the shortcut is taking input; it shows on a ready icon (a microphone
// warning still wins).
MenubarIconState menuIconState(const SupervisorState& state, const std::optional<MicHealthStatus>& micHealth,
                               bool recording = false);

// Whether the engine switch shows on: switched on, and the server not stopped for good (a failed
// server's switch shows off, as its state is).
bool engineSwitchOn(const SupervisorState& state, bool serveEnabled);

// Shortcuts (and the microphone row's active look) exactly while switched on and ready.
bool engineReady(const SupervisorState& state, bool serveEnabled);

// The loading pulse: ticks 10 times a second, the phase moving 4.8 radians a second (one swing in
// about 1.3 s); the opacity swings between 0.55 and 1.0.
inline constexpr int kLoadingPulseIntervalMs = 100;
inline constexpr double kLoadingPulsePhaseStep = 0.48;
double loadingPulseAlpha(double phase);

// "v<version>", with " (dev)" outside production builds.
std::string footerVersionText(std::string_view version, std::string_view releaseChannel);

}  // namespace parly::app
