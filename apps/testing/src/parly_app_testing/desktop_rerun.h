// Widget tests on the private desktop: a test program runs on one Qt platform (offscreen for the
// widget tests), so a test that needs real X windows, the window manager and the accessibility bus
// runs itself again, alone, in a child of this program on the xcb platform inside the shared
// desktop session. The parent checks that the child passed; the child goes on with the test body.
//
//   TEST(Suite, Name) {
//     PARLY_RUN_IN_DESKTOP();
//     ... the test, on xcb ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <string>

#include "parly_app_testing/desktop_session.h"

namespace parly_app_testing {

inline constexpr const char* kDesktopChildVariable = "PARLY_DESKTOP_TEST_CHILD";

enum class DesktopRun { inside, done, unavailable };

// In the child: `inside`. In the parent: runs the child for the current test and records its
// failure here (`done`), or `unavailable` without a desktop session.
inline DesktopRun rerunInDesktop() {
  if (qEnvironmentVariableIsSet(kDesktopChildVariable)) return DesktopRun::inside;
  if (!DesktopSession::shared()) return DesktopRun::unavailable;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  QProcess child;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  env.insert(kDesktopChildVariable, "1");
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(), {QString::fromStdString("--gtest_filter=" + name)});
  // A bound for a broken child only.
  const bool finished = child.waitForFinished(280000);
  const std::string output = QString::fromLocal8Bit(child.readAll()).toStdString();
  if (!finished) {
    child.kill();
    child.waitForFinished(5000);
    ADD_FAILURE() << name << " did not finish on the desktop:\n" << output;
    return DesktopRun::done;
  }
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
  EXPECT_EQ(child.exitCode(), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  return DesktopRun::done;
}

}  // namespace parly_app_testing

#define PARLY_RUN_IN_DESKTOP()                                                                       \
  do {                                                                                               \
    switch (::parly_app_testing::rerunInDesktop()) {                                                 \
      case ::parly_app_testing::DesktopRun::inside:                                                  \
        break;                                                                                       \
      case ::parly_app_testing::DesktopRun::done:                                                    \
        return;                                                                                      \
      case ::parly_app_testing::DesktopRun::unavailable:                                             \
        GTEST_SKIP() << "no desktop session: " << ::parly_app_testing::DesktopSession::skipReason(); \
    }                                                                                                \
  } while (0)
