// The list of the Settings window's rule editors: one row per item with at most one selected and
// one in edit mode, a clickable empty area below the rows, and add and remove buttons. Clicks are
// taken at release with the press point measured from the row content's left edge; the list's
// rules (the fixed 0.3 s double click, add, remove) are the core's EditableListLogic. The rows
// are rebuilt from the owner's state after each change.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "parly_app/settings_window/dictation_rule_rows.h"
#include "parly_platform/clock.h"

class QToolButton;
class QVBoxLayout;

namespace parly::ui {

class EditableListRow : public QWidget {
  Q_OBJECT
 public:
  EditableListRow(std::string id, app::RowFill fill, double cornerRadius, QWidget* parent = nullptr);
  const std::string& id() const { return id_; }
  app::RowFill fill() const { return fill_; }
  QColor fillColour() const;

  std::function<void(const std::string& id, QPoint press)> onClick;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::string id_;
  app::RowFill fill_;
  double radius_;
  QPoint press_;
  bool pressed_ = false;
};

class EditableListSection : public QWidget {
  Q_OBJECT
 public:
  struct Layout {
    int minHeight = 120;
    int rowHorizontalPadding = 8;
    int rowVerticalPadding = 5;
    double rowCornerRadius = 8;
  };
  // Builds the content of one row: id, index, selected, editing.
  using RowContent = std::function<QWidget*(const std::string& id, int index, bool selected, bool editing)>;

  EditableListSection(app::EditableListBinding binding, RowContent rowContent, const QString& addTooltip,
                      const QString& removeTooltip, Layout layout, const platform::IClock& clock,
                      QWidget* parent = nullptr);

  // Shows the owner's state again (now, or at the next turn when called from a row's own event).
  void rebuild();
  void scheduleRebuild();

  std::vector<EditableListRow*> rows() const { return rows_; }
  QWidget* filler() const { return filler_; }
  QToolButton* addButton() const { return add_; }
  QToolButton* removeButton() const { return remove_; }
  app::EditableListLogic& logic() { return logic_; }

  // After every change the list made (selection, edit mode, items).
  std::function<void()> onChanged;

 private:
  app::EditableListBinding binding_;
  app::EditableListLogic logic_;
  RowContent rowContent_;
  Layout layout_;
  QVBoxLayout* rowsLayout_;
  QWidget* filler_;
  QToolButton* add_;
  QToolButton* remove_;
  std::vector<EditableListRow*> rows_;
  bool rebuildPending_ = false;
};

}  // namespace parly::ui
