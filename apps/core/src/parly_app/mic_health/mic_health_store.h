// The one shared microphone-health verdict of the application. The menu and the Settings banner
// observe it; dictations apply reports to it and mark it stale. It changes only on the main
// thread: calls from other threads are queued there and take effect in call order.
#pragma once

#include <QObject>
#include <optional>

#include "parly_app/mic_health/mic_health.h"

namespace parly::app {

class MicHealthStore : public QObject {
  Q_OBJECT

 public:
  // Lives on the main thread whichever thread asks first.
  static MicHealthStore& shared();

  explicit MicHealthStore(QObject* parent = nullptr);

  const std::optional<MicHealthStatus>& status() const { return status_; }

  // Assigns the report (or none); observers hear of every assignment, equal or not.
  void apply(std::optional<MicHealthStatus> status);
  // A present report becomes `stale` with no measurements; no report stays none.
  void markStale();

 signals:
  void statusChanged();

 private:
  void assign(std::optional<MicHealthStatus> status);
  void staleNow();

  std::optional<MicHealthStatus> status_;
};

}  // namespace parly::app
