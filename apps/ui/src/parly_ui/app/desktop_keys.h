// This desktop's shortcut keys, one for the whole program: the X connection for global shortcuts
// and raw key events, and the shortcut registry over it. The menu's shortcut dispatcher, the
// Settings window and the onboarding all record into and listen on this one registry.
#pragma once

#include "parly_app/settings_window/hotkey_recording_pause.h"
#include "parly_platform/hotkeys/shortcut_registry.h"
#include "parly_platform/linux/x11_hotkeys.h"

namespace parly::ui {

struct DesktopKeys {
  // Recording a shortcut in Settings or the onboarding suspends this connection's grabs.
  DesktopKeys() { app::HotkeyRecordingPause::shared().addSource(&x11, &x11); }
  platform::X11Hotkeys x11;
  platform::ShortcutRegistry registry{x11.available() ? &x11 : nullptr};
};

// Made on first use and kept for the life of the process.
DesktopKeys& desktopKeys();

}  // namespace parly::ui
