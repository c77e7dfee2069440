// Test main for the widgets: a QApplication on the offscreen platform unless the test run names
// another (an Xvfb display for the tests that need a real X server).
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
