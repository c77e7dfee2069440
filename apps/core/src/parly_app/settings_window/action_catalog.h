// The pure rules of the Settings window's action lists: the display table of the action types,
// which types the add-action picker offers and how its search filters them, the shortened query of
// its "no match" message, the popover key of a block, the sleep delay field and the drag reorder.
// Also the one label table of the shortcut presets (Linux keyboards have Super, not Command).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parly_app/settings/transcription_shortcuts.h"

namespace parly::app {

// Which action list of an entry an operation addresses.
enum class ActionKind { start, stop };
std::string_view rawValue(ActionKind kind);  // "start", "stop"

enum class ActionValueControl { none, delayField, scriptChooser };

struct ActionTypeDisplay {
  std::string_view title;
  std::string_view description;
  std::string_view symbol;
  ActionValueControl valueControl;
};
const ActionTypeDisplay& display(TranscriptionActionType type);

std::vector<TranscriptionActionType> startCases();
std::vector<TranscriptionActionType> stopCases();
std::vector<TranscriptionActionType> candidateTypes(ActionKind kind);

namespace AddActionPickerPolicy {
// The candidates in order without sleep and without every type the list already holds (disabled
// actions count); a script may always be added again.
std::vector<TranscriptionActionType> available(const std::vector<TranscriptionActionType>& types,
                                               const std::vector<TranscriptionAction>& existing);
}  // namespace AddActionPickerPolicy

// The offered types whose title or description contains the query (trimmed of spaces and tabs,
// case ignored); all offered types for an empty query.
std::vector<TranscriptionActionType> filteredActionTypes(const std::vector<TranscriptionActionType>& types,
                                                         const std::vector<TranscriptionAction>& existing,
                                                         std::string_view query);
// Trimmed of spaces and tabs; when longer than head + tail + 1 characters, its first `head`
// characters, "…" and its last `tail` characters.
std::string truncatedQuery(std::string_view text, int head, int tail);
// `No actions match "<query shortened to 8 + 8>"`.
std::string noActionsMatchMessage(std::string_view query);

// "<entry id>-start" or "<entry id>-stop".
std::string addActionPopoverKey(const std::string& entryID, ActionKind kind);

// The delay a sleep action's value shows: the trimmed whole number, 120 when it does not read.
std::int64_t sleepMilliseconds(const std::optional<std::string>& value);
// The stored text of a delay typed into the field; a negative delay is "0".
std::string sleepValueText(std::int64_t milliseconds);

// The list after dragging `dragged` onto the row of `target`: the dragged action taken out and put
// at the target's former position. Nothing when either is missing or they are the same.
std::optional<std::vector<TranscriptionAction>> reorderedActions(const std::vector<TranscriptionAction>& actions,
                                                                 const std::string& dragged, const std::string& target);

// The picker text of a preset by its raw value; empty for "clear" and unknown values.
std::string_view presetLabel(std::string_view preset);

// The script button's label and tooltip for a script action's value.
std::string scriptButtonLabel(const std::string& value);
std::string scriptButtonTooltip(const std::string& value);

}  // namespace parly::app
