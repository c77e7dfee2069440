// The shell's widgets under the offscreen platform: Ctrl+Q and the live dictation's alert.
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "parly_app_testing/session_facts.h"
#include "parly_app_testing/temp_home.h"
#include "parly_ui/changelog/live_insert_alert.h"
#include "parly_ui/app/quit_shortcut.h"

namespace parly::ui {
namespace {

TEST(QuitShortcut, ControlQInAnyWindowQuitsOnce) {
  int quits = 0;
  QuitShortcut shortcut([&] { ++quits; });
  QWidget window;
  QLineEdit* field = new QLineEdit(&window);
  window.show();
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 1);
  QTest::keyClick(field, Qt::Key_Q);
  QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(field->text(), "q");
}

TEST(LiveInsertAccessibilityAlert, ExplainsWhatTheDesktopLacksAndIsOpenOnceAtATime) {
  const auto x11 = platform::chooseSessionBackends(parly_app_testing::x11SessionFacts());
  QPointer<QMessageBox> alert = showLiveInsertAccessibilityAlert(x11);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->text(), "Live Insert requires Accessibility access.");
  EXPECT_TRUE(alert->informativeText().contains("X11 session"));
  EXPECT_TRUE(alert->informativeText().contains("accessibility bus"));
  // Nothing to open on this desktop: one button that dismisses.
  EXPECT_EQ(alert->buttons().size(), 1);
  EXPECT_EQ(alert->standardButtons(), QMessageBox::Ok);
  EXPECT_EQ(alert->windowModality(), Qt::ApplicationModal);
  EXPECT_TRUE(alert->isVisible());
  EXPECT_EQ(showLiveInsertAccessibilityAlert(x11), alert.data());

  alert->button(QMessageBox::Ok)->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(alert);
  // A Wayland session names no X11 item: the accessibility bus and the virtual keyboard.
  QPointer<QMessageBox> again =
      showLiveInsertAccessibilityAlert(platform::chooseSessionBackends(parly_app_testing::waylandSessionFacts()));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->informativeText().contains("X11"));
  EXPECT_TRUE(again->informativeText().contains("accessibility bus"));
  EXPECT_TRUE(again->informativeText().contains("virtual keyboard"));
  again->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(again);
}

// A dictation that could type nothing says why, for the desktop it runs on: the declined remote
// desktop keyboard where the portal offers one, the missing virtual keyboard elsewhere.
TEST(LiveInsertTypingAlert, SaysWhyNothingCouldBeTyped) {
  const auto portal = platform::chooseSessionBackends(parly_app_testing::waylandSessionFacts(false, true));
  QPointer<QMessageBox> alert = showLiveInsertTypingAlert(portal);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->text(), "Parly could not type into this window.");
  EXPECT_TRUE(alert->informativeText().contains("remote desktop prompt")) << alert->informativeText().toStdString();
  EXPECT_EQ(alert->standardButtons(), QMessageBox::Ok);
  EXPECT_EQ(showLiveInsertTypingAlert(portal), alert.data());
  alert->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(alert);
  QPointer<QMessageBox> wlroots =
      showLiveInsertTypingAlert(platform::chooseSessionBackends(parly_app_testing::waylandSessionFacts()));
  ASSERT_TRUE(wlroots);
  EXPECT_TRUE(wlroots->informativeText().contains("virtual keyboard"));
  wlroots->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// What a dictation could not do, in a window of its own: the notice's title and sentence, named for
// a screen reader, one window at a time showing the newest notice.
TEST(AppFailureShownNotice, TheNoticeWindowSaysWhatHappenedAndWhatToDo) {
  QPointer<QMessageBox> box = showDictationNotice(
      app::dictationFailureNotice(common::ErrorKind::general, "no default audio input device available", false));
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), "No microphone found");
  EXPECT_TRUE(box->informativeText().contains("Connect one, or choose one in Settings"));
  EXPECT_EQ(box->accessibleName(), "No microphone found");
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->windowModality(), Qt::NonModal);
  EXPECT_EQ(showDictationNotice(app::editedSpanNotice()), box.data());
  EXPECT_EQ(box->informativeText(), "Dictation stopped: you edited the text. The rest is on the clipboard.");
  box->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(box);
}

}  // namespace
}  // namespace parly::ui
