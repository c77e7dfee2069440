// Shortcut entries: hook texts of actions, the rules that keep the entry "insert" well formed, the
// migration of the single shortcut of earlier versions, and the stored JSON forms.
#include "parly_app/settings/transcription_shortcuts.h"

#include <QUuid>

#include <algorithm>

#include "common/utf8.h"
#include "parly_app/settings/settings_json.h"

namespace parly::app {
namespace {

using nlohmann::json;
namespace sj = settings_json;

// Lookups in both directions read this one table, so the text written for a type is the text
// accepted for it. A type without a row would be stored with an empty text, and its action would
// be dropped when the list is read again.
constexpr std::array<std::pair<TranscriptionActionType, std::string_view>, 8> kActionTypeNames{{
    {TranscriptionActionType::copy, "copy"},
    {TranscriptionActionType::paste, "paste"},
    {TranscriptionActionType::sleep, "sleep"},
    {TranscriptionActionType::stash, "stash"},
    {TranscriptionActionType::unstash, "unstash"},
    {TranscriptionActionType::runScript, "run_script"},
    {TranscriptionActionType::showUi, "show_ui"},
    {TranscriptionActionType::sound, "sound"},
}};

// The action gets a fresh identifier at each call, so two results of this function never compare
// equal.
std::vector<TranscriptionAction> oneShowUiAction() {
  return {TranscriptionAction::make(TranscriptionActionType::showUi)};
}

json nullableSource(const std::optional<HotkeyShortcutSource>& source) {
  return source ? json(std::string(rawValue(*source))) : json(nullptr);
}

std::optional<HotkeyShortcutSource> sourceFrom(const json* value) {
  const auto text = sj::stringValue(value);
  if (!text) return std::nullopt;
  return hotkeyShortcutSourceFromRaw(*text);
}

// Treats damage at two levels: one element that is not an object empties the whole list, while an
// object without a known type is dropped alone. So [{"type":"copy"}, 5] gives no actions, and
// [{"type":"copy"}, {"type":"beep"}] gives one.
std::vector<TranscriptionAction> actionsFrom(const json* value) {
  std::vector<TranscriptionAction> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (!item.is_object()) return {};
  }
  for (const auto& item : *value) {
    if (auto action = shortcut_json::actionFrom(item)) out.push_back(std::move(*action));
  }
  return out;
}

json actionDictionary(const TranscriptionAction& action) {
  return json{{"id", action.id},
              {"type", std::string(rawValue(action.type))},
              {"value", action.value},
              {"enabled", action.enabled}};
}

json actionDictionaries(const std::vector<TranscriptionAction>& actions) {
  // Starts from an explicit array because a default JSON value is null; an entry without actions
  // is thus stored as [].
  json out = json::array();
  for (const auto& action : actions) out.push_back(actionDictionary(action));
  return out;
}

}  // namespace

std::string_view rawValue(TranscriptionActionType type) {
  for (const auto& [value, raw] : kActionTypeNames) {
    if (value == type) return raw;
  }
  return {};
}

std::optional<TranscriptionActionType> transcriptionActionTypeFromRaw(std::string_view raw) {
  for (const auto& [value, name] : kActionTypeNames) {
    if (name == raw) return value;
  }
  return std::nullopt;
}

std::string newTranscriptionActionId() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

TranscriptionAction TranscriptionAction::make(TranscriptionActionType type, std::string value) {
  return TranscriptionAction{newTranscriptionActionId(), type, std::move(value), true};
}

// Disabled actions are ruled out before the value is looked at. Only the value's outer whitespace
// is removed: a sleep with " 120 " becomes "sleep 120", and the delay is not checked to be a
// number here.
std::optional<std::string> TranscriptionAction::hookValue() const {
  if (!enabled) return std::nullopt;
  switch (type) {
    case TranscriptionActionType::sleep: {
      const auto trimmed = common::trim_whitespace(value);
      if (trimmed.empty()) return std::nullopt;
      return "sleep " + std::string(trimmed);
    }
    case TranscriptionActionType::runScript: {
      const auto trimmed = common::trim_whitespace(value);
      if (trimmed.empty()) return std::nullopt;
      // One word for a POSIX shell: each inner quote closes the word, adds an escaped quote and
      // opens it again.
      std::string out = "'";
      // Example: the value /tmp/it's.sh becomes '/tmp/it'\''s.sh', which the shell reads as one
      // word with the quote inside it.
      for (const char c : trimmed) {
        if (c == '\'') {
          out += "'\\''";
        } else {
          out += c;
        }
      }
      out += "'";
      return out;
    }
    // The remaining types use their stored name as hook text and ignore the value, so renaming a
    // row of the table changes both the settings format and the hooks.
    default:
      return std::string(rawValue(type));
  }
}

