// The engine's tuning and experiment switches (`PARLY_VOXPARLY_*`). Process-wide switches are
// computed once, on first use, and then fixed; a few window and diagnostic values are read afresh
// on every call. Tests install their own switch set, so several configurations run in one process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "host/voxparly/switches/env_values.h"

namespace voxparly::switches {

// How the weights are mapped: Off never maps; Auto maps an aligned copy only when a valid one
// already exists; Force creates or validates the aligned copy and maps it.
enum class MmapWeightsMode { Off, Auto, Force };

// "disabled", "auto_existing" or "force_create", as the engine statistics report the mode.
std::string_view mmap_weights_mode_name(MmapWeightsMode mode);

// Element-type codes of the native session (the array runtime's float16 and float32).
inline constexpr std::int32_t kSessionDtypeFloat16 = 9;
inline constexpr std::int32_t kSessionDtypeFloat32 = 10;

// Every once-computed value, as plain data: what a switch set reports, and what a test can fix.
struct EngineSwitchValues {
  bool native_decoder = false;
  bool native_decoder_attention = false;
  bool native_decoder_logits = false;
  bool native_decoder_layer_step = false;
  bool native_decoder_live = false;
  bool native_decoder_fused_token = false;
  bool native_decoder_embedding = false;
  bool native_decoder_prebind = false;
  bool native_decoder_prewarm = false;
  bool native_decoder_ring_cache = false;  // stored inverted from ..._DISABLE_RING_CACHE
  bool native_decoder_multi_token = false;
  bool native_decoder_chained_multi_token = false;
  std::int32_t native_decoder_session_dtype = kSessionDtypeFloat16;
  bool profile_decoder_ops = false;
  bool profile_decoder_stage_split = false;
  bool clear_cache_each_step = false;
  MmapWeightsMode mmap_weights_mode = MmapWeightsMode::Auto;
  bool fold_decoder_ada_into_ffn_norm = true;
  bool segment_realtime_audio_embeddings = true;
  bool gpu_token_q4_embedding = true;
  bool gpu_pending_token_cache = true;
  bool eval_realtime_audio_embeddings_each_append = false;
  bool realtime_incremental_encoder = true;  // stored inverted from ..._DISABLE_...
  std::optional<std::uint64_t> decode_async_eval_interval = 3;
  std::optional<std::uint64_t> decoder_layer_eval_interval;
  bool eval_decoder_cache_each_token = false;
  std::optional<std::uint64_t> eval_decoder_cache_interval;
  std::optional<std::uint64_t> speculative_pad_decode_tokens = 16;
  std::optional<std::int32_t> speculative_pad_token_id_override;
  bool metal_available = false;

  bool operator==(const EngineSwitchValues&) const = default;
};

// The Metal availability probe. The host library cannot reach the device layer, so the tensor
// library installs the probe before the engine first asks; without one the device counts as
// unavailable.
using MetalAvailabilityProbe = bool (*)();
void set_metal_availability_probe(MetalAvailabilityProbe probe);

// One set of once-computed switches. Each value is computed on its first use, under thread-safe
// one-time initialisation, and a dependent switch obtains its prerequisites through their own
// accessors (left to right, short-circuit), so each variable is read at most once.
class EngineSwitchSet {
 public:
  // Values from the environment (the process environment by default).
  explicit EngineSwitchSet(EnvLookup env = process_environment());
  // Fixed values; no variable is read.
  explicit EngineSwitchSet(const EngineSwitchValues& fixed);
  ~EngineSwitchSet();

  EngineSwitchSet(const EngineSwitchSet&) = delete;
  EngineSwitchSet& operator=(const EngineSwitchSet&) = delete;

