// Global hot keys and raw key events on an X11 desktop, over one Xlib connection of their own (not
// Qt's), read on the main thread through a socket notifier. Exclusive combinations are passive key
// grabs on the root window, taken for every NumLock and CapsLock state; raw key events come from
// XInput 2 raw events selected on the root window, which see every key without taking it.
#pragma once

#include <QObject>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "parly_platform/hotkeys/global_hotkeys.h"
#include "parly_platform/hotkeys/raw_key_events.h"

namespace parly::platform {

class X11Hotkeys final : public QObject, public IGlobalHotkeys, public IRawKeyEvents {
  Q_OBJECT

 public:
  // Opens the display named by DISPLAY, unless the session is a Wayland one.
  X11Hotkeys();
  ~X11Hotkeys() override;

  bool available() const override;
  std::expected<HotkeyHandle, HotkeyRegistrationError> registerHotkey(std::int64_t carbonKeyCode,
                                                                      std::uint32_t carbonModifiers,
                                                                      std::function<void()> onRelease) override;
  void unregisterHotkey(HotkeyHandle handle) override;
  void setSuspended(bool suspended) override;
  bool suspended() const override { return suspended_; }

  std::expected<RawKeyListenerId, RawInputUnavailable> addListener(
      std::function<void(const RawKeyEvent&)> listener) override;
  void removeListener(RawKeyListenerId id) override;

  // Reads and handles every event the connection holds. The notifier calls it; tests may call it
  // after sending keys and syncing.
  void processEvents();
  // Tests only: waits until the server has answered every request so far, then handles the events.
  void syncForTesting();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool suspended_ = false;
};

}  // namespace parly::platform