std::vector<TranscriptionAction> TranscriptionShortcutEntry::reservedInsertActions() {
  return {TranscriptionAction::make(TranscriptionActionType::stash),
          TranscriptionAction::make(TranscriptionActionType::copy),
          TranscriptionAction::make(TranscriptionActionType::paste),
          TranscriptionAction::make(TranscriptionActionType::unstash)};
}

TranscriptionShortcutEntry TranscriptionShortcutEntry::insertEntry(const ShortcutBinding& binding) {
  TranscriptionShortcutEntry entry;
  entry.id = std::string(kInsertShortcutId);
  entry.name = std::string(kInsertShortcutName);
  entry.enabled = true;
  entry.setBinding(binding);
  entry.startActions = oneShowUiAction();
  entry.stopActions = reservedInsertActions();
  return entry;
}

// Copies absent values too: a binding without a gesture or key code clears the one the entry had,
// so nothing of the old shortcut is mixed into the new one.
void TranscriptionShortcutEntry::setBinding(const ShortcutBinding& binding) {
  carbonKeyCode = binding.carbonKeyCode;
  carbonModifiers = binding.carbonModifiers;
  gesture = binding.gesture;
  shortcutSource = binding.shortcutSource;
}

// The entry "insert" must stay first, because loadShortcuts puts the migrated binding on the front
// element. The example entry has no binding until the user assigns one.
std::vector<TranscriptionShortcutEntry> defaultTranscriptionShortcuts() {
  TranscriptionShortcutEntry example;
  example.id = "custom_example";
  example.name = "Insert and Keep Clipboard";
  example.enabled = true;
  // No start action: the live transcript overlay that "Show UI" starts is not built on this
  // platform, so the pre-made entry would ship an action that shows nothing.
  example.startActions = {};
  example.stopActions = TranscriptionShortcutEntry::reservedInsertActions();
  return {TranscriptionShortcutEntry::insertEntry(ShortcutBinding::defaultInsertBinding()), std::move(example)};
}

// Enforces the fixed parts first and then repairs the binding. The actions of "insert" are rebuilt
// on each call with new identifiers, so normalizing a list twice gives results that differ under
// ==, and identifiers of these actions must not be kept across calls.
std::vector<TranscriptionShortcutEntry> normalizedTranscriptionShortcuts(std::vector<TranscriptionShortcutEntry> list,
                                                                         const ShortcutBinding& defaultBinding) {
  const auto insert =
      std::find_if(list.begin(), list.end(), [](const auto& entry) { return entry.id == kInsertShortcutId; });
  if (insert == list.end()) {
    // Inserting can invalidate the iterator found above, so the list is returned at once.
    list.insert(list.begin(), TranscriptionShortcutEntry::insertEntry(defaultBinding));
    return list;
  }
  insert->name = std::string(kInsertShortcutName);
  insert->enabled = true;
  insert->startActions = oneShowUiAction();
  insert->stopActions = TranscriptionShortcutEntry::reservedInsertActions();
  // The key code and the modifiers are filled independently of each other and before the test for
  // an empty binding. An entry that has neither takes over both from a default made of a key and
  // modifiers, but keeps its own source.
  if (!insert->carbonKeyCode) insert->carbonKeyCode = defaultBinding.carbonKeyCode;
  if (!insert->carbonModifiers) insert->carbonModifiers = defaultBinding.carbonModifiers;
  // One present part is enough to count as a binding. The default's gesture is then not added, so
  // an entry with a key does not also gain a double tap.
  if (insert->gesture || insert->carbonKeyCode || insert->carbonModifiers) return list;
  if (insert->shortcutSource == HotkeyShortcutSource::preset) {
    // A preset binding the user cleared stays cleared.
    insert->shortcutSource.reset();
  } else {
    // Reached only when the default has no key code or modifiers either, since they would have
    // been filled in above. The gesture and its source are taken together; an empty default leaves
    // the entry without a shortcut.
    insert->gesture = defaultBinding.gesture;
    insert->shortcutSource = defaultBinding.shortcutSource;
  }
  return list;
}

