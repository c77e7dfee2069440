// The engine's log target. The server registers one spdlog logger per target with the level its
// log filter gives; the engine logs through the logger of its own target when one is registered,
// and through a logger that shares the default logger's sinks and level otherwise.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace voxparly {

inline constexpr std::string_view kEngineLogTarget = "mlx_voxtral_realtime::voxparly";

std::shared_ptr<spdlog::logger> engine_logger();

}  // namespace voxparly
