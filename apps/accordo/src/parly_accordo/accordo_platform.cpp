// The Linux defaults of the assistant's services and the Qt clock.
#include "parly_accordo/accordo_platform.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QtDebug>

#include <map>

namespace parly::accordo {

LoggingPaneOpener::LoggingPaneOpener(Sink sink) : sink_(std::move(sink)) {}

void LoggingPaneOpener::open(AccordoPanel panel) {
  const QString line = QStringLiteral("privacy pane not available on this desktop: ") + panel.rawValue();
  if (sink_) {
    sink_(line);
  } else {
    qInfo().noquote() << line;
  }
}

namespace {

class QtAccordoClock final : public AccordoClock {
 public:
  QtAccordoClock() { elapsed_.start(); }
  ~QtAccordoClock() override {
    for (auto& [id, timer] : timers_) delete timer;
  }

  double mediaTime() const override { return static_cast<double>(elapsed_.nsecsElapsed()) / 1e9; }

  TimerId startRepeating(std::chrono::milliseconds interval, std::function<void()> tick) override {
    const TimerId id = ++last_;
    auto* timer = new QTimer();
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(interval);
    QObject::connect(timer, &QTimer::timeout, timer, std::move(tick));
    timers_.emplace(id, timer);
    timer->start();
    return id;
  }

  void stop(TimerId id) override {
    const auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    // A timer may be stopped from its own tick: delete it once that tick has returned.
    it->second->deleteLater();
    timers_.erase(it);
  }

 private:
  QElapsedTimer elapsed_;
  TimerId last_ = 0;
  std::map<TimerId, QTimer*> timers_;
};

}  // namespace

std::shared_ptr<AccordoClock> makeQtAccordoClock() {
  return std::make_shared<QtAccordoClock>();
}

AccordoServices AccordoServices::withDefaults() const {
  AccordoServices out = *this;
  if (!out.locator) out.locator = std::make_shared<LinuxSettingsWindowLocator>();
  if (!out.paneOpener) out.paneOpener = std::make_shared<LoggingPaneOpener>();
  if (!out.activations) out.activations = std::make_shared<NoActivationNotices>();
  if (!out.clock) out.clock = makeQtAccordoClock();
  return out;
}

}  // namespace parly::accordo