// The two cases differ in where missing binding parts come from. An emptied list falls back to the
// built-in shortcut, with a key code or modifiers it lacks taken from the legacy binding.
std::vector<TranscriptionShortcutEntry> replacedTranscriptionShortcuts(std::vector<TranscriptionShortcutEntry> list,
                                                                       const ShortcutBinding& legacyBinding) {
  if (list.empty()) {
    ShortcutBinding binding = ShortcutBinding::defaultInsertBinding();
    return normalizedTranscriptionShortcuts({TranscriptionShortcutEntry::insertEntry(binding)}, legacyBinding);
  }
  // The empty default keeps a shortcut the user has just removed from coming back: normalization
  // has nothing to fill in. A list without "insert" still gets that entry in front, but unbound.
  return normalizedTranscriptionShortcuts(std::move(list), ShortcutBinding{});
}

namespace shortcut_json {

// The result is none unless both texts are present and name a supported combination, so a partly
// readable gesture is never returned with a guessed modifier.
std::optional<HotkeyGesture> gestureFrom(const json* value) {
  if (value == nullptr || !value->is_object() || value->empty()) return std::nullopt;
  const auto type = sj::stringValue(sj::member(*value, "type"));
  if (!type || hotkeyGestureKindFromRaw(*type) != HotkeyGestureKind::doubleModifier) return std::nullopt;
  const auto modifierText = sj::stringValue(sj::member(*value, "modifier"));
  if (!modifierText) return std::nullopt;
  const auto modifier = hotkeyGestureModifierFromRaw(*modifierText);
  // A double tap of option or fn is no shortcut the application can watch reliably.
  if (!modifier || *modifier == HotkeyGestureModifier::option || *modifier == HotkeyGestureModifier::fn) {
    return std::nullopt;
  }
  return HotkeyGesture{HotkeyGestureKind::doubleModifier, *modifier};
}

json gestureDictionary(const std::optional<HotkeyGesture>& gesture) {
  // The null pointer converts to JSON null, which gestureFrom reads back as no gesture.
  if (!gesture) return nullptr;
  return json{{"type", std::string(rawValue(gesture->kind))}, {"modifier", std::string(rawValue(gesture->modifier))}};
}

// Only the type is required. A missing identifier is replaced by a fresh one, so such an action
// has a different identifier after each read until the list is stored; a missing value becomes
// empty and a missing flag means enabled.
std::optional<TranscriptionAction> actionFrom(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto typeText = sj::stringValue(sj::member(object, "type"));
  if (!typeText) return std::nullopt;
  const auto type = transcriptionActionTypeFromRaw(*typeText);
  if (!type) return std::nullopt;
  TranscriptionAction action;
  action.id = sj::stringValue(sj::member(object, "id")).value_or(newTranscriptionActionId());
  action.type = *type;
  action.value = sj::stringValue(sj::member(object, "value")).value_or("");
  action.enabled = sj::boolValue(sj::member(object, "enabled")).value_or(true);
  return action;
}

std::optional<TranscriptionShortcutEntry> entryFrom(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto id = sj::stringValue(sj::member(object, "id"));
  // Entries are found by their identifier, so one without it is dropped rather than given a new
  // one.
  if (!id || id->empty()) return std::nullopt;
  TranscriptionShortcutEntry entry;
  entry.id = *id;
  entry.stopActions = actionsFrom(sj::member(object, "stop_actions"));
  entry.startActions = actionsFrom(sj::member(object, "start_actions"));
  entry.name = sj::stringValue(sj::member(object, "name")).value_or("Transcription");
  entry.enabled = sj::boolValue(sj::member(object, "enabled")).value_or(true);
  entry.carbonKeyCode = sj::intValue(sj::member(object, "carbon_key_code"));
  entry.carbonModifiers = sj::intValue(sj::member(object, "carbon_modifiers"));
  entry.gesture = gestureFrom(sj::member(object, "gesture"));
  entry.shortcutSource = sourceFrom(sj::member(object, "hotkey_source"));
  // An entry whose stop list is missing, damaged or empty still delivers its transcription to the
  // clipboard. An empty start list is valid and stays empty.
  if (entry.stopActions.empty()) entry.stopActions.push_back(TranscriptionAction::make(TranscriptionActionType::copy));
  return entry;
}

// None and an empty list are different results: [{"id":"a"}, 5] is none, while [{"name":"x"}] is
// an array of objects whose only entry is dropped, giving an empty list. loadShortcuts answers
// both with the default entries.
std::optional<std::vector<TranscriptionShortcutEntry>> entriesFrom(const json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  for (const auto& item : *value) {
    if (!item.is_object()) return std::nullopt;
  }
  std::vector<TranscriptionShortcutEntry> out;
  for (const auto& item : *value) {
    if (auto entry = entryFrom(item)) out.push_back(std::move(*entry));
  }
  return out;
}

// Writes each field even when it has no value, as null or [], under the key names entryFrom reads.
// A key renamed here must be renamed there, or the reader silently uses its default.
json shortcutDictionaries(const std::vector<TranscriptionShortcutEntry>& entries) {
  json out = json::array();
  for (const auto& entry : entries) {
    out.push_back(json{{"id", entry.id},
                       {"name", entry.name},
                       {"enabled", entry.enabled},
                       {"carbon_key_code", sj::nullableInt(entry.carbonKeyCode)},
                       {"carbon_modifiers", sj::nullableInt(entry.carbonModifiers)},
                       {"gesture", gestureDictionary(entry.gesture)},
                       {"hotkey_source", nullableSource(entry.shortcutSource)},
                       {"start_actions", actionDictionaries(entry.startActions)},
                       {"stop_actions", actionDictionaries(entry.stopActions)}});
  }
  return out;
}

ShortcutBinding legacyBinding(const json* group) {
  // Static, so that the reference below stays valid and no copy of the group is made.
  static const json kEmpty = json::object();
  const json& hotkey = (group != nullptr && group->is_object()) ? *group : kEmpty;
  ShortcutBinding binding;
  binding.carbonKeyCode = sj::intValue(sj::member(hotkey, "carbon_key_code"));
  binding.carbonModifiers = sj::intValue(sj::member(hotkey, "carbon_modifiers"));
  binding.shortcutSource = sourceFrom(sj::member(hotkey, "source"));
  binding.gesture = gestureFrom(sj::member(hotkey, "gesture"));
  // Asks for the key, not the value, because sj::member gives nullptr for a missing key and for a
  // null alike. A group with "gesture": null and the preset source is a cleared shortcut, and its
  // key code and modifiers are discarded with it.
  if (hotkey.contains("gesture")) {
    // The gesture was written by a version that knows gestures: a preset without one is a
    // shortcut the user cleared.
    if (!binding.gesture && binding.shortcutSource == HotkeyShortcutSource::preset) binding = ShortcutBinding{};
  } else if (!binding.carbonKeyCode && !binding.carbonModifiers) {
    // Without the key, an absent key code and absent modifiers mean that no shortcut was ever
    // stored, so the built-in one applies; either of them alone is kept as it was read.
    binding = ShortcutBinding::defaultInsertBinding();
  }
  return binding;
}

// The legacy binding is used twice: as the binding of "insert" when no entries can be read, and as
// the default for missing parts when they can.
LoadedShortcuts loadShortcuts(const json* storedList, const ShortcutBinding& legacy) {
  auto entries = entriesFrom(storedList);
  std::vector<TranscriptionShortcutEntry> list;
  if (!entries || entries->empty()) {
    list = defaultTranscriptionShortcuts();
    list.front().setBinding(legacy);
  } else {
    list = std::move(*entries);
  }
  // Must be determined before normalization, which moves the list away and resets the preset
  // source that marks the cleared state.
  const bool clearedPresetInsert = std::any_of(list.begin(), list.end(), [](const auto& entry) {
    return entry.id == kInsertShortcutId && !entry.carbonKeyCode && !entry.carbonModifiers && !entry.gesture &&
           entry.shortcutSource == HotkeyShortcutSource::preset;
  });
  LoadedShortcuts out{normalizedTranscriptionShortcuts(std::move(list), legacy), legacy};
  if (clearedPresetInsert) {
    const auto insert = std::find_if(out.entries.begin(), out.entries.end(),
                                     [](const auto& entry) { return entry.id == kInsertShortcutId; });
    // Normalization may have given the entry a key code or modifiers from the legacy binding; then
    // it has a shortcut again and the legacy binding stays. If the entry is still unbound, the
    // legacy binding is cleared too, so that both tell of the same cleared shortcut.
    if (insert != out.entries.end() && insert->binding().empty()) out.legacyBinding = ShortcutBinding{};
  }
  return out;
}

}  // namespace shortcut_json

}  // namespace parly::app
