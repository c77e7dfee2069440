// The foot of the status menu: the version button (with the download symbol when an update
// waits), "Settings" and "Quit", each a flat button with its own hover fill.
#pragma once

#include <QAbstractButton>
#include <functional>
#include <optional>

#include "parly_ui/kit/theme.h"

namespace parly::ui {

class FooterButton : public QAbstractButton {
  Q_OBJECT

 public:
  FooterButton(const QString& title, const QFont& font, const Theme::DynamicColor& textColour,
               QWidget* parent = nullptr);

  // A symbol drawn after the title, tinted with the palette's accent colour. An unknown symbol is
  // left out, and false is returned.
  bool setTrailingSymbol(const QString& name, qreal pointSize);
  std::optional<QString> trailingSymbol() const { return symbol_; }

  bool showsBorder() const { return false; }
  bool isHovering() const { return hovering_; }
  // The menu's keyboard selection is on the entry this button stands for: it shows as a hover.
  void setHighlighted(bool on);
  bool isHighlighted() const { return highlighted_; }
  // The fill shown now: the subtle background while pressed, hovered or selected, clear otherwise.
  QColor backgroundColor() const;
  QColor textColor() const { return textColour_.resolve(this); }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QSizeF contentSize() const;

  Theme::DynamicColor textColour_;
  std::optional<QString> symbol_;
  qreal symbolPointSize_ = 0;
  bool hovering_ = false;
  bool highlighted_ = false;
};

class FooterView : public QWidget {
  Q_OBJECT

 public:
  FooterView(const QString& versionText, bool updateAvailable, std::function<void()> onUpdate,
             std::function<void()> onSettings, std::function<void()> onQuit, QWidget* parent = nullptr);

  FooterButton* versionButton() const { return version_; }
  FooterButton* settingsButton() const { return settings_; }
  FooterButton* quitButton() const { return quit_; }

  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  FooterButton* version_;
  FooterButton* settings_;
  FooterButton* quit_;
};

}  // namespace parly::ui
