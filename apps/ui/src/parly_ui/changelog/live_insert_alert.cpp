// The live dictation's Accessibility alert.
#include "parly_ui/changelog/live_insert_alert.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "parly_app/hotkeys/session_shortcut_guidance.h"
#include "parly_app/mic_health/sound_input_settings.h"
#include "parly_ui/panels/window_centring.h"

namespace parly::ui {

// Shows three kinds of message box, each kept in a static QPointer so that a repeated call reuses
// the open one. The boxes delete themselves on close, which empties the pointer and lets the next
// call build a new one. The two alerts fix their text when built, while the dictation notice is
// filled again on each call. Its extra button runs the handler set by the program, or opens the
// sound settings when there is none.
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

namespace {

// Gives a reference to the one stored handler, so the setter below assigns through it. It is empty
// until set.
std::function<void(app::DictationNotice::Action)>& noticeActionHandler() {
  static std::function<void(app::DictationNotice::Action)> handler;
  return handler;
}

// Decides whether a notice gets a button. Without a handler, `settings` and `modelStep` give
// false, so their notices show OK alone; `microphoneSettings` is always available.
bool noticeActionAvailable(app::DictationNotice::Action action) {
  if (action == app::DictationNotice::Action::none) return false;
  return noticeActionHandler() || action == app::DictationNotice::Action::microphoneSettings;
}

// Looks the handler up at the click, so one set while the notice is open is used. A handler takes
// over `microphoneSettings` too.
void runNoticeAction(app::DictationNotice::Action action) {
  if (const auto& handler = noticeActionHandler()) {
    handler(action);
  } else if (action == app::DictationNotice::Action::microphoneSettings) {
    app::SoundInputSettings::open();
  }
}

}  // namespace

// The ampersand marks the letter used with Alt; showDictationNotice removes it for the accessible
// name.
QString dictationNoticeActionText(app::DictationNotice::Action action) {
  switch (action) {
    case app::DictationNotice::Action::microphoneSettings:
      return QStringLiteral("Open &Sound Settings");
    case app::DictationNotice::Action::settings:
      return QStringLiteral("Open &Settings");
    case app::DictationNotice::Action::modelStep:
      return QStringLiteral("Set Up the &Model");
    case app::DictationNotice::Action::none:
      break;
  }
  return {};
}

void setDictationNoticeActionHandler(std::function<void(app::DictationNotice::Action)> handler) {
  noticeActionHandler() = std::move(handler);
}

QMessageBox* showDictationNotice(const app::DictationNotice& notice) {
  static QPointer<QMessageBox> open;
  static QPointer<QPushButton> actionButton;
  if (!open) {
    open = new QMessageBox(QMessageBox::Warning, QStringLiteral("Parly"), QString(), QMessageBox::Ok);
    open->setAttribute(Qt::WA_DeleteOnClose);
    open->setWindowModality(Qt::NonModal);
    // Named explicitly because the action button also has the accept role, and with two such
    // buttons Qt picks no escape button by itself.
    open->setEscapeButton(QMessageBox::Ok);
  }
  // The newest notice's action replaces the one before.
  if (actionButton) {
    // removeButton only takes the button out of the box without deleting it. The deletion is
    // deferred so that the button survives if this runs from its own click.
    open->removeButton(actionButton);
    actionButton->deleteLater();
    actionButton = nullptr;
  }
  if (noticeActionAvailable(notice.action)) {
    actionButton = open->addButton(dictationNoticeActionText(notice.action), QMessageBox::AcceptRole);
    actionButton->setAccessibleName(dictationNoticeActionText(notice.action).remove(QLatin1Char('&')));
    // The action is copied, since `notice` may be gone by the time of the click.
    QObject::connect(actionButton, &QPushButton::clicked, open, [action = notice.action] { runNoticeAction(action); });
    open->setDefaultButton(actionButton);
  } else {
    open->setDefaultButton(QMessageBox::Ok);
  }
  open->setText(QString::fromStdString(notice.title));
  open->setInformativeText(QString::fromStdString(notice.text));
  open->setAccessibleName(QString::fromStdString(notice.title));
  open->setAccessibleDescription(QString::fromStdString(notice.text));
  // The keyboard starts on the default button: Enter takes it, Tab goes on to the others.
  open->show();
  parlyCenterOnMainScreen(open);
  open->raise();
  open->activateWindow();
  if (QPushButton* main = open->defaultButton()) main->setFocus(Qt::OtherFocusReason);
  return open;
}

// Has its own static pointer, so it can be open beside the accessibility alert. While it is open,
// a later call's `session` is ignored.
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
