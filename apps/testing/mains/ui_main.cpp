// Test main for the widgets: a QApplication on the offscreen platform unless the test run names
// another (an Xvfb display for the tests that need a real X server).
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // CTest lists the tests by running the program without the tests' environment, so the default
  // is set here too.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
