#include "parly_app/settings_window/settings_tab.h"

#include <algorithm>
#include <string>

#include "parly_app/shell/app_build_info.h"

namespace parly::app {

namespace {
struct TabRow {
  SettingsTab tab;
  std::string_view raw;
  std::string_view label;
  std::string_view symbol;
};
constexpr std::array<TabRow, 6> kRows{{
    {SettingsTab::general, "general", "General", "gearshape"},
    {SettingsTab::hotkeys, "hotkeys", "Keymaps", "keyboard"},
    {SettingsTab::transcription, "transcription", "Transcription", "captions.bubble"},
    {SettingsTab::updates, "updates", "Updates", "arrow.triangle.2.circlepath"},
    {SettingsTab::debug, "debug", "Debug", "wrench.and.screwdriver"},
    {SettingsTab::about, "about", "About", "info.circle"},
}};

const TabRow& row(SettingsTab tab) {
  return kRows[static_cast<std::size_t>(tab)];
}

bool isProduction(std::optional<std::string_view> channel) {
  if (channel) return *channel == "production";
  return AppBuildInfo::releaseChannel() == "production";
}
}  // namespace

std::string_view rawValue(SettingsTab tab) {
  return row(tab).raw;
}
std::string_view label(SettingsTab tab) {
  return row(tab).label;
}
std::string_view symbolName(SettingsTab tab) {
  return row(tab).symbol;
}

std::optional<SettingsTab> settingsTabFromRaw(std::string_view raw) {
  for (const auto& r : kRows) {
    if (r.raw == raw) return r.tab;
  }
  return std::nullopt;
}

std::vector<SettingsTab> visibleSettingsTabs(std::optional<std::string_view> releaseChannel) {
  const bool production = isProduction(releaseChannel);
  std::vector<SettingsTab> tabs;
  for (auto tab : kAllSettingsTabs) {
    if (tab == SettingsTab::debug && production) continue;
    tabs.push_back(tab);
  }
  return tabs;
}

SettingsTab initialSettingsTab(std::optional<SettingsTab> wanted, std::optional<std::string_view> releaseChannel) {
  if (!wanted) return SettingsTab::general;
  const auto tabs = visibleSettingsTabs(releaseChannel);
  return std::ranges::find(tabs, *wanted) != tabs.end() ? *wanted : SettingsTab::general;
}

SettingsTab contentSettingsTab(SettingsTab selected, std::optional<std::string_view> releaseChannel) {
  if (selected == SettingsTab::debug && isProduction(releaseChannel)) return SettingsTab::general;
  return selected;
}

}  // namespace parly::app
