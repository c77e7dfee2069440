/*
 * Turns key presses on a button into stored shortcuts, and stored shortcuts back into text. A
 * press is translated to Carbon modifiers and an X keysym, then to the Carbon key code the
 * registry holds; the label takes the opposite way. Recording starts and stops through one setter,
 * which relabels the button, tells the pause and then the callback. When a combination is recorded
 * or cleared, recording ends first, then the registry is written, the label read again and the
 * change reported.
 */
#include "parly_ui/kit/shortcut_recorder.h"

#include <QKeyEvent>

#include "parly_platform/hotkeys/key_codes.h"

namespace parly::ui {

namespace {
QString keyName(std::int64_t carbonKeyCode) {
  const auto keysym = platform::keysymForCarbonKeyCode(carbonKeyCode);
  if (!keysym) return QStringLiteral("Key %1").arg(carbonKeyCode);
  const std::uint32_t k = *keysym;
  if (k == 0x20) return QStringLiteral("Space");
  // Printable ASCII keysyms equal their character codes, so 0x61 is "a" and shows as "A".
  if (k > 0x20 && k < 0x7f) return QString(QChar(static_cast<char16_t>(k))).toUpper();
  // The function key keysyms are consecutive: 0xffc2 - 0xffbe + 1 gives "F5".
  if (k >= 0xffbe && k <= 0xffc9) return QStringLiteral("F%1").arg(k - 0xffbe + 1);
  switch (k) {
    case 0xff0d:
      return QStringLiteral("Return");
    case 0xff09:
      return QStringLiteral("Tab");
    case 0xff1b:
      return QStringLiteral("Escape");
    case 0xff08:
      return QStringLiteral("Backspace");
    case 0xffff:
      return QStringLiteral("Delete");
    case 0xff50:
      return QStringLiteral("Home");
    case 0xff57:
      return QStringLiteral("End");
    case 0xff55:
      return QStringLiteral("Page Up");
    case 0xff56:
      return QStringLiteral("Page Down");
    case 0xff51:
      return QStringLiteral("Left");
    case 0xff52:
      return QStringLiteral("Up");
    case 0xff53:
      return QStringLiteral("Right");
    case 0xff54:
      return QStringLiteral("Down");
    default:
      return QStringLiteral("Key %1").arg(carbonKeyCode);
  }
}

std::optional<std::uint32_t> keysymOfQtKey(int key) {
  // Qt's codes for printable keys are the characters themselves, with letters in upper case: Key_A
  // gives 0x41, not the 0x61 of a lower-case keysym.
  if (key >= 0x20 && key <= 0x7e) return static_cast<std::uint32_t>(key);
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return 0xffbe + static_cast<std::uint32_t>(key - Qt::Key_F1);
  switch (key) {
    case Qt::Key_Return:
      return 0xff0d;
    case Qt::Key_Enter:
      return 0xff0d;
    case Qt::Key_Tab:
      return 0xff09;
    case Qt::Key_Delete:
      return 0xffff;
    case Qt::Key_Home:
      return 0xff50;
    case Qt::Key_End:
      return 0xff57;
    case Qt::Key_PageUp:
      return 0xff55;
    case Qt::Key_PageDown:
      return 0xff56;
    case Qt::Key_Left:
      return 0xff51;
    case Qt::Key_Up:
      return 0xff52;
    case Qt::Key_Right:
      return 0xff53;
    case Qt::Key_Down:
      return 0xff54;
    default:
      return std::nullopt;
  }
}
}  // namespace

// The modifiers come in this fixed order, whatever order they were pressed in.
QString shortcutDisplayText(const platform::RecordedShortcut& s) {
  QString text;
  if (s.carbonModifiers & platform::kCarbonControlBit) text += QStringLiteral("Ctrl+");
  if (s.carbonModifiers & platform::kCarbonOptionBit) text += QStringLiteral("Alt+");
  if (s.carbonModifiers & platform::kCarbonShiftBit) text += QStringLiteral("Shift+");
  if (s.carbonModifiers & platform::kCarbonCommandBit) text += QStringLiteral("Super+");
  return text + keyName(s.carbonKeyCode);
}

// Flags without a Carbon counterpart here, such as the keypad's, are dropped, so a keypad key
// pressed alone counts as having no modifier.
std::uint32_t carbonModifiersForQt(Qt::KeyboardModifiers m) {
  std::uint32_t out = 0;
  if (m & Qt::ControlModifier) out |= platform::kCarbonControlBit;
  if (m & Qt::AltModifier) out |= platform::kCarbonOptionBit;
  if (m & Qt::ShiftModifier) out |= platform::kCarbonShiftBit;
  if (m & Qt::MetaModifier) out |= platform::kCarbonCommandBit;
  return out;
}

std::optional<std::uint32_t> keysymForKeyEvent(int qtKey, quint32 nativeVirtualKey) {
  if (nativeVirtualKey != 0) return nativeVirtualKey;
  return keysymOfQtKey(qtKey);
}

ShortcutRecorder::ShortcutRecorder(std::string name, platform::IShortcutRegistry& registry, QWidget* parent)
    : QPushButton(parent), name_(std::move(name)), registry_(registry) {
  setFocusPolicy(Qt::StrongFocus);
  connect(this, &QPushButton::clicked, this, [this] {
    if (!recording_) startRecording();
  });
  refresh();
}

// Tells the pause directly instead of going through setRecording(), so no callback runs and no
// label is set during destruction.
ShortcutRecorder::~ShortcutRecorder() {
  // A recorder that goes away mid-recording (its row rebuilt) must not leave the hot keys down.
  if (recording_ && pause_) pause_->recordingChanged(false);
}

void ShortcutRecorder::refresh() {
  if (recording_) {
    setText(QStringLiteral("Type Shortcut"));
    return;
  }
  const auto s = registry_.shortcut(name_);
  setText(s ? shortcutDisplayText(*s) : QStringLiteral("Record Shortcut"));
}

void ShortcutRecorder::startRecording() {
  // Recording begins before the focus is asked for; the focus brings the key presses here, and
  // losing it ends the recording.
  setRecording(true);
  setFocus(Qt::OtherFocusReason);
}

void ShortcutRecorder::cancelRecording() {
  setRecording(false);
}

void ShortcutRecorder::setRecording(bool recording) {
  // Asking for the current state does nothing, so the start and end notices stay paired even
  // though each loss of focus calls cancelRecording().
  if (recording_ == recording) return;
  // Must be set before refresh(), which picks the prompt or the stored combination by it.
  recording_ = recording;
  setDown(recording);
  refresh();
  if (pause_) pause_->recordingChanged(recording);
  if (onRecordingChanged) onRecordingChanged(recording);
}

bool ShortcutRecorder::event(QEvent* event) {
  // While recording, every combination is the recorder's: none closes the window or changes tab.
  if (event->type() == QEvent::ShortcutOverride && recording_) {
    // An accepted override makes Qt deliver the combination as an ordinary key press, which
    // keyPressEvent() then records.
    event->accept();
    return true;
  }
  return QPushButton::event(event);
}

void ShortcutRecorder::focusOutEvent(QFocusEvent* event) {
  cancelRecording();
  QPushButton::focusOutEvent(event);
}

void ShortcutRecorder::keyPressEvent(QKeyEvent* event) {
  if (!recording_) {
    QPushButton::keyPressEvent(event);
    return;
  }
  event->accept();
  const auto modifiers = carbonModifiersForQt(event->modifiers());
  // Bare Escape cancels; with a modifier held it goes on as a candidate for recording.
  if (event->key() == Qt::Key_Escape && modifiers == 0) {
    cancelRecording();
    return;
  }
  if ((event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) && modifiers == 0) {
    setRecording(false);
    registry_.setShortcut(name_, std::nullopt);
    // setRecording(false) has already refreshed the label, but from the old registry entry, so it
    // is read again after the write.
    refresh();
    if (onChange) onChange(std::nullopt);
    return;
  }
  const auto keysym = keysymForKeyEvent(event->key(), event->nativeVirtualKey());
  // A modifier pressed on its own arrives as a key press too. Returning here keeps recording on
  // until a real key comes with a modifier held.
  if (!keysym || platform::isModifierKeysym(*keysym) || modifiers == 0) return;  // keep waiting
  const auto code = platform::carbonKeyCodeForKeysym(*keysym);
  // A key without a Carbon code cannot be stored, so the recorder goes on waiting.
  if (!code) return;
  const platform::RecordedShortcut shortcut{*code, modifiers};
  setRecording(false);
  registry_.setShortcut(name_, shortcut);
  refresh();
  if (onChange) onChange(shortcut);
}

}  // namespace parly::ui
