/*
 * Lays out the switches in titled sections and ties each one to a setter of the model. A flip runs
 * the setter and then refresh, which copies the model's state back into the switches and the login
 * caption. What is shown therefore comes from the model and not from the click. A change made to
 * the model elsewhere appears only when refresh is called.
 */
#include "parly_ui/settings/general_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "parly_ui/kit/toggle.h"
#include "parly_ui/settings/controls.h"

namespace parly::ui {

GeneralTab::GeneralTab(app::SettingsModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* form = new GroupedForm(this);
  outer->addWidget(form);

  auto* startup = form->addSection(QStringLiteral("Startup"));
  launch_ = addToggle(startup, QStringLiteral("Launch at login"), {}, [this](bool v) { model_.setLaunchAtLogin(v); });
  loginStatus_ = settingsCaption({});
  loginStatus_->setObjectName(QStringLiteral("loginStatus"));
  startup->addWidget(loginStatus_);

  auto* behavior = form->addSection(QStringLiteral("Behaviour"));
  liveInsert_ =
      addToggle(behavior, QStringLiteral("Live Insert"),
                QStringLiteral("Text appears in the focused field as you speak. When disabled, pastes on stop."),
                [this](bool v) { model_.setLiveInsertEnabled(v); });
  sound_ = addToggle(behavior, QStringLiteral("Play sound"), QStringLiteral("Chirp on transcription start."),
                     [this](bool v) { model_.setPlayCaptureSounds(v); });

  auto* onboarding = form->addSection(QStringLiteral("Onboarding"));
  onboarding_ = addToggle(onboarding, QStringLiteral("Show onboarding on next launch"), {},
                          [this](bool v) { model_.setShowOnboardingNextLaunch(v); });
  form->finish();
  // Must come after the last addToggle and after loginStatus_ is made, because refresh uses all of
  // those pointers.
  refresh();
}

SwitchToggleView* GeneralTab::addToggle(QVBoxLayout* rows, const QString& title, const QString& captionText,
                                        std::function<void(bool)> write) {
  auto* row = new QHBoxLayout;
  auto* labels = new QVBoxLayout;
  labels->setSpacing(2);
  labels->addWidget(new QLabel(title));
  if (!captionText.isEmpty()) labels->addWidget(settingsCaption(captionText));
  row->addLayout(labels, 1);
  auto* state = new ToggleState(this);
  // The whole tab is read again, not just this switch, because a write can also change the login
  // caption.
  state->onChange = [this, write = std::move(write)](bool v) {
    write(v);
    refresh();
  };
  auto* view = new SwitchToggleView(state, 1.0, this);
  view->setAccessibleName(title);
  if (!captionText.isEmpty()) view->setAccessibleDescription(captionText);
  row->addWidget(view, 0, Qt::AlignVCenter);
  rows->addLayout(row);
  return view;
}

void GeneralTab::refresh() {
  const auto& s = model_.state();
  launch_->state()->setOn(s.launchAtLogin);
  liveInsert_->state()->setOn(s.liveInsertEnabled);
  sound_->state()->setOn(s.playCaptureSounds);
  onboarding_->state()->setOn(s.showOnboardingNextLaunch);
  loginStatus_->setText(QString::fromStdString(s.loginStatus));
  // An empty status hides the caption, so it leaves no blank line under the switch.
  loginStatus_->setVisible(!s.loginStatus.empty());
}

}  // namespace parly::ui
