// The development builds' tuning panels of the onboarding artwork: the small toggle in the top
// trailing corner, and a column of headed slider rows with a copy button. Production builds make
// neither.
#pragma once

#include <functional>
#include <vector>

#include <QAbstractButton>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace parly::ui {

// The release channel allows the panels (any channel but "production").
bool artworkTuningAvailable();
// The "levels" sliders: round(value), halves away from zero, kept within 2 ... 8.
int tunedLevels(double sliderValue);
// The timing sliders: round(value), halves away from zero.
int tunedMilliseconds(double sliderValue);
// printf-style formatting of one double ("%.0f", "%.2f", "%.0fms").
QString formatTuningValue(const char* format, double value);
// Replaces the clipboard's text.
void copyTuningText(const QString& text);

// The toggle: slider glyphs in the secondary colour, 6 points of margin, flips when pressed.
class TuningToggle : public QAbstractButton {
  Q_OBJECT

 public:
  explicit TuningToggle(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {24, 24}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class TuningPanel : public QWidget {
  Q_OBJECT

 public:
  TuningPanel(int labelWidth, int valueWidth, bool centred, QWidget* parent = nullptr);
  void addHeading(const QString& text, bool spaceAbove);
  QSlider* addRow(const QString& label, double min, double max, const char* format, std::function<double()> get,
                  std::function<void(double)> set);
  QPushButton* addButton(const QString& text, std::function<void()> action);
  // Moves every slider and value text to the current values.
  void sync();
  // The slider's value as a double within its row's range.
  static double sliderValue(const QSlider* slider, double min, double max);

 private:
  struct Row {
    QSlider* slider;
    QLabel* value;
    double min, max;
    const char* format;
    std::function<double()> get;
  };
  QVBoxLayout* column_;
  int labelWidth_;
  int valueWidth_;
  bool syncing_ = false;
  std::vector<Row> rows_;
};

}  // namespace parly::ui
