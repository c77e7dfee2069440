// The shell's widgets under the offscreen platform: Ctrl+Q.
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "parly_app_testing/temp_home.h"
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

}  // namespace
}  // namespace parly::ui
