// The bound shortcut command of desktops without global shortcuts for applications: where the
// running instance listens for `Parly --shortcut <entry id>`, how it turns an entry of the settings
// into the trigger it replays, and the command's own short run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "parly_app/hotkeys/hotkey_gesture.h"
#include "parly_app/settings/app_config.h"
#include "parly_platform/hotkeys/linux/shortcut_command.h"

namespace parly::ui {

// The socket in the application's runtime folder; empty when the folder cannot be made.
std::filesystem::path shortcutCommandSocketPath();

// The modifier word while the gesture's modifier alone is held, as a keyboard reports it.
std::uint32_t gestureDownWord(app::HotkeyGestureModifier modifier);

// The trigger of the enabled entry with this id: its key combination, else the double tap of its
// modifier; nothing for an unknown or disabled entry or one without either.
std::optional<platform::ShortcutReplay> shortcutReplayForEntry(const app::ParlyAppConfig& config,
                                                               const std::string& entryID);

// When the command line is a shortcut command: sends it to the running instance, reports a failure
// on standard error, and gives the exit status (0 once the instance took it). Nothing otherwise.
std::optional<int> runShortcutCommand(int argc, char** argv);

}  // namespace parly::ui
