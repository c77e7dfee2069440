// The realtime engine prewarmer as the supervisor drives it: its start and cancel, with the
// prewarmer kept alive as long as the supervisor holds them.
#pragma once

#include <memory>

#include "parly_app/serve/realtime_engine_prewarmer.h"
#include "parly_app/supervisor/supervisor.h"

namespace parly::app {

SupervisorPrewarm supervisorPrewarm(std::shared_ptr<RealtimeEnginePrewarming> prewarmer);

}  // namespace parly::app
