// Shortcut entries in the settings: reading actions, gestures and entries, the migration of the
// single shortcut of earlier versions, the normalisation of the entry "insert" and hook texts.
#include <gtest/gtest.h>

#include "parly_app/settings/app_config.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/settings/transcription_shortcuts.h"

namespace {

using nlohmann::json;
using namespace parly::app;

// Shorthand for a double tap of one modifier, the one kind of gesture used in these tests.
constexpr HotkeyGesture tap(HotkeyGestureModifier modifier) {
  return HotkeyGesture{HotkeyGestureKind::doubleModifier, modifier};
}

// Keeps only the types, in order, because reserved actions get new identifiers on each load and
// whole actions could not be compared.
std::vector<TranscriptionActionType> types(const std::vector<TranscriptionAction>& actions) {
  std::vector<TranscriptionActionType> out;
  for (const auto& action : actions) out.push_back(action.type);
  return out;
}

// The stop actions that a normalised "insert" entry must have. Order counts, as the vectors are
// compared position by position.
const std::vector<TranscriptionActionType> kReserved{TranscriptionActionType::stash, TranscriptionActionType::copy,
                                                     TranscriptionActionType::paste, TranscriptionActionType::unstash};

// A valid stored entry whose name, disabled state and actions all differ from what normalising
// "insert" produces, so a test can see whether an entry was rewritten or left alone.
json entryObject(const std::string& id, json extra = json::object()) {
  json entry{{"id", id},
             {"name", "Mine"},
             {"enabled", false},
             {"start_actions", json::array({{{"id", "a1"}, {"type", "sound"}, {"value", ""}, {"enabled", true}}})},
             {"stop_actions", json::array({{{"id", "a2"}, {"type", "paste"}, {"value", ""}, {"enabled", true}}})}};
  // Members in extra replace those of the same name, so a test can override a default such as the
  // name or add key codes.
  entry.update(extra);
  return entry;
}

TEST(SettingsShortcutsTest, ActionReading) {
  struct Case {
    const char* name;
    json object;
    std::optional<TranscriptionActionType> type;
  };
  // An action needs a type that is a string and matches a known name exactly; otherwise the reader
  // returns nothing.
  const std::vector<Case> cases = {
      {"copy", {{"type", "copy"}}, TranscriptionActionType::copy},
      {"capital Copy dropped", {{"type", "Copy"}}, std::nullopt},
      {"run_script", {{"type", "run_script"}, {"value", "say hi"}}, TranscriptionActionType::runScript},
      {"no type", {{"value", "x"}}, std::nullopt},
      {"type not a string", {{"type", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto action = shortcut_json::actionFrom(c.object);
    // The type is wrapped in an optional so that both branches of the conditional agree.
    EXPECT_EQ(action ? std::optional(action->type) : std::nullopt, c.type) << c.name;
  }
  const auto bare = shortcut_json::actionFrom(json{{"type", "sleep"}, {"enabled", "no"}});
  ASSERT_TRUE(bare);
  // A missing identifier is generated, 36 characters long, which is the length of a UUID in text
  // form. An enabled value that is not a boolean counts as true, and a missing value reads as
  // empty text.
  EXPECT_EQ(bare->id.size(), 36u);
  EXPECT_TRUE(bare->enabled);
  EXPECT_EQ(bare->value, "");
  // An identifier that is present but empty is kept as it is; only a missing one is generated.
  EXPECT_EQ(shortcut_json::actionFrom(json{{"type", "copy"}, {"id", ""}})->id, "");
}

TEST(SettingsShortcutsTest, GestureReading) {
  // Reading is stricter than writing. The modifiers option and fn are refused, names must match in
  // case, and an unknown gesture type, an empty object or a plain string gives no gesture.
  const std::vector<std::pair<json, std::optional<HotkeyGesture>>> cases = {
      {{{"type", "double_modifier"}, {"modifier", "left_control"}}, tap(HotkeyGestureModifier::leftControl)},
      {{{"type", "double_modifier"}, {"modifier", "right_command"}}, tap(HotkeyGestureModifier::rightCommand)},
      {{{"type", "double_modifier"}, {"modifier", "option"}}, std::nullopt},
      {{{"type", "double_modifier"}, {"modifier", "fn"}}, std::nullopt},
      {{{"type", "double_modifier"}, {"modifier", "Control"}}, std::nullopt},
      {{{"type", "triple_modifier"}, {"modifier", "control"}}, std::nullopt},
      {json::object(), std::nullopt},
      {"control", std::nullopt},
  };
  for (const auto& [stored, expected] : cases) EXPECT_EQ(shortcut_json::gestureFrom(&stored), expected) << stored;
  // Every modifier is written, the refused ones included.
  EXPECT_EQ(shortcut_json::gestureDictionary(tap(HotkeyGestureModifier::option)),
            (json{{"type", "double_modifier"}, {"modifier", "option"}}));
}

TEST(SettingsShortcutsTest, EntryReading) {
  // An entry cannot exist without an identifier, and an empty one counts as missing.
  EXPECT_FALSE(shortcut_json::entryFrom(json{{"name", "x"}}));
  EXPECT_FALSE(shortcut_json::entryFrom(json{{"id", ""}}));

  const auto plain = shortcut_json::entryFrom(json{{"id", "x"}, {"stop_actions", json::array({{{"type", "Copy"}}})}});
  ASSERT_TRUE(plain);
  // A missing name and a missing enabled member take these defaults; neither makes the entry
  // unreadable.
  EXPECT_EQ(plain->name, "Transcription");
  EXPECT_TRUE(plain->enabled);
  EXPECT_EQ(types(plain->stopActions), std::vector{TranscriptionActionType::copy});
  EXPECT_TRUE(plain->startActions.empty());

  // Each bad member fails alone and the entry survives. The string among the start actions empties
  // that list, 49.9 loses its fraction and becomes 49, the text "256" is not parsed, and "Custom"
  // fails on its capital letter.
  const auto mixed = shortcut_json::entryFrom(json{{"id", "x"},
                                                   {"start_actions", json::array({{{"type", "sound"}}, "show_ui"})},
                                                   {"carbon_key_code", 49.9},
                                                   {"carbon_modifiers", "256"},
                                                   {"hotkey_source", "Custom"}});
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->startActions.empty());
  EXPECT_EQ(mixed->carbonKeyCode, 49);
  EXPECT_EQ(mixed->carbonModifiers, std::nullopt);
  EXPECT_EQ(mixed->shortcutSource, std::nullopt);
}

TEST(SettingsShortcutsTest, AListHoldingANonObjectReadsAsMissing) {
  // The string "oops" makes the whole list unusable, so the valid entry "mine" is lost as well and
  // the two default entries take its place.
  const json stored = json::array({entryObject("mine"), "oops"});
  const auto config = settings_file::configFromJson(json{{"transcribe", {{"shortcuts", stored}}}});
  ASSERT_EQ(config.transcriptionShortcuts.size(), 2u);
  EXPECT_EQ(config.transcriptionShortcuts[1].id, "custom_example");
  // The pre-made entry ships no action this platform cannot run (no overlay for "Show UI").
  EXPECT_TRUE(config.transcriptionShortcuts[1].startActions.empty());
}

struct LegacyCase {
  const char* name;
  json raw;  // the whole settings object
  // The binding expected on the "insert" entry, without its id. It can differ from legacyBinding,
  // the one expected from the older hotkey group after the same load.
  ShortcutBinding insertBinding;
  ShortcutBinding legacyBinding;
};

TEST(SettingsShortcutsTest, LegacyHotkeyMigration) {
  const ShortcutBinding preset = ShortcutBinding::defaultInsertBinding();
  // After the empty first member come the key code, the modifiers, the gesture and the source.
  const ShortcutBinding key49{{}, 49, 256, std::nullopt, std::nullopt};
  // A missing gesture and a null one mean different things. Without the member, key code 49 is
  // simply taken over; with null and the source "preset", the shortcut counts as cleared. With
  // null and "custom", key code 3 is kept. A refused gesture reads like null, so a preset holding
  // one is cleared too. In the last row the cleared entry also empties the group, whose source
  // "custom" is lost.
  const std::vector<LegacyCase> cases = {
      {"no hotkey group, no list", json::object(), preset, preset},
      {"key code without gesture member",
       {{"hotkey", {{"carbon_key_code", 49}, {"carbon_modifiers", 256}}}},
       key49,
       key49},
      {"gesture null from a preset: cleared",
       {{"hotkey", {{"gesture", nullptr}, {"source", "preset"}}}},
       ShortcutBinding{},
       ShortcutBinding{}},
      {"gesture null, custom source",
       {{"hotkey", {{"gesture", nullptr}, {"source", "custom"}, {"carbon_key_code", 3}}}},
       ShortcutBinding{{}, 3, std::nullopt, std::nullopt, HotkeyShortcutSource::custom},
       ShortcutBinding{{}, 3, std::nullopt, std::nullopt, HotkeyShortcutSource::custom}},
      {"a refused gesture",
       {{"hotkey", {{"gesture", {{"type", "double_modifier"}, {"modifier", "option"}}}, {"source", "preset"}}}},
       ShortcutBinding{},
       ShortcutBinding{}},
      {"stored gesture",
       {{"hotkey", {{"gesture", {{"type", "double_modifier"}, {"modifier", "right_control"}}}, {"source", "preset"}}}},
       ShortcutBinding{
           {}, std::nullopt, std::nullopt, tap(HotkeyGestureModifier::rightControl), HotkeyShortcutSource::preset},
       ShortcutBinding{
           {}, std::nullopt, std::nullopt, tap(HotkeyGestureModifier::rightControl), HotkeyShortcutSource::preset}},
      {"a list without insert gets one with the legacy binding",
       {{"hotkey", {{"carbon_key_code", 49}, {"carbon_modifiers", 256}}},
        {"transcribe", {{"shortcuts", json::array({entryObject("mine")})}}}},
       key49,
       key49},
      {"a cleared preset binding in the entry clears the group",
       {{"hotkey", {{"carbon_key_code", 49}, {"carbon_modifiers", 256}}},
        {"transcribe",
         {{"shortcuts",
           json::array({entryObject(
               "insert", {{"carbon_key_code", nullptr}, {"gesture", nullptr}, {"hotkey_source", "preset"}})})}}}},
       // The legacy key code fills the entry's missing one, so nothing is cleared.
       ShortcutBinding{{}, 49, 256, std::nullopt, HotkeyShortcutSource::preset},
       key49},
      {"cleared preset entry with no legacy key",
       {{"hotkey", {{"gesture", nullptr}, {"source", "custom"}}},
        {"transcribe",
         {{"shortcuts", json::array({entryObject("insert", {{"gesture", nullptr}, {"hotkey_source", "preset"}})})}}}},
       ShortcutBinding{},
       ShortcutBinding{}},
  };
  for (const auto& c : cases) {
    const auto config = settings_file::configFromJson(c.raw);
    // Fatal on failure, since front() on an empty list is undefined.
    ASSERT_FALSE(config.transcriptionShortcuts.empty()) << c.name;
    const auto& insert = config.transcriptionShortcuts.front();
    // The entry must come first, even where the stored list held only "mine" and it had to be
    // added.
    EXPECT_EQ(insert.id, "insert") << c.name;
    ShortcutBinding expected = c.insertBinding;
    expected.id = "insert";  // the entry's binding carries its id; the legacy one has none
    EXPECT_EQ(insert.binding(), expected) << c.name;
    EXPECT_EQ(config.hotkeyBinding(), c.legacyBinding) << c.name;
  }
}

TEST(SettingsShortcutsTest, AClearedPresetIsWrittenBackAsNulls) {
  // Only the source "preset" makes the null gesture a clearing; the migration table keeps the key
  // code of a custom source in the same position.
  json raw{{"hotkey", {{"gesture", nullptr}, {"source", "preset"}, {"carbon_key_code", 5}}}};
  // A preset without a gesture is a cleared shortcut: its key code goes too.
  EXPECT_EQ(settings_file::configFromJson(raw).hotkeyCarbonKeyCode, std::nullopt);
  raw = json{{"hotkey", {{"gesture", nullptr}, {"source", "preset"}}}};
  // Reading drops the source along with the binding, so the merge replaces the stored "preset"
  // with null.
  settings_file::mergeConfigIntoJson(raw, settings_file::configFromJson(raw));
  EXPECT_EQ(raw["hotkey"]["carbon_key_code"], nullptr);
  EXPECT_EQ(raw["hotkey"]["carbon_modifiers"], nullptr);
  EXPECT_EQ(raw["hotkey"]["gesture"], nullptr);
  EXPECT_EQ(raw["hotkey"]["source"], nullptr);
}

TEST(SettingsShortcutsTest, TheStoredInsertEntryGetsItsFixedNameAndActions) {
  // Two entries share the id "insert" to show that repeats are neither merged nor dropped: all
  // three entries come back, in their stored order.
  const json raw{{"transcribe",
                  {{"shortcuts", json::array({entryObject("insert", {{"carbon_key_code", 49}}), entryObject("mine"),
                                              entryObject("insert", {{"name", "Second"}})})}}}};
  const auto first = settings_file::configFromJson(raw);
  ASSERT_EQ(first.transcriptionShortcuts.size(), 3u);
  const auto& insert = first.transcriptionShortcuts[0];
  EXPECT_EQ(insert.name, "Transcribe and Insert");
  // The stored entry was disabled, named "Mine" and had a sound action. All of that is replaced,
  // and only its key code 49 is carried over.
  EXPECT_TRUE(insert.enabled);
  EXPECT_EQ(types(insert.startActions), std::vector{TranscriptionActionType::showUi});
  EXPECT_EQ(types(insert.stopActions), kReserved);
  EXPECT_EQ(insert.carbonKeyCode, 49);
  // Only the first "insert" is normalised; the second stays as stored.
  EXPECT_EQ(first.transcriptionShortcuts[2].name, "Second");
  EXPECT_EQ(types(first.transcriptionShortcuts[2].stopActions), std::vector{TranscriptionActionType::paste});
  // An entry that is not normalised keeps the identifiers stored for its actions.
  EXPECT_EQ(first.transcriptionShortcuts[1].startActions[0].id, "a1");
  // The reserved actions are new on every load.
  const auto second = settings_file::configFromJson(raw);
  EXPECT_NE(second.transcriptionShortcuts[0].stopActions[0].id, insert.stopActions[0].id);
}

TEST(SettingsShortcutsTest, ReplacingTheList) {
  // Has a key code and a custom source but no gesture, so the checks below can tell which parts of
  // the result come from it.
  const ShortcutBinding legacy{{}, 12, 256, std::nullopt, HotkeyShortcutSource::custom};
  const auto empty = replacedTranscriptionShortcuts({}, legacy);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].id, "insert");
  // The new entry mixes two origins: the gesture and the source are those of the preset, while the
  // key code 12 comes from the legacy binding, whose own source "custom" is not used.
  EXPECT_EQ(empty[0].gesture, tap(HotkeyGestureModifier::control));
  EXPECT_EQ(empty[0].shortcutSource, HotkeyShortcutSource::preset);
  EXPECT_EQ(empty[0].carbonKeyCode, 12);

  TranscriptionShortcutEntry mine;
  mine.id = "mine";
  mine.stopActions = {TranscriptionAction::make(TranscriptionActionType::copy)};
  const auto replaced = replacedTranscriptionShortcuts({mine}, legacy);
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[0].id, "insert");
  // Unlike loading from JSON, replacing a list that lacks "insert" adds the entry with no keys and
  // does not give it the legacy binding. The caller's own entry follows unchanged, action
  // identifiers included.
  EXPECT_TRUE(replaced[0].binding().empty());
  EXPECT_EQ(replaced[1], mine);
}

