// Work that leaves the GUI thread and comes back to it. The work runs on a thread pool (the
// application's own by default, which the application object waits for when it goes); the result
// reaches `done` on the receiver's thread through a QFutureWatcher that is the receiver's child, so
// a receiver destroyed in the meantime takes the call with it and the result is dropped.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <QFutureWatcher>
#include <QObject>
#include <QPromise>
#include <QThreadPool>

namespace parly::app {

template <typename Work, typename Done>
void runInBackground(QObject* receiver, Work work, Done done, QThreadPool* pool = QThreadPool::globalInstance()) {
  using Result = std::invoke_result_t<Work&>;
  auto promise = std::make_shared<QPromise<Result>>();
  auto* watcher = new QFutureWatcher<Result>(receiver);
  QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, done = std::move(done)]() mutable {
    watcher->deleteLater();
    QFuture<Result> future = watcher->future();
    if (future.resultCount() > 0) done(future.takeResult());
  });
  watcher->setFuture(promise->future());
  promise->start();
  pool->start([promise, work = std::move(work)]() mutable {
    promise->addResult(work());
    promise->finish();
  });
}

}  // namespace parly::app
