// What the Settings window and the onboarding tell the user about shortcuts and permissions on this
// session. An X11 session grabs the keys itself: nothing to say. On a Wayland session no
// application sees the keyboard: with the desktop's GlobalShortcuts portal the desktop asks the
// user to confirm each entry's chord; without it the user binds `Parly --shortcut <entry id>` in
// the desktop's own keyboard settings. Neither sees a double tap of a modifier.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "parly_platform/session/session_backends.h"

namespace parly::app {

struct ShortcutGuidance {
  // The command to bind in the desktop's settings (without the portal only).
  std::optional<std::string> command;
  // The sentence shown with the entry's shortcut.
  std::string note;
};

// How the running application takes its shortcuts on this session: key grabs on X11; on Wayland
// the GlobalShortcuts portal where the desktop offers it, else the bound command.
platform::ShortcutBackend shortcutDelivery(const platform::SessionBackends& session);
// The same once the portal answered: the portal only where its session bound our shortcuts (a
// refused session, an answer without them, or a desktop without the portal's backend leave the
// bound command).
platform::ShortcutBackend shortcutDelivery(const platform::SessionBackends& session, bool portalBound);

// Whether the shortcuts are key chords only (the portal or a bound command: nothing on Wayland sees
// a double tap of a modifier), so no double tap is offered.
constexpr bool chordsOnly(platform::ShortcutBackend shortcuts) {
  return shortcuts != platform::ShortcutBackend::x11Grabs && shortcuts != platform::ShortcutBackend::none;
}

// `Parly --shortcut <entry id>`, the id quoted for a shell when it holds anything but letters,
// digits, '_', '-' and '.'; `program` is the word that runs Parly ("Parly" where it is on PATH).
std::string boundShortcutCommand(std::string_view entryId, std::string_view program = "Parly");

// The word of the command that runs the program at `running` (its absolute path): "Parly" when
// `onPath` (what PATH finds for "Parly") is that same program, else the path, quoted for a shell
// where it needs it.
std::string shortcutProgramWord(std::string_view running, std::optional<std::string_view> onPath);

// The same for this running program ("Parly" when it is not the Parly program).
std::string runningShortcutProgramWord();

// Nothing on an X11 session (or where there are no shortcuts at all).
std::optional<ShortcutGuidance> shortcutGuidance(platform::ShortcutBackend backend, std::string_view entryId,
                                                 std::string_view program = "Parly");

// The onboarding shortcut step's line of text on this session.
std::string onboardingShortcutText(platform::ShortcutBackend backend);

// What this Wayland desktop asks of the user before Parly types and listens (the accessibility bus,
// the portal prompts); nothing on an X11 session.
std::optional<std::string> waylandDesktopNeeds(const platform::SessionBackends& session);

// The live dictation's alert when the desktop does not let Parly type: what this session needs.
std::string liveInsertAccessibilityText(const platform::SessionBackends& session);

// The alert when a dictation found no way to type into its window: why, and what to do.
std::string typingUnavailableText(const platform::SessionBackends& session);

}  // namespace parly::app
