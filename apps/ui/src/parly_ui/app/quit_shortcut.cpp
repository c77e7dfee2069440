// The Ctrl+Q filter.
#include "parly_ui/app/quit_shortcut.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace parly::ui {

// The filter sits on the application object, so it sees a key before the focused widget does.
// Without an application object nothing is installed.
QuitShortcut::QuitShortcut(std::function<void()> quit, QObject* parent) : QObject(parent), quit_(std::move(quit)) {
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

QuitShortcut::~QuitShortcut() {
  if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

bool QuitShortcut::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Only these four modifiers count: Ctrl+Shift+Q leaves two flags and does not match, while a
    // keypad flag is masked away.
    const auto mods = key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    if (key->key() == Qt::Key_Q && mods == Qt::ControlModifier) {
      // The key press follows its shortcut override: act once, on the press.
      if (event->type() == QEvent::KeyPress && quit_) quit_();
      // Accepting the override asks Qt for a plain key press, so a menu action with the same
      // shortcut does not fire as well.
      event->accept();
      return event->type() == QEvent::KeyPress;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace parly::ui
