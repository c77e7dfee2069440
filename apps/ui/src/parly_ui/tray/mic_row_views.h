// The microphone rows of the status menu: the main page's row showing the chosen input device
// (a live microphone while the engine is ready, a crossed-out one otherwise), the microphone
// page's explanation, and one row per input device with a check mark on the chosen one.
#pragma once

#include <QWidget>
#include <functional>

#include "parly_ui/kit/layer_view.h"
#include "parly_ui/kit/static_label.h"
#include "parly_ui/kit/symbols.h"
#include "parly_ui/menu/item_views.h"

namespace parly::ui {

class MicRowView : public ItemView {
  Q_OBJECT

 public:
  explicit MicRowView(QWidget* parent = nullptr);

  StaticLabel* titleLabel() const { return titleLabel_; }
  StaticLabel* subtitleLabel() const { return subtitleLabel_; }
  LayerView* iconContainer() const { return iconContainer_; }
  SymbolView* imageView() const { return imageView_; }
  SymbolView* chevron() const { return chevron_; }
  bool isActive() const { return isActive_; }
  void setActive(bool active);
  // Redraws the symbol for `isActive` in the palette's colours.
  void applyIconAppearance();

  std::function<void()> onClick;

 protected:
  void changeEvent(QEvent* event) override;
  void didClick() override;

 private:
  StaticLabel* titleLabel_;
  StaticLabel* subtitleLabel_;
  LayerView* iconContainer_;
  SymbolView* imageView_ = nullptr;
  SymbolView* chevron_;
  bool isActive_ = false;
};

class MicInfoView : public QWidget {
  Q_OBJECT

 public:
  explicit MicInfoView(const QString& description, QWidget* parent = nullptr);
  StaticWrappingLabel* label() const { return label_; }
  QSize sizeHint() const override;

 private:
  void setup(const QString& description);
  StaticWrappingLabel* label_ = nullptr;
};

class MicDeviceRowView : public ItemView {
  Q_OBJECT

 public:
  MicDeviceRowView(const QString& name, bool selected, QWidget* parent = nullptr);

  const QString& deviceName() const { return deviceName_; }
  SymbolView* check() const { return check_; }
  StaticLabel* nameLabel() const { return nameLabel_; }
  void setChecked(bool checked);
  bool isChecked() const { return !check_->isHidden(); }

  std::function<void()> onClick;

 protected:
  void changeEvent(QEvent* event) override;
  void didClick() override;

 private:
  void setup(const QString& name, bool selected);
  QString deviceName_;
  SymbolView* check_ = nullptr;
  StaticLabel* nameLabel_ = nullptr;
};

}  // namespace parly::ui
