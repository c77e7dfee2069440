// The model's life cycle: creation, the per-stream reset, the last step record and the
// invalidation of the decoder state kept between partial decodes.
#include "tensor/voxparly/model.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "mlx/c/mlx.h"
#include "mlx/c/parly/device.h"

namespace voxparly {
namespace {

bool native_metal_available() {
  std::uint8_t available = 0;
  return mlx_parly_metal_is_available(&available) == 0 && available != 0;
}

// The switches cannot reach the native shim themselves; the runtime hands them the probe before
// anything in the engine can ask.
void install_metal_availability_probe() {
  static std::once_flag installed;
  std::call_once(installed, [] { switches::set_metal_availability_probe(&native_metal_available); });
}

}  // namespace

Model::Model(std::optional<std::filesystem::path> weights_path, std::optional<std::filesystem::path> config_path,
             std::optional<std::filesystem::path> tokenizer_path, std::optional<ModelConfigSummary> model_config)
    : config_{std::move(model_config), std::move(weights_path), std::move(config_path), tokenizer_path},
      tokenizer_(std::move(tokenizer_path)) {
  install_metal_availability_probe();
}

Model::~Model() = default;

void Model::reset_realtime_state(RuntimeDecodeState& state) {
  // Queued work may still read the stream's arrays: wait for it before releasing them. A failed
  // query or wait is no reason to keep a stale stream.
  bool metal = false;
  if (mlx_metal_is_available(&metal) == 0) {
    const Stream stream = metal ? Stream::default_gpu() : Stream::default_cpu();
    (void)stream.synchronize();
  }
  release_native_decoder_cache(state.native_decoder_cache);
  state = RuntimeDecodeState{};
  // A new stream starts from here: the blocks the last one freed are of its sizes, not the next
  // one's, so they go back to the system instead of staying cached while the engine idles.
  mlx_clear_cache();
}

void Model::store_decode_step_output(RuntimeDecodeState& state, const RuntimeStepOutput& output) {
  state.last_step_output = output;
}

void Model::invalidate_realtime_decoder_cache(RuntimeDecodeState& state, std::string_view event) {
  const bool had_state = state.realtime_decoder_cache.has_value() || state.native_decoder_cache.has_value();
  state.realtime_decoder_cache.reset();
  release_native_decoder_cache(state.native_decoder_cache);
  if (had_state) {
    add_saturating(state.decoder_cache_resets, 1);
  }
  state.decoder_cache_last_event = std::string(event);
}

void Model::clear_last_forward_records(RuntimeDecodeState& state) {
  state.last_generated_token_ids.clear();
  state.last_decode_budget = 0;
  state.last_stop_reason = "none";
  state.last_transcript_len = 0;
  state.last_error.reset();
  state.last_probe.reset();
}

}  // namespace voxparly
