#include "parly_ui/kit/committing_combo_box.h"

#include <QFocusEvent>
#include <QKeyEvent>

namespace parly::ui {

CommittingComboBox::CommittingComboBox(QWidget* parent) : QComboBox(parent) {
  // A click in the open list (or Enter there) is a commitment; a move by keys on the closed box
  // only shows the item.
  connect(this, &QComboBox::activated, this, [this](int) {
    if (fromKeys_) {
      pending_ = true;
      return;
    }
    commit();
  });
}

void CommittingComboBox::commit() {
  pending_ = false;
  committed_ = currentIndex();
  if (onCommit && committed_ >= 0) onCommit(committed_);
}

bool CommittingComboBox::event(QEvent* event) {
  // Enter and Esc with a choice pending are the box's, not the window's default button or close.
  if (event->type() == QEvent::ShortcutOverride && pending_) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
      event->accept();
      return true;
    }
  }
  return QComboBox::event(event);
}

void CommittingComboBox::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) && pending_) {
    commit();
    event->accept();
    return;
  }
  if (key == Qt::Key_Escape && pending_) {
    pending_ = false;
    setCurrentIndex(committed_);
    event->accept();
    return;
  }
  if (currentIndex() >= 0 && !pending_) committed_ = currentIndex();
  fromKeys_ = true;
  QComboBox::keyPressEvent(event);
  fromKeys_ = false;
}

void CommittingComboBox::focusOutEvent(QFocusEvent* event) {
  // The list opening takes the focus for a while: that is no leaving.
  if (pending_ && event->reason() != Qt::PopupFocusReason) commit();
  QComboBox::focusOutEvent(event);
}

}  // namespace parly::ui
