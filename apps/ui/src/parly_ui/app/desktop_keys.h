// This desktop's shortcut keys, one for the whole program: on X11 the X connection for global
// shortcuts and raw key events, on Wayland the listener of the bound `Parly --shortcut` command,
// and where the desktop portal offers GlobalShortcuts its bindings too (chords only: double taps
// come from the command); and the shortcut registry over them. The menu's shortcut dispatcher, the Settings window and
// the onboarding all record into and listen on this one registry.
#pragma once

#include <memory>

#include "parly_app/settings_window/hotkey_recording_pause.h"
#include "parly_platform/hotkeys/linux/portal_global_shortcuts.h"
#include "parly_platform/hotkeys/linux/shortcut_command.h"
#include "parly_platform/hotkeys/shortcut_registry.h"
#include "parly_platform/hotkeys/linux/x11_hotkeys.h"

namespace parly::ui {

struct DesktopKeys {
  // Chosen from the session; recording a shortcut in Settings or the onboarding suspends it.
  DesktopKeys();
  std::unique_ptr<platform::X11Hotkeys> x11;
  std::unique_ptr<platform::ShortcutCommandListener> command;
  std::unique_ptr<platform::PortalGlobalShortcuts> portal;
  std::unique_ptr<platform::IGlobalHotkeys> both;  // the command's and the portal's registrations
  platform::IGlobalHotkeys* hotkeys = nullptr;
  platform::IRawKeyEvents* rawKeys = nullptr;
  std::unique_ptr<platform::ShortcutRegistry> registryStore;
  platform::ShortcutRegistry& registry;
};

// Made on first use and kept for the life of the process.
DesktopKeys& desktopKeys();

}  // namespace parly::ui