  bool native_decoder() const;
  bool native_decoder_attention() const;
  bool native_decoder_logits() const;
  bool native_decoder_layer_step() const;
  bool native_decoder_live() const;
  bool native_decoder_fused_token() const;
  bool native_decoder_embedding() const;
  bool native_decoder_prebind() const;
  bool native_decoder_prewarm() const;
  bool native_decoder_ring_cache() const;
  bool native_decoder_multi_token() const;
  bool native_decoder_chained_multi_token() const;
  std::int32_t native_decoder_session_dtype() const;
  bool profile_decoder_ops() const;
  bool profile_decoder_stage_split() const;
  bool clear_cache_each_step() const;
  MmapWeightsMode mmap_weights_mode() const;
  bool fold_decoder_ada_into_ffn_norm() const;
  bool segment_realtime_audio_embeddings() const;
  bool gpu_token_q4_embedding() const;
  bool gpu_pending_token_cache() const;
  bool eval_realtime_audio_embeddings_each_append() const;
  bool realtime_incremental_encoder() const;
  std::optional<std::uint64_t> decode_async_eval_interval() const;
  std::optional<std::uint64_t> decoder_layer_eval_interval() const;
  bool eval_decoder_cache_each_token() const;
  std::optional<std::uint64_t> eval_decoder_cache_interval() const;
  std::optional<std::uint64_t> speculative_pad_decode_tokens() const;
  std::optional<std::int32_t> speculative_pad_token_id_override() const;
  bool metal_available() const;

  // The loader builds the native decoder plan when any of prebind, fused token, embedding,
  // multi-token or prewarm is on (checked in that order).
  bool native_decoder_plan_wanted() const;

  // Every value (computing those not yet used), e.g. for the engine statistics.
  EngineSwitchValues values() const;

 private:
  struct Cells;
  EnvLookup env_;
  std::optional<EngineSwitchValues> fixed_;
  std::unique_ptr<Cells> cells_;
};

// The switch set in force: a test's scoped set when one is installed, else the process's own,
// read from the process environment.
const EngineSwitchSet& engine_switches();

// Installs a switch set for the life of the object and restores the previous one afterwards.
// Meant for tests and tools; install it while no other thread reads the switches.
class ScopedEngineSwitches {
 public:
  explicit ScopedEngineSwitches(EnvLookup env);
  explicit ScopedEngineSwitches(const EngineSwitchValues& fixed);
  ~ScopedEngineSwitches();

  ScopedEngineSwitches(const ScopedEngineSwitches&) = delete;
  ScopedEngineSwitches& operator=(const ScopedEngineSwitches&) = delete;

  const EngineSwitchSet& set() const { return *set_; }

 private:
  std::unique_ptr<EngineSwitchSet> set_;
  const EngineSwitchSet* previous_;
};

// The two switches other parts of the engine name directly; the realtime runtime forwards its
// accessors of the same names here.
MmapWeightsMode mmap_weights_mode();
std::optional<std::int32_t> speculative_pad_token_id_override();

// ---- Values read afresh on every call ----------------------------------------------------

// MLX buffer-cache limit in MiB: 128 when unset or unparsable; nothing (leave MLX's own limit)
// for 0.
std::optional<std::uint64_t> mlx_cache_limit_mb(const EnvLookup& env = process_environment());

// Encoder attention window in tokens: the variable's value (at least 1) when it parses, else the
// model's window when it is below 240, else 240; never below 1.
std::uint64_t encoder_sliding_window(std::optional<std::uint64_t> model_window,
                                     const EnvLookup& env = process_environment());

// Realtime encoder window in frames: the value when it parses and is at least 32, else 96.
std::uint64_t realtime_encoder_window_frames(const EnvLookup& env = process_environment());

bool log_token_histogram(const EnvLookup& env = process_environment());

// File receiving histogram lines and speculative traces: the trimmed value, nothing when empty or
// unset (or not UTF-8).
std::optional<std::filesystem::path> token_histogram_file(const EnvLookup& env = process_environment());

// Speculative verify steps append trace lines; only meaningful while a histogram file is set.
bool speculative_trace(const EnvLookup& env = process_environment());
bool speculative_eval_after_trim(const EnvLookup& env = process_environment());
bool speculative_dry_run(const EnvLookup& env = process_environment());

}  // namespace voxparly::switches
