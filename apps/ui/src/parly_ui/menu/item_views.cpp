// Layout and behaviour of the menu rows.
#include "parly_ui/menu/item_views.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>

#include "parly_ui/kit/accessibility.h"
#include "parly_ui/kit/theme.h"

namespace parly::ui {
namespace {

// The layout is installed on contentView at once, and a widget holds one layout, so a row calls
// this a single time.
QHBoxLayout* rowStack(QWidget* contentView, int spacing) {
  auto* stack = new QHBoxLayout(contentView);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(spacing);
  return stack;
}

// The returned layout has no parent yet; the caller's addLayout() takes it over. The title keeps
// its own width at the left, while the subtitle has no alignment and so fills the column, which
// gives an eliding subtitle a width to cut at.
QVBoxLayout* titleStack(QWidget* title, QWidget* subtitle) {
  auto* stack = new QVBoxLayout;
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(2);
  stack->addWidget(title, 0, Qt::AlignLeft);
  stack->addWidget(subtitle);
  return stack;
}

// A null line is accepted, for a section header made without a separator. The width is held at 0
// or more for rows narrower than both insets; at 245 the line runs from 13 and is 219 wide.
void placeLine(LayerView* line, int width, int top) {
  if (line != nullptr) line->setGeometry(kMenuTextInset, top, qMax(0, width - 2 * kMenuTextInset), 1);
}

}  // namespace

// Two nested layouts build the row: the fill sits 5 in from the sides and the content another 8,
// together the 13 of kMenuTextInset, so row texts line up with separators and section titles.
// Change these margins and that constant together. backgroundView_ must stay declared before
// contentView_, which takes it as its parent.
ItemView::ItemView(QWidget* parent)
    : QWidget(parent), backgroundView_(new LayerView(this)), contentView_(new QWidget(backgroundView_)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(5, 0, 5, 0);
  outer->setSpacing(0);
  outer->addWidget(backgroundView_);
  auto* inner = new QVBoxLayout(backgroundView_);
  inner->setContentsMargins(8, 4, 8, 4);
  inner->setSpacing(0);
  inner->addWidget(contentView_);
  // The row needs to see the fill's own palette change, which eventFilter() handles.
  backgroundView_->installEventFilter(this);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// The content's preferred width is left out on purpose; its minimum alone can widen the row. A
// minimum of 180 gives 245, one of 260 gives 260. The height does come from the preferred size.
QSize ItemView::sizeHint() const {
  const QSize content = layout()->sizeHint();
  return {qMax(kMenuRowWidth, layout()->minimumSize().width()), content.height()};
}

QSize ItemView::minimumSizeHint() const {
  return layout()->minimumSize();
}

void ItemView::setItemHighlighted(bool highlighted) {
  // A row that does not allow highlighting turns a request for the fill into one to clear it.
  highlighted = highlighted && highlightEnabled();
  if (highlighted == isItemHighlighted_) return;
  isItemHighlighted_ = highlighted;
  setHighlight(backgroundView_, highlighted);
}

void ItemView::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  // Remembered even when no fill is shown, because showFocus() needs it to decide whether the fill
  // stays once the focus goes.
  hovered_ = true;
  if (highlightEnabled() != isItemHighlighted_) {
    isItemHighlighted_ = highlightEnabled();
    setHighlight(backgroundView_, isItemHighlighted_);
  }
}

void ItemView::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  hovered_ = false;
  // A focused row keeps its fill when the pointer leaves; focusOutEvent() removes it later.
  if (isItemHighlighted_ && !hasFocus()) {
    isItemHighlighted_ = false;
    setHighlight(backgroundView_, false);
  }
}

// Until this is called the row has the default policy of taking no focus, and keyPressEvent()
// passes Enter and Space on instead of clicking.
void ItemView::makeKeyboardOperable(const QString& accessibleName) {
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(accessibleName);
  markActivatableRow(this);
}

