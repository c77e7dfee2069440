// Weight loading for the realtime runtime: the single place weights enter the engine, the named
// array and quantised-weight accessors with the caches the load builds, and MLX's buffer-cache
// settings. Every accessor loads the weights on first need, so a runtime created without a
// start-up load works; once loaded, the model is only read.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/try.h"
#include "lib/mmap_safetensors.h"
#include "mlx/c/mlx.h"
#include "mlx/c/parly/cache_periods.h"
#include "tensor/voxparly/decoder_math.h"
#include "tensor/voxparly/engine_log.h"
#include "tensor/voxparly/greedy_support.h"
#include "tensor/voxparly/mmap_aligned_weights.h"
#include "tensor/voxparly/mmap_quantized_weights.h"
#include "tensor/voxparly/model.h"

namespace voxparly {
namespace {

using config::QuantizationConfig;
using config::QuantizationMode;
using parly_mlx::MlxError;
using parly_mlx::Mxfp8Matrix;
using parly_mlx::QuantizedMatrix;

constexpr std::string_view kTokenEmbeddingName = "decoder.tok_embeddings";
constexpr std::string_view kScalesSuffix = ".scales";
constexpr std::string_view kEncoderPrefix = "encoder.";
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

std::string dims_text(const std::vector<int32_t>& dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

// The cache limit in bytes for a limit in MiB; 2^44 MiB and above no longer fit 64 bits.
std::size_t cache_limit_bytes(std::uint64_t mib) {
  if (mib >= (std::uint64_t{1} << 44)) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(mib << 20);
}

// Releases the metadata map of a safetensors load on every path.
struct MetadataMap {
  mlx_map_string_to_string raw = mlx_map_string_to_string_new();
  MetadataMap() = default;
  MetadataMap(const MetadataMap&) = delete;
  MetadataMap& operator=(const MetadataMap&) = delete;
  ~MetadataMap() { mlx_map_string_to_string_free(raw); }
};

// The quantisation of the model: 4-bit affine or MXFP8, with a group size that fits 32 bits.
Result<QuantizationConfig> model_quantization(const std::optional<ModelConfigSummary>& summary) {
  const auto quantization = QuantizationConfig::from_model_summary(summary);
  if (!quantization) {
    return fail("runtime requires config.quantization bits/group_size");
  }
  if (quantization->group_size > static_cast<std::uint64_t>(kI32Max)) {
    return fail(fmt::format("invalid quantization group_size: {}", quantization->group_size));
  }
  return *quantization;
}

bool is_q4_affine(const QuantizationConfig& q) {
  return q.bits == 4 && q.mode == QuantizationMode::Affine && q.group_size > 0;
}

bool is_mxfp8(const QuantizationConfig& q) {
  return q.bits == 8 && q.mode == QuantizationMode::Mxfp8 && q.group_size == 32;
}

// An MXFP8 matrix from the loaded array map, with its unpacked widths; shared by the projections
// and the token embedding.
struct Mxfp8FromMap {
  Mxfp8Matrix matrix;
  int32_t in_dim;
  int32_t out_dim;
};

Result<Mxfp8FromMap> mxfp8_matrix_from_map(const ArrayMap& weights, std::string_view prefix, int32_t group_size) {
  PARLY_TRY(parts, load_mxfp8_parts(weights, prefix));
  PARLY_TRY(dims, mxfp8_dims(parts->first, parts->second, prefix, group_size));
  auto matrix = Mxfp8Matrix::from_parts_mxfp8(std::move(parts->first), std::move(parts->second), group_size, 8);
  if (!matrix) {
    return std::unexpected(Error(matrix.error()));
  }
  return Mxfp8FromMap{std::move(*matrix), dims->first, dims->second};
}

// Every name the weights file holds, in the map's order.
std::vector<std::string> weight_names(const ArrayMap& weights) {
  std::vector<std::string> names;
  mlx_map_string_to_array_iterator it = mlx_map_string_to_array_iterator_new(weights.raw());
  const char* key = nullptr;
  mlx_array value = mlx_array_new();
  while (mlx_map_string_to_array_iterator_next(&key, &value, it) == 0) names.emplace_back(key);
  mlx_array_free(value);
  mlx_map_string_to_array_iterator_free(it);
  return names;
}

}  // namespace

// ---- Switch forwards ----

std::optional<bool> Model::env_flag_value(std::string_view name) {
  return switches::env_flag_value(name);
}

bool Model::env_flag_or_default(std::string_view name, bool default_value) {
  return switches::env_flag_or_default(name, default_value);
}

switches::MmapWeightsMode Model::mmap_weights_mode() {
  return switches::mmap_weights_mode();
}

std::optional<std::int32_t> Model::speculative_pad_token_id_override() {
  return switches::speculative_pad_token_id_override();
}

// ---- MLX buffer cache ----

std::optional<std::uint64_t> Model::mlx_cache_limit_mb() {
  return switches::mlx_cache_limit_mb();
}

void Model::maybe_clear_mlx_cache() {
  if (switches::engine_switches().clear_cache_each_step()) {
    mlx_clear_cache();
  }
}

void Model::return_free_memory() {
  mlx_parly_release_unreused_cache();
}

void Model::release_native_decoder_cache(std::optional<NativeRealtimeDecoderCache>& holder) {
  // Dropping the holder frees its lists and its native session (exactly once: the session's
  // owner clears its handle when it frees it).
  holder.reset();
}

// ---- load ----

Result<void> Model::load() {
  const std::lock_guard lock(load_mutex_);
  return load_locked();
}

Result<void> Model::ensure_loaded() const {
  if (resources_ready()) return {};
  const std::lock_guard lock(load_mutex_);
  // Installed by the call this one waited for, or by the load now running these pieces.
  if (weights_) return {};
  return load_locked();
}

Result<void> Model::load_locked() const {
  // However the load ends, what it installed is published: the weights once they are in place,
  // even when a later step (the native plan) failed, as a later call would find them.
  struct Publish {
    const Model& runtime;
    ~Publish() { runtime.loaded_.store(runtime.weights_.has_value(), std::memory_order_release); }
  } publish{*this};
  if (!config_.weights_path) {
    return fail("voxparly backend requires a weights path");
  }
  if (const auto limit_mb = mlx_cache_limit_mb()) {
    std::size_t previous = 0;
    mlx_set_cache_limit(&previous, cache_limit_bytes(*limit_mb));
  }
  const Stream cpu = Stream::default_cpu();
  auto path = parly_mlx::path_to_cstring(*config_.weights_path);
  if (!path) {
    return std::unexpected(Error(path.error()));
  }
  ArrayMap loaded = ArrayMap::new_empty();
  MetadataMap metadata;
  const int status = mlx_load_safetensors(loaded.raw_mut(), &metadata.raw, path->c_str(), cpu.raw());
  if (status != 0) {
    return std::unexpected(Error(MlxError{status, "mlx_load_safetensors"}));
  }

  // The file to map, if any: force creates or validates the aligned copy, auto takes one only
  // when it already exists.
  std::optional<std::filesystem::path> map_path;
  switch (mmap_weights_mode()) {
    case switches::MmapWeightsMode::Force: {
      PARLY_TRY(ensured, ensure_mmap_aligned_safetensors_path(*config_.weights_path));
      map_path = std::move(*ensured);
      break;
    }
    case switches::MmapWeightsMode::Auto: {
      PARLY_TRY(existing, existing_mmap_aligned_safetensors_path(*config_.weights_path));
      map_path = std::move(*existing);
      if (!map_path) {
        engine_logger()->info(
            "voxparly mmap weights auto mode found no valid aligned source or sidecar; "
            "using ArrayMap weights source={}",
            config_.weights_path->string());
      }
      break;
    }
    case switches::MmapWeightsMode::Off:
      break;
  }
  std::shared_ptr<parly_mlx::MmapSafetensors> mapped;
  if (map_path) {
    bool metal = false;
    if (const int metal_status = mlx_metal_is_available(&metal); metal_status != 0) {
      return std::unexpected(Error(MlxError{metal_status, "mlx_metal_is_available"}));
    }
    const Stream map_stream = metal ? Stream::default_gpu() : Stream::default_cpu();
    auto mapping = parly_mlx::MmapSafetensors::load(*map_path, map_stream);
    if (!mapping) {
      return std::unexpected(Error(mapping.error()));
    }
    mapped = std::make_shared<parly_mlx::MmapSafetensors>(std::move(*mapping));
  }

  // Everything built over the old weights goes first, the old mapping last.
  quantized_linear_cache_.clear();
  quantized_embedding_cache_.clear();
  decoder_ada_multiplier_cache_.clear();
  decoder_folded_ffn_norm_cache_.clear();
  float32_vector_cache_.clear();
  native_decoder_plan_.reset();
  weights_ = std::move(loaded);
  mmap_weights_ = std::move(mapped);
  mmap_weights_path_ = std::move(map_path);
  build_weight_caches();
  // The tokenizer belongs to the model too. A file that does not load is left for the first
  // decode to report, as before.
  if (config_.tokenizer_path) {
    const std::lock_guard tokenizer_lock(tokenizer_mutex_);
    (void)tokenizer_.ensure_tokenizer_loaded();
  }

  if (!switches::engine_switches().native_decoder_plan_wanted()) {
    return {};
  }
  return prepare_native_decoder_plan_after_load();
}

Result<void> Model::prepare_native_decoder_plan_after_load() const {
  if (!config_.model_config || !config_.model_config->n_layers) {
    return fail("native decoder prebind requires model_config.n_layers");
  }
  auto stream = Stream::default_for_available_device();
  if (!stream) {
    return std::unexpected(Error(stream.error()));
  }
  const auto& sw = switches::engine_switches();
  const DType dtype =
      sw.native_decoder_session_dtype() == switches::kSessionDtypeFloat32 ? DType::Float32 : DType::Float16;
  PARLY_TRY(plan, build_native_decoder_plan(*config_.model_config->n_layers,
                                            config_.model_config->default_delay_tokens.value_or(0), dtype, *stream));
  if (sw.native_decoder_prewarm()) {
    // A plan whose warm-up failed is not kept: the native path builds its own on first use.
    if (auto warmed = prewarm_native_decoder_plan(std::nullopt, *plan, *stream); !warmed) {
      return std::unexpected(std::move(warmed.error()));
    }
  }
  native_decoder_plan_ = std::move(*plan);
  return {};
}

// ---- The caches the load builds ----

void Model::build_weight_caches() const {
  for (const std::string& name : weight_names(*weights_)) {
    if (name.ends_with(kScalesSuffix)) {
      const std::string_view prefix = std::string_view(name).substr(0, name.size() - kScalesSuffix.size());
      if (auto built = build_quantized_linear(prefix)) {
        quantized_linear_cache_.emplace(std::string(prefix), std::move(*built));
      }
    } else if (name.starts_with(kEncoderPrefix)) {
      auto entry = weights_->get(name);
      if (!entry || !entry->has_value() || (*entry)->shape().size() != 1) continue;
      if (auto wide = build_float32_vector(name); wide && wide->has_value()) {
        float32_vector_cache_.emplace(name, std::move(*wide));
      }
    }
  }
  if (auto built = build_quantized_embedding(kTokenEmbeddingName)) {
    quantized_embedding_cache_.emplace(std::string(kTokenEmbeddingName), std::move(*built));
  }
  build_time_conditioning_caches();
}

void Model::build_time_conditioning_caches() const {
  if (!weights_ || !config_.model_config || !config_.model_config->n_layers) return;
  auto stream = Stream::default_for_available_device();
  if (!stream) return;
  const auto& sw = switches::engine_switches();
  const std::uint64_t delay = greedy::delay_tokens_for(config_.model_config, stream_prompt_.prefix_len());

  // The decoder's rows are token-embedding rows, float32 where a product widened them, and the
  // native session's dtype on the native paths.
  std::vector<DType> dtypes;
  const auto add = [&](DType dtype) {
    if (std::find(dtypes.begin(), dtypes.end(), dtype) == dtypes.end()) dtypes.push_back(dtype);
  };
  if (const auto embedding = quantized_embedding_cache_.find(kTokenEmbeddingName);
      embedding != quantized_embedding_cache_.end()) {
    const std::int32_t ids[] = {0};
    if (auto row = embedding->second.lookup(ids, *stream)) {
      if (auto dtype = row->dtype()) add(*dtype);
    }
  }
  add(DType::Float32);
  if (sw.native_decoder_live() || sw.native_decoder_plan_wanted()) {
    add(sw.native_decoder_session_dtype() == switches::kSessionDtypeFloat32 ? DType::Float32 : DType::Float16);
  }

  const bool fold = sw.fold_decoder_ada_into_ffn_norm();
  for (std::uint64_t layer = 0; layer < *config_.model_config->n_layers; ++layer) {
    auto down = weights_->get(fmt::format("decoder.layers.{}.ada_rms_norm_t_cond.ada_down.weight", layer));
    if (!down || !down->has_value()) continue;
    const std::vector<int32_t> down_shape = (*down)->shape();
    if (down_shape.size() != 2) continue;
    const std::int32_t dim = down_shape[1];
    for (const DType dtype : dtypes) {
      auto m = build_decoder_ada_multiplier(layer, dim, delay, dtype, *stream);
      if (!m || !m->has_value()) continue;
      if (fold && dim > 0) {
        if (auto folded = build_decoder_folded_ffn_norm(layer, dim, dtype, **m, *stream);
            folded && folded->has_value()) {
          decoder_folded_ffn_norm_cache_.insert_or_assign(decoder_math::folded_ffn_norm_key(layer, dim, delay, dtype),
                                                          std::move(**folded));
        }
      }
      decoder_ada_multiplier_cache_.insert_or_assign(decoder_math::ada_multiplier_key(layer, dim, delay, dtype),
                                                     std::move(**m));
    }
  }
}

void Model::set_stream_prompt(StreamPrompt prompt) {
  const std::lock_guard lock(load_mutex_);
  stream_prompt_ = std::move(prompt);
  const bool own_delay = config_.model_config && config_.model_config->default_delay_tokens;
  if (weights_ && !own_delay) build_time_conditioning_caches();
}

// ---- Named arrays and quantised weights ----

Result<std::optional<Array>> Model::named_weight(std::string_view name) const {
  PARLY_TRY_VOID(ensure_loaded());
  auto entry = weights_->get(name);
  if (!entry) {
    return std::unexpected(Error(entry.error()));
  }
  return std::move(*entry);
}

Result<Array> Model::load_array(std::string_view name) const {
  PARLY_TRY(entry, named_weight(name));
  if (!entry->has_value()) {
    return fail("missing tensor: " + std::string(name));
  }
  return std::move(**entry);
}

// Loads the weights when none are loaded; then a cache hit hands out new handles to the entry's
// arrays, and a miss (what the load could not build) builds the handle for this call only, so the
// failure is reported where it is asked for.
template <typename Weight, typename Build>
Result<Weight> Model::cached_or_built(const std::map<std::string, Weight, std::less<>>& cache, std::string_view key,
                                      Build&& build) const {
  PARLY_TRY_VOID(ensure_loaded());
  if (const auto hit = cache.find(key); hit != cache.end()) {
    return hit->second.try_clone();
  }
  return build();
}

Result<RuntimeQuantizedLinearWeight> Model::load_quantized_linear(std::string_view prefix) const {
  return cached_or_built(quantized_linear_cache_, prefix, [&] { return build_quantized_linear(prefix); });
}

Result<RuntimeQuantizedLinearWeight> Model::build_quantized_linear(std::string_view prefix) const {
  PARLY_TRY(quantization, model_quantization(config_.model_config));
  const auto group_size = static_cast<int32_t>(quantization->group_size);
  const std::string name(prefix);
  if (quantization->bits == 4) {
    if (!is_q4_affine(*quantization)) {
      return fail("unsupported quantization config for " + name);
    }
    if (mmap_weights_) {
      return mmap_q4_affine_linear(*mmap_weights_, prefix, group_size);
    }
    PARLY_TRY(parts, load_q4_affine_parts(*weights_, prefix));
    auto& [weight, scales, biases] = *parts;
    const std::vector<int32_t> scale_shape = scales.shape();
    if (scale_shape.size() != 2) {
      return fail(fmt::format("unexpected scales shape for {}: {}", name, dims_text(scale_shape)));
    }
    const int64_t in_dim = static_cast<int64_t>(scale_shape[1]) * group_size;
    if (in_dim > kI32Max) {
      return fail("invalid quantized in_dim for " + name);
    }
    const int32_t out_dim = scale_shape[0];
    auto matrix =
        QuantizedMatrix::from_parts_q4_affine(std::move(weight), std::move(scales), std::move(biases), group_size, 4);
    if (!matrix) {
      return std::unexpected(Error(matrix.error()));
    }
    return RuntimeQuantizedLinearWeight{std::move(*matrix), static_cast<int32_t>(in_dim), out_dim};
  }
  if (!is_mxfp8(*quantization)) {
    return fail("unsupported quantization config for " + name);
  }
  if (mmap_weights_) {
    return mmap_mxfp8_linear(*mmap_weights_, prefix, group_size);
  }
  PARLY_TRY(built, mxfp8_matrix_from_map(*weights_, prefix, group_size));
  return RuntimeQuantizedLinearWeight{std::move(built->matrix), built->in_dim, built->out_dim};
}

Result<RuntimeQuantizedEmbeddingWeight> Model::load_quantized_embedding() const {
  return cached_or_built(quantized_embedding_cache_, kTokenEmbeddingName,
                         [&] { return build_quantized_embedding(kTokenEmbeddingName); });
}

Result<RuntimeQuantizedEmbeddingWeight> Model::build_quantized_embedding(std::string_view name) const {
  PARLY_TRY(quantization, model_quantization(config_.model_config));
  const auto group_size = static_cast<int32_t>(quantization->group_size);
  if (quantization->bits == 4) {
    if (!is_q4_affine(*quantization)) {
      return fail("unsupported quantization config for " + std::string(name));
    }
    if (mmap_weights_) {
      return mmap_q4_affine_embedding(*mmap_weights_, name, group_size);
    }
    PARLY_TRY(parts, load_q4_affine_parts(*weights_, name));
    auto& [weight, scales, biases] = *parts;
    const std::vector<int32_t> scale_shape = scales.shape();
    if (scale_shape.size() != 2) {
      return fail(fmt::format("unexpected embedding scales shape for {}: {}", name, dims_text(scale_shape)));
    }
    const int64_t dim = static_cast<int64_t>(scale_shape[1]) * group_size;
    if (dim > kI32Max) {
      return fail(fmt::format("invalid quantized embedding dim for {}", name));
    }
    const int32_t vocab_size = scale_shape[0];
    auto matrix =
        QuantizedMatrix::from_parts_q4_affine(std::move(weight), std::move(scales), std::move(biases), group_size, 4);
    if (!matrix) {
      return std::unexpected(Error(matrix.error()));
    }
    return RuntimeQuantizedEmbeddingWeight{std::move(*matrix), vocab_size, static_cast<int32_t>(dim)};
  }
  if (!is_mxfp8(*quantization)) {
    return fail("unsupported quantization config for " + std::string(name));
  }
  if (mmap_weights_) {
    return mmap_mxfp8_embedding(*mmap_weights_, name, group_size);
  }
  PARLY_TRY(built, mxfp8_matrix_from_map(*weights_, name, group_size));
  return RuntimeQuantizedEmbeddingWeight{std::move(built->matrix), built->out_dim, built->in_dim};
}

Result<std::optional<Array>> Model::optional_bias(std::string_view name) const {
  PARLY_TRY(entry, named_weight(name));
  if (!entry->has_value()) {
    return std::optional<Array>{};
  }
  const std::vector<int32_t> bias_shape = (*entry)->shape();
  if (bias_shape.size() != 1) {
    return fail(fmt::format("bias tensor shape mismatch for {}: {}", name, dims_text(bias_shape)));
  }
  return std::move(*entry);
}

Result<std::optional<Array>> Model::float32_vector(std::string_view name) const {
  PARLY_TRY_VOID(ensure_loaded());
  // Kept handles stand for arrays nobody writes, so a hit hands out another handle to the same
  // data: rewriting it on every call would make the cores that just read it fetch it anew.
  if (const auto hit = float32_vector_cache_.find(name); hit != float32_vector_cache_.end()) {
    if (!hit->second) return std::optional<Array>{};
    PARLY_TRY(copy, parly_mlx::into_error(hit->second->try_clone()));
    return std::optional<Array>{std::move(*copy)};
  }
  return build_float32_vector(name);
}

Result<std::optional<Array>> Model::build_float32_vector(std::string_view name) const {
  PARLY_TRY(entry, parly_mlx::into_error(weights_->get(name)));
  std::optional<Array> kept;
  if (entry->has_value()) {
    const std::vector<int32_t> shape = (*entry)->shape();
    if (shape.size() != 1) {
      return fail(fmt::format("vector tensor shape mismatch for {}: {}", name, dims_text(shape)));
    }
    PARLY_TRY(wide,
              parly_mlx::into_error((*entry)->astype(parly_mlx::DType::Float32, parly_mlx::Stream::default_cpu())));
    if (const int status = mlx_array_eval(wide->raw()); status != 0) {
      return std::unexpected(Error(parly_mlx::MlxError{status, "mlx_array_eval"}));
    }
    kept = std::move(*wide);
  }
  return kept;
}

Result<Array> Model::add_optional_bias(Array x, std::string_view name, const Stream& stream) const {
  PARLY_TRY(found, optional_bias(name));
  if (!found->has_value()) {
    return x;
  }
  const Array& bias = **found;
  const std::vector<int32_t> bias_shape = bias.shape();
  const int32_t row_shape[] = {1, bias_shape[0]};
  auto row = bias.reshape(row_shape, stream);
  if (!row) {
    return std::unexpected(Error(row.error()));
  }
  auto sum = x.add(*row, stream);
  if (!sum) {
    return std::unexpected(Error(sum.error()));
  }
  return parly_mlx::into_error(sum->contiguous(false, stream));
}

}  // namespace voxparly
