// The closing page's mascot: a five-frame loop of three poses (looking at the user, looking up,
// winking) shown as dithered pixel art whose dot pattern shimmers through four slightly different
// dither variants about nine times a second. Development builds carry a tuning panel for its
// layout, dithering and timings. Also the window's background material.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include "parly_platform/clock.h"
#include "parly_ui/onboarding/dither.h"

class QScrollArea;

namespace parly::ui {

class TuningPanel;
class TuningToggle;

// Runs dither work off the main thread (the application's thread pool); tests pass one that runs it
// when they say so.
using ArtworkWorker = std::function<void(std::function<void()>)>;
ArtworkWorker pooledArtworkWorker();

struct WinkTuning {
  QSizeF offset{0, 0};
  double size = 254;
  double winkScale = 0.97;
  double winkOffsetY = -5;
  DitherTuning dither{6, -0.1, 0.97};
  double lightBias = 0.07;
  int lookAtYou = 550;
  int lookUp = 664;
  int lookAtYouPre = 262;
  int wink = 110;
  int lookAtYouPost = 1047;

  bool operator==(const WinkTuning&) const = default;
};

inline constexpr const char* kWinkLookAtYou = "look_at_you";
inline constexpr const char* kWinkLookUp = "look_up";
inline constexpr const char* kWinkWink = "look_at_you_wink";

struct WinkFrame {
  std::string name;
  int holdMs = 0;
  bool operator==(const WinkFrame&) const = default;
};
std::vector<WinkFrame> winkSequence(const WinkTuning& tuning);
// A hold as the loop sleeps it: 40 ms at the least.
std::chrono::milliseconds winkHold(int holdMs);
// Seconds since 2001-01-01 00:00:00 UTC.
double secondsSinceReferenceDate(std::chrono::system_clock::time_point time);
// The shimmer's dither variant at `seconds`: |trunc(seconds × 9)| mod 4.
int winkShimmerVariant(double seconds);
// The picture's square (side and centre shift from the view's centre) of one frame.
struct WinkFrameGeometry {
  double side = 0;
  QPointF shift;
};
WinkFrameGeometry winkFrameGeometry(const WinkTuning& tuning, const std::string& frame);
// The three lines "WINK layout …", "WINK dither …", "WINK timing …".
QString winkTuningText(const WinkTuning& tuning);

class WinkCharacter : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kShimmerInterval{110};

  // `artworkTuning`: whether the tuning toggle exists (none: every channel but "production").
  WinkCharacter(platform::IScheduler& scheduler, const platform::IClock& clock, QWidget* parent = nullptr,
                ArtworkWorker worker = pooledArtworkWorker(), std::optional<bool> artworkTuning = std::nullopt);
  ~WinkCharacter() override;

  int index() const { return index_; }
  const WinkTuning& tune() const { return tune_; }
  // The panel's edit: a change of the dithering re-dithers.
  void setTune(const WinkTuning& tune);
  bool tunerOpen() const { return tunerOpen_; }
  void setTunerOpen(bool open);
  TuningToggle* tunerToggle() const { return toggle_; }
  TuningPanel* tunerPanel() const { return panel_; }
  // What holds the panel: scrolled when the panel is taller than the mascot's area.
  QScrollArea* tunerPanelArea() const { return panelArea_; }
  const std::map<std::string, QImage>& raw() const { return raw_; }
  const std::map<std::string, std::vector<QImage>>& dithered() const { return dithered_; }
  int ditherToken() const { return ditherToken_; }
  bool darkAppearance() const { return dark_; }
  bool running() const { return loopTimer_ != 0; }
  // The variant the next redraw shows.
  int currentVariant() const;
  // The frame the view shows now (none: a transparent square).
  std::optional<QImage> shownPicture() const;

  void loadRaw();
  void recomputeDither();
  // Start-up: loadRaw, recomputeDither, runLoop; stop ends the loop and the shimmer.
  void start();
  void stop();
  QString copyTuning();

 signals:
  void published(int token, int variant);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void runLoop();
  void shimmer();
  void publish(int token, int variant, std::map<std::string, QImage> images);
  bool appearanceIsDark() const;
  void buildTuner();
  void placeOverlays();

  platform::IScheduler& scheduler_;
  const platform::IClock& clock_;
  ArtworkWorker worker_;
  int index_ = 0;
  std::map<std::string, QImage> raw_;
  std::map<std::string, std::vector<QImage>> dithered_;
  WinkTuning tune_;
  bool tunerOpen_ = false;
  int ditherToken_ = 0;
  bool dark_ = false;
  bool started_ = false;
  platform::TimerId loopTimer_ = 0;
  platform::TimerId shimmerTimer_ = 0;
  TuningToggle* toggle_ = nullptr;
  TuningPanel* panel_ = nullptr;
  QScrollArea* panelArea_ = nullptr;
};

// The exit step's artwork: the mascot and nothing else.
class ExitContent : public QWidget {
  Q_OBJECT

 public:
  ExitContent(platform::IScheduler& scheduler, const platform::IClock& clock, QWidget* parent = nullptr);
  WinkCharacter* character() const { return character_; }

 private:
  WinkCharacter* character_;
};

// The window-background material under the onboarding's content: the window colour of the
// current palette, always drawn as active, inside the window's rounded surface.
class WindowBackgroundMaterial : public QWidget {
  Q_OBJECT

 public:
  static constexpr double kCornerRadius = 36;
  explicit WindowBackgroundMaterial(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace parly::ui
