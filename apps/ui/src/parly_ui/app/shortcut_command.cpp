/*
 * Lets a short-lived run of the program trigger a shortcut entry in the instance already running.
 * The sending side parses its arguments, writes the request to the socket in the runtime folder
 * and turns the answer word into an exit status. The receiving side's part is to look the entry up
 * in the settings and build the key events to replay from its binding. Both sides have to take the
 * socket path from the same function, or they will not meet.
 */
#include "parly_ui/app/shortcut_command.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "parly_app/settings/hotkey_settings.h"
#include "parly_app/shell/app_paths.h"
#include "parly_platform/hotkeys/key_codes.h"

namespace parly::ui {

std::filesystem::path shortcutCommandSocketPath() {
  const auto runtime = app::AppPaths::ensureRuntimeDirectory();
  if (!runtime) return {};
  return *runtime / "shortcut.sock";
}

// A replay has to look like one physical key, so command and control without a side take the left
// key's device bit. Option and fn carry no device bit. A value outside the enumeration gives 0, no
// modifier held.
std::uint32_t gestureDownWord(app::HotkeyGestureModifier modifier) {
  using M = app::HotkeyGestureModifier;
  switch (modifier) {
    case M::command:
    case M::leftCommand:
      return platform::kCarbonCommandBit | platform::kLeftCommandDeviceBit;
    case M::rightCommand:
      return platform::kCarbonCommandBit | platform::kRightCommandDeviceBit;
    case M::option:
      return platform::kCarbonOptionBit;
    case M::control:
    case M::leftControl:
      return platform::kCarbonControlBit | platform::kLeftControlDeviceBit;
    case M::rightControl:
      return platform::kCarbonControlBit | platform::kRightControlDeviceBit;
    case M::fn:
      return platform::kCarbonFunctionBit;
  }
  return 0;
}

std::optional<platform::ShortcutReplay> shortcutReplayForEntry(const app::ParlyAppConfig& config,
                                                               const std::string& entryID) {
  const auto& entries = config.transcriptionShortcuts;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == entryID; });
  if (it == entries.end() || !it->enabled) return std::nullopt;
  const auto binding = app::hotkeyBinding(*it);
  // A combination needs both the key code and the modifiers. With only one of them stored, the
  // entry falls through to its gesture.
  if (binding.carbonKeyCode && binding.carbonModifiers) {
    return platform::chordReplay(
        {*binding.carbonKeyCode, app::relevantCarbonModifiers(static_cast<std::uint32_t>(*binding.carbonModifiers))});
  }
  if (binding.gesture) return platform::modifierDoubleTapReplay(gestureDownWord(binding.gesture->modifier));
  return std::nullopt;
}

std::optional<int> runShortcutCommand(int argc, char** argv) {
  // Skips the program name. With an argc of 0 the start stays at argv, which gives an empty list
  // instead of a range that begins after its end.
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  const auto parsed = platform::parseShortcutCommandLine(arguments);
  // There are two layers: an empty outer value means an ordinary start of the program, and an
  // error inside means a malformed shortcut command, which exits with 2. Failures after this point
  // exit with 1.
  if (!parsed) return std::nullopt;
  if (!parsed->has_value()) {
    std::fprintf(stderr, "%s\n", parsed->error().message().c_str());
    return 2;
  }
  const auto& request = parsed->value();
  const auto answer = platform::sendShortcutCommand(shortcutCommandSocketPath(), request);
  if (!answer) {
    std::fprintf(stderr, "Parly --shortcut: %s\n", answer.error().chain().c_str());
    return 1;
  }
  if (*answer == "ok") return 0;
  if (*answer == "unknown") {
    std::fprintf(stderr, "Parly --shortcut: no enabled shortcut entry \"%s\" with a shortcut\n",
                 request.entryID.c_str());
  } else if (*answer == "paused") {
    std::fprintf(stderr, "Parly --shortcut: a shortcut is being recorded; try again afterwards\n");
  } else {
    std::fprintf(stderr, "Parly --shortcut: the running instance refused the request\n");
  }
  return 1;
}

}  // namespace parly::ui
