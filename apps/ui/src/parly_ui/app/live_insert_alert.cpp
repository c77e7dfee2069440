// The live dictation's Accessibility alert.
#include "parly_ui/app/live_insert_alert.h"

#include <QMessageBox>
#include <QPointer>

#include "parly_ui/panels/window_centring.h"

namespace parly::ui {

QMessageBox* showLiveInsertAccessibilityAlert() {
  static QPointer<QMessageBox> open;
  if (!open) {
    open = new QMessageBox(QMessageBox::Warning, QStringLiteral("Parly"),
                           QString::fromUtf8(kLiveInsertAccessibilityAlertTitle), QMessageBox::Ok);
    open->setInformativeText(
        QStringLiteral("Typing into other applications needs an X11 session with the accessibility bus "
                       "(at-spi2-core) running. Start Parly in such a session and try again."));
    open->setWindowModality(Qt::ApplicationModal);
    open->setAttribute(Qt::WA_DeleteOnClose);
  }
  open->show();
  parlyCenterAndFocus(open);
  return open;
}

}  // namespace parly::ui
