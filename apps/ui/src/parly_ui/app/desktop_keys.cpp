#include "parly_ui/app/desktop_keys.h"

#include "parly_app/settings/config_store.h"
#include "parly_app/shell/logging.h"
#include "parly_platform/session/session_backends.h"
#include "parly_ui/app/shortcut_command.h"

namespace parly::ui {

namespace {

std::unique_ptr<platform::ShortcutRegistry> makeRegistry(DesktopKeys& keys) {
  const auto& session = platform::sessionBackends();
  app::Logger::shared().info(std::string("desktop session: shortcuts=") + std::string(name(session.shortcuts)) +
                             " keys=" + std::string(name(session.keys)) +
                             " clipboard=" + std::string(name(session.clipboard)));
  if (session.wayland) {
    // The GlobalShortcuts portal is not spoken yet: its desktops run the bound command too.
    keys.command = std::make_unique<platform::ShortcutCommandListener>(
        shortcutCommandSocketPath(),
        [](const std::string& id) { return shortcutReplayForEntry(app::ConfigStore::shared().load(), id); });
    if (!keys.command->available()) app::Logger::shared().error("could not listen for the shortcut command");
    keys.hotkeys = keys.command.get();
    keys.rawKeys = keys.command.get();
    return std::make_unique<platform::ShortcutRegistry>(keys.command->available() ? keys.command.get() : nullptr);
  }
  keys.x11 = std::make_unique<platform::X11Hotkeys>();
  keys.hotkeys = keys.x11.get();
  keys.rawKeys = keys.x11.get();
  return std::make_unique<platform::ShortcutRegistry>(keys.x11->available() ? keys.x11.get() : nullptr);
}

}  // namespace

DesktopKeys::DesktopKeys() : registryStore(makeRegistry(*this)), registry(*registryStore) {
  app::HotkeyRecordingPause::shared().addSource(hotkeys, rawKeys);
}

DesktopKeys& desktopKeys() {
  // Never destroyed: the shortcut dispatcher and the windows that use it may outlive static teardown.
  static auto* keys = new DesktopKeys;
  return *keys;
}

}  // namespace parly::ui
