/*
 * Implements the small widgets and helpers that the settings tabs are assembled from. The slider
 * and the segmented control hold their value in the Qt widgets beneath them, translate it to
 * doubles or indexes, and use a flag to keep changes made by code from reaching the callbacks
 * meant for the user's changes. Callbacks are optional and are tested before each call. A form is
 * filled by calling addSection() for each group, adding rows to the layout it returns, and calling
 * finish() last.
 */
#include "parly_ui/settings/controls.h"
#include "parly_ui/kit/accessibility.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "parly_ui/kit/symbols.h"
#include "parly_ui/kit/theme.h"
#include "parly_ui/panels/tooltip.h"

namespace parly::ui {

// The palette's colours are written into the style sheet as fixed values at the time of the call,
// so a later palette change does not reach the button by itself. The focus rule is spelled out in
// both variants so that keyboard focus stays visible on the custom border.
void parlyGlassButtonStyle(QPushButton* button, bool prominent) {
  const QPalette p = button->palette();
  const QString highlight = Theme::fillUnderWhiteText(p.color(QPalette::Highlight)).name();
  const QString ring = p.color(QPalette::WindowText).name();
  const QString border = p.color(QPalette::Mid).name();
  const QString text = p.color(QPalette::ButtonText).name();
  // Keeps the chosen variant readable from the widget, since the style sheet text is the only
  // other trace of it.
  button->setProperty("parlyProminent", prominent);
  if (prominent) {
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 11px;"
                       " padding: 3px 12px; } QPushButton:focus { border: 2px solid %2; }")
            .arg(highlight, ring));
  } else {
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                                         " border-radius: 11px; padding: 3px 12px; }"
                                         " QPushButton:focus { border: 2px solid %3; }")
                              .arg(text, border, ring));
  }
}

// Progress ring -----------------------------------------------------------------------------------

void CircularProgressView::setProgress(std::optional<double> progress) {
  progress_ = progress;
  update();
}

// The arc stops at 0.85 even for a finished task, so the ring never closes: 0.5 covers 180
// degrees, while 1.0 covers 0.85 * 360 = 306. No progress and negative values give 0.
double CircularProgressView::arcFraction(std::optional<double> progress) {
  if (!progress) return 0;
  return std::clamp(*progress, 0.0, 0.85);
}

