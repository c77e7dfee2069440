/*
 * Chooses the shortcut backend from the desktop session and builds the one registry over it. The
 * first call of desktopKeys() constructs DesktopKeys, whose initialiser runs makeRegistry; that
 * fills in the backends and the hotkeys and rawKeys pointers, and the constructor body then hands
 * both to the recording pause. On Wayland with a portal, hotkeys points at BothHotkeys, which
 * passes registrations to the command listener and the portal, while raw keys still come from the
 * listener alone.
 */
#include "parly_ui/app/desktop_keys.h"

#include <map>
#include <optional>

#include "parly_app/hotkeys/session_shortcut_guidance.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/shell/logging.h"
#include "parly_platform/session/session_backends.h"
#include "parly_ui/app/shortcut_command.h"

namespace parly::ui {

namespace {

// Registers every combination with the bound command and with the portal, so each path fires it.
class BothHotkeys final : public platform::IGlobalHotkeys {
 public:
  BothHotkeys(platform::IGlobalHotkeys& first, platform::IGlobalHotkeys& second) : first_(first), second_(second) {}
  bool available() const override { return first_.available() || second_.available(); }
  std::expected<platform::HotkeyHandle, platform::HotkeyRegistrationError> registerHotkey(
      std::int64_t carbonKeyCode, std::uint32_t carbonModifiers, std::function<void()> onRelease) override {
    auto a = first_.registerHotkey(carbonKeyCode, carbonModifiers, onRelease);
    auto b = second_.registerHotkey(carbonKeyCode, carbonModifiers, std::move(onRelease));
    // One working path is enough. The caller gets an error only when both refuse, and then it is
    // the first path's.
    if (!a && !b) return std::unexpected(a.error());
    const auto handle = next_++;
    // Each path returns its own handle, so the caller gets a separate number that stands for the
    // pair. If the first path returns 7 and the second fails, handle 1 maps to {7, empty}, and
    // unregistering 1 touches the first path alone.
    handles_[handle] = {a ? std::optional(*a) : std::nullopt, b ? std::optional(*b) : std::nullopt};
    return handle;
  }
  void unregisterHotkey(platform::HotkeyHandle handle) override {
    const auto found = handles_.find(handle);
    if (found == handles_.end()) return;
    if (found->second.first) first_.unregisterHotkey(*found->second.first);
    if (found->second.second) second_.unregisterHotkey(*found->second.second);
    handles_.erase(found);
  }
  void setSuspended(bool suspended) override {
    first_.setSuspended(suspended);
    second_.setSuspended(suspended);
  }
  bool suspended() const override { return first_.suspended(); }

 private:
  platform::IGlobalHotkeys& first_;
  platform::IGlobalHotkeys& second_;
  platform::HotkeyHandle next_ = 1;
  std::map<platform::HotkeyHandle,
           std::pair<std::optional<platform::HotkeyHandle>, std::optional<platform::HotkeyHandle>>>
      handles_;
};

// Runs while `keys` is still under construction. The members declared before registryStore are
// initialised and may be assigned here, but `registry` is not yet bound and must not be used.
// Moving registryStore above them in the struct would make these assignments reach members that do
// not exist yet.
std::unique_ptr<platform::ShortcutRegistry> makeRegistry(DesktopKeys& keys) {
  const auto& session = platform::sessionBackends();
  app::Logger::shared().info(std::string("desktop session: shortcuts=") + std::string(name(session.shortcuts)) +
                             " keys=" + std::string(name(session.keys)) +
                             " clipboard=" + std::string(name(session.clipboard)));
  if (session.wayland) {
    // The bound command works on every Wayland desktop; the portal, where offered, binds the chords too.
    keys.command = std::make_unique<platform::ShortcutCommandListener>(
        shortcutCommandSocketPath(),
        [](const std::string& id) { return shortcutReplayForEntry(app::ConfigStore::shared().load(), id); });
    if (!keys.command->available()) app::Logger::shared().error("could not listen for the shortcut command");
    // Set even when listening failed, so users of the two pointers find them non-null; the
    // registry gets a null source instead.
    keys.hotkeys = keys.command.get();
    keys.rawKeys = keys.command.get();
    if (session.shortcuts == platform::ShortcutBackend::portalGlobalShortcuts) {
      keys.portal = std::make_unique<platform::PortalGlobalShortcuts>(QDBusConnection::sessionBus());
      // The command stays until the portal's session binds the shortcuts, and again if it stops.
      keys.portal->onOutcome = [](bool bound, const std::string& what) {
        platform::setPortalShortcutsBound(bound);
        app::Logger::shared().info(
            bound ? "desktop portal shortcuts: " + what
                  : "desktop portal shortcuts: " + what +
                        "; the shortcuts are the commands bound in the desktop's settings: " +
                        app::boundShortcutCommand(app::kInsertShortcutId, app::runningShortcutProgramWord()));
      };
      keys.both = std::make_unique<BothHotkeys>(*keys.command, *keys.portal);
      keys.hotkeys = keys.both.get();
    }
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
