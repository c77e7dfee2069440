/*
 * Builds the shortcut step and keeps its preset menu and optional recorder showing what the
 * onboarding model holds. A choice in either goes to the model first, then reload() refills the
 * menu and refreshes the recorder from it, so the model stays the one source of the binding. Menu
 * commits and the end of a recording are handled in zero-delay scheduler tasks rather than inside
 * the widget's own callback. On a chords-only session the constructor replaces a double-tap preset
 * before the first reload(), which leaves such rows out and could not select one.
 */
#include "parly_ui/onboarding/hotkey_step.h"
#include "parly_ui/kit/theme.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "parly_app/hotkeys/hotkey_preset.h"
#include "parly_app/hotkeys/session_shortcut_guidance.h"
#include "parly_ui/kit/committing_combo_box.h"
#include "parly_ui/kit/shortcut_recorder.h"

namespace parly::ui {

namespace {
// The controls are drawn 1.1 times their nominal 280 x 40.
constexpr int kControlWidth = 308;
constexpr int kRecorderHeight = 44;
}  // namespace

HotkeyStepBody::HotkeyStepBody(app::OnboardingModel& model, platform::IShortcutRegistry* registry,
                               platform::IScheduler& scheduler, platform::ShortcutBackend shortcuts, QWidget* parent)
    : QWidget(parent),
      model_(model),
      scheduler_(scheduler),
      menu_(new CommittingComboBox),
      chordsOnly_(app::chordsOnly(shortcuts)) {
  // Wayland shows no application a double tap: the default one becomes the chord preset, and the
  // menu offers no double taps.
  if (chordsOnly_ && app::isDoubleTap(model_.selectedOnboardingHotkeyPreset()))
    model_.applyOnboardingHotkeyPreset(app::HotkeyPreset::commandSpace);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* text = new QLabel(QString::fromStdString(app::onboardingShortcutText(shortcuts)));
  text->setObjectName("onboarding-shortcut-text");
  text_ = text;
  auto font = text->font();
  font.setPointSizeF(Theme::points(15));
  text->setFont(font);
  text->setWordWrap(true);
  text->setForegroundRole(QPalette::PlaceholderText);
  v->addWidget(text);
  v->addStretch();

  // Widgets added to this layout have no parent yet. They get this step as parent, and so an
  // owner, when v takes the layout near the end of the constructor.
  auto* controls = new QVBoxLayout;
  controls->setSpacing(10);
  menu_->setObjectName("onboarding-preset-menu");
  menu_->setFixedWidth(kControlWidth);
  auto menuFont = menu_->font();
  menuFont.setPointSizeF(Theme::points(14));
  menu_->setFont(menuFont);
  menu_->setAccessibleName(QStringLiteral("Shortcut"));
  // A committed choice applies; "Customise..." starts the recorder and the old shortcut stays
  // until a new one is recorded.
  menu_->onCommit = [this](int index) {
    // The item data holds the preset's index, not the row number, because separators and left-out
    // double taps shift the rows. It is read before the task is scheduled, so a rebuilt menu
    // cannot change which preset was chosen.
    const auto preset = app::onboarding_shortcuts::presetFromIndex(menu_->itemData(index).toInt());
    // Deferred: the menu is rebuilt by the change it makes.
    scheduler_.schedule(std::chrono::milliseconds(0), [this, preset] {
      // The early return leaves the model and the menu as they are; the recorder's callbacks bring
      // both up to date later. Without a recorder the custom preset is applied like any other.
      if (preset == app::HotkeyPreset::custom && recorder_) {
        recorder_->startRecording();
        return;
      }
      model_.applyOnboardingHotkeyPreset(preset);
      reload();
    });
  };
  controls->addWidget(menu_, 0, Qt::AlignHCenter);
  if (registry) {
    const auto name = app::onboarding_shortcuts::recorderName(model_.hotkeyEntry().id);
    recorder_ = new ShortcutRecorder(name, *registry);
    recorder_->setObjectName("onboarding-shortcut-recorder");
    recorder_->setFixedSize(kControlWidth, kRecorderHeight);
    auto recorderFont = recorder_->font();
    recorderFont.setPointSizeF(Theme::points(14));
    recorder_->setFont(recorderFont);
    recorder_->setAccessibleName(QStringLiteral("Record Shortcut"));
    // The optional is passed on even when empty. The reload then moves the menu to whichever
    // preset the model reports for the new binding.
    recorder_->onChange = [this](std::optional<platform::RecordedShortcut> shortcut) {
      model_.saveRecordedShortcut(shortcut);
      reload();
    };
    // A recording ended without a new combination shows the shortcut kept.
    recorder_->onRecordingChanged = [this](bool recording) {
      if (recording) return;
      // The QPointer reads null once the step is destroyed, so a task that runs late does nothing.
      scheduler_.schedule(std::chrono::milliseconds(0), [self = QPointer<HotkeyStepBody>(this)] {
        if (self) self->reload();
      });
    };
    // Centred, then 5 to the left.
    auto* row = new QHBoxLayout;
    // The equal stretches centre the recorder in the width left by the right margin of 10, which
    // moves its centre by half of that, 10 / 2 = 5.
    row->setContentsMargins(0, 0, 10, 0);
    row->addStretch();
    row->addWidget(recorder_);
    row->addStretch();
    controls->addLayout(row);
  }
  // Both the guidance and its command must be present; otherwise the label and the button stay
  // null, as the accessors report.
  if (const auto guidance =
          app::shortcutGuidance(shortcuts, model_.hotkeyEntry().id, app::runningShortcutProgramWord());
      guidance && guidance->command) {
    const QString commandText = QString::fromStdString(*guidance->command);
    command_ = new QLabel(commandText);
    command_->setObjectName("onboarding-shortcut-command");
    // Plain text keeps QLabel from reading characters such as < as markup, so the command shown is
    // the one copied.
    command_->setTextFormat(Qt::PlainText);
    command_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(Theme::points(14));
    command_->setFont(mono);
    copyCommand_ = new QPushButton("Copy");
    copyCommand_->setObjectName("onboarding-copy-shortcut-command");
    // Tab reaches the button, but a click does not take the focus from another widget.
    copyCommand_->setFocusPolicy(Qt::TabFocus);
    connect(copyCommand_, &QPushButton::clicked, this,
            [commandText] { QGuiApplication::clipboard()->setText(commandText); });
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch();
    row->addWidget(command_);
    row->addWidget(copyCommand_);
    row->addStretch();
    controls->addLayout(row);
  }
  v->addLayout(controls);
  v->addStretch();
  reload();
}

void HotkeyStepBody::reload() {
  // Clearing, filling and selecting would otherwise emit index changes that no user made.
  const QSignalBlocker quiet(menu_);
  menu_->clear();
  // Stays -1 when no row matches the current preset, which leaves the menu without a selection.
  int selected = -1;
  const auto current = app::onboarding_shortcuts::presetIndex(model_.selectedOnboardingHotkeyPreset());
  // Without the double taps a separator only goes between two rows that stay.
  bool separatorDue = false;
  for (const auto& row : model_.onboardingHotkeyPresetMenuItems()) {
    if (!row.preset) {
      if (chordsOnly_) {
        // A separator is only remembered here and inserted before the next kept row. For the rows
        // double tap, separator, chord, separator, double tap, the first separator is dropped
        // because the count is 0, the second because no kept row follows, so only the chord
        // remains.
        separatorDue = menu_->count() > 0;
      } else {
        menu_->insertSeparator(menu_->count());
      }
      continue;
    }
    if (chordsOnly_ && app::isDoubleTap(*row.preset)) continue;
    if (separatorDue) {
      menu_->insertSeparator(menu_->count());
      separatorDue = false;
    }
    const auto index = app::onboarding_shortcuts::presetIndex(*row.preset);
    // The count before the insertion is the position the new row will get, separators included.
    if (index == current) selected = menu_->count();
    menu_->addItem(QString::fromStdString(row.label), index);
  }
  menu_->setCurrentIndex(selected);
  if (recorder_) recorder_->refresh();
}

}  // namespace parly::ui
