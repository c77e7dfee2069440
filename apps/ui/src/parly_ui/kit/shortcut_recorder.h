// The shortcut recorder: bound to one name of the global shortcut registry, it shows the stored
// combination ("Ctrl+Alt+Space"; command shows as Super, option as Alt) and, once clicked, records
// the next combination that has at least one modifier. Escape cancels, Backspace clears. It
// reports only the user's own changes, never a change of the registry made by the program. While it
// records, the application's own hot keys stand down (the shared recording pause unless told
// otherwise), so the combination being recorded reaches it and triggers nothing.
#pragma once

#include <QPushButton>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "parly_app/settings_window/hotkey_recording_pause.h"
#include "parly_platform/hotkeys/shortcut_registry.h"

namespace parly::ui {

// "Ctrl+Alt+Shift+Super+<key>" for a Carbon key code and modifiers.
QString shortcutDisplayText(const platform::RecordedShortcut& shortcut);
// The Carbon modifiers of Qt's modifier flags (Meta is Super is command).
std::uint32_t carbonModifiersForQt(Qt::KeyboardModifiers modifiers);
// The X keysym of a key event: its native virtual key where the platform gives one, else the Qt
// key's own keysym for the keys both share.
std::optional<std::uint32_t> keysymForKeyEvent(int qtKey, quint32 nativeVirtualKey);

class ShortcutRecorder : public QPushButton {
  Q_OBJECT

 public:
  ShortcutRecorder(std::string name, platform::IShortcutRegistry& registry, QWidget* parent = nullptr);
  ~ShortcutRecorder() override;

  // The pause told when recording starts and ends (none: the hot keys stay as they are). Set it
  // while not recording.
  void setRecordingPause(app::HotkeyRecordingPause* pause) { pause_ = pause; }

  const std::string& name() const { return name_; }
  bool isRecording() const { return recording_; }
  void startRecording();
  void cancelRecording();
  // Shows the registry's combination again (after the program changed it).
  void refresh();

  // The user recorded a combination or cleared it; the registry holds it already.
  std::function<void(std::optional<platform::RecordedShortcut>)> onChange;
  // Recording starts and ends (after the recording pause has been told).
  std::function<void(bool)> onRecordingChanged;

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void setRecording(bool recording);

  std::string name_;
  platform::IShortcutRegistry& registry_;
  app::HotkeyRecordingPause* pause_ = &app::HotkeyRecordingPause::shared();
  bool recording_ = false;
};

}  // namespace parly::ui
