/*
 * Builds the settings page once in the constructor and fills in its current values through
 * refresh(). The switch writes a change straight to the settings model, while the button runs the
 * stored check callback, which falls back to the application's own check-and-install when the
 * caller gave none. Channel and version are read from the build information, not from the model.
 * refresh() uses the switch and both value labels, so the constructor calls it last.
 */
#include "parly_ui/settings/updates_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "parly_app/shell/app_build_info.h"
#include "parly_ui/changelog/update_alert.h"
#include "parly_ui/kit/toggle.h"
#include "parly_ui/settings/controls.h"

namespace parly::ui {

// Lowercases everything first, then raises the first character after whitespace: "PRE release"
// becomes "Pre Release". Only whitespace starts a word, so "pre-release" becomes "Pre-release".
QString capitalisedWords(const QString& text) {
  QString out = text.toLower();
  bool start = true;
  for (auto& c : out) {
    if (c.isSpace()) {
      start = true;
    } else if (start) {
      c = c.toUpper();
      start = false;
    }
  }
  return out;
}

UpdatesTab::UpdatesTab(app::SettingsModel& model, std::function<void()> checkForUpdates, QWidget* parent)
    : QWidget(parent), model_(model), checkForUpdates_(std::move(checkForUpdates)) {
  if (!checkForUpdates_) {
    // The static network manager is created by the first check and outlives this tab, so later
    // tabs share it.
    checkForUpdates_ = [] {
      static QNetworkAccessManager session;
      runCheckAndInstall(session);
    };
  }
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* form = new GroupedForm(this);
  outer->addWidget(form);

  auto* automatic = form->addSection(QStringLiteral("Automatic Updates"));
  auto* toggleRow = new QHBoxLayout;
  toggleRow->addWidget(new QLabel(QStringLiteral("Check for updates automatically")), 1);
  auto* state = new ToggleState(this);
  state->onChange = [this](bool v) { model_.setAutoCheckUpdates(v); };
  autoCheck_ = new SwitchToggleView(state, 1.0, this);
  autoCheck_->setAccessibleName(QStringLiteral("Check for updates automatically"));
  toggleRow->addWidget(autoCheck_);
  automatic->addLayout(toggleRow);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch(1);
  checkNow_ = new QPushButton(QStringLiteral("&Check for Updates Now"));
  connect(checkNow_, &QPushButton::clicked, this, [this] { checkForUpdates_(); });
  buttonRow->addWidget(checkNow_);
  automatic->addLayout(buttonRow);
  automatic->addWidget(
      settingsCaption(QStringLiteral("Parly installs an update only when its digital signature proves it comes from "
                                     "us. Parly does not collect analytics.")));

  auto* version = form->addSection(QStringLiteral("Version"));
  // `value` is a reference to the member pointer, so each call also sets channel_ or version_,
  // which refresh() needs.
  auto labelled = [version](const QString& label, QLabel*& value) {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(label));
    row->addStretch(1);
    value = new QLabel;
    row->addWidget(value);
    version->addLayout(row);
  };
  labelled(QStringLiteral("Channel"), channel_);
  labelled(QStringLiteral("Current version"), version_);
  form->finish();
  refresh();
}

void UpdatesTab::refresh() {
  autoCheck_->state()->setOn(model_.state().autoCheckUpdates);
  channel_->setText(capitalisedWords(QString::fromStdString(app::AppBuildInfo::releaseChannel())));
  version_->setText(QString::fromStdString(app::AppBuildInfo::version()));
}

}  // namespace parly::ui
