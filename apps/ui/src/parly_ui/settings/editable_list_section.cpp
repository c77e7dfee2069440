/*
 * Shows a list whose rows are thrown away and built again from the owner's binding after each
 * change, so the row widgets hold no state worth keeping. A left click on a row, on the area below
 * the rows or on a button goes first to logic_, which applies the list's rules, and then to
 * scheduleRebuild. That call queues one pass that runs rebuild and then reports through onChanged.
 * The rows read the binding only while being built, so a change made elsewhere stays invisible
 * until one of the two rebuild methods is called.
 */
#include "parly_ui/settings/editable_list_section.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "parly_ui/panels/tooltip.h"
#include "parly_ui/settings/controls.h"

namespace parly::ui {

namespace {
// The empty area below the rows: a click there only ends editing.
class ListFiller : public QWidget {
 public:
  explicit ListFiller(std::function<void()> onClick) : onClick_(std::move(onClick)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && onClick_) onClick_();
  }

 private:
  std::function<void()> onClick_;
};
}  // namespace

EditableListRow::EditableListRow(std::string id, app::RowFill fill, double cornerRadius, QWidget* parent)
    : QWidget(parent), id_(std::move(id)), fill_(fill), radius_(cornerRadius) {
  setAttribute(Qt::WA_StyledBackground, false);
}

QColor EditableListRow::fillColour() const {
  const QPalette& p = palette();
  switch (fill_) {
    case app::RowFill::textBackground:
      return p.color(QPalette::Base);
    case app::RowFill::accent:
      return p.color(QPalette::Highlight);
    case app::RowFill::faintPrimary: {
      QColor c = p.color(QPalette::WindowText);
      // A 3% veil of the text colour, so the tint darkens a light theme and lightens a dark one.
      c.setAlphaF(0.03f);
      return c;
    }
    case app::RowFill::clear:
      break;
  }
  return Qt::transparent;
}

void EditableListRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), radius_, radius_);
  painter.fillPath(path, fillColour());
}

void EditableListRow::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  press_ = event->position().toPoint();
  pressed_ = true;
}

void EditableListRow::mouseReleaseEvent(QMouseEvent* event) {
  // A release counts only if its left press began on this row; anything else goes to the base
  // class.
  if (event->button() != Qt::LeftButton || !pressed_) return QWidget::mouseReleaseEvent(event);
  pressed_ = false;  // a dragged press still counts, at the press point
  if (onClick) onClick(id_, press_);
}

EditableListSection::EditableListSection(app::EditableListBinding binding, RowContent rowContent,
                                         const QString& addTooltip, const QString& removeTooltip, Layout layout,
                                         const platform::IClock& clock, QWidget* parent)
    : QWidget(parent), binding_(binding), logic_(binding, clock), rowContent_(std::move(rowContent)), layout_(layout) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* area = new QWidget(this);
  area->setMinimumHeight(layout_.minHeight);
  auto* areaLayout = new QVBoxLayout(area);
  areaLayout->setContentsMargins(0, 0, 0, 0);
  areaLayout->setSpacing(0);
  auto* rowsHost = new QWidget(area);
  rowsLayout_ = new QVBoxLayout(rowsHost);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(0);
  areaLayout->addWidget(rowsHost);
  filler_ = new ListFiller([this] {
    logic_.handleTapBelowRows();
    scheduleRebuild();
  });
  filler_->setParent(area);
  filler_->setObjectName(QStringLiteral("listFiller"));
  // The stretch factor gives the filler the height the rows leave over, which keeps the rows
  // together at the top.
  areaLayout->addWidget(filler_, 1);
  column->addWidget(area, 1);

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(0);
  add_ = symbolButton(QStringLiteral("plus"), QStringLiteral("+"), this);
  remove_ = symbolButton(QStringLiteral("minus"), QStringLiteral("\u2212"), this);
  for (auto* b : {add_, remove_}) {
    b->setAutoRaise(true);
    b->setFixedSize(22, 18);
    bar->addWidget(b);
  }
  add_->setObjectName(QStringLiteral("addButton"));
  remove_->setObjectName(QStringLiteral("removeButton"));
  tooltip(add_, addTooltip, 1.0);
  tooltip(remove_, removeTooltip, 1.0);
  bar->addStretch(1);
  column->addLayout(bar);
  connect(add_, &QToolButton::clicked, this, [this] {
    logic_.add();
    scheduleRebuild();
  });
  connect(remove_, &QToolButton::clicked, this, [this] {
    logic_.removeSelected();
    scheduleRebuild();
  });
  // The first fill is direct, so the rows exist when the constructor returns and onChanged is not
  // called for it.
  rebuild();
}

void EditableListSection::scheduleRebuild() {
  // Several changes in one turn share a single rebuild and a single onChanged.
  if (rebuildPending_) return;
  rebuildPending_ = true;
  // Queued because the caller may be a row's own mouse handler, and rebuild gets rid of that row.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the work, so a change made from inside onChanged can queue another pass.
        rebuildPending_ = false;
        rebuild();
        if (onChanged) onChanged();
      },
      Qt::QueuedConnection);
}

void EditableListSection::rebuild() {
  // Hiding takes the old rows out of the layout's space at once, while deleteLater keeps them
  // alive until their pending events are done.
  for (auto* row : rows_) {
    row->hide();
    row->deleteLater();
  }
  rows_.clear();
  const auto ids = binding_.itemIDs();
  const auto& selection = binding_.selection();
  const auto& editing = binding_.editingID();
  for (int i = 0; i < static_cast<int>(ids.size()); ++i) {
    const bool selected = selection.contains(ids[i]);
    const bool isEditing = editing == ids[i];
    auto* row =
        new EditableListRow(ids[i], app::EditableListLogic::rowFill(isEditing, selected, i), layout_.rowCornerRadius);
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(layout_.rowHorizontalPadding, layout_.rowVerticalPadding, layout_.rowHorizontalPadding,
                          layout_.rowVerticalPadding);
    // Adding the content to the row's layout makes it a child of the row, so it is deleted
    // together with it.
    l->addWidget(rowContent_(ids[i], i, selected, isEditing));
    row->onClick = [this](const std::string& id, QPoint press) {
      // The press is measured from the content's edge: with a padding of 8, a press at x = 20 is
      // passed as 12, and one at x = 3, inside the padding, as -5.
      logic_.handleTap(id, press.x() - layout_.rowHorizontalPadding);
      scheduleRebuild();
    };
    rowsLayout_->addWidget(row);
    rows_.push_back(row);
  }
  remove_->setEnabled(logic_.removeEnabled());
}

}  // namespace parly::ui
