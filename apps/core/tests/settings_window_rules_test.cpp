// The Settings window's pure rules: visible tabs by release channel, the add-action picker's offer
// and search, the shortened query, the sleep delay field, the drag reorder and the preset labels.
#include <gtest/gtest.h>

#include "parly_app/hotkeys/hotkey_preset.h"
#include "parly_app/onboarding/onboarding_shortcuts.h"
#include "parly_app/settings_window/action_catalog.h"
#include "parly_app/settings_window/settings_tab.h"

namespace {

using namespace parly::app;
using T = TranscriptionActionType;

// Moves the id into the action and leaves the third member empty, so the test actions differ just
// in id, type and the enabled flag.
TranscriptionAction act(std::string id, T type, bool enabled = true) {
  return {std::move(id), type, "", enabled};
}

// Turns types into their displayed titles in the same order, so the picker tests check the order
// as well as the choice, and a mismatch prints readable words.
std::vector<std::string> titles(const std::vector<T>& types) {
  std::vector<std::string> out;
  for (auto t : types) out.emplace_back(display(t).title);
  return out;
}

TEST(SettingsTabs, VisibleTabsFollowTheReleaseChannel) {
  // Development shows six tabs. Production shows the five listed below, without the debug tab.
  EXPECT_EQ(visibleSettingsTabs("development").size(), 6u);
  EXPECT_EQ(visibleSettingsTabs("beta").size(), 6u);
  const auto production = visibleSettingsTabs("production");
  EXPECT_EQ(production,
            (std::vector<SettingsTab>{SettingsTab::general, SettingsTab::hotkeys, SettingsTab::transcription,
                                      SettingsTab::updates, SettingsTab::about}));
  EXPECT_EQ(label(SettingsTab::hotkeys), "Keymaps");
  // Parsing takes the raw name, not the visible label: "hotkeys" is found although the tab reads
  // "Keymaps", and the label itself gives nullopt.
  EXPECT_EQ(settingsTabFromRaw("hotkeys"), SettingsTab::hotkeys);
  EXPECT_EQ(settingsTabFromRaw("Keymaps"), std::nullopt);
}

TEST(SettingsTabs, InitialAndShownTab) {
  EXPECT_EQ(initialSettingsTab(std::nullopt, "development"), SettingsTab::general);
  // A tab that the channel hides falls back to general, both as the first tab and as the shown
  // content. The same request for debug is honoured in development.
  EXPECT_EQ(initialSettingsTab(SettingsTab::debug, "production"), SettingsTab::general);
  EXPECT_EQ(initialSettingsTab(SettingsTab::debug, "development"), SettingsTab::debug);
  EXPECT_EQ(initialSettingsTab(SettingsTab::about, "production"), SettingsTab::about);
  EXPECT_EQ(contentSettingsTab(SettingsTab::debug, "production"), SettingsTab::general);
  EXPECT_EQ(contentSettingsTab(SettingsTab::debug, "development"), SettingsTab::debug);
}

TEST(AddActionPicker, OfferedTypes) {
  struct Case {
    const char* name;
    std::vector<T> types;
    std::vector<TranscriptionAction> existing;
    std::vector<std::string> offered;
  };
  // A type already in the list is no longer offered, even if its action is disabled. Scripts are
  // the exception and can be added again. Sleep is not offered, and having one in the list takes
  // nothing away from the offer.
  const std::vector<Case> cases = {
      {"empty start", startCases(), {}, {"Show UI", "Run script", "Play sound"}},
      {"empty stop", stopCases(), {}, {"Copy", "Paste", "Stash", "Unstash", "Run script", "Play sound"}},
      {"start holding show ui and sound", startCases(), {act("a", T::showUi), act("b", T::sound)}, {"Run script"}},
      {"script stays offered", startCases(), {act("a", T::runScript)}, {"Show UI", "Run script", "Play sound"}},
      {"disabled copy still counts",
       stopCases(),
       {act("a", T::copy, false)},
       {"Paste", "Stash", "Unstash", "Run script", "Play sound"}},
      {"sleep in list never offered",
       stopCases(),
       {act("a", T::sleep)},
       {"Copy", "Paste", "Stash", "Unstash", "Run script", "Play sound"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(titles(AddActionPickerPolicy::available(c.types, c.existing)), c.offered) << c.name;
  }
}

TEST(AddActionPicker, Filter) {
  struct Case {
    std::string query;
    std::vector<std::string> shown;
  };
  // The query is trimmed and compared without regard to case, and a blank one shows the full
  // offer. "clip" also finds Stash and Unstash, whose titles lack those letters, so the search
  // covers more than the titles.
  const std::vector<Case> cases = {
      {"clip", {"Copy", "Paste", "Stash", "Unstash"}},
      {"clipboard", {"Copy", "Paste", "Stash", "Unstash"}},
      {"PASTE", {"Paste"}},
      {"   ", {"Copy", "Paste", "Stash", "Unstash", "Run script", "Play sound"}},
      {"\tsound ", {"Play sound"}},
      {"xyz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(titles(filteredActionTypes(stopCases(), {}, c.query)), c.shown) << c.query;
  EXPECT_EQ(noActionsMatchMessage("xyz"), "No actions match \"xyz\"");
}

// With 8 characters kept at each end plus the ellipsis, a shortened query is 17 long, so cutting
// starts at 18. There "Ij" is dropped and "klmnopQR" stays as the tail. The accented text has 17
// letters but 34 bytes in UTF-8, so counting bytes would cut it wrongly.
TEST(AddActionPicker, TruncatedQuery) {
  EXPECT_EQ(truncatedQuery("AbcdefghIjklmnopQ", 8, 8), "AbcdefghIjklmnopQ");  // 17 kept whole
  EXPECT_EQ(truncatedQuery("AbcdefghIjklmnopQR", 8, 8), "Abcdefgh\u2026klmnopQR");
  EXPECT_EQ(truncatedQuery("  short\t", 8, 8), "short");
  // Characters, not bytes.
  EXPECT_EQ(
      truncatedQuery(
          "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 8,
          8),
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
}

TEST(ActionLists, SleepDelayField) {
  // Spaces and a leading sign are accepted. Text that is missing, empty, not a number or too large
  // for the integer gives 120. A negative number passes through the parser, and the text shown for
  // one is raised to "0".
  EXPECT_EQ(sleepMilliseconds(std::string(" 250 ")), 250);
  EXPECT_EQ(sleepMilliseconds(std::string("abc")), 120);
  EXPECT_EQ(sleepMilliseconds(std::string("")), 120);
  EXPECT_EQ(sleepMilliseconds(std::string("+40")), 40);
  EXPECT_EQ(sleepMilliseconds(std::string("-7")), -7);
  EXPECT_EQ(sleepMilliseconds(std::string("99999999999999999999")), 120);
  EXPECT_EQ(sleepMilliseconds(std::nullopt), 120);
  EXPECT_EQ(sleepValueText(-5), "0");
  EXPECT_EQ(sleepValueText(1500), "1500");
}

TEST(ActionLists, ScriptButtonTexts) {
  EXPECT_EQ(scriptButtonLabel(""), "Choose script\u2026");
  EXPECT_EQ(scriptButtonTooltip(""), "Choose a Script");
  // A chosen script shows just the last part of its path on the button.
  EXPECT_EQ(scriptButtonLabel("/home/u/bin/notify.sh"), "notify.sh");
  EXPECT_EQ(scriptButtonTooltip("/home/u/bin/notify.sh"), "Change Script");
}

TEST(ActionLists, Reorder) {
  const std::vector<TranscriptionAction> list{act("A", T::copy), act("B", T::paste), act("C", T::stash),
                                              act("D", T::unstash)};
  // Joins the ids into one word. A refused move gives an empty string, which cannot match an
  // expected order.
  auto ids = [](const std::optional<std::vector<TranscriptionAction>>& l) {
    std::string s;
    if (l) {
      for (const auto& a : *l) s += a.id;
    }
    return s;
  };
  // The dragged row takes the target's old position. Moving down, A lands after C; moving up, D
  // lands before B.
  EXPECT_EQ(ids(reorderedActions(list, "A", "C")), "BCAD");
  EXPECT_EQ(ids(reorderedActions(list, "D", "B")), "ADBC");
  // A drop on itself, or an unknown id on either side, gives nullopt and not an unchanged list, so
  // a caller can tell that there is nothing to store.
  EXPECT_EQ(reorderedActions(list, "B", "B"), std::nullopt);
  EXPECT_EQ(reorderedActions(list, "X", "B"), std::nullopt);
  EXPECT_EQ(reorderedActions(list, "A", "X"), std::nullopt);
}

TEST(ActionLists, PopoverKeyAndPresetLabels) {
  // The key holds both the entry and the list kind, so the start and stop pickers of one entry
  // stay distinct.
  EXPECT_EQ(addActionPopoverKey("entry_1", ActionKind::start), "entry_1-start");
  EXPECT_EQ(addActionPopoverKey("entry_1", ActionKind::stop), "entry_1-stop");
  EXPECT_EQ(presetLabel("leftCommandTwice"), "Press Left Super Key Twice");
  EXPECT_EQ(presetLabel("commandTwice"), "Press Either Super Key Twice");
  EXPECT_EQ(presetLabel("commandSpace"), "Press Super Space");
  EXPECT_EQ(presetLabel("controlTwice"), "Press Either Control Key Twice");
  EXPECT_EQ(presetLabel("custom"), "Customise...");
  // The clear preset and unknown names both give an empty label.
  EXPECT_EQ(presetLabel("clear"), "");
  EXPECT_EQ(presetLabel("unknown"), "");
  // The Settings pickers and the onboarding's menu read one table.
  for (const auto preset : kAllHotkeyPresets) {
    // Clear is left out of the comparison; its empty Settings label is checked above.
    if (preset == HotkeyPreset::clear) continue;
    EXPECT_EQ(presetLabel(rawValue(preset)), onboarding_shortcuts::presetLabel(preset)) << rawValue(preset);
  }
}

}  // namespace
