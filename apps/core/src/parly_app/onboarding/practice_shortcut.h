// The practice recording's shortcut on this desktop: the suppressor's key grab or double-tap
// detector for the "insert" entry, else the registry's key-up handler of its recorded shortcut.
#pragma once

#include <memory>
#include <set>

#include "parly_app/onboarding/onboarding_shortcuts.h"
#include "parly_platform/clock.h"
#include "parly_platform/hotkeys/global_hotkeys.h"
#include "parly_platform/hotkeys/raw_key_events.h"
#include "parly_platform/hotkeys/shortcut_registry.h"

namespace parly::app {

class FileLogWriter;
class HotkeyEventSuppressor;

class PracticeShortcut final : public IPracticeShortcut {
 public:
  PracticeShortcut(FileLogWriter& log, platform::IShortcutRegistry& registry, platform::IGlobalHotkeys& hotkeys,
                   platform::IRawKeyEvents& rawKeys, platform::IScheduler& scheduler, const platform::IClock& clock);
  ~PracticeShortcut() override;

  void install(const ShortcutBinding& entry, std::function<void(const std::string&)> onPress) override;
  void remove() override;

 private:
  FileLogWriter& log_;
  platform::IShortcutRegistry& registry_;
  platform::IGlobalHotkeys& hotkeys_;
  platform::IRawKeyEvents& rawKeys_;
  platform::IScheduler& scheduler_;
  const platform::IClock& clock_;
  std::function<void(const std::string&)> onPress_;
  std::unique_ptr<HotkeyEventSuppressor> suppressor_;
  std::set<platform::TimerId> pendingPresses_;  // key-ups handed on at the next turn
};

}  // namespace parly::app