TEST(SettingsShortcutsTest, NormalisingABindingWithoutKeys) {
  // Uses the command key so that it cannot be mistaken for the default gesture, which is on
  // control.
  const ShortcutBinding fallback{
      {}, std::nullopt, std::nullopt, tap(HotkeyGestureModifier::command), HotkeyShortcutSource::custom};
  struct Case {
    const char* name;
    std::optional<HotkeyShortcutSource> source;
    ShortcutBinding expected;
  };
  // The source alone decides here, since the entry has neither keys nor a gesture. A preset is
  // read as cleared on purpose and loses its source too; custom or no source takes the whole
  // fallback, with its gesture and its source.
  const std::vector<Case> cases = {
      {"cleared preset stays cleared", HotkeyShortcutSource::preset, ShortcutBinding{}},
      {"custom takes the default", HotkeyShortcutSource::custom, fallback},
      {"none takes the default", std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    auto entry = TranscriptionShortcutEntry::insertEntry(ShortcutBinding{});
    entry.shortcutSource = c.source;
    const auto list = normalizedTranscriptionShortcuts({entry}, fallback);
    ShortcutBinding expected = c.expected;
    expected.id = "insert";
    EXPECT_EQ(list[0].binding(), expected) << c.name;
  }
}

TEST(SettingsShortcutsTest, HookValues) {
  // Builds an action, sets its enabled state afterwards and returns the text it contributes as a
  // hook, or nullopt if it contributes none.
  const auto action = [](TranscriptionActionType type, std::string value, bool enabled = true) {
    auto a = TranscriptionAction::make(type, std::move(value));
    a.enabled = enabled;
    return a.hookValue();
  };
  using T = TranscriptionActionType;
  // Values are trimmed first, so " 120\n" gives "sleep 120", and a value of white space alone
  // gives no hook at all.
  EXPECT_EQ(action(T::sleep, " 120\n"), "sleep 120");
  EXPECT_EQ(action(T::sleep, "   "), std::nullopt);
  // The script becomes one shell word in single quotes, so the quote in it's has to be closed,
  // escaped and opened again.
  EXPECT_EQ(action(T::runScript, " echo it's done "), "'echo it'\\''s done'");
  EXPECT_EQ(action(T::runScript, "\t"), std::nullopt);
  // A disabled action gives nothing, whatever its type.
  EXPECT_EQ(action(T::copy, "", false), std::nullopt);
  EXPECT_EQ(action(T::showUi, ""), "show_ui");
  // Types that need no value give just their name and ignore any value that was set.
  EXPECT_EQ(action(T::unstash, "ignored"), "unstash");
}

TEST(SettingsShortcutsTest, EntriesRoundTripThroughTheirStoredForm) {
  auto list = defaultTranscriptionShortcuts();
  // The second entry gets a key code, a gesture and a source, while the first has no key code, so
  // both set and absent members make the trip.
  list[1].carbonKeyCode = 9;
  list[1].gesture = tap(HotkeyGestureModifier::fn);
  list[1].shortcutSource = HotkeyShortcutSource::custom;
  const json stored = shortcut_json::shortcutDictionaries(list);
  EXPECT_EQ(stored[1]["gesture"]["modifier"], "fn");
  EXPECT_EQ(stored[1]["hotkey_source"], "custom");
  // An absent key code is written as null, and reading turns it back into an empty optional.
  EXPECT_EQ(stored[0]["carbon_key_code"], nullptr);
  const auto back = shortcut_json::entriesFrom(&stored);
  ASSERT_TRUE(back);
  // fn is written but refused on reading.
  list[1].gesture.reset();
  EXPECT_EQ(*back, list);
}

}  // namespace