void ItemView::showFocus(bool focused) {
  // On losing the focus the fill remains if the pointer is still over the row. The ring below
  // follows the focus alone, so it also appears on rows without a hover fill.
  const bool fill = highlightEnabled() && (focused || hovered_);
  if (fill != isItemHighlighted_) {
    isItemHighlighted_ = fill;
    setHighlight(backgroundView_, fill);
  }
  // A ring in the text colour besides the fill: the fill alone is faint on some palettes.
  backgroundView_->setBorder(focused ? 2 : 0, focused ? palette().color(QPalette::Text) : QColor(Qt::transparent));
}

void ItemView::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  showFocus(true);
}

void ItemView::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  showFocus(false);
}

void ItemView::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (focusPolicy() != Qt::NoFocus && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
    event->accept();
    didClick();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool ItemView::eventFilter(QObject* watched, QEvent* event) {
  // A fill shown while the palette changes takes the new variant, once the fill's own palette
  // has changed (it hears of the change after the row).
  if (watched == backgroundView_ && event->type() == QEvent::PaletteChange && isItemHighlighted_) {
    setHighlight(backgroundView_, true);
  }
  // The event is watched, not swallowed: the fill still handles its own palette change.
  return QWidget::eventFilter(watched, event);
}

void ItemView::mousePressEvent(QMouseEvent* event) {
  // A press with another button clears the flag, so the release after it does not count as a
  // click.
  pressed_ = event->button() == Qt::LeftButton;
  event->accept();
}

void ItemView::mouseReleaseEvent(QMouseEvent* event) {
  // A click is a left press followed by a left release inside the row; dragging out before letting
  // go cancels it.
  const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  // didClick() runs the owner's callback, so it comes last, after the flag is reset and the event
  // accepted, and no member of the row is used after it.
  if (click) didClick();
}

// toggleState_ is declared before switchHost_ and so exists when the switch is built on it. The
// row itself has no click action or hover fill; flipping is left to the switch.
HeaderRowView::HeaderRowView(QWidget* parent)
    : ItemView(parent),
      statusLabel_(Theme::tertiaryLabel(QStringLiteral("Idle"))),
      toggleState_(new ToggleState(this)),
      switchHost_(new MenuHostingView<SwitchToggleView>(new SwitchToggleView(toggleState_, 0.8))) {
  auto* stack = rowStack(contentView(), 6);
  stack->addLayout(titleStack(Theme::primaryLabel(QStringLiteral("Parly")), statusLabel_));
  stack->addStretch(1);
  stack->addWidget(switchHost_, 0, Qt::AlignVCenter);
  switchHost_->rootView()->setAccessibleName(QStringLiteral("Parly"));
}

// iconContainer_ has to be made before imageView_, its child. The circle comes from a fixed 28 by
// 28 box with a corner radius of half that, so size and radius change together.
CircleIconRowView::CircleIconRowView(const QString& symbol, const QString& symbolDescription, const QString& title,
                                     const QString& subtitle, QWidget* parent)
    : ItemView(parent),
      iconContainer_(new LayerView),
      imageView_(new SymbolView(symbol, 13, SymbolWeight::regular, iconContainer_)),
      titleLabel_(Theme::primaryLabel(title)),
      subtitleLabel_(Theme::tertiaryLabel(subtitle)) {
  iconContainer_->setFixedSize(28, 28);
  iconContainer_->setCornerRadius(14);
  imageView_->setAccessibleName(symbolDescription);
  auto* iconLayout = new QHBoxLayout(iconContainer_);
  iconLayout->setContentsMargins(0, 0, 0, 0);
  iconLayout->addWidget(imageView_, 0, Qt::AlignCenter);

  // The subtitle is the part that gives way: one line, cut at its tail.
  subtitleLabel_->setElideMode(Qt::ElideRight);
  // With the Ignored policy the text's length has no say in the row's width. Without it a long
  // message could widen the whole row instead of being elided.
  subtitleLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

  auto* stack = rowStack(contentView(), 6);
  stack->addWidget(iconContainer_, 0, Qt::AlignVCenter);
  // The stretch of 1 hands the text column all the width the icon leaves over.
  stack->addLayout(titleStack(titleLabel_, subtitleLabel_), 1);
  applyCircleStyle();
}

void CircleIconRowView::applyCircleStyle() {
  Theme::applyCircleIcon(Theme::CircleStyle::neutral, iconContainer_, imageView_, this);
}

void CircleIconRowView::changeEvent(QEvent* event) {
  ItemView::changeEvent(event);
  // The circle's look is worked out from the theme when applied, so it is applied again for a new
  // palette.
  if (event->type() == QEvent::PaletteChange) applyCircleStyle();
}

void CircleIconRowView::didClick() {
  if (onClick) onClick();
}

RetryRowView::RetryRowView(const QString& message, QWidget* parent)
    : CircleIconRowView(QStringLiteral("arrow.clockwise"), QStringLiteral("Retry"), QStringLiteral("Restart"), message,
                        parent) {}

BackRowView::BackRowView(std::function<void()> click, QWidget* parent)
    : ItemView(parent),
      onClick(std::move(click)),
      arrow_(new SymbolView(QStringLiteral("arrow.left"), 10, SymbolWeight::regular)),
      title_(Theme::tertiaryLabel(QStringLiteral("back"))) {
  // The tint is a resolved colour stored in the symbol, which is why changeEvent() has to set it
  // anew.
  arrow_->setTint(Theme::Colors::textSecondary().resolve(this));
  auto* stack = rowStack(contentView(), 4);
  stack->addWidget(arrow_, 0, Qt::AlignVCenter);
  stack->addWidget(title_, 0, Qt::AlignVCenter);
  stack->addStretch(1);
}

void BackRowView::changeEvent(QEvent* event) {
  ItemView::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) arrow_->setTint(Theme::Colors::textSecondary().resolve(this));
}

