// See engine_log.h: looked up on every use, so a logger the server registers later is honoured.
#include "tensor/voxparly/engine_log.h"

#include <string>

namespace voxparly {

std::shared_ptr<spdlog::logger> engine_logger() {
  const std::string name(kEngineLogTarget);
  if (auto registered = spdlog::get(name)) {
    return registered;
  }
  auto fallback = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, fallback->sinks().begin(), fallback->sinks().end());
  logger->set_level(fallback->level());
  return logger;
}

}  // namespace voxparly
