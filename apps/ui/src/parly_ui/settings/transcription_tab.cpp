/*
 * Builds the settings page for transcription and keeps its widgets in step with the settings
 * model. User input goes from widget callbacks straight into the model's setters, and the refresh
 * functions read the model and the injected stores back into the widgets. The two rule lists ask
 * ruleRow for the content of a row; its fields report text and focus to the model, and applyFocus
 * carries the model's focus back to the widgets. The stores are watched from construction on,
 * while polling runs only between a show and a hide event.
 */
#include "parly_ui/settings/transcription_tab.h"
#include "parly_ui/kit/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "parly_app/mic_health/sound_input_settings.h"
#include "parly_ui/kit/symbols.h"
#include "parly_ui/kit/toggle.h"
#include "parly_ui/panels/tooltip.h"
#include "parly_ui/settings/controls.h"
#include "parly_ui/settings/editable_list_section.h"

namespace parly::ui {

namespace {
QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// The full colour comes from the Text role, which this function does not write, so a label dimmed
// by an earlier call can get it back.
void setSecondary(QLabel* l, bool secondary) {
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, secondary ? Theme::secondaryTextColor(p) : p.color(QPalette::Text));
  l->setPalette(p);
}

// Calls `action` for a click released on the watched widget.
class ClickFilter : public QObject {
 public:
  // The parent owns the filter. Here the parent is also the watched widget, so the two go away
  // together.
  ClickFilter(QObject* parent, std::function<void()> action) : QObject(parent), action_(std::move(action)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The event type alone is tested, so a release of any mouse button counts. The event is then
    // passed on, not consumed.
    if (event->type() == QEvent::MouseButtonRelease) action_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> action_;
};

// Focus arriving in a field, Return and Escape in it.
class FieldFilter : public QObject {
 public:
  // The field owns its filter. Either callback may be empty, which leaves that event entirely to
  // the field. Return is handled through the field's returnPressed signal in ruleRow.
  FieldFilter(QLineEdit* field, std::function<void()> focused, std::function<void()> escape)
      : QObject(field), focused_(std::move(focused)), escape_(std::move(escape)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn && focused_) focused_();
    // Returning true consumes Escape. Otherwise it would go on to the field and, as a line edit
    // does not use it, to the parent widgets.
    if (event->type() == QEvent::KeyPress && escape_ && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      escape_();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> focused_;
  std::function<void()> escape_;
};

struct QualityOption {
  const char* title;
  const char* description;
};
// The position in this array is the numeric value of ModelQualityPreference: the segmented
// control's index is cast to the enum, and refreshQuality casts it back to pick the description. A
// new or moved entry must keep both in the same order.
constexpr QualityOption kQualityOptions[] = {
    {"Auto", "Automatically picks the best for the moment."},
    {"Balanced", "Fast and light for everyday use."},
    {"Enhanced", "A step further, sharper and cleaner."},
};
}  // namespace

// Banner ---------------------------------------------------------------------------------------------

MicHealthSettingsBanner::MicHealthSettingsBanner(std::function<void()> action, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(12);
  auto* symbol = new SymbolView(QStringLiteral("waveform.badge.exclamationmark"), 20, SymbolWeight::regular, this);
  row->addWidget(symbol);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = new QLabel(this);
  QFont f = title_->font();
  f.setPointSizeF(Theme::points(13));
  f.setWeight(QFont::Medium);
  title_->setFont(f);
  subtitle_ = settingsCaption({}, this);
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  row->addLayout(texts, 1);
  row->addSpacing(8);
  fix_ = new QPushButton(QStringLiteral("&Fix"), this);
  QFont bf = fix_->font();
  bf.setPointSizeF(Theme::points(13));
  fix_->setFont(bf);
  fix_->setFixedSize(80, 28);
  parlyGlassButtonStyle(fix_, false);
  // The action is called without a check, so the caller must pass a callable one; an empty
  // std::function would throw on the click.
  connect(fix_, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
  row->addWidget(fix_);
}

// Changes the texts only. Whether the banner can be seen is decided in refreshBanner.
void MicHealthSettingsBanner::setWarning(const app::MicHealthWarning& warning) {
  title_->setText(qs(warning.title));
  subtitle_->setText(qs(warning.subtitle));
}

// Tab ------------------------------------------------------------------------------------------------

TranscriptionTab::TranscriptionTab(app::SettingsModel& model, Services services, QWidget* parent)
    : QWidget(parent), model_(model), services_(std::move(services)), poll_([&] {
        // Lets the poll use the tab's activity store unless it was given its own. This runs in the
        // member initialiser, so services_ must be declared before poll_, and the defaults set in
        // the constructor body do not apply yet: a null activity is handed on as null.
        auto s = services_.poll;
        if (!s.activity) s.activity = services_.activity;
        return s;
      }()) {
  // After these four lines the rest of the class uses these services without null checks. The
  // policy gets no default and stays optional, so it is tested wherever it is used.
  if (!services_.micHealth) services_.micHealth = &app::MicHealthStore::shared();
  if (!services_.activity) services_.activity = &app::ModelPrepareActivityStore::shared();
  if (!services_.openSoundInputSettings) services_.openSoundInputSettings = [] { app::SoundInputSettings::open(); };
  if (!services_.clock) services_.clock = &platform::systemClock();

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* form = new GroupedForm(this);
  outer->addWidget(form);

  auto* bannerRows = form->addSection({});
  banner_ = new MicHealthSettingsBanner([this] { services_.openSoundInputSettings(); });
  banner_->setObjectName(QStringLiteral("micHealthBanner"));
  bannerRows->addWidget(banner_);
  // Read only after addWidget, because the banner is created without a parent and gets one from
  // the layout. refreshBanner hides this box together with the banner, so no empty section is left
  // in the form.
  bannerBox_ = banner_->parentWidget();

  // Transcription: quality, pace, Refine.
  auto* rows = form->addSection(QStringLiteral("Transcription"));
  // One widget around the whole quality row and its description, so that refreshQuality can hide
  // them together.
  qualityBlock_ = new QWidget;
  auto* q = new QVBoxLayout(qualityBlock_);
  q->setContentsMargins(0, 0, 0, 0);
  q->setSpacing(6);
  auto* qRow = new QHBoxLayout;
  qRow->setSpacing(0);
  auto* labelColumn = new QWidget;
  // The same width as the Pace label, so both controls start at the same edge. As the width is
  // fixed, the progress ring can come and go inside this column without moving the segmented
  // control.
  labelColumn->setFixedWidth(200);
  auto* lc = new QHBoxLayout(labelColumn);
  lc->setContentsMargins(0, 0, 0, 0);
  lc->setSpacing(0);
  lc->addWidget(new QLabel(QStringLiteral("Quality")));
  lc->addStretch(1);
  // The holder carries the ring's right margin, so hiding it removes the gap as well as the ring.
  ringHolder_ = new QWidget;
  auto* rh = new QHBoxLayout(ringHolder_);
  rh->setContentsMargins(0, 0, 10, 0);
  ring_ = new CircularProgressView;
  ring_->setFixedSize(13, 13);
  rh->addWidget(ring_);
  lc->addWidget(ringHolder_);
  qRow->addWidget(labelColumn);
  std::vector<QString> qualityTitles;
  for (const auto& option : kQualityOptions) qualityTitles.push_back(QString::fromUtf8(option.title));
  quality_ = new StretchableSegmentedControl(qualityTitles);
  // Writes the choice first and then redraws from the model, so the description and the
  // preparation ring belong to the new choice.
  quality_->onSelect = [this](int index) {
    model_.setModelQualityPreference(static_cast<app::ModelQualityPreference>(index));
    refreshQuality();
  };
  qRow->addWidget(quality_, 1);
  q->addLayout(qRow);
  qualityDescription_ = settingsCaption({});
  q->addWidget(qualityDescription_);
  rows->addWidget(qualityBlock_);

  auto* paceRow = new QHBoxLayout;
  paceRow->setSpacing(0);
  auto* paceLabel = new QLabel(QStringLiteral("Pace"));
  paceLabel->setFixedWidth(200);
  paceLabel->setContentsMargins(0, 2, 0, 0);
  paceRow->addWidget(paceLabel, 0, Qt::AlignTop);
  auto* paceColumn = new QVBoxLayout;
  paceColumn->setSpacing(4);
  pace_ = new StretchableSlider(0, 2, 1.0);
  pace_->setAccessibleName(QStringLiteral("Pace"));
  // What the three paces mean, for the eye (the tooltip) and the ear (the description).
  const QString paceHelp = QStringLiteral(
      "How soon the words appear while you speak: Moderate waits a little longer and makes the fewest "
      "corrections, Blitz shows each word soonest.");
  pace_->setAccessibleDescription(paceHelp);
  paceLabel->setToolTip(paceHelp);
  pace_->setToolTip(paceHelp);
  // The raw slider value is turned into a pace for the model, and refreshPace then sets the slider
  // to that pace's own position. A value between two paces therefore does not stay on the slider.
  pace_->onValueChanged = [this](double v) {
    model_.setTranscriptionPace(app::transcriptionPaceFromSlider(v));
    refreshPace();
  };
  pace_->onEditingChanged = [this](bool editing) { model_.setTranscriptionPaceEditing(editing); };
  paceColumn->addWidget(pace_);
  auto* names = new QHBoxLayout;
  names->setSpacing(0);
  // The order follows the slider positions 0, 1 and 2, since refreshPace compares the label's
  // index with the position. Equal stretch with left, centre and right alignment puts the names
  // under the two ends and the middle.
  const char* paceNames[] = {"Moderate", "Quick", "Blitz"};
  const Qt::Alignment aligns[] = {Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignRight};
  for (int i = 0; i < 3; ++i) {
    paceLabels_[i] = new QLabel(QString::fromUtf8(paceNames[i]));
    QFont f = paceLabels_[i]->font();
    f.setPointSizeF(Theme::points(11));
    paceLabels_[i]->setFont(f);
    paceLabels_[i]->setAlignment(aligns[i] | Qt::AlignVCenter);
    names->addWidget(paceLabels_[i], 1);
  }
  paceColumn->addLayout(names);
  paceRow->addLayout(paceColumn, 1);
  rows->addLayout(paceRow);

  auto* refineRow = new QHBoxLayout;
  auto* refineLabels = new QVBoxLayout;
  refineLabels->setSpacing(2);
  refineLabels->addWidget(new QLabel(QStringLiteral("Refine")));
  refineLabels->addWidget(settingsCaption(QStringLiteral("Second pass for extra improvements.")));
  refineRow->addLayout(refineLabels, 1);
  auto* refineState = new ToggleState(this);
  refineState->onChange = [this](bool v) { model_.setFinalRecomputeEnabled(v); };
  refine_ = new SwitchToggleView(refineState, 1.0, this);
  refine_->setAccessibleName(QStringLiteral("Refine"));
  refine_->setAccessibleDescription(QStringLiteral("Second pass for extra improvements."));
  refineRow->addWidget(refine_, 0, Qt::AlignVCenter);
  rows->addLayout(refineRow);

  // The two rule editors.
  struct SectionTexts {
    const char* title;
    const char* first;
    const char* firstTip;
    const char* second;
    const char* secondTip;
    const char* add;
    const char* help;
  };
  const SectionTexts texts[] = {
      {"Replacements", "Phrase", "Canonical text that Parly should write", "Heard as",
       "Optional comma-separated phrases that might be misheard", "Add Replacement",
       "List the canonical spelling of words commonly butchered. Optionally add comma-separated phrases that might be "
       "misheard."},
      {"Expansions", "Trigger", "Short phrase to expand after replacements", "Text",
       "Text inserted when the trigger is heard", "Add Expansion",
       "Expand short triggers into longer text after replacements run."},
  };
  // Both editors share this code: pass 0 builds Replacements and pass 1 Expansions. The callbacks
  // capture isReplacements by value, so each list keeps talking to its own half of the model.
  for (int s = 0; s < 2; ++s) {
    const bool isReplacements = s == 0;
    const auto& t = texts[s];
    auto* section = form->addSection(QString::fromUtf8(t.title));
    section->setContentsMargins(0, 8, 0, 8);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(8, 0, 8, 0);
    header->setSpacing(12);
    auto* first = new QLabel(QString::fromUtf8(t.first));
    // Matches the width of the first column in ruleRow, in both its editing and its display form.
    // Change all three together or the headings no longer line up.
    first->setFixedWidth(130);
    auto* second = new QLabel(QString::fromUtf8(t.second));
    for (auto* l : {first, second}) {
      QFont f = l->font();
      f.setPointSizeF(Theme::points(13));
      l->setFont(f);
    }
    tooltip(first, QString::fromUtf8(t.firstTip), 1.0);
    tooltip(second, QString::fromUtf8(t.secondTip), 1.0);
    header->addWidget(first);
    header->addWidget(second);
    header->addStretch(1);
    section->addLayout(header);
    auto binding = isReplacements ? model_.replacementListBinding() : model_.expansionListBinding();
    auto* list = new EditableListSection(
        binding,
        [this, isReplacements](const std::string& id, int, bool selected, bool editing) {
          return ruleRow(isReplacements, id, selected, editing);
        },
        QString::fromUtf8(t.add), QStringLiteral("Remove Selected"), EditableListSection::Layout{}, *services_.clock);
    list->setObjectName(isReplacements ? QStringLiteral("replacementList") : QStringLiteral("expansionList"));
    // When the list reports a change, the focus kept in the model is applied to the fields that
    // exist now.
    list->onChanged = [this] { applyFocus(); };
    section->addWidget(list);
    auto* help = settingsCaption(QString::fromUtf8(t.help));
    // A click on the help text clears the focus value of this list alone, then schedules a rebuild
    // so its rows follow the model's editing state.
    help->installEventFilter(new ClickFilter(help, [this, isReplacements, list] {
      if (isReplacements) {
        model_.setReplacementFocus(std::nullopt);
      } else {
        model_.setExpansionFocus(std::nullopt);
      }
      list->scheduleRebuild();
    }));
    section->addWidget(help);
    (isReplacements ? replacements_ : expansions_) = list;
    (isReplacements ? replacementHelp_ : expansionHelp_) = help;
  }
  form->finish();

  connect(services_.micHealth, &app::MicHealthStore::statusChanged, this, [this] { refreshBanner(); });
  connect(services_.activity, &app::ModelPrepareActivityStore::changed, this, [this] { refreshQuality(); });
  // Without a policy there is nothing to watch, and refreshQuality keeps the quality block hidden.
  if (services_.policy) {
    connect(services_.policy, &app::ModelTierUIPolicyStore::changed, this, [this] { refreshQuality(); });
  }
  // Must stay last: it touches the controls and both lists, and a rebuild can lead back into
  // ruleRow and applyFocus, which use the list members assigned above.
  refresh();
}

// Makes the content of one rule row: two line edits when editing, otherwise two labels. The widget
// is returned without a parent, so the caller has to take it over. The callbacks copy the id,
// because the reference is only good during this call.
QWidget* TranscriptionTab::ruleRow(bool replacements, const std::string& id, bool selected, bool editing) {
  auto* content = new QWidget;
  auto* l = new QHBoxLayout(content);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(12);
  const std::string first = replacements ? model_.replacementTerm(id) : model_.expansionTrigger(id);
  const std::string second = replacements ? model_.replacementAliases(id) : model_.expansionText(id);
  if (editing) {
    auto* a = new QLineEdit(qs(first));
    auto* b = new QLineEdit(qs(second));
    a->setPlaceholderText(replacements ? QStringLiteral("Phrase") : QStringLiteral("Trigger"));
    b->setPlaceholderText(replacements ? QStringLiteral("comma separated") : QStringLiteral("Text"));
    a->setFixedWidth(130);
    for (auto* f : {a, b}) f->setFrame(false);
    auto focusOf = [id](app::RuleField field) { return app::RuleFieldFocus{field, id}; };
    auto setFocusValue = [this, replacements](std::optional<app::RuleFieldFocus> focus) {
      if (replacements) {
        model_.setReplacementFocus(std::move(focus));
      } else {
        model_.setExpansionFocus(std::move(focus));
      }
    };
    // Shared by Escape and Return in the second field. It runs inside one of that field's own
    // events, and asks for the list's update through scheduleRebuild where refresh() calls
    // rebuild() directly.
    auto endEditing = [this, replacements] {
      if (replacements) {
        model_.replacementEndEditing();
        replacements_->scheduleRebuild();
      } else {
        model_.expansionEndEditing();
        expansions_->scheduleRebuild();
      }
    };
    a->installEventFilter(new FieldFilter(a, [=] { setFocusValue(focusOf(app::RuleField::first)); }, {}));
    b->installEventFilter(new FieldFilter(
        b, [=] { setFocusValue(focusOf(app::RuleField::second)); }, endEditing));
    // textEdited fires for the user's typing but not for setText, so filling a field from code
    // does not write back to the model. Each edit is stored under the rule's id, not its place in
    // the list.
    connect(a, &QLineEdit::textEdited, this, [this, replacements, id](const QString& text) {
      if (replacements) {
        model_.setReplacementTerm(id, text.toStdString());
      } else {
        model_.setExpansionTrigger(id, text.toStdString());
      }
    });
    connect(b, &QLineEdit::textEdited, this, [this, replacements, id](const QString& text) {
      if (replacements) {
        model_.setReplacementAliases(id, text.toStdString());
      } else {
        model_.setExpansionText(id, text.toStdString());
      }
    });
    // The model decides what Return does here and may move its focus value; applyFocus then brings
    // the widgets into line with it.
    connect(a, &QLineEdit::returnPressed, this, [this, replacements, id] {
      if (replacements) {
        model_.replacementReturnInFirstField(id);
      } else {
        model_.expansionReturnInFirstField(id);
      }
      applyFocus();
    });
    connect(b, &QLineEdit::returnPressed, this, endEditing);
    l->addWidget(a);
    l->addWidget(b, 1);
    auto& fields = replacements ? replacementFields_ : expansionFields_;
    // Registers the fields under the id and 0 or 1 for first or second, which is how applyFocus
    // finds them. A later build of the same row overwrites its entries; entries of other rows stay
    // in the map.
    fields[{id, 0}] = a;
    fields[{id, 1}] = b;
  } else {
    auto* a = new QLabel(qs(first));
    a->setFixedWidth(130);
    auto* b = new QLabel;
    // Only the label's text is cut, to 220 pixels; the full text stays in the model and appears
    // when the row is edited.
    b->setText(b->fontMetrics().elidedText(qs(second), Qt::ElideRight, 220));
    for (auto* t : {a, b}) {
      QPalette p = t->palette();
      p.setColor(QPalette::WindowText, selected ? p.color(QPalette::HighlightedText) : p.color(QPalette::Text));
      t->setPalette(p);
      // Lets clicks fall through the labels to the widget beneath them.
      t->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    l->addWidget(a);
    l->addWidget(b, 1);
  }
  l->addStretch(0);
  return content;
}

// Leaves the rule lists alone, so a field being edited keeps its widget. refresh() also rebuilds
// the lists.
void TranscriptionTab::refreshControls() {
  refreshBanner();
  refreshQuality();
  refreshPace();
  refine_->state()->setOn(model_.state().finalRecomputeEnabled);
}

// Gives a field only for the rule being edited, since the map can still hold entries from rows
// edited earlier. The result is also null when the widget has since been destroyed, so callers
// must check it.
QLineEdit* TranscriptionTab::replacementField(const std::string& id, int field) const {
  if (model_.state().editingReplacementID != id) return nullptr;
  const auto it = replacementFields_.find({id, field});
  return it == replacementFields_.end() ? nullptr : it->second.data();
}

// The counterpart of replacementField for expansions, with the same null results.
QLineEdit* TranscriptionTab::expansionField(const std::string& id, int field) const {
  if (model_.state().editingExpansionID != id) return nullptr;
  const auto it = expansionFields_.find({id, field});
  return it == expansionFields_.end() ? nullptr : it->second.data();
}

void TranscriptionTab::applyFocus() {
  // The widgets follow the focus values the model keeps.
  const auto& s = model_.state();
  // If both focus values are set, the one for replacements wins.
  if (s.focusedReplacementField) {
    if (auto* f = replacementField(s.focusedReplacementField->id,
                                   s.focusedReplacementField->field == app::RuleField::first ? 0 : 1)) {
      // Focusing a field can trigger its FieldFilter, which writes the focus into the model again;
      // a field that already has the focus is left alone.
      if (!f->hasFocus()) f->setFocus(Qt::OtherFocusReason);
    }
  } else if (s.focusedExpansionField) {
    if (auto* f = expansionField(s.focusedExpansionField->id,
                                 s.focusedExpansionField->field == app::RuleField::first ? 0 : 1)) {
      if (!f->hasFocus()) f->setFocus(Qt::OtherFocusReason);
    }
  }
  // Editing ended through the focus rule: show the rows in display mode.
  for (auto* list : {replacements_, expansions_}) {
    for (auto* row : list->rows()) {
      const bool editing =
          list == replacements_ ? s.editingReplacementID == row->id() : s.editingExpansionID == row->id();
      // The textBackground fill marks a row built for editing. If a row has it but the model's
      // editing id is now another or none, true differs from false and the list is rebuilt. One
      // mismatch is enough, as the rebuild covers the whole list; the break leaves the inner loop
      // only, so the other list is still checked.
      if ((row->fill() == app::RowFill::textBackground) != editing) {
        list->scheduleRebuild();
        break;
      }
    }
  }
}

void TranscriptionTab::refresh() {
  refreshControls();
  replacements_->rebuild();
  expansions_->rebuild();
}

void TranscriptionTab::refreshBanner() {
  const auto warning = app::MicHealthPolicy::settingsWarning(services_.micHealth->status());
  // The texts are set before the banner is shown, so it does not appear with those of an earlier
  // warning.
  if (warning) banner_->setWarning(*warning);
  banner_->setVisible(warning.has_value());
  if (bannerBox_) bannerBox_->setVisible(warning.has_value());
}

void TranscriptionTab::refreshQuality() {
  const auto& s = model_.state();
  const bool visible = services_.policy && services_.policy->qualityControlVisible();
  qualityBlock_->setVisible(visible);
  // The value indexes kQualityOptions unchecked, so it must lie between 0 and 2. A value of 1, for
  // example, selects Balanced and shows "Fast and light for everyday use."
  const int index = static_cast<int>(s.modelQualityPreference);
  quality_->setSelectedIndex(index);
  qualityDescription_->setText(QString::fromUtf8(kQualityOptions[index].description));
  const auto presentation = app::modelPreparePresentation(services_.activity->snapshot(), s.modelQualityPreference);
  ringHolder_->setVisible(presentation.isPreparing);
  // Preparation without a known progress is drawn as an empty ring.
  ring_->setProgress(presentation.progress.value_or(0.0));
  // The ring gets a new tooltip only when its text changes.
  const QString tip = qs(app::modelPrepareTooltip(presentation));
  // The dynamic property remembers the last text applied. This return skips the rest of the
  // function, so any further refresh work belongs above it.
  if (ring_->property("prepareTooltip").toString() == tip) return;
  ring_->setProperty("prepareTooltip", tip);
  replaceTooltip(ring_, tip);
}

void TranscriptionTab::refreshPace() {
  const auto pace = model_.state().transcriptionPace;
  pace_->setDoubleValue(app::sliderPosition(pace));
  // At position 1, for example, Moderate and Blitz are dimmed and Quick keeps the full text
  // colour.
  for (int i = 0; i < 3; ++i) setSecondary(paceLabels_[i], i != app::sliderPosition(pace));
}

void TranscriptionTab::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  poll_.start();
}

void TranscriptionTab::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A stacked widget hides the pages that are not selected, so polling stops on a change of tab as
  // well as when the window closes.
  poll_.stop();
}

}  // namespace parly::ui