void BackRowView::didClick() {
  if (onClick) onClick();
}

// The height is fixed by the two insets plus the line's single pixel: insets of 4 and 6 give 11.
// The line is placed at the default menu width here and follows the real width in resizeEvent().
CustomSeparatorView::CustomSeparatorView(int topInset, int bottomInset, QWidget* parent)
    : QWidget(parent), top_(topInset), bottom_(bottomInset), line_(new LayerView(this)) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFixedHeight(top_ + 1 + bottom_);
  placeLine(line_, kMenuRowWidth, top_);
  applyColour();
}

QSize CustomSeparatorView::sizeHint() const {
  return {kMenuRowWidth, top_ + 1 + bottom_};
}

void CustomSeparatorView::applyColour() {
  line_->setBackgroundColor(Theme::Colors::separator().resolve(this));
}

void CustomSeparatorView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeLine(line_, width(), top_);
}

void CustomSeparatorView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) applyColour();
}

void CustomSeparatorView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Resolved once more at each showing, besides palette changes, so the line appears in the colour
  // that holds at that moment.
  applyColour();
}

SectionHeaderView::SectionHeaderView(const QString& title, bool withSeparator, QWidget* parent)
    : QWidget(parent), title_(Theme::secondaryLabel(title, this)) {
  // The separator must exist before titleOffset() is used below, since its presence shifts the
  // title: the header is 12 + 18 = 30 high with a line and 18 without.
  if (withSeparator) separatorLine_ = new LayerView(this);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFixedHeight(titleOffset() + 18);
  resize(kMenuRowWidth, height());
  applyColour();
}

QSize SectionHeaderView::sizeHint() const {
  return {kMenuRowWidth, titleOffset() + 18};
}

void SectionHeaderView::applyColour() {
  if (separatorLine_ != nullptr) separatorLine_->setBackgroundColor(Theme::Colors::separator().resolve(this));
}

void SectionHeaderView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeLine(separatorLine_, width(), 2);
  // The title takes what is left under the offset, 18 high in both forms. The width is kept from
  // going negative in a very narrow header.
  title_->setGeometry(kMenuTextInset, titleOffset(), qMax(0, width() - 2 * kMenuTextInset), height() - titleOffset());
}

void SectionHeaderView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) applyColour();
}

void SectionHeaderView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  applyColour();
}

}  // namespace parly::ui
