// The tabs of the Settings window, in toolbar order, with their labels and symbols, and which of
// them a build shows: release builds have no Debug tab.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace parly::app {

enum class SettingsTab { general, hotkeys, transcription, updates, debug, about };

inline constexpr std::array<SettingsTab, 6> kAllSettingsTabs{SettingsTab::general,       SettingsTab::hotkeys,
                                                             SettingsTab::transcription, SettingsTab::updates,
                                                             SettingsTab::debug,         SettingsTab::about};

// "general", "hotkeys", "transcription", "updates", "debug", "about".
std::string_view rawValue(SettingsTab tab);
std::optional<SettingsTab> settingsTabFromRaw(std::string_view raw);
std::string_view label(SettingsTab tab);
std::string_view symbolName(SettingsTab tab);

// Every tab in order, without Debug when the release channel is exactly "production". Computed
// from the channel given, or the build's own when none is given.
std::vector<SettingsTab> visibleSettingsTabs(std::optional<std::string_view> releaseChannel = std::nullopt);
// The tab a new window starts on: general without a wish, and general for a tab the build hides.
SettingsTab initialSettingsTab(std::optional<SettingsTab> wanted,
                               std::optional<std::string_view> releaseChannel = std::nullopt);
// The tab whose content is shown for a selection: a release build shows General for Debug.
SettingsTab contentSettingsTab(SettingsTab selected, std::optional<std::string_view> releaseChannel = std::nullopt);

}  // namespace parly::app
