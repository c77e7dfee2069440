// Layout and look of the microphone rows.
#include "parly_ui/tray/mic_row_views.h"

#include <QBoxLayout>
#include <QEvent>

#include "parly_ui/kit/theme.h"

namespace parly::ui {

namespace {
// Constructing the layout with `content` installs it there, so `content` must not have a layout
// yet.
QHBoxLayout* rowStack(QWidget* content) {
  auto* stack = new QHBoxLayout(content);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(6);
  return stack;
}
}  // namespace

MicRowView::MicRowView(QWidget* parent)
    : ItemView(parent),
      titleLabel_(Theme::primaryLabel(QStringLiteral("Microphone"))),
      subtitleLabel_(Theme::tertiaryLabel(QStringLiteral("System default"))),
      iconContainer_(new LayerView),
      chevron_(new SymbolView(QStringLiteral("chevron.right"), 10, SymbolWeight::regular)) {
  // The radius is half the side (14 of 28), which makes the square a circle.
  iconContainer_->setFixedSize(28, 28);
  iconContainer_->setCornerRadius(14);
  auto* iconLayout = new QHBoxLayout(iconContainer_);
  iconLayout->setContentsMargins(0, 0, 0, 0);

  // The device name is what gives way when space is short: one line, cut at its tail.
  subtitleLabel_->setElideMode(Qt::ElideRight);
  // Ignored drops the label's own width hint, so a long device name cannot widen the row; the
  // label takes the width left over and elides.
  subtitleLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(2);
  texts->addWidget(titleLabel_, 0, Qt::AlignLeft);
  texts->addWidget(subtitleLabel_);

  auto* stack = rowStack(contentView());
  stack->addWidget(iconContainer_, 0, Qt::AlignVCenter);
  stack->addLayout(texts, 1);
  stack->addWidget(chevron_, 0, Qt::AlignVCenter);
  // Makes the first symbol, since imageView_ is still null here. It has to follow the creation of
  // the container's layout, which receives that symbol.
  applyIconAppearance();
}

void MicRowView::setActive(bool active) {
  // The constructor has already drawn the inactive look that matches the initial false, so an
  // unchanged value needs no redraw.
  if (active == isActive_) return;
  isActive_ = active;
  applyIconAppearance();
}

void MicRowView::applyIconAppearance() {
  const QString symbol = isActive_ ? QStringLiteral("mic.fill") : QStringLiteral("mic.slash.fill");
  // The symbol view is replaced only when its name changes; a palette change keeps it and just
  // applies the colours again. Replacing deletes the old view, so a pointer taken from imageView()
  // does not survive a change of state.
  if (imageView_ == nullptr || imageView_->symbolName() != symbol) {
    delete imageView_;
    imageView_ = new SymbolView(symbol, 15, SymbolWeight::regular, iconContainer_);
    imageView_->setAccessibleName(isActive_ ? QStringLiteral("Microphone") : QStringLiteral("Microphone off"));
    iconContainer_->layout()->addWidget(imageView_);
    iconContainer_->layout()->setAlignment(imageView_, Qt::AlignCenter);
  }
  Theme::applyCircleIcon(isActive_ ? Theme::CircleStyle::accent : Theme::CircleStyle::neutral, iconContainer_,
                         imageView_, this);
  chevron_->setTint(Theme::Colors::textSecondary().resolve(this));
}

void MicRowView::changeEvent(QEvent* event) {
  ItemView::changeEvent(event);
  // Colours are resolved against the palette at the time of the call, so a new palette needs them
  // resolved again.
  if (event->type() == QEvent::PaletteChange) applyIconAppearance();
}

void MicRowView::didClick() {
  if (onClick) onClick();
}

MicInfoView::MicInfoView(const QString& description, QWidget* parent) : QWidget(parent) {
  setup(description);
}

void MicInfoView::setup(const QString& description) {
  label_ = new StaticWrappingLabel(description);
  label_->setFont(Theme::Fonts::secondary());
  label_->setDynamicTextColor(Theme::Colors::textSecondary());
  label_->setMaximumWidth(219);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(13, 4, 13, 8);
  layout->setSpacing(0);
  layout->addWidget(label_);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize MicInfoView::sizeHint() const {
  // Repeats the top and bottom margins and the text width from setup(), and must change with them.
  // A text 32 high when wrapped at 219 gives 4 + 32 + 8 = 44.
  return {kMenuRowWidth, 4 + label_->heightForWidth(219) + 8};
}

MicDeviceRowView::MicDeviceRowView(const QString& name, bool selected, QWidget* parent)
    : ItemView(parent), deviceName_(name) {
  setup(name, selected);
}

void MicDeviceRowView::setup(const QString& name, bool selected) {
  // The fixed-width box keeps its place while the check mark inside is hidden, so names line up in
  // checked and unchecked rows.
  auto* checkBox = new QWidget;
  checkBox->setFixedWidth(14);
  auto* checkLayout = new QHBoxLayout(checkBox);
  checkLayout->setContentsMargins(0, 0, 0, 0);
  check_ = new SymbolView(QStringLiteral("checkmark"), 11, SymbolWeight::regular);
  check_->setTint(Theme::Colors::textPrimary().resolve(this));
  checkLayout->addWidget(check_, 0, Qt::AlignLeft | Qt::AlignVCenter);
  nameLabel_ = Theme::primaryLabel(name);
  nameLabel_->setElideMode(Qt::ElideRight);
  nameLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* stack = rowStack(contentView());
  stack->addWidget(checkBox, 0, Qt::AlignVCenter);
  stack->addWidget(nameLabel_, 1);
  setChecked(selected);
}

void MicDeviceRowView::setChecked(bool checked) {
  // The hidden flag itself holds the checked state, which isChecked() reads back. Unlike
  // visibility on screen, it is right even before the row is shown.
  check_->setHidden(!checked);
}

void MicDeviceRowView::changeEvent(QEvent* event) {
  ItemView::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) check_->setTint(Theme::Colors::textPrimary().resolve(this));
}

void MicDeviceRowView::didClick() {
  // The callback is optional; a row without one ignores the click.
  if (onClick) onClick();
}

}  // namespace parly::ui
