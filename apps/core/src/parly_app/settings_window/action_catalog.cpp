/*
 * Supplies the texts and rules for choosing, editing and reordering the actions of a shortcut
 * entry. For the picker, candidateTypes gives the types of a start or stop list, and
 * filteredActionTypes narrows them by the actions already present and then by the search text.
 * When nothing is left, noActionsMatchMessage quotes the search in shortened form. The other
 * functions convert sleep delays, move a dragged action and label presets and scripts. They keep
 * no state between calls and leave their arguments unchanged.
 */
#include "parly_app/settings_window/action_catalog.h"

#include "parly_app/hotkeys/hotkey_preset.h"

#include <QList>
#include <QString>
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

namespace parly::app {

std::string_view rawValue(ActionKind kind) {
  return kind == ActionKind::start ? "start" : "stop";
}

// The rows are found by the enumerator's position, so they must follow the declaration order of
// TranscriptionActionType; inserting a type in the middle without moving the rows would show wrong
// texts. The table is static, so the returned reference stays valid.
const ActionTypeDisplay& display(TranscriptionActionType type) {
  static const ActionTypeDisplay kTable[] = {
      {"Copy", "Copy the transcription to the clipboard", "doc.on.doc", ActionValueControl::none},
      {"Paste", "Paste the clipboard into the focused field", "doc.on.clipboard", ActionValueControl::none},
      {"Sleep", "Pause for the given delay", "clock", ActionValueControl::delayField},
      {"Stash", "Save the current clipboard so it can be restored", "archivebox", ActionValueControl::none},
      {"Unstash", "Restore the previously stashed clipboard", "tray.and.arrow.up", ActionValueControl::none},
      {"Run script", "Run the selected script", "terminal", ActionValueControl::scriptChooser},
      {"Show UI", "Show the live transcription preview", "rectangle.on.rectangle", ActionValueControl::none},
      {"Play sound", "Play a sound", "speaker.wave.2", ActionValueControl::none},
  };
  return kTable[static_cast<std::size_t>(type)];
}

std::vector<TranscriptionActionType> startCases() {
  return {kTranscriptionStartActionTypes.begin(), kTranscriptionStartActionTypes.end()};
}
std::vector<TranscriptionActionType> stopCases() {
  return {kTranscriptionStopActionTypes.begin(), kTranscriptionStopActionTypes.end()};
}
std::vector<TranscriptionActionType> candidateTypes(ActionKind kind) {
  return kind == ActionKind::start ? startCases() : stopCases();
}

namespace AddActionPickerPolicy {
// Each type can be added once, except that scripts may repeat and sleep is never offered. With
// copy and a script present, a stop list still offers paste, stash, unstash, script and sound.
std::vector<TranscriptionActionType> available(const std::vector<TranscriptionActionType>& types,
                                               const std::vector<TranscriptionAction>& existing) {
  std::set<TranscriptionActionType> used;
  for (const auto& a : existing) {
    if (a.type != TranscriptionActionType::sleep && a.type != TranscriptionActionType::runScript) used.insert(a.type);
  }
  std::vector<TranscriptionActionType> out;
  for (auto t : types) {
    if (t == TranscriptionActionType::sleep || used.contains(t)) continue;
    out.push_back(t);
  }
  return out;
}
}  // namespace AddActionPickerPolicy

namespace {
// Trims spaces and tabs only; line breaks stay.
QString trimmedBlanks(std::string_view text) {
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  qsizetype b = 0;
  qsizetype e = s.size();
  auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.mid(b, e - b);
}
QString fromView(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
}  // namespace

std::vector<TranscriptionActionType> filteredActionTypes(const std::vector<TranscriptionActionType>& types,
                                                         const std::vector<TranscriptionAction>& existing,
                                                         std::string_view query) {
  const auto offered = AddActionPickerPolicy::available(types, existing);
  const QString q = trimmedBlanks(query).toLower();
  // A blank query means no search, so the offered types come back in their given order.
  if (q.isEmpty()) return offered;
  std::vector<TranscriptionActionType> out;
  for (auto t : offered) {
    const auto& d = display(t);
    // Matches part of the displayed title or description, ignoring case, and not the stored name:
    // "CLIP" finds Stash through its description, while "run_script" finds nothing.
    if (fromView(d.title).toLower().contains(q) || fromView(d.description).toLower().contains(q)) out.push_back(t);
  }
  return out;
}

std::string truncatedQuery(std::string_view text, int head, int tail) {
  const QString trimmed = trimmedBlanks(text);
  // Counted in characters (code points), not in UTF-16 units.
  const QList<uint> chars = trimmed.toUcs4();
  // The one accounts for the ellipsis: shortening must make the text shorter. With 8 and 8, a text
  // of 17 characters stays whole, and one of 18 becomes 8, the ellipsis and 8.
  if (chars.size() <= head + tail + 1) return trimmed.toStdString();
  QList<uint> out = chars.mid(0, head);
  out.push_back(0x2026);
  out.append(chars.mid(chars.size() - tail));
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(out.constData()), out.size()).toStdString();
}

std::string noActionsMatchMessage(std::string_view query) {
  return "No actions match \"" + truncatedQuery(query, 8, 8) + "\"";
}

std::string addActionPopoverKey(const std::string& entryID, ActionKind kind) {
  return entryID + "-" + std::string(rawValue(kind));
}

// Falls back to 120 for a missing, blank or unreadable value and for one beyond 64 bits.
std::int64_t sleepMilliseconds(const std::optional<std::string>& value) {
  const QString trimmed = QString::fromStdString(value.value_or("120")).trimmed();
  if (trimmed.isEmpty()) return 120;
  std::string text = trimmed.toStdString();
  std::string_view digits = text;
  // The number parser accepts no plus sign, so one is removed first: "+250" gives 250, "++250"
  // gives 120.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return 120;
  std::int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be consumed, so "1.5" or "200ms" gives 120 instead of its leading digits.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 120;
  return n;
}

std::string sleepValueText(std::int64_t milliseconds) {
  return std::to_string(std::max<std::int64_t>(0, milliseconds));
}

// The moved action takes the position the target had before the move. In A, B, C, dropping A on C
// gives B, C, A, and dropping C on A gives C, A, B. None means there is nothing to change: both
// identifiers are equal or one is not in the list.
std::optional<std::vector<TranscriptionAction>> reorderedActions(const std::vector<TranscriptionAction>& actions,
                                                                 const std::string& dragged,
                                                                 const std::string& target) {
  if (dragged == target) return std::nullopt;
  auto byId = [&](const std::string& id) {
    return std::ranges::find_if(actions, [&](const auto& a) { return a.id == id; });
  };
  const auto from = byId(dragged);
  const auto to = byId(target);
  if (from == actions.end() || to == actions.end()) return std::nullopt;
  // Taken before the erase, which shifts later elements down by one; that is why a downward move
  // lands behind the target.
  const auto toIndex = to - actions.begin();
  auto list = actions;
  TranscriptionAction moved = *(list.begin() + (from - actions.begin()));
  list.erase(list.begin() + (from - actions.begin()));
  list.insert(list.begin() + std::min<std::ptrdiff_t>(toIndex, static_cast<std::ptrdiff_t>(list.size())), moved);
  return list;
}

std::string_view presetLabel(std::string_view preset) {
  const auto parsed = hotkeyPresetFromRaw(preset);
  // Unknown texts and the clearing preset have no label, so the caller gets an empty one.
  if (!parsed || *parsed == HotkeyPreset::clear) return {};
  return presetLabel(*parsed);
}

std::string scriptButtonLabel(const std::string& value) {
  if (value.empty()) return "Choose script\u2026";
  // Shows only the last path component: /opt/tools/run.sh becomes run.sh.
  return std::filesystem::path(value).filename().string();
}

std::string scriptButtonTooltip(const std::string& value) {
  return value.empty() ? "Choose a Script" : "Change Script";
}

}  // namespace parly::app
