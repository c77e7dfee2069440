// The supervisor built with the shared settings store, model commands and activity store, the 15 s
// pressure check and the 30 min upgrade cooldown (the supervisor's defaults), and the realtime
// engine prewarmer on the main scheduler.
#include "parly_app/app/shared_supervisor.h"

#include "parly_app/serve/realtime_engine_prewarmer.h"
#include "parly_app/supervisor/supervisor.h"
#include "parly_app/supervisor/supervisor_prewarm.h"

namespace parly::app {

SupervisorDependencies sharedSupervisorDependencies(const SupervisorEndpoint& endpoint) {
  SupervisorDependencies dependencies;
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(QString::fromStdString(endpoint.host));
  url.setPort(endpoint.port);
  url.setPath(QStringLiteral("/v1"));
  dependencies.serveURL = url;
  dependencies.apiKey = endpoint.apiKey;
  dependencies.prewarm = supervisorPrewarm(std::make_shared<RealtimeEnginePrewarmer>());
  return dependencies;
}

SupervisorHandle::SupervisorHandle(const SupervisorEndpoint& endpoint)
    : supervisor_(std::make_unique<Supervisor>(sharedSupervisorDependencies(endpoint))) {}

SupervisorHandle::~SupervisorHandle() = default;

void SupervisorHandle::start() {
  supervisor_->start();
}

void SupervisorHandle::stop(bool wait) {
  supervisor_->stop(wait);
}

}  // namespace parly::app
