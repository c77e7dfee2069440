// The attention block of a text-decoder layer and the per-layer key/value caches it reads and
// extends: grouped-query attention with rotary positions, caches grown by concatenation or kept as
// fixed rings, the causal mask of multi-row calls, and the cache evaluation and window trim.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mlx/c/parly/copy_blocks.h"
#include "tensor/voxparly/decoder_math.h"
#include "tensor/voxparly/decoder_support.h"
#include "tensor/voxparly/model.h"

namespace voxparly {

// Float32 keys and values [1, heads, capacity, head_dim] over memory of their own, filled from
// row 0 up to `end`. Rows below `end` are never written again, so every cache viewing rows
// [first, n) with n <= end keeps its values whoever appends later; only a cache whose view ends
// exactly at `end` may claim the rows behind it (one claimant wins, the others copy).
struct DecoderKvStore {
  DecoderKvStore(parly_mlx::Array k, parly_mlx::Array v) : keys(std::move(k)), values(std::move(v)) {}

  parly_mlx::Array keys;
  parly_mlx::Array values;
  float* key_data = nullptr;
  float* value_data = nullptr;
  std::int32_t heads = 0;
  std::int32_t capacity = 0;
  std::int32_t head_dim = 0;
  std::atomic<std::int32_t> end{0};
};

namespace {

using decoder_support::fail;
using decoder_support::shape_text;
using parly_mlx::AttentionMask;

constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

std::string layer_weight(std::uint64_t layer, std::string_view leaf) {
  return fmt::format("decoder.layers.{}.{}", layer, leaf);
}

// [T, heads * head_dim] -> [1, heads, T, head_dim].
Result<Array> split_heads(const Array& x, std::int32_t rows, std::int32_t heads, std::int32_t head_dim,
                          const Stream& stream) {
  const std::int32_t shape[] = {1, rows, heads, head_dim};
  DECODER_TRY(reshaped, x.reshape(shape, stream));
  const std::int32_t axes[] = {0, 2, 1, 3};
  return parly_mlx::into_error(reshaped.transpose_axes(axes, stream));
}

// Rows [begin, end) of a [1, H, S, D] array along axis 2.
Result<Array> slots(const Array& x, std::int64_t begin, std::int64_t end, const Stream& stream) {
  const std::vector<std::int32_t> shape = x.shape();
  const std::int32_t start[] = {0, 0, static_cast<std::int32_t>(begin), 0};
  const std::int32_t stop[] = {shape[0], shape[1], static_cast<std::int32_t>(end), shape[3]};
  const std::int32_t strides[] = {1, 1, 1, 1};
  return parly_mlx::into_error(x.slice(start, stop, strides, stream));
}

// `update` written into `target`'s own slots [begin, begin + rows of update): the runtime writes
// in place when nothing but `target` holds the array (a ring this call has just made) and copies
// otherwise, so a cache someone else holds never changes.
Result<void> write_slots_into(Array& target, const Array& update, std::int64_t begin, const Stream& stream) {
  const std::vector<std::int32_t> shape = target.shape();
  const std::vector<std::int32_t> rows = update.shape();
  if (shape.size() != 4 || rows.size() != 4) {
    return fail(fmt::format("decoder KV slot write shape mismatch: {} into {}", shape_text(rows), shape_text(shape)));
  }
  const std::int32_t start[] = {0, 0, static_cast<std::int32_t>(begin), 0};
  const std::int32_t stop[] = {shape[0], shape[1], static_cast<std::int32_t>(begin + rows[2]), shape[3]};
  const std::int32_t strides[] = {1, 1, 1, 1};
  // The result replaces target's handle (the same handle passed as source and result).
  mlx_array handle = target.raw();
  const int status = mlx_slice_update(&handle, handle, update.raw(), start, 4, stop, 4, strides, 4, stream.raw());
  if (status != 0) {
    return parly_mlx::into_error(
        parly_mlx::MlxResult<void>(std::unexpected(parly_mlx::MlxError{status, "mlx_slice_update"})));
  }
  return {};
}

// A ring of `capacity` zero slots shaped like `like` ([1, H, *, D]) with its element type.
Result<Array> zero_ring(const Array& like, std::uint64_t capacity, const Stream& stream) {
  const std::vector<std::int32_t> shape = like.shape();
  DECODER_TRY(dtype, like.dtype());
  const std::int32_t ring_shape[] = {1, shape[1], static_cast<std::int32_t>(capacity), shape[3]};
  return parly_mlx::into_error(Array::zeros(ring_shape, dtype, stream));
}

// The new keys and values and the attention inputs after one call's cache update.
struct CacheUpdate {
  Array keys;  // what the cache stores
  Array values;
  Array attention_keys;  // what the attention reads
  Array attention_values;
  std::uint64_t cached_tokens = 0;
  std::uint64_t ring_capacity = 0;
  std::uint64_t ring_cursor = 0;
  std::shared_ptr<DecoderKvStore> store = nullptr;
};

// Rows a new store keeps free behind the held ones: one copy of the held rows per this many
// tokens instead of one per token.
constexpr std::int32_t kStoreSlack = 128;

Result<Array> store_array(float* data, std::int32_t heads, std::int32_t capacity, std::int32_t head_dim) {
  const int shape[] = {1, heads, capacity, head_dim};
  // The array owns the memory from here on, also when it cannot be made.
  const mlx_array raw = mlx_array_new_data_managed(data, shape, 4, MLX_FLOAT32, std::free);
  if (raw.ctx == nullptr) return fail("decoder kv store allocation failed");
  return Array::from_raw(raw);
}

Result<std::shared_ptr<DecoderKvStore>> new_store(std::int32_t heads, std::int32_t capacity, std::int32_t head_dim) {
  const std::size_t bytes = static_cast<std::size_t>(heads) * static_cast<std::size_t>(capacity) *
                            static_cast<std::size_t>(head_dim) * sizeof(float);
  const std::size_t rounded = std::max<std::size_t>((bytes + 63) / 64 * 64, 64);
  auto* key_data = static_cast<float*>(std::aligned_alloc(64, rounded));
  if (key_data == nullptr) return fail("decoder kv store allocation failed");
  DECODER_TRY(keys, store_array(key_data, heads, capacity, head_dim));
  auto* value_data = static_cast<float*>(std::aligned_alloc(64, rounded));
  if (value_data == nullptr) return fail("decoder kv store allocation failed");
  DECODER_TRY(values, store_array(value_data, heads, capacity, head_dim));
  auto store = std::make_shared<DecoderKvStore>(std::move(keys), std::move(values));
  store->key_data = key_data;
  store->value_data = value_data;
  store->heads = heads;
  store->capacity = capacity;
  store->head_dim = head_dim;
  return store;
}

// The row of `store` a [1, heads, n, head_dim] view starts at, when `a` is such a plain view of
// `data` (the store's keys or values) seen along its rows; nothing otherwise.
std::optional<std::int64_t> store_row_of(const Array& a, const DecoderKvStore& store, const float* data) {
  const std::vector<std::int32_t> shape = a.shape();
  if (shape.size() != 4 || shape[0] != 1 || shape[1] != store.heads || shape[3] != store.head_dim || shape[2] < 1) {
    return std::nullopt;
  }
  const float* first = mlx_array_data_float32(a.raw());
  const std::size_t* strides = mlx_array_strides(a.raw());
  if (first == nullptr || strides == nullptr) return std::nullopt;
  const auto row = static_cast<std::size_t>(store.head_dim);
  if (strides[1] != static_cast<std::size_t>(store.capacity) * row || strides[2] != row || strides[3] != 1) {
    return std::nullopt;
  }
  const auto at = reinterpret_cast<std::uintptr_t>(first);
  const auto base = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t row_bytes = row * sizeof(float);
  if (at < base || (at - base) % row_bytes != 0) return std::nullopt;
  const std::uintptr_t begin = (at - base) / row_bytes;
  if (begin + static_cast<std::uintptr_t>(shape[2]) > static_cast<std::uintptr_t>(store.capacity)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(begin);
}

// The cache extended by the rows of k and v ([1, heads, rows, head_dim]) through a store: written
// behind the cache's rows when the cache ends at its store's last row and there is room, else
// into a new store after one copy of the cache's rows. Nothing when the arrays are not float32
// (the caller then concatenates).
Result<std::optional<CacheUpdate>> stored_update(const DecoderKvCache& cache, const Array& k, const Array& v,
                                                 const Stream& stream) {
  for (const Array* a : {&cache.keys, &cache.values, &k, &v}) {
    DECODER_TRY(dtype, a->dtype());
    if (dtype != parly_mlx::DType::Float32) return std::optional<CacheUpdate>();
  }
  const std::vector<std::int32_t> shape = cache.keys.shape();
  const std::vector<std::int32_t> adding_shape = k.shape();
  if (shape.size() != 4 || adding_shape.size() != 4 || adding_shape != v.shape() || adding_shape[1] != shape[1] ||
      adding_shape[3] != shape[3]) {
    return std::optional<CacheUpdate>();
  }
  const std::int32_t heads = shape[1];
  const std::int32_t held = shape[2];
  const std::int32_t head_dim = shape[3];
  const std::int32_t adding = adding_shape[2];
  if (static_cast<std::int64_t>(held) + adding + kStoreSlack > kI32Max) {
    return std::optional<CacheUpdate>();
  }
  DECODER_TRY(k_rows, k.contiguous(false, stream));
  DECODER_TRY(v_rows, v.contiguous(false, stream));
  const float* k_data = mlx_array_data_float32(k_rows.raw());
  const float* v_data = mlx_array_data_float32(v_rows.raw());
  if (adding > 0 && (k_data == nullptr || v_data == nullptr)) {
    return fail("decoder kv rows unreadable");
  }

  std::shared_ptr<DecoderKvStore> store = cache.store;
  std::int64_t first = -1;
  if (store && store->heads == heads && store->head_dim == head_dim) {
    const auto key_row = store_row_of(cache.keys, *store, store->key_data);
    const auto value_row = store_row_of(cache.values, *store, store->value_data);
    if (key_row && value_row && *key_row == *value_row && *key_row + held + adding <= store->capacity) {
      std::int32_t expected = static_cast<std::int32_t>(*key_row + held);
      if (store->end.compare_exchange_strong(expected, expected + adding)) {
        first = *key_row;
      }
    }
  }
  if (first < 0) {
    DECODER_TRY(fresh, new_store(heads, held + adding + kStoreSlack, head_dim));
    DECODER_TRY(old_k, cache.keys.contiguous(false, stream));
    DECODER_TRY(old_v, cache.values.contiguous(false, stream));
    const float* old_k_data = mlx_array_data_float32(old_k.raw());
    const float* old_v_data = mlx_array_data_float32(old_v.raw());
    if (held > 0 && (old_k_data == nullptr || old_v_data == nullptr)) {
      return fail("decoder kv rows unreadable");
    }
    const auto per_head = static_cast<std::size_t>(held) * static_cast<std::size_t>(head_dim);
    std::vector<mlx_parly_copy_block> copies;
    copies.reserve(static_cast<std::size_t>(heads) * 2);
    for (std::int32_t h = 0; h < heads && held > 0; ++h) {
      const std::size_t to =
          static_cast<std::size_t>(h) * static_cast<std::size_t>(fresh->capacity) * static_cast<std::size_t>(head_dim);
      copies.push_back({fresh->key_data + to, old_k_data + h * per_head, per_head * sizeof(float)});
      copies.push_back({fresh->value_data + to, old_v_data + h * per_head, per_head * sizeof(float)});
    }
    if (mlx_parly_copy_blocks(copies.data(), copies.size()) != 0) {
      return fail("decoder kv cache copy failed");
    }
    fresh->end.store(held + adding);
    store = std::move(fresh);
    first = 0;
  }
  const auto per_head = static_cast<std::size_t>(adding) * static_cast<std::size_t>(head_dim);
  for (std::int32_t h = 0; h < heads && adding > 0; ++h) {
    const std::size_t to = (static_cast<std::size_t>(h) * static_cast<std::size_t>(store->capacity) +
                            static_cast<std::size_t>(first + held)) *
                           static_cast<std::size_t>(head_dim);
    std::memcpy(store->key_data + to, k_data + h * per_head, per_head * sizeof(float));
    std::memcpy(store->value_data + to, v_data + h * per_head, per_head * sizeof(float));
  }
  const auto total = static_cast<std::uint64_t>(held) + static_cast<std::uint64_t>(adding);
  const std::int32_t start[] = {0, 0, static_cast<std::int32_t>(first), 0};
  const std::int32_t stop[] = {1, heads, static_cast<std::int32_t>(first + held + adding), head_dim};
  const std::int32_t strides[] = {1, 1, 1, 1};
  DECODER_TRY(keys, parly_mlx::into_error(store->keys.slice(start, stop, strides, stream)));
  DECODER_TRY(values, parly_mlx::into_error(store->values.slice(start, stop, strides, stream)));
  DECODER_TRY(read_k, keys.try_clone());
  DECODER_TRY(read_v, values.try_clone());
  return std::optional<CacheUpdate>(CacheUpdate{std::move(keys), std::move(values), std::move(read_k),
                                                std::move(read_v), total, 0, total, std::move(store)});
}

// The ring extended by one token. The given cache is this call's: a ring that keeps its size
// takes the new slot in place when nothing else holds its arrays (a cache handed over), and is
// copied by the write otherwise (the caller's cache seen through a second handle).
Result<CacheUpdate> ring_update_with_cache(DecoderKvCache&& cache, const Array& k, const Array& v, std::uint64_t window,
                                           const Stream& stream) {
  const std::vector<std::int32_t> stored = cache.keys.shape();
  const std::uint64_t stored_rows = static_cast<std::uint64_t>(stored[2]);
  const decoder_math::RingStep step =
      decoder_math::plan_ring_step(cache.cached_tokens, cache.ring_capacity, cache.ring_cursor, stored_rows, window);
  if (step.capacity > static_cast<std::uint64_t>(kI32Max)) {
    return fail(fmt::format("decoder ring window out of range: {}", step.capacity));
  }
  // A ring that keeps its size must really hold that many slots, or the write would land
  // outside it.
  if (!step.relay && stored_rows != step.capacity) {
    return fail(fmt::format("decoder KV cache shape mismatch: k={}, v={}, tokens={}", shape_text(stored),
                            shape_text(cache.values.shape()), cache.cached_tokens));
  }

  std::optional<Array> ring_k;
  std::optional<Array> ring_v;
  if (step.relay) {
    DECODER_TRY(zk, zero_ring(cache.keys, step.capacity, stream));
    DECODER_TRY(zv, zero_ring(cache.values, step.capacity, stream));
    std::int64_t filled = 0;
    for (const auto& range : step.sources) {
      const auto begin = static_cast<std::int64_t>(range.begin);
      const auto end = static_cast<std::int64_t>(range.end);
      DECODER_TRY(old_k, slots(cache.keys, begin, end, stream));
      DECODER_TRY(old_v, slots(cache.values, begin, end, stream));
      DECODER_CHECK(write_slots_into(zk, old_k, filled, stream));
      DECODER_CHECK(write_slots_into(zv, old_v, filled, stream));
      filled += end - begin;
    }
    ring_k = std::move(zk);
    ring_v = std::move(zv);
  } else {
    ring_k = std::move(cache.keys);
    ring_v = std::move(cache.values);
  }
  const auto slot = static_cast<std::int64_t>(step.slot);
  // A relayed ring is this call's own and takes the row in place; so does a ring handed over,
  // while one the caller still holds is copied by the write.
  DECODER_CHECK(write_slots_into(*ring_k, k, slot, stream));
  DECODER_CHECK(write_slots_into(*ring_v, v, slot, stream));
  Array new_k = std::move(*ring_k);
  Array new_v = std::move(*ring_v);

  std::optional<Array> read_k;
  std::optional<Array> read_v;
  if (step.attended == step.capacity) {
    DECODER_TRY(all_k, new_k.try_clone());
    DECODER_TRY(all_v, new_v.try_clone());
    read_k = std::move(all_k);
    read_v = std::move(all_v);
  } else {
    const auto filled = static_cast<std::int64_t>(step.attended);
    DECODER_TRY(part_k, slots(new_k, 0, filled, stream));
    DECODER_TRY(part_v, slots(new_v, 0, filled, stream));
    read_k = std::move(part_k);
    read_v = std::move(part_v);
  }
  return CacheUpdate{std::move(new_k),   std::move(new_v), std::move(*read_k), std::move(*read_v),
                     step.cached_tokens, step.capacity,    step.cursor};
}

Result<CacheUpdate> ring_update_first(const Array& k, const Array& v, std::uint64_t window, std::uint64_t rows,
                                      const Stream& stream) {
  const std::uint64_t capacity = std::max(window, rows);
  if (capacity > static_cast<std::uint64_t>(kI32Max)) {
    return fail(fmt::format("decoder ring window out of range: {}", capacity));
  }
  DECODER_TRY(ring_k, zero_ring(k, capacity, stream));
  DECODER_TRY(ring_v, zero_ring(v, capacity, stream));
  DECODER_CHECK(write_slots_into(ring_k, k, 0, stream));
  DECODER_CHECK(write_slots_into(ring_v, v, 0, stream));
  DECODER_TRY(read_k, k.try_clone());
  DECODER_TRY(read_v, v.try_clone());
  return CacheUpdate{std::move(ring_k), std::move(ring_v), std::move(read_k), std::move(read_v), rows,
                     capacity,          rows % capacity};
}

Result<CacheUpdate> concat_update(const DecoderKvCache* cache, const Array& k, const Array& v, std::uint64_t rows,
                                  const Stream& stream) {
  if (cache == nullptr) {
    DECODER_TRY(keys, k.try_clone());
    DECODER_TRY(values, v.try_clone());
    DECODER_TRY(read_k, k.try_clone());
    DECODER_TRY(read_v, v.try_clone());
    return CacheUpdate{std::move(keys), std::move(values), std::move(read_k), std::move(read_v), rows, 0, rows};
  }
  DECODER_TRY(stored, stored_update(*cache, k, v, stream));
  if (stored) return std::move(*stored);
  DECODER_TRY(joined_k, Array::concatenate({std::cref(cache->keys), std::cref(k)}, 2, stream));
  DECODER_TRY(joined_v, Array::concatenate({std::cref(cache->values), std::cref(v)}, 2, stream));
  DECODER_TRY(keys, joined_k.contiguous(false, stream));
  DECODER_TRY(values, joined_v.contiguous(false, stream));
  const auto total = static_cast<std::uint64_t>(keys.shape()[2]);
  DECODER_TRY(read_k, keys.try_clone());
  DECODER_TRY(read_v, values.try_clone());
  return CacheUpdate{std::move(keys), std::move(values), std::move(read_k), std::move(read_v), total, 0, total};
}

}  // namespace

Result<DecoderKvCache> DecoderKvCache::try_clone() const {
  DECODER_TRY(k, keys.try_clone());
  DECODER_TRY(v, values.try_clone());
  return DecoderKvCache{std::move(k), std::move(v), cached_tokens, ring_capacity, ring_cursor, store};
}

Result<DecoderAttentionOutput> Model::decoder_attention_output_from_hidden_with_cache(
    RuntimeDecodeState& state, std::uint64_t layer, const Array& hidden, const DecoderKvCache* cache,
    std::uint64_t position_offset, std::optional<std::uint64_t> ring_window, const Stream& stream) const {
  // The caller keeps its cache: the step gets a second handle on its arrays, so a write into
  // them copies.
  std::optional<DecoderKvCache> shared;
  if (cache != nullptr) {
    DECODER_TRY(clone, cache->try_clone());
    shared = std::move(clone);
  }
  return decoder_attention_output_from_hidden_with_cache(state, layer, hidden, std::move(shared), position_offset,
                                                         ring_window, stream);
}

Result<DecoderAttentionOutput> Model::decoder_attention_output_from_hidden_with_cache(
    RuntimeDecodeState& state, std::uint64_t layer, const Array& hidden, std::optional<DecoderKvCache> cache,
    std::uint64_t position_offset, std::optional<std::uint64_t> ring_window, const Stream& stream) const {
  const auto& switches = switches::engine_switches();
  const bool profile = switches.profile_decoder_ops();
  const decoder_support::Stopwatch attention_clock;

  // The checks on the hidden rows come first: they need no array work, and a hidden array of
  // the wrong rank would otherwise fail inside the projections with a less telling message.
  const std::vector<std::int32_t> hidden_shape = hidden.shape();
  if (hidden_shape.size() != 2) {
    return fail(fmt::format("decoder hidden shape mismatch: {}", shape_text(hidden_shape)));
  }
  const std::int32_t rows = hidden_shape[0];
  const bool wants_ring = ring_window.has_value() && *ring_window > 0;
  // The cache is consumed by its update below; what the later stages need is noted here.
  const bool has_cache = cache.has_value();
  if (rows != 1 && has_cache && (wants_ring || cache->ring_capacity != 0)) {
    return fail(
        fmt::format("cached decoder attention expects one token, got hidden shape {}", shape_text(hidden_shape)));
  }

  // 1-2. Norm and projections.
  DECODER_TRY(norm_weight, load_array(layer_weight(layer, "attention_norm.weight")));
  DECODER_TRY(normed, hidden.rms_norm(norm_weight, decoder_math::kNormEps, stream));
  DECODER_TRY(x, normed.contiguous(false, stream));
  const decoder_support::Stopwatch qkv_clock;
  DECODER_TRY(wq, load_quantized_linear(layer_weight(layer, "attention.wq")));
  DECODER_TRY(wk, load_quantized_linear(layer_weight(layer, "attention.wk")));
  DECODER_TRY(wv, load_quantized_linear(layer_weight(layer, "attention.wv")));
  const RuntimeQuantizedLinearWeight* qkv_weights[] = {&wq, &wk, &wv};
  DECODER_TRY(qkv, RuntimeQuantizedLinearWeight::project_many(qkv_weights, x, stream));
  Array& q = qkv[0];
  Array& k = qkv[1];
  Array& v = qkv[2];
  if (profile) {
    DECODER_CHECK(Array::eval_many({std::cref(q), std::cref(k), std::cref(v)}));
    decoder_support::record_stage(nullptr, state.decoder_qkv_total_us, state.decoder_qkv_total_us_by_layer, layer,
                                  qkv_clock.elapsed_us());
  }

  // 3. Checks (those on the projections; the hidden rows were checked before any work).
  const std::vector<std::int32_t> q_shape = q.shape();
  const std::vector<std::int32_t> k_shape = k.shape();
  const std::vector<std::int32_t> v_shape = v.shape();
  if (q_shape.size() != 2 || k_shape.size() != 2 || v_shape.size() != 2 || k_shape != v_shape) {
    return fail(fmt::format("decoder attention prelude shape mismatch: q={}, k={}, v={}", shape_text(q_shape),
                            shape_text(k_shape), shape_text(v_shape)));
  }
  const std::int32_t q_dim = q_shape[1];
  const std::int32_t k_dim = k_shape[1];
  const decoder_math::AttentionDims dims = decoder_math::attention_dims(config_.model_config, q_dim, k_dim);
  if (dims.head_dim < 1 || dims.n_heads < 1 || dims.n_kv_heads < 1) {
    return fail(
        fmt::format("invalid decoder attention dims: q_dim={}, k_dim={}, n_heads={}, n_kv_heads={}, "
                    "head_dim={}",
                    q_dim, k_dim, dims.n_heads, dims.n_kv_heads, dims.head_dim));
  }
  if (static_cast<std::int64_t>(q_dim) != static_cast<std::int64_t>(dims.n_heads) * dims.head_dim ||
      static_cast<std::int64_t>(k_dim) != static_cast<std::int64_t>(dims.n_kv_heads) * dims.head_dim) {
    return fail(
        fmt::format("decoder attention shape mismatch: q_dim={}, k_dim={}, n_heads={}, n_kv_heads={}, "
                    "head_dim={}",
                    q_dim, k_dim, dims.n_heads, dims.n_kv_heads, dims.head_dim));
  }
  std::uint64_t first_position = position_offset;
  if (has_cache) {
    const std::vector<std::int32_t> ck = cache->keys.shape();
    const std::vector<std::int32_t> cv = cache->values.shape();
    const bool ok = ck.size() == 4 && ck == cv && ck[0] == 1 && ck[1] == dims.n_kv_heads && ck[3] == dims.head_dim &&
                    static_cast<std::uint64_t>(ck[2]) >= cache->cached_tokens;
    if (!ok) {
      return fail(fmt::format("decoder KV cache shape mismatch: k={}, v={}, tokens={}", shape_text(ck), shape_text(cv),
                              cache->cached_tokens));
    }
    first_position = decoder_math::saturating_add(position_offset, cache->cached_tokens);
  }
  // The rotation takes a 32-bit offset; a position beyond it cannot be rotated faithfully.
  const auto max_position = static_cast<std::uint64_t>(kI32Max);
  if (first_position > max_position ||
      (rows > 0 && first_position + static_cast<std::uint64_t>(rows - 1) > max_position)) {
    return fail(fmt::format("decoder rotary position out of range: {}", first_position));
  }
  const auto offset = static_cast<std::int32_t>(first_position);

  // 4. Heads and rotation.
  const float base = decoder_math::rope_base(config_.model_config);
  DECODER_TRY(q_heads, split_heads(q, rows, dims.n_heads, dims.head_dim, stream));
  DECODER_TRY(q_rot, q_heads.rope(dims.head_dim, true, base, 1.0F, offset, nullptr, stream));
  DECODER_TRY(k_heads, split_heads(k, rows, dims.n_kv_heads, dims.head_dim, stream));
  DECODER_TRY(k_rot, k_heads.rope(dims.head_dim, true, base, 1.0F, offset, nullptr, stream));
  DECODER_TRY(v_heads, split_heads(v, rows, dims.n_kv_heads, dims.head_dim, stream));

  // 5. Cache update.
  const auto t_rows = static_cast<std::uint64_t>(rows);
  std::optional<CacheUpdate> update;
  if (wants_ring && has_cache) {
    DECODER_TRY(u, ring_update_with_cache(std::move(*cache), k_rot, v_heads, *ring_window, stream));
    update = std::move(u);
  } else if (wants_ring) {
    DECODER_TRY(u, ring_update_first(k_rot, v_heads, *ring_window, t_rows, stream));
    update = std::move(u);
  } else {
    DECODER_TRY(u, concat_update(has_cache ? &*cache : nullptr, k_rot, v_heads, t_rows, stream));
    update = std::move(u);
  }

  // 6-7. Attention and the flat output.
  const decoder_support::Stopwatch core_clock;
  const float scale = decoder_math::attention_scale(dims.head_dim);
  std::optional<Array> attended;
  std::optional<Array> native_flat;  // the engine's kernel gives the flat output directly
  if (has_cache && rows == 1 && switches.native_decoder_attention() && !profile) {
    const auto key_rows = update->attention_keys.shape()[2];
    DECODER_TRY(
        out, parly_mlx::native_decoder_attention(q_rot, update->attention_keys, update->attention_values, dims.n_heads,
                                                 dims.n_kv_heads, dims.head_dim, key_rows, stream, scale));
    native_flat = std::move(out);
  } else if (has_cache && rows >= 2) {
    const auto key_rows = static_cast<std::uint64_t>(update->attention_keys.shape()[2]);
    const std::vector<float> mask_values =
        decoder_math::multi_row_mask(t_rows, key_rows, state.speculative_decoder_window);
    const std::int32_t mask_shape[] = {rows, static_cast<std::int32_t>(key_rows)};
    DECODER_TRY(mask_f32, Array::from_f32_slice(mask_values, mask_shape));
    DECODER_TRY(q_dtype, q_rot.dtype());
    DECODER_TRY(mask, mask_f32.astype(q_dtype, stream));
    DECODER_TRY(out, q_rot.scaled_dot_product_attention(update->attention_keys, update->attention_values, scale,
                                                        AttentionMask::array(mask), nullptr, stream));
    attended = std::move(out);
  } else if (has_cache) {
    DECODER_TRY(out, q_rot.scaled_dot_product_attention(update->attention_keys, update->attention_values, scale,
                                                        AttentionMask::none(), nullptr, stream));
    attended = std::move(out);
  } else {
    DECODER_TRY(out, q_rot.scaled_dot_product_attention(update->attention_keys, update->attention_values, scale,
                                                        AttentionMask::causal(), nullptr, stream));
    attended = std::move(out);
  }
  const auto flatten = [&]() -> Result<Array> {
    if (native_flat) return std::move(*native_flat);
    const std::int32_t back_axes[] = {0, 2, 1, 3};
    DECODER_TRY(back, attended->transpose_axes(back_axes, stream));
    const std::int32_t flat_shape[] = {rows, q_dim};
    DECODER_TRY(flat, back.reshape(flat_shape, stream));
    return parly_mlx::into_error(flat.contiguous(false, stream));
  };
  DECODER_TRY(flat_c, flatten());
  if (profile) {
    DECODER_CHECK(Array::eval_many({std::cref(flat_c)}));
    decoder_support::record_stage(nullptr, state.decoder_attention_core_total_us,
                                  state.decoder_attention_core_total_us_by_layer, layer, core_clock.elapsed_us());
  }

  // 8. Output projection.
  const decoder_support::Stopwatch wo_clock;
  DECODER_TRY(wo, load_quantized_linear(layer_weight(layer, "attention.wo")));
  DECODER_TRY(projected, wo.project(flat_c, stream));
  if (profile) {
    DECODER_CHECK(Array::eval_many({std::cref(projected)}));
    decoder_support::record_stage(nullptr, state.decoder_wo_total_us, state.decoder_wo_total_us_by_layer, layer,
                                  wo_clock.elapsed_us());
    decoder_support::record_stage(&state.decoder_attention_last_us, state.decoder_attention_total_us,
                                  state.decoder_attention_total_us_by_layer, layer, attention_clock.elapsed_us());
  }

  DECODER_TRY(given, hidden.try_clone());
  return DecoderAttentionOutput{
      std::move(given), std::move(projected),
      DecoderKvCache{std::move(update->keys), std::move(update->values), update->cached_tokens, update->ring_capacity,
                     update->ring_cursor, std::move(update->store)}};
}

Result<void> Model::eval_decoder_caches(const std::vector<DecoderKvCache>& caches) {
  std::vector<std::reference_wrapper<const Array>> arrays;
  arrays.reserve(caches.size() * 2);
  for (const auto& cache : caches) {
    arrays.emplace_back(cache.keys);
    arrays.emplace_back(cache.values);
  }
  return parly_mlx::into_error(Array::eval_many(parly_mlx::ArrayRefs(arrays)));
}

Result<void> Model::left_trim_decoder_caches_to_window(std::vector<DecoderKvCache>& caches, std::uint64_t window,
                                                       const Stream& stream) {
  for (auto& cache : caches) {
    if (cache.ring_capacity != 0) {
      return fail("window emulation requires concat-grown caches");
    }
    if (cache.cached_tokens <= window) continue;
    for (const Array* array : {&cache.keys, &cache.values}) {
      if (array->ndim() != 4) {
        return fail(fmt::format("window emulation shape mismatch: {}", shape_text(array->shape())));
      }
    }
    // The rows of a concatenation cache are its tokens, so the stored row count bounds the
    // newest-rows slice; a cache claiming more tokens than rows is cut to what it holds.
    const auto stored = static_cast<std::uint64_t>(cache.keys.shape()[2]);
    const std::uint64_t end = std::min(cache.cached_tokens, stored);
    const std::uint64_t begin = end > window ? end - window : 0;
    DECODER_TRY(k, slots(cache.keys, static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end), stream));
    DECODER_TRY(v, slots(cache.values, static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end), stream));
    cache.keys = std::move(k);
    cache.values = std::move(v);
    cache.cached_tokens = end - begin;
    cache.ring_cursor = end - begin;
  }
  return {};
}

}  // namespace voxparly
