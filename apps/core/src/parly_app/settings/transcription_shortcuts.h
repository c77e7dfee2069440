// The user's shortcut entries as the settings hold them: each entry's binding and the actions run
// when its recording starts and stops, the reserved main entry "insert" whose actions the
// application fixes, and the single shortcut of earlier versions (the settings group "hotkey")
// that is migrated into that entry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "parly_app/hotkeys/hotkey_gesture.h"
#include "parly_app/hotkeys/shortcut_binding.h"

namespace parly::app {

inline constexpr std::string_view kInsertShortcutId = "insert";
inline constexpr std::string_view kInsertShortcutName = "Transcribe and Insert";

enum class TranscriptionActionType { copy, paste, sleep, stash, unstash, runScript, showUi, sound };

inline constexpr std::array<TranscriptionActionType, 8> kAllTranscriptionActionTypes{
    TranscriptionActionType::copy,   TranscriptionActionType::paste,   TranscriptionActionType::sleep,
    TranscriptionActionType::stash,  TranscriptionActionType::unstash, TranscriptionActionType::runScript,
    TranscriptionActionType::showUi, TranscriptionActionType::sound};
// The types offered for a start list and for a stop list.
inline constexpr std::array<TranscriptionActionType, 3> kTranscriptionStartActionTypes{
    TranscriptionActionType::showUi, TranscriptionActionType::runScript, TranscriptionActionType::sound};
inline constexpr std::array<TranscriptionActionType, 7> kTranscriptionStopActionTypes{
    TranscriptionActionType::copy,  TranscriptionActionType::paste,   TranscriptionActionType::sleep,
    TranscriptionActionType::stash, TranscriptionActionType::unstash, TranscriptionActionType::runScript,
    TranscriptionActionType::sound};

// "copy", "paste", "sleep", "stash", "unstash", "run_script", "show_ui", "sound".
std::string_view rawValue(TranscriptionActionType type);
// Exact stored text only ("Copy" is no type).
std::optional<TranscriptionActionType> transcriptionActionTypeFromRaw(std::string_view raw);

// A fresh random identifier in the 36-character UUID form.
std::string newTranscriptionActionId();

struct TranscriptionAction {
  std::string id;
  TranscriptionActionType type = TranscriptionActionType::copy;
  std::string value;  // the script of runScript, the delay of sleep; empty otherwise
  bool enabled = true;

  // A new enabled action with a fresh identifier.
  static TranscriptionAction make(TranscriptionActionType type, std::string value = {});

  // The action's text in the client's hook lists, or none when it contributes nothing (disabled,
  // or a sleep or script with a blank value).
  std::optional<std::string> hookValue() const;

  friend bool operator==(const TranscriptionAction&, const TranscriptionAction&) = default;
};

struct TranscriptionShortcutEntry {
  std::string id;
  std::string name;
  bool enabled = true;
  std::optional<std::int64_t> carbonKeyCode;
  std::optional<std::int64_t> carbonModifiers;
  std::optional<HotkeyGesture> gesture;
  std::optional<HotkeyShortcutSource> shortcutSource;
  std::vector<TranscriptionAction> startActions;
  std::vector<TranscriptionAction> stopActions;

  // stash, copy, paste, unstash: new, enabled, with fresh identifiers.
  static std::vector<TranscriptionAction> reservedInsertActions();
  // The entry "insert" with its fixed name and actions and the given binding.
  static TranscriptionShortcutEntry insertEntry(const ShortcutBinding& binding);

  // The entry's binding, with its id.
  ShortcutBinding binding() const { return {id, carbonKeyCode, carbonModifiers, gesture, shortcutSource}; }
  // Takes the binding's four values; the entry keeps its own id.
  void setBinding(const ShortcutBinding& binding);

  friend bool operator==(const TranscriptionShortcutEntry&, const TranscriptionShortcutEntry&) = default;
};

// "insert" (double tap of control, preset) and "custom_example", with fresh action identifiers.
std::vector<TranscriptionShortcutEntry> defaultTranscriptionShortcuts();

// Makes the first entry "insert" well formed (fixed name and actions, missing binding parts taken
// from the default binding) or puts a new one in front; other entries stay as they are.
std::vector<TranscriptionShortcutEntry> normalizedTranscriptionShortcuts(std::vector<TranscriptionShortcutEntry> list,
                                                                         const ShortcutBinding& defaultBinding);

// The list a replacement by the user becomes, given the record's legacy binding.
std::vector<TranscriptionShortcutEntry> replacedTranscriptionShortcuts(std::vector<TranscriptionShortcutEntry> list,
                                                                       const ShortcutBinding& legacyBinding);

// Reading and writing the stored forms. Readers drop what does not read; they never fail.
namespace shortcut_json {

std::optional<HotkeyGesture> gestureFrom(const nlohmann::json* value);
nlohmann::json gestureDictionary(const std::optional<HotkeyGesture>& gesture);
std::optional<TranscriptionAction> actionFrom(const nlohmann::json& object);
std::optional<TranscriptionShortcutEntry> entryFrom(const nlohmann::json& object);
// None when the value is not an array of objects.
std::optional<std::vector<TranscriptionShortcutEntry>> entriesFrom(const nlohmann::json* value);
nlohmann::json shortcutDictionaries(const std::vector<TranscriptionShortcutEntry>& entries);

// The binding of earlier versions, read from the settings group "hotkey" (which may be missing).
ShortcutBinding legacyBinding(const nlohmann::json* hotkeyGroup);

// What loading makes of the stored list: the entries and the legacy binding, which loading may
// clear when the user's cleared shortcut shows in the entry "insert".
struct LoadedShortcuts {
  std::vector<TranscriptionShortcutEntry> entries;
  ShortcutBinding legacyBinding;
};
LoadedShortcuts loadShortcuts(const nlohmann::json* storedList, const ShortcutBinding& legacyBinding);

}  // namespace shortcut_json

}  // namespace parly::app
