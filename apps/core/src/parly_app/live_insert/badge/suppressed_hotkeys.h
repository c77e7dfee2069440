// The dictation shortcuts that never count as the user's own input while a dictation runs (so
// pressing one to resume a pause does not end it), and the kinds of input that do count.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "parly_app/settings/transcription_shortcuts.h"

namespace parly::app {

enum class LiveInsertInputKind { key, mouseDown, mouseDrag, mouseUp };

// Command, shift, option, control and the function key; caps lock and device bits are left out.
inline constexpr std::uint32_t kSuppressedModifierMask = 0x21B00;

struct InputMonitorSuppressedHotkey {
  std::int64_t keyCode = 0;
  std::int64_t modifiers = 0;
  friend bool operator==(const InputMonitorSuppressedHotkey&, const InputMonitorSuppressedHotkey&) = default;
};

// Every enabled entry with both a key code and modifiers, in order, its modifiers masked.
std::vector<InputMonitorSuppressedHotkey> inputMonitorSuppressedHotkeys(
    const std::vector<TranscriptionShortcutEntry>& entries);

// Whether a key press (Carbon key code, modifier word held) is one of the listed shortcuts.
bool shouldSuppressDirtyInputHotkey(const std::vector<InputMonitorSuppressedHotkey>& list,
                                    std::optional<std::int64_t> keyCode, std::uint32_t modifierWord);

}  // namespace parly::app
