// The modal check-and-install alert of the update flow as a message box: a small indeterminate
// progress bar while checking, then the result, and "Install and Restart" / "Not Now" when a newer
// release exists. The menu's update prompt and the settings' manual check both use it.
#pragma once

#include <QMessageBox>
#include <QPointer>

#include "parly_app/updates/check_and_install_flow.h"

class QNetworkAccessManager;
class QProgressBar;

namespace parly::ui {

class UpdateAlertBox final : public app::IUpdateAlert {
 public:
  explicit UpdateAlertBox(QWidget* parent = nullptr);
  ~UpdateAlertBox() override;

  void present(const app::UpdateAlertState& state) override;

  QMessageBox& box() { return *box_; }
  QProgressBar* spinner() const { return spinner_; }
  QAbstractButton* okButton() const { return ok_; }
  QAbstractButton* installButton() const { return install_; }
  QAbstractButton* notNowButton() const { return notNow_; }

 private:
  QPointer<QMessageBox> box_;
  QPointer<QProgressBar> spinner_;
  QAbstractButton* ok_ = nullptr;
  QAbstractButton* install_ = nullptr;
  QAbstractButton* notNow_ = nullptr;
};

// Runs the whole flow in its own modal alert and returns when the user has closed it; an
// installation the user agreed to goes on after that (and quits the application).
void runCheckAndInstall(QNetworkAccessManager& session);

}  // namespace parly::ui
