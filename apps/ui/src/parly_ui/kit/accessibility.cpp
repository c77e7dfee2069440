// The factory answers only for classes of our own namespace and plain top-level widgets; Qt's own
// classes keep Qt's interfaces.
#include "parly_ui/kit/accessibility.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QDialog>
#include <QEvent>
#include <QLayout>
#include <QMenu>
#include <QMetaObject>
#include <QPushButton>
#include <QScrollBar>

namespace parly::ui {
namespace {

constexpr const char* kStatusProperty = "parlyStatusText";
constexpr const char* kRowProperty = "parlyActivatableRow";

// A row drawn by us that acts when clicked: a button with a Press action.
class ActivatableRowAccessible : public QAccessibleWidget {
 public:
  explicit ActivatableRowAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Button) {}
  QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
  void doAction(const QString& name) override {
    if (name == pressAction()) {
      QMetaObject::invokeMethod(widget(), "activate", Qt::QueuedConnection);
      return;
    }
    QAccessibleWidget::doAction(name);
  }
};

// A widget of ours asked about while it has no parent yet (made first, put in a layout after) is a
// window at that moment, and Qt keeps the interface it got for the widget's life. Once the widget
// is put into another, that interface is dropped, so the next question gets its own role again
// (a button's, a combo box's) instead of a window's.
class WindowRoleWatch : public QObject {
 public:
  explicit WindowRoleWatch(QWidget* widget) : QObject(widget) { widget->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ParentChange && watched == parent()) {
      auto* widget = static_cast<QWidget*>(watched);
      if (!widget->isWindow()) {
        widget->removeEventFilter(this);
        if (auto* stale = QAccessible::queryAccessibleInterface(widget))
          QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(stale));
        deleteLater();
      }
    }
    return false;
  }
};

QAccessibleInterface* windowAccessible(const QString& className, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  // Ours, or a plain top-level QWidget (a class of ours without a meta-object of its own).
  const bool ours = className.startsWith(QLatin1String("parly::"));
  if (!ours && !(className == QLatin1String("QWidget") && widget->isWindow())) return nullptr;
  if (ours && widget->property(kStatusProperty).toBool()) return new QAccessibleWidget(widget, QAccessible::StaticText);
  if (ours && widget->property(kRowProperty).toBool()) return new ActivatableRowAccessible(widget);
  if (!widget->isWindow() || qobject_cast<QDialog*>(widget) || qobject_cast<QMenu*>(widget)) return nullptr;
  if (widget->windowType() != Qt::Window) return nullptr;
  if (!widget->parentWidget()) new WindowRoleWatch(widget);
  return new QAccessibleWidget(widget, QAccessible::Window);
}

}  // namespace

void installAccessibleRoles() {
  static const bool installed = [] {
    QAccessible::installFactory(windowAccessible);
    return true;
  }();
  (void)installed;
}

namespace {
void collectInLayoutOrder(QWidget* widget, std::vector<QWidget*>& out);
void collectLayout(QLayout* layout, std::vector<QWidget*>& out) {
  for (int i = 0; i < layout->count(); ++i) {
    auto* item = layout->itemAt(i);
    if (auto* w = item->widget())
      collectInLayoutOrder(w, out);
    else if (auto* l = item->layout())
      collectLayout(l, out);
  }
}
void collectInLayoutOrder(QWidget* widget, std::vector<QWidget*>& out) {
  if (widget->isWindow() && !out.empty()) return;
  if (widget->focusPolicy() & Qt::TabFocus) out.push_back(widget);
  if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
    if (auto* inner = area->viewport()->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      collectInLayoutOrder(inner, out);
    return;
  }
  if (widget->layout()) collectLayout(widget->layout(), out);
}
}  // namespace

void settleTabOrder(QWidget* root) {
  std::vector<QWidget*> order;
  collectInLayoutOrder(root, order);
  if (!order.empty() && order.front() == root) order.erase(order.begin());
  for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

void showFocusWhenFlat(QPushButton* button) {
  button->setFlat(true);
  button->setStyleSheet(
      button->styleSheet() +
      QStringLiteral("QPushButton:flat:focus{border:2px solid palette(window-text);border-radius:5px;}"));
}

void setStatusText(QWidget* widget, const QString& text) {
  installAccessibleRoles();
  widget->setProperty(kStatusProperty, true);
  widget->setAccessibleName(text);
}

void markActivatableRow(QWidget* widget) {
  installAccessibleRoles();
  widget->setProperty(kRowProperty, true);
}

void makeKeyboardFriendly(QAbstractScrollArea* area) {
  area->setFocusPolicy(Qt::NoFocus);
  area->verticalScrollBar()->setAccessibleName(QStringLiteral("Vertical scroll bar"));
  area->horizontalScrollBar()->setAccessibleName(QStringLiteral("Horizontal scroll bar"));
}

}  // namespace parly::ui