void CircularProgressView::paintEvent(QPaintEvent*) {
  if (!progress_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The inset leaves room for half the wider pen, 1.25, so the stroke is not cut off at the
  // widget's edge.
  const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
  QColor secondary = Theme::Colors::textSecondary().resolve(this);
  QColor track = secondary;
  track.setAlphaF(0.25);
  painter.setPen(QPen(track, 2, Qt::SolidLine, Qt::FlatCap));
  painter.drawEllipse(box);
  const double fraction = arcFraction(progress_);
  // The track alone stands for zero; the round caps would otherwise be at risk of showing as a
  // dot.
  if (fraction <= 0) return;
  painter.setPen(QPen(secondary, 2.5, Qt::SolidLine, Qt::RoundCap));
  // Qt angles run counter-clockwise from 3 o'clock in 1/16 degrees: start at 12, go clockwise.
  painter.drawArc(box, 90 * 16, -static_cast<int>(std::lround(fraction * 360 * 16)));
}

// Slider ------------------------------------------------------------------------------------------

namespace {
// Positions of a slider without steps: the handle resolves a thousandth of the range.
constexpr int kFreeSteps = 1000;
}

// QSlider counts in integers, so the handle's position is a step number, or a thousandth of the
// range without steps. From 0 to 1 in steps of 0.25 gives positions 0...4 and five ticks.
StretchableSlider::StretchableSlider(double lower, double upper, std::optional<double> step, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), lower_(lower), upper_(upper), step_(step) {
  if (step_ && *step_ > 0) {
    const int n = static_cast<int>(std::lround((upper - lower) / *step_));
    ticks_ = n + 1;
    setRange(0, n);
    setTickPosition(QSlider::TicksBelow);
    setTickInterval(1);
    setPageStep(1);
  } else {
    // A zero or negative step is dropped, because the conversions test only whether step_ is
    // present and would divide by it.
    step_.reset();
    setRange(0, kFreeSteps);
    setTickPosition(QSlider::NoTicks);
  }
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(this, &QSlider::valueChanged, this, [this](int) {
    if (!settingFromCode_ && onValueChanged) onValueChanged(doubleValue());
  });
  // Only dragging presses the slider. A change by keyboard reports its value through
  // onValueChanged with no editing notice around it.
  connect(this, &QSlider::sliderPressed, this, [this] {
    if (!editing_) {
      editing_ = true;
      if (onEditingChanged) onEditingChanged(true);
    }
  });
  connect(this, &QSlider::sliderReleased, this, [this] {
    if (editing_) {
      editing_ = false;
      if (onEditingChanged) onEditingChanged(false);
    }
  });
}

double StretchableSlider::doubleValue() const {
  // The limit matters when the steps do not divide the range: from 0 to 10 in steps of 4 the last
  // position is 3, which would be 12 and is given as 10.
  if (step_) return std::min(upper_, lower_ + value() * *step_);
  return lower_ + (upper_ - lower_) * value() / kFreeSteps;
}

void StretchableSlider::setDoubleValue(double v) {
  const int position = step_ ? static_cast<int>(std::lround((v - lower_) / *step_))
                             : static_cast<int>(std::lround((v - lower_) / (upper_ - lower_) * kFreeSteps));
  if (position == value()) return;
  // setValue() emits valueChanged before it returns, so the flag has to surround the call.
  settingFromCode_ = true;
  setValue(position);
  settingFromCode_ = false;
}

// Segmented control -------------------------------------------------------------------------------

StretchableSegmentedControl::StretchableSegmentedControl(const std::vector<QString>& labels, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  group_->setExclusive(true);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto* b = new QPushButton(labels[i], this);
    b->setCheckable(true);
    // Ignoring the label's own width, together with the equal stretch below, makes the segments
    // equally wide whatever their text.
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // The id is the index, which lets checkedId() and the click handler be used as indexes
    // directly; checkedId() is -1 when nothing is checked.
    group_->addButton(b, static_cast<int>(i));
    row->addWidget(b, 1);
    buttons_.push_back(b);
  }
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
    if (!settingFromCode_ && id >= 0 && id < count() && onSelect) onSelect(id);
  });
}

int StretchableSegmentedControl::selectedIndex() const {
  return group_->checkedId();
}

void StretchableSegmentedControl::setSelectedIndex(int index) {
  settingFromCode_ = true;
  if (index >= 0 && index < count()) {
    buttons_[index]->setChecked(true);
  } else if (auto* checked = group_->checkedButton()) {
    // An exclusive group does not let its checked button be unchecked, so exclusivity is lifted
    // just for this change.
    group_->setExclusive(false);
    checked->setChecked(false);
    group_->setExclusive(true);
  }
  settingFromCode_ = false;
}

QPushButton* StretchableSegmentedControl::segment(int index) const {
  return index >= 0 && index < count() ? buttons_[index] : nullptr;
}

// Symbol button -----------------------------------------------------------------------------------

QIcon symbolIcon(const QString& symbol, qreal pointSize, QColor tint, const QWidget* context) {
  if (!tint.isValid()) tint = Theme::Colors::textSecondary().resolve(context);
  // Rendered at a fixed scale of 2; context serves only to resolve the default tint.
  const auto image = renderSymbol(symbol, pointSize, SymbolWeight::regular, tint, 2.0);
  return image ? QIcon(QPixmap::fromImage(*image)) : QIcon();
}

QToolButton* symbolButton(const QString& symbol, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setAutoRaise(true);
  // Reached with the Tab key, but a click does not take the focus away from where it was.
  b->setFocusPolicy(Qt::TabFocus);
  b->setObjectName(symbol);
  b->setIcon(symbolIcon(symbol, 13, {}, parent));
  return b;
}

// Disclosure --------------------------------------------------------------------------------------

