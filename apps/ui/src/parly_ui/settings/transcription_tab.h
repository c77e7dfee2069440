// The Transcription tab: the microphone banner with "Fix" while the input sounds wrong, the model
// quality (only when the tier policy allows it, with a small ring while the chosen tier is being
// prepared), the pace slider, "Refine", and the Replacements and Expansions editors. The
// preparation poll runs while the tab is on screen.
#pragma once

#include <QPointer>
#include <QWidget>
#include <map>
#include <functional>

#include "parly_app/mic_health/mic_health_store.h"
#include "parly_app/settings_window/model_tier_status.h"
#include "parly_app/settings_window/settings_model.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace parly::ui {

class CircularProgressView;
class EditableListSection;
class StretchableSegmentedControl;
class StretchableSlider;
class SwitchToggleView;

// The banner row: the warning symbol, title and subtitle, and "Fix".
class MicHealthSettingsBanner : public QWidget {
  Q_OBJECT
 public:
  MicHealthSettingsBanner(std::function<void()> action, QWidget* parent = nullptr);
  void setWarning(const app::MicHealthWarning& warning);
  QLabel* title() const { return title_; }
  QLabel* subtitle() const { return subtitle_; }
  QPushButton* fixButton() const { return fix_; }

 private:
  QLabel* title_;
  QLabel* subtitle_;
  QPushButton* fix_;
};

class TranscriptionTab : public QWidget {
  Q_OBJECT

 public:
  struct Services {
    app::ModelTierUIPolicyStore* policy = nullptr;
    app::MicHealthStore* micHealth = nullptr;            // the shared store when null
    app::ModelPrepareActivityStore* activity = nullptr;  // the shared store when null
    app::ModelPreparePollServices poll;                  // the poll's stores and clock
    std::function<void()> openSoundInputSettings;        // SoundInputSettings when unset
    const platform::IClock* clock = nullptr;             // the double clicks; the system clock when null
  };

  TranscriptionTab(app::SettingsModel& model, Services services, QWidget* parent = nullptr);

  // Shows the model's state again, rows included.
  void refresh();
  // The controls only: the rows, and a field being typed into, stay.
  void refreshControls();

  MicHealthSettingsBanner* banner() const { return banner_; }
  QWidget* qualityBlock() const { return qualityBlock_; }
  StretchableSegmentedControl* qualityControl() const { return quality_; }
  QLabel* qualityDescription() const { return qualityDescription_; }
  CircularProgressView* prepareRing() const { return ring_; }
  StretchableSlider* paceSlider() const { return pace_; }
  QLabel* paceLabel(int index) const { return paceLabels_[index]; }
  SwitchToggleView* refineSwitch() const { return refine_; }
  EditableListSection* replacementList() const { return replacements_; }
  EditableListSection* expansionList() const { return expansions_; }
  QLabel* replacementHelp() const { return replacementHelp_; }
  app::ModelPreparePoll& poll() { return poll_; }
  // The field of a row in edit mode (0 first, 1 second); null when the row is not edited.
  QLineEdit* replacementField(const std::string& id, int field) const;
  QLineEdit* expansionField(const std::string& id, int field) const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refreshBanner();
  void refreshQuality();
  void refreshPace();
  void applyFocus();
  QWidget* ruleRow(bool replacements, const std::string& id, bool selected, bool editing);

  app::SettingsModel& model_;
  Services services_;
  app::ModelPreparePoll poll_;
  MicHealthSettingsBanner* banner_;
  QWidget* bannerBox_ = nullptr;
  QWidget* qualityBlock_;
  StretchableSegmentedControl* quality_;
  QLabel* qualityDescription_;
  CircularProgressView* ring_;
  QWidget* ringHolder_;
  StretchableSlider* pace_;
  QLabel* paceLabels_[3];
  SwitchToggleView* refine_;
  EditableListSection* replacements_;
  EditableListSection* expansions_;
  QLabel* replacementHelp_;
  QLabel* expansionHelp_;
  std::map<std::pair<std::string, int>, QPointer<QLineEdit>> replacementFields_;
  std::map<std::pair<std::string, int>, QPointer<QLineEdit>> expansionFields_;
};

}  // namespace parly::ui
