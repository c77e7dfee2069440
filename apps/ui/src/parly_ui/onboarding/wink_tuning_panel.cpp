/*
 * Builds a column of slider rows over values that live elsewhere: a row holds no value of its own,
 * only a getter and a setter. Moving a slider maps its integer position to the row's range, passes
 * the result to the setter, and then sync() reads all the getters back, so the sliders and texts
 * show what was really stored. The syncing_ flag keeps that read-back from calling the setters
 * again. The free functions round slider values, format texts and fill the clipboard.
 */
#include "parly_ui/onboarding/wink_tuning_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "parly_app/shell/app_build_info.h"

namespace parly::ui {

namespace {
// Sliders hold integers, so each row's range is split into this many steps; addRow, sliderValue
// and sync must use the same number.
constexpr int kSliderSteps = 1000;
}

bool artworkTuningAvailable() {
  return !app::AppBuildInfo::isProductionBuild();
}

// Rounds before clamping: 4.5 gives 5, and 1.2 rounds to 1 and is then raised to 2.
int tunedLevels(double sliderValue) {
  return std::clamp(static_cast<int>(std::lround(sliderValue)), 2, 8);
}

int tunedMilliseconds(double sliderValue) {
  return static_cast<int>(std::lround(sliderValue));
}

// The format must consume exactly one double. Text beyond 63 characters is cut, since the buffer
// also holds the terminating zero.
QString formatTuningValue(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return QString::fromUtf8(buffer);
}

void copyTuningText(const QString& text) {
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

TuningToggle::TuningToggle(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
  setToolTip("Tuning");
  setAccessibleName("Tuning");
}

void TuningToggle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (hasFocus()) {
    // The keyboard focus: a ring in the text colour inside the toggle's edge.
    QPainterPath ring;
    ring.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
    p.strokePath(ring, QPen(palette().color(QPalette::Text), 2));
  }
  QColor colour = palette().color(QPalette::PlaceholderText);
  p.setPen(QPen(colour, 1.2, Qt::SolidLine, Qt::RoundCap));
  const QRectF area = QRectF(rect()).adjusted(6, 6, -6, -6);
  if (isChecked()) {
    // Three slider tracks with their knobs.
    for (int i = 0; i < 3; ++i) {
      // The tracks lie at 0.2, 0.5 and 0.8 of the height; the middle knob sits right, the outer
      // two left.
      const double y = area.top() + area.height() * (0.2 + 0.3 * i);
      p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
      const double x = area.left() + area.width() * (i == 1 ? 0.7 : 0.3);
      p.setBrush(colour);
      p.drawEllipse(QPointF(x, y), 1.8, 1.8);
    }
  } else {
    // One track above a box.
    const double y = area.top() + area.height() * 0.2;
    p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    p.setBrush(colour);
    p.drawEllipse(QPointF(area.left() + area.width() * 0.35, y), 1.8, 1.8);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(area.left(), area.top() + area.height() * 0.45, area.width(), area.height() * 0.55), 1.5,
                      1.5);
  }
}

TuningPanel::TuningPanel(int labelWidth, int valueWidth, bool centred, QWidget* parent)
    : QWidget(parent), column_(new QVBoxLayout(this)), labelWidth_(labelWidth), valueWidth_(valueWidth) {
  column_->setContentsMargins(8, 8, 8, 8);
  column_->setSpacing(6);
  column_->setAlignment(centred ? Qt::AlignHCenter : Qt::AlignLeft);
  QFont font = this->font();
  font.setPixelSize(10);
  setFont(font);
}

void TuningPanel::addHeading(const QString& text, bool spaceAbove) {
  if (spaceAbove) column_->addSpacing(4);
  auto* heading = new QLabel(text, this);
  QFont font = heading->font();
  font.setPixelSize(9);
  font.setWeight(QFont::DemiBold);
  heading->setFont(font);
  heading->setForegroundRole(QPalette::PlaceholderText);
  column_->addWidget(heading);
}

double TuningPanel::sliderValue(const QSlider* slider, double min, double max) {
  return min + (max - min) * static_cast<double>(slider->value()) / kSliderSteps;
}

// The format pointer is stored, not copied, so it must live as long as the panel, as a string
// literal does. The getter is already called before this returns, and whatever both functions
// capture must stay valid while the panel exists.
QSlider* TuningPanel::addRow(const QString& label, double min, double max, const char* format,
                             std::function<double()> get, std::function<void(double)> set) {
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  auto* name = new QLabel(label, this);
  name->setFixedWidth(labelWidth_);
  name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  auto* slider = new QSlider(Qt::Horizontal, this);
  slider->setRange(0, kSliderSteps);
  slider->setMinimumWidth(120);
  auto* value = new QLabel(this);
  value->setFixedWidth(valueWidth_);
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QFont digits = value->font();
  digits.setStyleHint(QFont::Monospace);
  digits.setFamily("monospace");
  value->setFont(digits);
  row->addWidget(name);
  row->addWidget(slider, 1);
  row->addWidget(value);
  column_->addLayout(row);
  rows_.push_back({slider, value, min, max, format, get});
  // After the setter, sync() may move the slider again. In a row from 2 to 8 whose setter uses
  // tunedLevels, position 417 means 4.502, which is stored as 5, and the slider jumps to 500.
  connect(slider, &QSlider::valueChanged, this, [this, slider, min, max, set = std::move(set)] {
    if (syncing_) return;
    set(sliderValue(slider, min, max));
    sync();
  });
  sync();
  return slider;
}

QPushButton* TuningPanel::addButton(const QString& text, std::function<void()> action) {
  column_->addSpacing(4);
  auto* button = new QPushButton(text, this);
  button->setFont(font());
  connect(button, &QPushButton::clicked, this, std::move(action));
  column_->addWidget(button, 0, Qt::AlignLeft);
  return button;
}

// setValue emits valueChanged at once; without the flag, that would write values rounded to slider
// steps back through the setters. Call this after changing a value outside the panel.
void TuningPanel::sync() {
  syncing_ = true;
  for (auto& row : rows_) {
    const double v = row.get();
    // A value outside the range parks the slider at the nearer end while the text still shows the
    // real value: 12 in a row from 0 to 10 gives position 1000 and the text of 12. An empty range
    // gives 0 instead of dividing by zero.
    const double fraction = row.max > row.min ? (std::clamp(v, row.min, row.max) - row.min) / (row.max - row.min) : 0;
    row.slider->setValue(static_cast<int>(std::lround(fraction * kSliderSteps)));
    row.value->setText(formatTuningValue(row.format, v));
  }
  syncing_ = false;
}

}  // namespace parly::ui
