// A combo box whose choice counts only once committed: arrow keys on the closed box move through
// the items without applying any, and the item shown is applied by Enter, by a click in the open
// list, or when the focus leaves the box. Esc puts back the last committed item.
#pragma once

#include <QComboBox>
#include <functional>

namespace parly::ui {

class CommittingComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit CommittingComboBox(QWidget* parent = nullptr);

  // The item a person committed; the index of the combo box's list.
  std::function<void(int)> onCommit;
  // True while an item has been moved to by keys and not yet committed.
  bool hasPendingChoice() const { return pending_; }

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void commit();

  bool fromKeys_ = false;
  bool pending_ = false;
  int committed_ = -1;
};

}  // namespace parly::ui
