// The application tests' one bounded wait: spins the Qt event loop until a condition holds. The
// bound only keeps a broken test from hanging on a heavily loaded machine; it is no assertion about
// time. And the settle between two inputs, which runs only what is already due.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <chrono>

namespace parly_app_testing {

template <typename F>
bool waitUntil(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  return true;
}

// What a person's pace lets run between two inputs: the events already posted and the deletions
// they leave, a few rounds over. It waits for nothing.
inline void settle() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace parly_app_testing
