// The shared microphone-health store: main-thread state with queued assignments from elsewhere.
#include "parly_app/mic_health/mic_health_store.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace parly::app {

// Keeps one status value that is written only on the thread the store belongs to. apply and
// markStale compare the calling thread with that one: on it they act at once, elsewhere they post
// the work to its event loop, and both paths end in assign, which stores before it emits. The
// application object must exist before the first call of shared, or the store stays on the calling
// thread.
MicHealthStore& MicHealthStore::shared() {
  static MicHealthStore* store = [] {
    // Never deleted, so references to it stay valid through static destruction. It has no parent,
    // which moveToThread requires.
    auto* made = new MicHealthStore();
    if (auto* app = QCoreApplication::instance(); app != nullptr && made->thread() != app->thread()) {
      made->moveToThread(app->thread());
    }
    return made;
  }();
  return *store;
}

MicHealthStore::MicHealthStore(QObject* parent) : QObject(parent) {}

void MicHealthStore::apply(std::optional<MicHealthStatus> status) {
  if (QThread::currentThread() == thread()) {
    assign(std::move(status));
    return;
  }
  // The lambda owns the status because the parameter is gone by the time it runs; mutable lets it
  // move the value on.
  QMetaObject::invokeMethod(
      this, [this, status = std::move(status)]() mutable { assign(std::move(status)); }, Qt::QueuedConnection);
}

void MicHealthStore::markStale() {
  if (QThread::currentThread() == thread()) {
    staleNow();
    return;
  }
  QMetaObject::invokeMethod(
      this, [this] { staleNow(); }, Qt::QueuedConnection);
}

void MicHealthStore::assign(std::optional<MicHealthStatus> status) {
  status_ = std::move(status);
  emit statusChanged();
}

void MicHealthStore::staleNow() {
  // Tested on the store's thread at the time of the change, so a report queued earlier by the same
  // caller is already visible here.
  if (!status_) return;
  MicHealthStatus stale;
  stale.state = MicHealthState::stale;
  assign(stale);
}

}  // namespace parly::app

// The header declares a QObject: its meta-object code is built with this file.
#include "moc_mic_health_store.cpp"
