/*
 * Converts microphone names between the form kept in the settings and the form shown to the user,
 * and builds the picker's list from the client's JSON reply. The stored word "default" and the
 * shown system default label stand for each other in both directions. A reply's names come out
 * raw, and trimming and duplicate removal happen when the list is built.
 */
#include "parly_app/audio_input/input_devices.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace parly::app {

std::string displayName(std::string_view audioInputDevice) {
  const auto trimmed = common::trim_whitespace(audioInputDevice);
  if (trimmed.empty() || trimmed == "default") return std::string(kSystemDefaultMicDevice);
  return std::string(trimmed);
}

std::string storedAudioInputDevice(std::string_view shownName) {
  if (shownName == kSystemDefaultMicDevice) return "default";
  return std::string(shownName);
}

std::vector<std::string> micDeviceList(const std::vector<std::string>& names) {
  std::vector<std::string> list{std::string(kSystemDefaultMicDevice)};
  for (const auto& name : names) {
    const std::string trimmed(common::trim_whitespace(name));
    // The search includes the first entry, so a device named "System default" adds no second one.
    if (trimmed.empty() || std::find(list.begin(), list.end(), trimmed) != list.end()) continue;
    list.push_back(trimmed);
  }
  return list;
}

std::optional<std::vector<std::string>> inputDeviceNames(std::string_view json) {
  // With exceptions off, bad JSON yields a discarded value, which fails the object check below.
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

}  // namespace parly::app
