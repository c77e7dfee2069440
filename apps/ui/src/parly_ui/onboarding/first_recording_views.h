// The first-recording step's page: the tagline naming the shortcut, the status pill, the stage
// (a typed greeting, the transcript card or an error) and "Try Again", all following the practice
// controller. Every animation step runs on the injected scheduler.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>
#include <optional>
#include <string>

#include "parly_app/onboarding/first_recording_practice.h"
#include "parly_platform/clock.h"

namespace parly::ui {

class SymbolView;

// What the page shows for a state.
struct StatusPillLook {
  QString text;
  QColor dot;
  bool pulsing = false;
};
StatusPillLook firstRecordingStatusPill(const app::FirstRecordingPracticeState& state);
// The greeting typed out in warmingUp, ready and idleNudge; none when the card or a message shows.
std::optional<QString> firstRecordingGreeting(const app::FirstRecordingPracticeState& state);
bool firstRecordingShowsCard(const app::FirstRecordingPracticeState& state);
bool firstRecordingShowsTryAgain(const app::FirstRecordingPracticeState& state);
// The instruction and " and say something.", or "Press your shortcut and say something.".
QString firstRecordingTagline(const std::optional<QString>& shortcutLabel);
// The transcript as HTML: the last word semibold, the rest in `earlierWords`; escaped.
QString attributedTranscript(const QString& text, const QColor& earlierWords);

// Reveals its text one character per 40 ms, in the 19 px system font in the secondary colour,
// centred with 20 px at either side. The whole text is placed once, so the characters shown never
// move as the rest appear.
class TypewriterText : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kStep{40};
  static constexpr int kFontPixelSize = 19;
  TypewriterText(platform::IScheduler& scheduler, QWidget* parent = nullptr);
  ~TypewriterText() override;
  void setFullText(const QString& text);
  int revealed() const { return revealed_; }
  // The characters visible now.
  QString text() const { return full_.left(revealed_); }
  // Where the text starts: the same for every count of revealed characters.
  QPointF textOrigin() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void step();
  platform::IScheduler& scheduler_;
  platform::TimerId timer_ = 0;
  QString full_;
  int revealed_ = 0;
};

// The error stage: the red warning triangle at 28 pt above the message at 14 px.
class StageMessage : public QWidget {
 public:
  explicit StageMessage(QWidget* parent = nullptr);
  // An empty message shows "Something went wrong.".
  void setMessage(const QString& message);
  QString text() const;
  SymbolView* symbol() const { return symbol_; }

 private:
  SymbolView* symbol_;
  QLabel* text_;
};

// At most 120 high, no scroll bars, kept at its bottom, top and bottom 24 px faded.
class TranscriptCard : public QScrollArea {
 public:
  explicit TranscriptCard(QWidget* parent = nullptr);
  void setTranscript(const QString& text);
  QString shownText() const;
  bool showsPlaceholder() const { return placeholder_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* label_;
  bool placeholder_ = true;
};

// A capsule 26 high: a 6 x 6 dot and the label. A pulsing dot breathes between opacity 0.9 and
// 1.0, easing in and out over 0.9 s each way, on the scheduler's ticks.
class StatusPill : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kPulseHalfPeriod{900};
  static constexpr std::chrono::milliseconds kPulseTick{30};
  explicit StatusPill(platform::IScheduler& scheduler, QWidget* parent = nullptr);
  ~StatusPill() override;
  void setLook(const StatusPillLook& look);
  QString text() const { return look_.text; }
  bool pulsing() const { return pulseTimer_ != 0; }
  double dotOpacity() const { return dotOpacity_; }
  // The dot's opacity `elapsed` into a pulse.
  static double pulseOpacity(std::chrono::milliseconds elapsed);

 protected:
  void paintEvent(QPaintEvent* event) override;
  QSize sizeHint() const override;

 private:
  void tick();
  platform::IScheduler& scheduler_;
  StatusPillLook look_;
  platform::TimerId pulseTimer_ = 0;
  std::chrono::milliseconds pulseElapsed_{0};
  double dotOpacity_ = 0.9;
};

class FirstRecordingPage : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kTryAgainDelay{700};
  FirstRecordingPage(app::FirstRecordingPracticeController& practice, std::optional<QString> shortcutLabel,
                     platform::IScheduler& scheduler, QWidget* parent = nullptr);
  ~FirstRecordingPage() override;
  void update();

  QLabel* tagline() const { return tagline_; }
  StatusPill* pill() const { return pill_; }
  TypewriterText* greeting() const { return greeting_; }
  StageMessage* message() const { return message_; }
  TranscriptCard* card() const { return card_; }
  QPushButton* tryAgain() const { return tryAgain_; }
  // Whether "Try Again" takes clicks (it has faded in).
  bool tryAgainActive() const { return tryAgainActive_; }

 private:
  app::FirstRecordingPracticeController& practice_;
  platform::IScheduler& scheduler_;
  QLabel* tagline_;
  StatusPill* pill_;
  TypewriterText* greeting_;
  StageMessage* message_;
  TranscriptCard* card_;
  QPushButton* tryAgain_;
  bool tryAgainActive_ = false;
  platform::TimerId fadeTimer_ = 0;
};

}  // namespace parly::ui
