// QMessageBox closes on every button; "Install and Restart" runs the box again so that the
// installation's progress and failure stay visible.
#include "parly_ui/changelog/update_alert.h"

#include <QGridLayout>
#include <QProgressBar>
#include <QPushButton>

#include "parly_app/shell/logging.h"
#include "parly_app/updates/updater.h"

namespace parly::ui {

// Wraps a message box whose texts, buttons and spinner follow the state of an update check, and
// runs that check to its end. The constructor adds every button once, and present then shows those
// the state asks for. runCheckAndInstall hands the box to the flow and blocks in the box's event
// loop until it closes on something other than the install button.
UpdateAlertBox::UpdateAlertBox(QWidget* parent) : box_(new QMessageBox(parent)) {
  box_->setIcon(QMessageBox::Information);
  box_->setWindowTitle(QStringLiteral("Parly"));
  ok_ = box_->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  install_ = box_->addButton(QStringLiteral("Install and Restart"), QMessageBox::AcceptRole);
  notNow_ = box_->addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
  spinner_ = new QProgressBar(box_);
  // An empty range makes the bar a busy indicator with no percentage.
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(16, 16);
  if (auto* grid = qobject_cast<QGridLayout*>(box_->layout())) {
    // The row count is the index of the first free row, so the spinner lands below the existing
    // content, across all columns.
    grid->addWidget(spinner_, grid->rowCount(), 0, 1, grid->columnCount(), Qt::AlignHCenter);
  }
}

UpdateAlertBox::~UpdateAlertBox() {
  delete box_.data();
}

void UpdateAlertBox::present(const app::UpdateAlertState& state) {
  // The spinner and the buttons are the box's children and go with it.
  if (!box_) return;
  using Buttons = app::UpdateAlertState::Buttons;
  box_->setText(QString::fromStdString(state.title));
  box_->setInformativeText(QString::fromStdString(state.text));
  spinner_->setVisible(state.spinner);
  ok_->setVisible(state.buttons == Buttons::ok);
  install_->setVisible(state.buttons == Buttons::installOrNotNow);
  notNow_->setVisible(state.buttons == Buttons::installOrNotNow);
  if (state.buttons == Buttons::installOrNotNow) box_->setDefaultButton(static_cast<QPushButton*>(install_));
  if (state.buttons == Buttons::ok) box_->setDefaultButton(static_cast<QPushButton*>(ok_));
  // The box sizes itself again when its texts change while it is shown.
  if (box_->isVisible()) box_->layout()->activate();
}

void runCheckAndInstall(QNetworkAccessManager& session) {
  static app::FileLogWriter log("updater.log");
  UpdateAlertBox alert;
  auto flow = app::CheckAndInstallFlow::create(std::make_unique<app::Updater>(session, log), alert,
                                               platform::systemClock(), platform::mainScheduler());
  // Started before exec, which blocks; later changes reach the box while exec runs its event loop.
  flow->start();
  for (;;) {
    alert.box().exec();
    if (alert.box().clickedButton() != alert.installButton()) break;
    flow->installConfirmed();
  }
  // `alert` is a local, so the flow lets go of it before it is destroyed.
  flow->detachAlert();
}

}  // namespace parly::ui
