// Aligned weights preparation through the engine runtime; its error chain becomes the cause.
#include "engine_backend/model_weights.h"

#include "tensor/voxparly/runtime.h"

namespace serve {

std::expected<std::optional<std::filesystem::path>, Error> prepare_mmap_weights_with_engine(
    const std::filesystem::path& weights) {
  auto prepared = voxparly::MlxRealtimeRuntime::prepare_mmap_weights_artifact(weights);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return std::move(*prepared);
}

}  // namespace serve