InlineDisclosure::InlineDisclosure(QWidget* label, QWidget* content, bool expanded, QWidget* parent)
    : QWidget(parent), label_(label), content_(content), expanded_(expanded) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  chevron_ = new QToolButton(this);
  chevron_->setAutoRaise(true);
  chevron_->setFocusPolicy(Qt::TabFocus);
  chevron_->setFixedSize(16, 22);
  tooltip(chevron_, QStringLiteral("Configure Shortcut"), 1.0);
  row->addWidget(chevron_);
  label_->setParent(this);
  row->addWidget(label_, 1);
  column->addLayout(row);
  auto* contentBox = new QWidget(this);
  auto* contentLayout = new QVBoxLayout(contentBox);
  contentLayout->setContentsMargins(22, 8, 0, 0);
  contentLayout->addWidget(content_);
  column->addWidget(contentBox);
  // From here on content_ is the indented box, not the widget passed in, and content() returns
  // that box. Hiding it removes the margins along with the content.
  content_ = contentBox;
  connect(chevron_, &QToolButton::clicked, this, [this] {
    setExpanded(!expanded_);
    // Runs after the state has changed, so the callback gets the new value. Calling setExpanded()
    // from code does not report.
    if (onToggle) onToggle(expanded_);
  });
  updateChevron();
}

void InlineDisclosure::setExpanded(bool expanded) {
  expanded_ = expanded;
  updateChevron();
}

void InlineDisclosure::updateChevron() {
  chevron_->setArrowType(expanded_ ? Qt::DownArrow : Qt::RightArrow);
  content_->setVisible(expanded_);
}

// Grouped form ------------------------------------------------------------------------------------

namespace {
// The rounded background behind a section's rows. The colour is resolved at each paint and thinned
// to 8 percent.
class SectionBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = Theme::Colors::textSecondary().resolve(this);
    fill.setAlphaF(0.08);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(path, fill);
  }
};
}  // namespace

GroupedForm::GroupedForm(QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  makeKeyboardFriendly(scroll);
  auto* inner = new QWidget(scroll);
  column_ = new QVBoxLayout(inner);
  column_->setContentsMargins(20, 16, 20, 16);
  column_->setSpacing(6);
  scroll->setWidget(inner);
  outer->addWidget(scroll);
}

// A given header takes precedence over the title. With neither, the box follows the previous one
// without the extra gap of 10. The returned layout belongs to the box, and the caller only adds to
// it.
QVBoxLayout* GroupedForm::addSection(const QString& title, QWidget* header) {
  if (!header && !title.isEmpty()) {
    auto* l = new QLabel(title);
    QFont f = l->font();
    f.setPointSizeF(Theme::points(11));
    f.setWeight(QFont::DemiBold);
    l->setFont(f);
    header = l;
  }
  if (header) {
    if (column_->count() > 0) column_->addSpacing(10);
    column_->addWidget(header);
  }
  auto* box = new SectionBox;
  auto* rows = new QVBoxLayout(box);
  rows->setContentsMargins(10, 8, 10, 8);
  rows->setSpacing(8);
  column_->addWidget(box);
  return rows;
}

// The stretch takes up the spare height so the sections stay at the top. Sections added afterwards
// would end up below it.
void GroupedForm::finish() {
  column_->addStretch(1);
}

QLabel* settingsCaption(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setPointSizeF(Theme::points(11));
  l->setFont(f);
  l->setWordWrap(true);
  QPalette p = l->palette();
  // The colour is fixed on the label from its palette at creation.
  p.setColor(QPalette::WindowText, Theme::secondaryTextColor(p));
  l->setPalette(p);
  return l;
}

// Removes only modifiers that are direct children of the view, so tooltips on widgets nested
// inside it remain.
void replaceTooltip(QWidget* view, const QString& text) {
  // A modifier keeps the text it was made with, so the old one goes and a new one takes its place.
  for (auto* old : view->findChildren<TooltipModifier*>(Qt::FindDirectChildrenOnly)) delete old;
  if (!text.isEmpty()) tooltip(view, text, 1.0);
}

}  // namespace parly::ui
