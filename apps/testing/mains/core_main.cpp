// Test main for the application's logic: a QCoreApplication exists for the whole run, so timers,
// queued calls and sockets work; tests spin its event loop themselves.
#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
