// The microphone choices as the menu and the onboarding show them: the stored setting's display
// name, the device list the client reports (`parly-cli --json input list`) and the picker's list
// with "System default" first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parly::app {

inline constexpr std::string_view kSystemDefaultMicDevice = "System default";

// The stored device as shown: trimmed; "System default" for "" and "default".
std::string displayName(std::string_view audioInputDevice);
// The setting a shown name stands for: "default" for "System default".
std::string storedAudioInputDevice(std::string_view shownName);
// "System default" followed by the trimmed, non-empty names, each once (the first wins).
std::vector<std::string> micDeviceList(const std::vector<std::string>& names);
// The device names of the client's `--json input list` reply; nothing when it does not decode.
std::optional<std::vector<std::string>> inputDeviceNames(std::string_view json);

}  // namespace parly::app
