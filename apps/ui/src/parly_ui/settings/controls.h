// The Settings window's small controls: the capsule button style, the progress ring, the slider
// and the segmented control that stretch to the offered width, the disclosure row whose chevron is
// its only toggle, and a button showing one of the application's symbols.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QButtonGroup;
class QVBoxLayout;

class QLabel;

namespace parly::ui {

// Capsule push button: prominent is filled with the palette's highlight and white text, plain is
// bordered.
void parlyGlassButtonStyle(QPushButton* button, bool prominent);

// A ring of `progress` (0...1, drawn at most 0.85 of the circle) over a faint track; nothing at all
// without a progress.
class CircularProgressView : public QWidget {
  Q_OBJECT
 public:
  explicit CircularProgressView(QWidget* parent = nullptr) : QWidget(parent) {}
  void setProgress(std::optional<double> progress);
  std::optional<double> progress() const { return progress_; }
  // The fraction of the circle the arc covers.
  static double arcFraction(std::optional<double> progress);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<double> progress_;
};

// A horizontal slider over a range of doubles, optionally in steps with a tick mark per step, that
// takes all the width it is given. Editing is reported once when a drag begins and once when it
// ends.
class StretchableSlider : public QSlider {
  Q_OBJECT
 public:
  StretchableSlider(double lower, double upper, std::optional<double> step, QWidget* parent = nullptr);
  double doubleValue() const;
  // Moves the handle without reporting a change.
  void setDoubleValue(double value);
  int tickCount() const { return ticks_; }

  std::function<void(double)> onValueChanged;
  std::function<void(bool)> onEditingChanged;

 private:
  double lower_;
  double upper_;
  std::optional<double> step_;
  int ticks_ = 0;
  bool editing_ = false;
  bool settingFromCode_ = false;
};

// Equally wide exclusive buttons, labels fixed at creation; selection by index, -1 for none.
class StretchableSegmentedControl : public QWidget {
  Q_OBJECT
 public:
  StretchableSegmentedControl(const std::vector<QString>& labels, QWidget* parent = nullptr);
  int selectedIndex() const;
  // From outside: selects the index (or none for one out of range) without reporting it.
  void setSelectedIndex(int index);
  QPushButton* segment(int index) const;
  int count() const { return static_cast<int>(buttons_.size()); }

  std::function<void(int)> onSelect;

 private:
  std::vector<QPushButton*> buttons_;
  QButtonGroup* group_;
  bool settingFromCode_ = false;
};

// One of the application's symbols as an icon in `tint` (the secondary text colour when invalid);
// an empty icon for a name the table does not know.
QIcon symbolIcon(const QString& symbol, qreal pointSize, QColor tint = {}, const QWidget* context = nullptr);
// A borderless button showing one of the application's symbols (empty for an unknown name).
QToolButton* symbolButton(const QString& symbol, QWidget* parent = nullptr);

// The tabs' small explanatory text under a control: 11-pixel, wrapping, in the placeholder colour.
QLabel* settingsCaption(const QString& text = {}, QWidget* parent = nullptr);

// Gives `view` the application's tooltip `text` in place of the one it had; none for an empty text.
void replaceTooltip(QWidget* view, const QString& text);

// A row with a chevron, the label beside it and the content below while expanded. Only the chevron
// toggles; the label does not.
class InlineDisclosure : public QWidget {
  Q_OBJECT
 public:
  InlineDisclosure(QWidget* label, QWidget* content, bool expanded, QWidget* parent = nullptr);
  bool isExpanded() const { return expanded_; }
  void setExpanded(bool expanded);
  QToolButton* chevron() const { return chevron_; }
  QWidget* label() const { return label_; }
  QWidget* content() const { return content_; }

  std::function<void(bool)> onToggle;

 private:
  void updateChevron();

  QToolButton* chevron_;
  QWidget* label_;
  QWidget* content_;
  bool expanded_;
};

// A grouped form: a scrolling column of titled sections on rounded backgrounds.
class GroupedForm : public QWidget {
  Q_OBJECT
 public:
  explicit GroupedForm(QWidget* parent = nullptr);
  // A new section; `header` may replace the plain title. Returns the layout rows go into.
  QVBoxLayout* addSection(const QString& title, QWidget* header = nullptr);
  void finish();

 private:
  QVBoxLayout* column_;
};

}  // namespace parly::ui
