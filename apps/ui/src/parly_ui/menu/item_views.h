// The rows of the status menu. Every entry is one of these widgets: ItemView is the base of the
// clickable rows (width, insets, hover fill); the others are the header with the engine switch,
// the restart and microphone-warning rows with a circle icon, the way back from a sub-page,
// section titles and separator lines. The menu controller decides which rows appear with which
// texts and what their callbacks do; rows are made anew at every rebuild of the menu.
#pragma once

#include <QWidget>
#include <functional>

#include "parly_ui/kit/layer_view.h"
#include "parly_ui/kit/menu_hosting_view.h"
#include "parly_ui/kit/static_label.h"
#include "parly_ui/kit/symbols.h"
#include "parly_ui/kit/toggle.h"

namespace parly::ui {

// The menu's width: rows ask for it, and are wider only when their content cannot shrink to it.
inline constexpr int kMenuRowWidth = 245;
// Where texts and lines start and end, from either edge of a row.
inline constexpr int kMenuTextInset = 13;

class ItemView : public QWidget {
  Q_OBJECT

 public:
  explicit ItemView(QWidget* parent = nullptr);

  // The hover fill, inset 5 from the row's sides.
  LayerView* backgroundView() const { return backgroundView_; }
  // Where subclasses put their content: a further 8 in from the sides and 4 from top and bottom.
  QWidget* contentView() const { return contentView_; }
  bool isItemHighlighted() const { return isItemHighlighted_; }
  // The hover fill from outside: the menu's keyboard selection shows on the row it is on.
  void setItemHighlighted(bool highlighted);
  virtual bool highlightEnabled() const { return true; }
  // In a window of its own (no tray to hold the menu), the row is a button of the Tab chain:
  // named for screen readers, filled and ringed while it has the focus, pressed by Enter or Space.
  void makeKeyboardOperable(const QString& accessibleName);
  // What a click does; also the row's accessible Press action.
  Q_INVOKABLE void activate() { didClick(); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // One click anywhere in the row.
  virtual void didClick() {}

 private:
  LayerView* backgroundView_;
  QWidget* contentView_;
  void showFocus(bool focused);

  bool isItemHighlighted_ = false;
  bool pressed_ = false;
  bool hovered_ = false;
};

// The top row: "Parly" above the engine status, and the engine switch at the trailing edge.
class HeaderRowView : public ItemView {
  Q_OBJECT

 public:
  explicit HeaderRowView(QWidget* parent = nullptr);

  StaticLabel* statusLabel() const { return statusLabel_; }
  ToggleState* toggleState() const { return toggleState_; }
  MenuHostingView<SwitchToggleView>* switchHost() const { return switchHost_; }
  bool highlightEnabled() const override { return false; }

  // Set by the controller, together with the toggle state's onChange, to the same callback.
  std::function<void(bool)> onToggle;

 private:
  StaticLabel* statusLabel_;
  ToggleState* toggleState_;
  MenuHostingView<SwitchToggleView>* switchHost_;
};

// A clickable row with a neutral circle icon, a title and a one-line subtitle that gives way to
// the icon and the title when space is short.
class CircleIconRowView : public ItemView {
  Q_OBJECT

 public:
  CircleIconRowView(const QString& symbol, const QString& symbolDescription, const QString& title,
                    const QString& subtitle, QWidget* parent = nullptr);

  LayerView* iconContainer() const { return iconContainer_; }
  SymbolView* imageView() const { return imageView_; }
  StaticLabel* titleLabel() const { return titleLabel_; }
  StaticLabel* subtitleLabel() const { return subtitleLabel_; }

  std::function<void()> onClick;

 protected:
  void changeEvent(QEvent* event) override;
  void didClick() override;

 private:
  void applyCircleStyle();

  LayerView* iconContainer_;
  SymbolView* imageView_;
  StaticLabel* titleLabel_;
  StaticLabel* subtitleLabel_;
};

// Offers a restart after a failure: "Restart" above the failure's message.
class RetryRowView : public CircleIconRowView {
  Q_OBJECT

 public:
  explicit RetryRowView(const QString& message, QWidget* parent = nullptr);
};

// Leads back from a sub-page of the menu.
class BackRowView : public ItemView {
  Q_OBJECT

 public:
  explicit BackRowView(std::function<void()> click, QWidget* parent = nullptr);

  SymbolView* arrowView() const { return arrow_; }
  StaticLabel* titleLabel() const { return title_; }

  std::function<void()> onClick;

 protected:
  void changeEvent(QEvent* event) override;
  void didClick() override;

 private:
  SymbolView* arrow_;
  StaticLabel* title_;
};

// A one-pixel separator line with space above and below it.
class CustomSeparatorView : public QWidget {
  Q_OBJECT

 public:
  CustomSeparatorView(int topInset, int bottomInset, QWidget* parent = nullptr);

  LayerView* line() const { return line_; }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void applyColour();

  int top_;
  int bottom_;
  LayerView* line_;
};

// A section's title, optionally below a separator line.
class SectionHeaderView : public QWidget {
  Q_OBJECT

 public:
  SectionHeaderView(const QString& title, bool withSeparator, QWidget* parent = nullptr);

  // Present only when the header was made with a separator.
  LayerView* separatorLine() const { return separatorLine_; }
  StaticLabel* titleLabel() const { return title_; }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void applyColour();
  int titleOffset() const { return separatorLine_ != nullptr ? 12 : 0; }

  LayerView* separatorLine_ = nullptr;
  StaticLabel* title_;
};

}  // namespace parly::ui
