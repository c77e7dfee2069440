/*
 * Binds one shared prewarmer into a start and a cancel callback, so both act on the same object.
 */
#include "parly_app/supervisor/supervisor_prewarm.h"

#include <utility>

namespace parly::app {

SupervisorPrewarm supervisorPrewarm(std::shared_ptr<RealtimeEnginePrewarming> prewarmer) {
  // Neither lambda is ever built around a null pointer.
  if (!prewarmer) return {};
  return {[prewarmer](const QUrl& baseURL, const std::optional<std::string>& apiKey, std::function<void()> completion) {
            prewarmer->start(baseURL, apiKey, std::move(completion));
          },
          [prewarmer] { prewarmer->cancel(); }};
}

}  // namespace parly::app
