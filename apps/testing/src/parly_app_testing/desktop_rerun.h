// Widget tests on the private desktop: a test program runs on one Qt platform (offscreen for the
// widget tests), so a test that needs real X windows, the window manager and the accessibility bus
// runs itself again, alone, in a child of this program on the xcb platform inside the shared
// desktop session. The parent checks that the child passed; the child goes on with the test body.
//
//   TEST(Suite, Name) {
//     PARLY_RUN_IN_DESKTOP();
//     ... the test, on xcb ...
//   }
//
// PARLY_RUN_ON_SCREEN("2000x1000x24", 2) runs the child on a desktop of its own with a screen of
// that size, drawn at that scale.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <iostream>
#include <string>
#include <utility>

#include "parly_app_testing/desktop_session.h"

namespace parly_app_testing {

inline constexpr const char* kDesktopChildVariable = "PARLY_DESKTOP_TEST_CHILD";

enum class DesktopRun { inside, done, unavailable };

// Runs the current test alone in a child of this program on the xcb platform, and records its
// failure here.
inline void runTestInChild() {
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
    return;
  }
  const bool passed = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                      output.find("[  PASSED  ] 1 test.") != std::string::npos;
  if (!passed) {
    ADD_FAILURE() << name << " failed on the desktop (exit " << child.exitCode() << "):\n" << output;
    return;
  }
  // The child's figures show in this test's output too.
  for (std::size_t at = output.find("[figures]"); at != std::string::npos; at = output.find("[figures]", at + 1))
    std::cout << output.substr(at, output.find('\n', at) - at) << "\n";
}

// In the child: `inside`. In the parent: runs the child for the current test and records its
// failure here (`done`), or `unavailable` without a desktop session.
inline DesktopRun rerunInDesktop() {
  if (qEnvironmentVariableIsSet(kDesktopChildVariable)) return DesktopRun::inside;
  if (!DesktopSession::shared()) return DesktopRun::unavailable;
  runTestInChild();
  return DesktopRun::done;
}

// The same on a desktop of the test's own with a screen of that size ("2000x1000x24") at that
// scale, set as the desktop's scale setting sets it for X11 programs.
inline DesktopRun rerunOnScreen(const std::string& screen, int scale) {
  if (qEnvironmentVariableIsSet(kDesktopChildVariable)) return DesktopRun::inside;
  // The shared session's variables come back afterwards, for the tests that follow in this run.
  const auto keep = [](const char* name) { return std::make_pair(name, qgetenv(name)); };
  const auto restore = [](const std::pair<const char*, QByteArray>& saved) {
    if (saved.second.isNull())
      qunsetenv(saved.first);
    else
      qputenv(saved.first, saved.second);
  };
  const auto display = keep("DISPLAY"), bus = keep("DBUS_SESSION_BUS_ADDRESS");
  DesktopRun run = DesktopRun::unavailable;
  if (const auto session = DesktopSession::withScreen(screen, scale)) {
    runTestInChild();
    run = DesktopRun::done;
  }
  restore(display);
  restore(bus);
  return run;
}

}  // namespace parly_app_testing

#define PARLY_RUN_IN_DESKTOP() PARLY_RUN_AS_CHILD(::parly_app_testing::rerunInDesktop())
#define PARLY_RUN_ON_SCREEN(screen, scale) PARLY_RUN_AS_CHILD(::parly_app_testing::rerunOnScreen(screen, scale))

#define PARLY_RUN_AS_CHILD(run)                                                                      \
  do {                                                                                               \
    switch (run) {                                                                                   \
      case ::parly_app_testing::DesktopRun::inside:                                                  \
        break;                                                                                       \
      case ::parly_app_testing::DesktopRun::done:                                                    \
        return;                                                                                      \
      case ::parly_app_testing::DesktopRun::unavailable:                                             \
        GTEST_SKIP() << "no desktop session: " << ::parly_app_testing::DesktopSession::skipReason(); \
    }                                                                                                \
  } while (0)
