// The live dictation's Accessibility alert.
#include "parly_ui/app/live_insert_alert.h"

#include <QMessageBox>
#include <QPointer>

#include "parly_app/hotkeys/session_shortcut_guidance.h"
#include "parly_ui/panels/window_centring.h"

namespace parly::ui {

// Modal to the application yet opened with show(), so the caller gets control back at once. The
// static QPointer empties itself when WA_DeleteOnClose deletes the dismissed box, and the next
// call then builds a new one. `session` is read only while building: a call that finds the box
// still open raises it with its first text. Without a session, the desktop's own backends are
// looked up.
QMessageBox* showLiveInsertAccessibilityAlert(std::optional<platform::SessionBackends> session) {
  static QPointer<QMessageBox> open;
  if (!open) {
    open = new QMessageBox(QMessageBox::Warning, QStringLiteral("Parly"),
                           QString::fromUtf8(kLiveInsertAccessibilityAlertTitle), QMessageBox::Ok);
    open->setInformativeText(
        QString::fromStdString(app::liveInsertAccessibilityText(session ? *session : platform::sessionBackends())));
    open->setWindowModality(Qt::ApplicationModal);
    open->setAttribute(Qt::WA_DeleteOnClose);
  }
  open->show();
  parlyCenterAndFocus(open);
  return open;
}

// One box serves every notice. The texts are set outside the creation branch, so a second notice
// replaces the words of a box that is still open, for screen readers too. Being non-modal, it
// leaves the other windows usable.
QMessageBox* showDictationNotice(const app::DictationNotice& notice) {
  static QPointer<QMessageBox> open;
  if (!open) {
    open = new QMessageBox(QMessageBox::Warning, QStringLiteral("Parly"), QString(), QMessageBox::Ok);
    open->setAttribute(Qt::WA_DeleteOnClose);
    open->setWindowModality(Qt::NonModal);
  }
  open->setText(QString::fromStdString(notice.title));
  open->setInformativeText(QString::fromStdString(notice.text));
  open->setAccessibleName(QString::fromStdString(notice.title));
  open->setAccessibleDescription(QString::fromStdString(notice.text));
  open->show();
  parlyCenterAndFocus(open);
  return open;
}

// Keeps its own static pointer, so this alert and the Accessibility one can be open together. The
// explanation is chosen from the session when the box is built.
QMessageBox* showLiveInsertTypingAlert(std::optional<platform::SessionBackends> session) {
  static QPointer<QMessageBox> open;
  if (!open) {
    open = new QMessageBox(QMessageBox::Warning, QStringLiteral("Parly"),
                           QString::fromUtf8(kLiveInsertTypingAlertTitle), QMessageBox::Ok);
    open->setInformativeText(
        QString::fromStdString(app::typingUnavailableText(session ? *session : platform::sessionBackends())));
    open->setWindowModality(Qt::ApplicationModal);
    open->setAttribute(Qt::WA_DeleteOnClose);
  }
  open->show();
  parlyCenterAndFocus(open);
  return open;
}

}  // namespace parly::ui
