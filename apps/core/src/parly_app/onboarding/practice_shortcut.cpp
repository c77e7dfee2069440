// Hot-key side only (see onboarding_shortcuts.h).
#include "parly_app/onboarding/practice_shortcut.h"

#include "parly_app/hotkeys/hotkey_config.h"
#include "parly_app/hotkeys/hotkey_event_suppressor.h"

namespace parly::app {

PracticeShortcut::PracticeShortcut(FileLogWriter& log, platform::IShortcutRegistry& registry,
                                   platform::IGlobalHotkeys& hotkeys, platform::IRawKeyEvents& rawKeys,
                                   platform::IScheduler& scheduler, const platform::IClock& clock)
    : log_(log), registry_(registry), hotkeys_(hotkeys), rawKeys_(rawKeys), scheduler_(scheduler), clock_(clock) {}

PracticeShortcut::~PracticeShortcut() {
  remove();
}

void PracticeShortcut::install(const ShortcutBinding& entry, std::function<void(const std::string&)> onPress) {
  onPress_ = std::move(onPress);
  const ShortcutBinding& binding = entry;
  HotkeyConfig::applySavedShortcut(binding, registry_);
  // Built on the first install and kept for later ones. Its callback looks up onPress_ at the time
  // of the press, so a second install needs only to replace that.
  if (!suppressor_) {
    suppressor_ = std::make_unique<HotkeyEventSuppressor>(
        log_,
        [this](const std::string& id) {
          if (onPress_) onPress_(id);
        },
        hotkeys_, rawKeys_, scheduler_, clock_);
  }
  // When the suppressor handles this entry the registry handler is not added, otherwise one press
  // could be delivered twice.
  if (suppressor_->update({binding}).contains(entry.id)) return;
  const auto name = shortcutName(entry.id);
  registry_.addKeyUpHandler(name, [this] {
    // The timer's id is known only after schedule() returns, yet the callback needs it, hence the
    // shared holder. This relies on schedule() returning before the callback runs.
    auto id = std::make_shared<platform::TimerId>(0);
    *id = scheduler_.schedule(std::chrono::milliseconds(0), [this, id] {
      pendingPresses_.erase(*id);
      // The id is fixed, as is the name whose handlers remove() takes away, so this path expects
      // the "insert" entry.
      if (onPress_) onPress_("insert");
    });
    pendingPresses_.insert(*id);
  });
}

void PracticeShortcut::remove() {
  // Both sources of presses are stopped before the pending timers are cancelled, so no new one is
  // added in between.
  if (suppressor_) suppressor_->stop();
  registry_.removeHandlers(shortcutName("insert"));
  // A press not yet handed on goes with the shortcut (and never reaches a removed one).
  for (const auto id : pendingPresses_) scheduler_.cancel(id);
  pendingPresses_.clear();
  onPress_ = nullptr;
}

}  // namespace parly::app
