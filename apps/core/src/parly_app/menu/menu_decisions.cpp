// The status menu's texts and states.
#include "parly_app/menu/menu_decisions.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace parly::app {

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
      if (hotkeyRecording && captureState == TranscriptionCaptureState::transcribing) return "Transcribing";
      if (hotkeyRecording && captureState == TranscriptionCaptureState::paused) return "Paused";
      return "Active";
    case SupervisorState::Kind::failed:
      return "Stopped";
  }
  return "Idle";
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

MenubarIconState menuIconState(const SupervisorState& state, const std::optional<MicHealthStatus>& micHealth) {
  return MicHealthPolicy::menubarIconState(baseIconState(state), micHealth);
}

bool engineReady(const SupervisorState& state, bool serveEnabled) {
  return serveEnabled && state.kind() == SupervisorState::Kind::ready;
}

double loadingPulseAlpha(double phase) {
  return (std::sin(phase) + 1.0) * 0.45 * 0.5 + 0.55;
}

std::string displayName(std::string_view audioInputDevice) {
  const auto trimmed = common::trim_whitespace(audioInputDevice);
  if (trimmed.empty() || trimmed == "default") return std::string(kSystemDefaultMicDevice);
  return std::string(trimmed);
}

std::string storedAudioInputDevice(std::string_view shownName) {
  if (shownName == kSystemDefaultMicDevice) return "default";
  return std::string(shownName);
}

std::optional<std::vector<std::string>> inputDeviceNames(std::string_view json) {
  const auto reply = nlohmann::json::parse(json, nullptr, false);
  if (!reply.is_object()) return std::nullopt;
  const auto devices = reply.find("devices");
  if (devices == reply.end() || !devices->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& device : *devices) {
    if (!device.is_object()) continue;
    const auto name = device.find("name");
    if (name != device.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

std::vector<std::string> micDeviceList(const std::vector<std::string>& discovered) {
  std::vector<std::string> list{std::string(kSystemDefaultMicDevice)};
  for (const auto& name : discovered) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  }
  return list;
}

std::string footerVersionText(std::string_view version, std::string_view releaseChannel) {
  std::string text = "v" + std::string(version);
  if (releaseChannel != "production") text += " (dev)";
  return text;
}

}  // namespace parly::app
