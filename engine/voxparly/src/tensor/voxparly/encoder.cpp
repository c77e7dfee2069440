// The causal audio encoder: mel frames through the convolution stem, 32 transformer layers, the
// final norm, 4-frame stacking and the projection into audio embeddings. The whole-buffer form
// encodes a complete mel matrix; the streaming form runs one layer over new frames against that
// layer's sliding-window key/value cache. Also the stream's audio-embedding store.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/try.h"
#include "host/voxparly/switches/engine_switches.h"
#include "mlx/c/array.h"
#include "mlx/c/memory.h"
#include "mlx/c/parly/copy_blocks.h"
#include "mlx/c/parly/rope_rows.h"
#include "tensor/voxparly/counters.h"
#include "tensor/voxparly/encoder_parts.h"
#include "tensor/voxparly/model.h"

namespace voxparly {

using namespace encoder_parts;
using parly::common::ErrorKind;
using parly_mlx::AttentionMask;
using parly_mlx::MlxError;

namespace {

constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

// Head counts tried, widest first, when the configuration gives none that fits.
constexpr std::int32_t kHeadCountCandidates[] = {32, 24, 16, 12, 8, 6, 4, 2, 1};

bool divides(std::int64_t divisor, std::int32_t value) {
  return divisor != 0 && static_cast<std::int64_t>(value) % divisor == 0;
}

// The first `count` positions of a cached [1, heads, positions, head_dim] array (all of them when
// it holds fewer).
Result<Array> oldest_positions(const Array& cached, std::uint64_t count, const Stream& stream) {
  std::vector<std::int32_t> shape = cached.shape();
  if (shape.size() != 4) {
    return fail(fmt::format("encoder kv cache shape mismatch: {}", shape_text(shape)));
  }
  const auto held = static_cast<std::uint64_t>(std::max(shape[2], 0));
  const std::vector<std::int32_t> start = {0, 0, 0, 0};
  std::vector<std::int32_t> stop = shape;
  stop[2] = static_cast<std::int32_t>(std::min(count, held));
  const std::vector<std::int32_t> strides = {1, 1, 1, 1};
  return lift(cached.slice(start, stop, strides, stream));
}

// Positions of room a new key/value store keeps beyond the held ones and the chunk: with chunks
// of eight frames a store is replaced once every four or five chunks.
constexpr std::int32_t kStoreSlack = 32;
// Windows up to this many positions get a store of their whole size from the start (the model's
// window is a few hundred); a longer one grows with the stream.
constexpr std::uint64_t kMaxPresizedWindow = 4096;

// Memory of stores that are gone, kept for the next store of the same size: every layer makes a
// new store every few chunks, and fresh memory would cost a page fault per page each time. The
// size of each buffer sits in the bytes before its data. Never destroyed, so an array released
// late in the process still finds it.
class StoreMemory {
 public:
  static StoreMemory& instance() {
    static auto* memory = new StoreMemory;
    return *memory;
  }

  void* take(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (size_of(*it) == bytes) {
          void* data = *it;
          kept_.erase(it);
          return data;
        }
      }
    }
    auto* base = static_cast<std::byte*>(std::aligned_alloc(kHeader, kHeader + bytes));
    if (base == nullptr) return nullptr;
    std::memcpy(base, &bytes, sizeof bytes);
    return base + kHeader;
  }

  static void give(void* data) { instance().keep(data); }

 private:
  static constexpr std::size_t kHeader = 64;
  static constexpr std::size_t kKept = 8;

  static std::size_t size_of(void* data) {
    std::size_t bytes = 0;
    std::memcpy(&bytes, static_cast<std::byte*>(data) - kHeader, sizeof bytes);
    return bytes;
  }

  void keep(void* data) {
    std::lock_guard lock(mutex_);
    if (kept_.size() < kKept) {
      kept_.push_back(data);
      return;
    }
    std::free(static_cast<std::byte*>(data) - kHeader);
  }

  std::mutex mutex_;
  std::vector<void*> kept_;
};

// A float32 [1, heads, capacity, head_dim] array over memory of its own, and that memory.
Result<std::pair<Array, float*>> store_buffer(std::int32_t heads, std::int32_t capacity, std::int32_t head_dim) {
  const std::size_t bytes = static_cast<std::size_t>(heads) * static_cast<std::size_t>(capacity) *
                            static_cast<std::size_t>(head_dim) * sizeof(float);
  void* data = StoreMemory::instance().take((bytes + 63) / 64 * 64);
  if (data == nullptr) return fail("encoder kv cache allocation failed");
  const int shape[] = {1, heads, capacity, head_dim};
  // The array owns the memory from here on, also when it cannot be made.
  const mlx_array raw = mlx_array_new_data_managed(data, shape, 4, MLX_FLOAT32, StoreMemory::give);
  if (raw.ctx == nullptr) return fail("encoder kv cache allocation failed");
  return std::pair<Array, float*>{Array::from_raw(raw), static_cast<float*>(data)};
}

// Positions [from, to) of a store's keys or values as a [1, heads, to - from, head_dim] view.
Result<Array> store_view(const EncoderKvStore& store, const Array& buffer, std::int32_t from, std::int32_t to,
                         const Stream& stream) {
  const std::int32_t start[] = {0, 0, from, 0};
  const std::int32_t stop[] = {1, store.heads, to, store.head_dim};
  const std::int32_t strides[] = {1, 1, 1, 1};
  return lift(buffer.slice(start, stop, strides, stream));
}

// The float32 data of a row-major array; null when it is not float32.
const float* f32_data(const Array& a) {
  return mlx_array_data_float32(a.raw());
}

bool is_f32(const Array& a) {
  auto dtype = a.dtype();
  return dtype && *dtype == parly_mlx::DType::Float32;
}

// A store with room for `adding` positions after the held ones: the entry's own one when it has
// that room and no copy of the state shares it, else a new one holding a copy of the held
// positions. A new store has room for the whole window (while the stream is younger than its
// window, the held positions are then never copied as they grow; its pages are touched only as
// rows arrive) plus the slack, rounded to whole slacks so that the stores of every layer, and of
// one call after another, have one size and reuse each other's memory.
Result<void> make_room(EncoderKvCache& entry, std::int32_t heads, std::int32_t head_dim, std::int32_t adding,
                       std::uint64_t window) {
  const auto& old = entry.store;
  if (old && old.use_count() == 1 && old->heads == heads && old->head_dim == head_dim &&
      old->end + adding <= old->capacity) {
    return {};
  }
  const std::int32_t held = old ? old->end - old->first : 0;
  std::int64_t needed = std::int64_t{held} + adding;
  if (window <= kMaxPresizedWindow) needed = std::max(needed, static_cast<std::int64_t>(window));
  const std::int64_t room = (needed + 2 * kStoreSlack - 1) / kStoreSlack * kStoreSlack;
  if (room > kI32Max) return fail(fmt::format("streaming encoder position overflow: {}", room));
  const auto capacity = static_cast<std::int32_t>(room);
  PARLY_TRY(keys, store_buffer(heads, capacity, head_dim));
  PARLY_TRY(values, store_buffer(heads, capacity, head_dim));
  auto fresh =
      std::make_shared<EncoderKvStore>(EncoderKvStore{std::move(keys->first), std::move(values->first), keys->second,
                                                      values->second, heads, head_dim, capacity, 0, held});
  if (held > 0) {
    // A full window is megabytes per layer: every head's rows are copied at once.
    const std::size_t row = static_cast<std::size_t>(head_dim);
    const std::size_t bytes = static_cast<std::size_t>(held) * row * sizeof(float);
    std::vector<mlx_parly_copy_block> copies;
    copies.reserve(static_cast<std::size_t>(heads) * 2);
    for (std::int32_t h = 0; h < heads; ++h) {
      const std::size_t from = (static_cast<std::size_t>(h) * old->capacity + old->first) * row;
      const std::size_t to = static_cast<std::size_t>(h) * capacity * row;
      copies.push_back({fresh->key_data + to, old->key_data + from, bytes});
      copies.push_back({fresh->value_data + to, old->value_data + from, bytes});
    }
    if (mlx_parly_copy_blocks(copies.data(), copies.size()) != 0) {
      return fail("encoder kv cache copy failed");
    }
  }
  entry.store = std::move(fresh);
  return {};
}

// Attention of the chunk's queries over held and new keys, with the causal sliding-window mask.
// The sliding causal mask of `frames` queries from `position` over `total` keys from `first_key`.
// Every layer of a chunk asks for the same one, and once the window is full so does every chunk
// after it (the mask depends only on the distance between the first query and the first key):
// the thread's last mask is handed out again rather than rebuilt, which would also make the
// cores that just read it fetch every line of it anew.
Result<Array> sliding_mask(std::size_t frames, std::size_t total, std::uint64_t position, std::uint64_t first_key,
                           std::uint64_t window) {
  struct Kept {
    std::size_t frames = 0, total = 0;
    std::uint64_t distance = 0, window = 0;
    std::optional<Array> mask;
  };
  static thread_local Kept kept;
  // Far from overflow the positions only matter through their distance.
  constexpr std::uint64_t kRelative = std::uint64_t{1} << 62;
  const bool relative = position >= first_key && position < kRelative && first_key < kRelative;
  const std::uint64_t distance = position - first_key;
  if (relative && kept.mask && kept.frames == frames && kept.total == total && kept.distance == distance &&
      kept.window == window) {
    return lift(kept.mask->try_clone());
  }
  auto mask = Model::build_causal_sliding_mask_with_positions(frames, total, position, first_key, window);
  if (!mask) return mask;
  kept.mask.reset();
  if (relative) {
    PARLY_TRY(copy, lift(mask->try_clone()));
    kept = Kept{frames, total, distance, window, std::move(*copy)};
  }
  return mask;
}

Result<Array> windowed_attention(const Array& q, const Array& keys, const Array& values, std::size_t frames,
                                 std::size_t total, std::uint64_t position, std::uint64_t first_key,
                                 std::uint64_t window, float scale, const Stream& stream) {
  PARLY_TRY(mask, sliding_mask(frames, total, position, first_key, window));
  return lift(q.scaled_dot_product_attention(keys, values, scale, AttentionMask::array(*mask), nullptr, stream));
}

// Attention of a stream's first chunk over its own keys: causal, and windowed when the chunk is
// longer than the window.
Result<Array> first_chunk_attention(const Array& q, const Array& keys, const Array& values, std::size_t frames,
                                    std::uint64_t window, float scale, const Stream& stream) {
  if (window < frames) {
    PARLY_TRY(mask, sliding_mask(frames, frames, 0, 0, window));
    return lift(q.scaled_dot_product_attention(keys, values, scale, AttentionMask::array(*mask), nullptr, stream));
  }
  return lift(q.scaled_dot_product_attention(keys, values, scale, AttentionMask::causal(), nullptr, stream));
}

// The streaming layer over the entry's store: the chunk's keys and values are written once behind
// the held positions and attention reads the window where it lies.
Result<EncoderLayerState> stored_encoder_layer(const Model& runtime, RuntimeDecodeState& state, std::size_t layer,
                                               const LayerProjections& proj, const Stream& stream) {
  EncoderKvCache& entry = state.encoder_caches[layer];
  const std::uint64_t held = entry.length;
  const std::uint64_t first_held = entry.offset;
  const std::uint64_t position = saturating_add(held, first_held);
  const auto& dims = proj.dims;
  const std::uint64_t window = runtime.encoder_sliding_window();
  const std::int32_t frames = std::max(proj.frames, 0);
  const float scale = attention_scale(dims.head_dim);
  if (auto room = make_room(entry, dims.n_kv_heads, dims.head_dim, frames, window); !room) {
    return std::unexpected(std::move(room.error()));
  }
  EncoderKvStore& store = *entry.store;

  // The chunk's queries rotated into an array of their own, [1, heads, frames, head_dim], its
  // keys rotated straight into the store behind the held positions and its values copied there
  // as the projection gave them: one pass over the pool for the three.
  PARLY_TRY(q_rows, lift(proj.q.contiguous(false, stream)));
  PARLY_TRY(k_rows, lift(proj.k.contiguous(false, stream)));
  PARLY_TRY(v_rows, lift(proj.v.contiguous(false, stream)));
  const std::int64_t row = store.head_dim;
  const std::int64_t q_width = static_cast<std::int64_t>(dims.n_heads) * row;
  const std::int64_t kv_width = static_cast<std::int64_t>(store.heads) * row;
  for (const auto& [rows, width] :
       {std::pair<const Array*, std::int64_t>{&*q_rows, q_width}, {&*k_rows, kv_width}, {&*v_rows, kv_width}}) {
    const std::vector<std::int32_t> shape = rows->shape();
    if (shape.size() != 2 || shape[0] != frames || shape[1] != width) {
      return fail(fmt::format("streaming encoder projection rows shape mismatch: {}", shape_text(shape)));
    }
  }
  PARLY_TRY(queries, store_buffer(dims.n_heads, frames, dims.head_dim));
  const float* q_data = f32_data(*q_rows);
  const float* k_data = f32_data(*k_rows);
  const float* v_data = f32_data(*v_rows);
  if (frames > 0 && (q_data == nullptr || k_data == nullptr || v_data == nullptr)) {
    return fail("streaming encoder projection rows unreadable");
  }
  const std::int64_t held_end = static_cast<std::int64_t>(store.end) * row;
  const std::int64_t store_head = static_cast<std::int64_t>(store.capacity) * row;
  const mlx_parly_rope_part parts[] = {
      {q_data, row, q_width, queries->second, static_cast<std::int64_t>(frames) * row, row, dims.n_heads, true},
      {k_data, row, kv_width, store.key_data + held_end, store_head, row, store.heads, true},
      {v_data, row, kv_width, store.value_data + held_end, store_head, row, store.heads, false},
  };
  if (mlx_parly_rope_rows(parts, std::size(parts), frames, store.head_dim, store.head_dim,
                          /*traditional=*/true, encoder_rope_base(runtime), 1.0f,
                          static_cast<std::int32_t>(position)) != 0) {
    return fail("streaming encoder rotation failed");
  }
  Array& q = queries->first;
  const std::int32_t end = store.end + frames;
  PARLY_TRY(keys, store_view(store, store.keys, store.first, end, stream));
  PARLY_TRY(values, store_view(store, store.values, store.first, end, stream));

  auto attended =
      held > 0
          ? windowed_attention(q, *keys, *values, static_cast<std::size_t>(frames),
                               static_cast<std::size_t>(end - store.first), position, first_held, window, scale, stream)
          : first_chunk_attention(q, *keys, *values, static_cast<std::size_t>(frames), window, scale, stream);
  if (!attended) return std::unexpected(std::move(attended.error()));

  // Keep the latest `window` positions, as the general path's trimmed copy does.
  const std::uint64_t total = held + static_cast<std::uint64_t>(frames);
  const std::uint64_t keep = std::min(window, total);
  auto kept_keys = store_view(store, store.keys, end - static_cast<std::int32_t>(keep), end, stream);
  if (!kept_keys) return std::unexpected(std::move(kept_keys.error()));
  auto kept_values = store_view(store, store.values, end - static_cast<std::int32_t>(keep), end, stream);
  if (!kept_values) return std::unexpected(std::move(kept_values.error()));
  store.end = end;
  store.first = end - static_cast<std::int32_t>(keep);
  entry.keys = std::move(*kept_keys);
  entry.values = std::move(*kept_values);
  entry.length = keep;
  entry.offset = saturating_add(first_held, total - keep);
  return finish_layer(runtime, layer, *attended, proj, stream);
}

}  // namespace

// ---- Head layout, windows and the mel slice ----

Result<EncoderAttentionDims> Model::encoder_attention_dims(std::int32_t q_dim, std::int32_t k_dim,
                                                           std::int32_t v_dim) const {
  std::int32_t heads = 0;
  const auto& summary = config_.model_config;
  if (summary && summary->n_heads && *summary->n_heads > 0 &&
      *summary->n_heads <= static_cast<std::uint64_t>(kI32Max) &&
      divides(static_cast<std::int64_t>(*summary->n_heads), q_dim) &&
      divides(static_cast<std::int64_t>(*summary->n_heads), k_dim)) {
    heads = static_cast<std::int32_t>(*summary->n_heads);
  } else {
    for (const std::int32_t candidate : kHeadCountCandidates) {
      if (divides(candidate, q_dim) && divides(candidate, k_dim)) {
        heads = candidate;
        break;
      }
    }
  }
  const std::int32_t head_dim = q_dim / heads;  // 1 always divides, so heads is never 0
  // A key or value width of zero or below would give an empty head layout that no attention can
  // use; it is refused with the same message as any other misfit.
  const bool valid = head_dim > 0 && k_dim > 0 && v_dim > 0 && k_dim % head_dim == 0 && v_dim % head_dim == 0;
  if (!valid) {
    return fail(fmt::format("invalid encoder attention dims: q_dim={}, k_dim={}, v_dim={}, n_heads={}, head_dim={}",
                            q_dim, k_dim, v_dim, heads, head_dim));
  }
  return EncoderAttentionDims{heads, k_dim / head_dim, head_dim};
}

std::uint64_t Model::encoder_sliding_window() const {
  const auto& summary = config_.model_config;
  return switches::encoder_sliding_window(summary ? summary->encoder_sliding_window : std::nullopt);
}

std::uint64_t Model::realtime_encoder_window_frames() {
  return switches::realtime_encoder_window_frames();
}

// ---- Masks and the window store ----

Result<Array> Model::build_causal_sliding_mask_with_positions(std::size_t queries, std::size_t keys,
                                                              std::uint64_t first_query, std::uint64_t first_key,
                                                              std::uint64_t window) {
  if (queries > static_cast<std::size_t>(kI32Max) || keys > static_cast<std::size_t>(kI32Max) ||
      (keys != 0 && queries > std::numeric_limits<std::size_t>::max() / keys)) {
    return std::unexpected(Error(MlxError::check("Array::from_f32_slice shape")));
  }
  const std::uint64_t span = std::max<std::uint64_t>(window, 1);
  constexpr float kBlocked = -std::numeric_limits<float>::infinity();
  std::vector<float> mask(queries * keys, kBlocked);
  for (std::size_t i = 0; i < queries; ++i) {
    const std::uint64_t q_pos = saturating_add(first_query, i);
    for (std::size_t j = 0; j < keys; ++j) {
      const std::uint64_t k_pos = saturating_add(first_key, j);
      if (k_pos <= q_pos && q_pos - k_pos < span) mask[i * keys + j] = 0.0f;
    }
  }
  const std::int32_t shape[] = {1, 1, static_cast<std::int32_t>(queries), static_cast<std::int32_t>(keys)};
  return lift(Array::from_f32_slice(mask, shape));
}

Result<void> Model::store_encoder_kv_window(EncoderKvCache& entry, const Array& keys, const Array& values,
                                            std::uint64_t window, std::uint64_t first_position, const Stream& stream) {
  const auto k_shape = keys.shape();
  const auto v_shape = values.shape();
  if (k_shape.size() != 4 || k_shape != v_shape) {
    return fail(fmt::format("invalid encoder kv cache shape: k={}, v={}", shape_text(k_shape), shape_text(v_shape)));
  }
  const auto length = static_cast<std::uint64_t>(std::max(k_shape[2], 0));
  const std::uint64_t keep = std::min(window, length);
  const std::uint64_t drop = length - keep;

  auto trimmed = [&](const Array& a) -> Result<Array> {
    if (window < length) {
      std::vector<std::int32_t> start = {0, 0, static_cast<std::int32_t>(drop), 0};
      const std::vector<std::int32_t> strides = {1, 1, 1, 1};
      auto cut = lift(a.slice(start, k_shape, strides, stream));
      if (!cut) return cut;
      return lift(cut->contiguous(false, stream));
    }
    return lift(a.contiguous(false, stream));
  };
  PARLY_TRY(new_keys, trimmed(keys));
  PARLY_TRY(new_values, trimmed(values));

  entry.keys = std::move(*new_keys);
  entry.values = std::move(*new_values);
  entry.length = keep;
  entry.offset = saturating_add(first_position, drop);
  return {};
}

// ---- Whole-buffer encoder ----

Result<EncoderAudioEmbeddingsArrays> Model::encoder_audio_embeddings_arrays_from_mel_values(
    std::span<const float> values, std::size_t value_count, std::size_t mel_bins, std::size_t frames,
    std::size_t downsample, const Stream& stream, const CancelFlag* cancel) const {
  if (downsample == 0) {
    return fail("encoder audio embedding probe requires nonzero layer_count and downsample");
  }
  if (mel_bins == 0 || frames == 0) {
    return fail("encoder conv probe requires non-empty mel input");
  }
  if (mel_bins > std::numeric_limits<std::size_t>::max() / frames) {
    return fail("encoder mel shape overflow");
  }
  const std::size_t expected = mel_bins * frames;
  if (value_count != expected) {
    return fail(fmt::format("encoder mel value count mismatch: got {}, expected {}", value_count, expected));
  }
  // The count is the caller's word; the values themselves must hold that many.
  if (values.size() != value_count) {
    return fail(fmt::format("encoder mel value count mismatch: got {}, expected {}", values.size(), expected));
  }
  if (mel_bins > static_cast<std::size_t>(kI32Max) || frames > static_cast<std::size_t>(kI32Max)) {
    return std::unexpected(Error(MlxError::check("Array::from_f32_slice shape")));
  }
  const auto bins32 = static_cast<std::int32_t>(mel_bins);
  const auto frames32 = static_cast<std::int32_t>(frames);

  // Stem: the time-major frames as [1, frames, bins], then the two convolutions, each with its
  // fixed left pad of zero frames.
  const std::int32_t batched_shape[] = {1, frames32, bins32};
  PARLY_TRY(batched, lift(Array::from_f32_slice(values, batched_shape)));

  PARLY_TRY(conv1_weight, load_array(kConv1Weight));
  PARLY_TRY(conv1_bias, load_array(kConv1Bias));
  PARLY_TRY(conv2_weight, load_array(kConv2Weight));
  PARLY_TRY(conv2_bias, load_array(kConv2Bias));

  PARLY_TRY(weight_dtype, lift(conv1_weight->dtype()));
  PARLY_TRY(x, lift(batched->astype(*weight_dtype, stream)));
  PARLY_TRY(pad_value, lift(Array::scalar_f32(0.0f).astype(*weight_dtype, stream)));

  const std::pair<std::int32_t, std::int32_t> conv1_pads[] = {{0, 0}, {2, 0}, {0, 0}};
  PARLY_TRY(padded1, lift(x->pad_constant(conv1_pads, *pad_value, stream)));
  const auto conv1_out_shape = conv1_weight->shape();
  const auto conv2_out_shape = conv2_weight->shape();
  if (conv1_out_shape.empty() || conv2_out_shape.empty()) {
    return fail(fmt::format("encoder conv weight shape mismatch: {}",
                            shape_text(conv1_out_shape.empty() ? conv1_out_shape : conv2_out_shape)));
  }
  auto y1 = conv_bias_gelu(*padded1, *conv1_weight, *conv1_bias, conv1_out_shape[0], 1, stream);
  if (!y1) return std::unexpected(std::move(y1.error()));
  const std::pair<std::int32_t, std::int32_t> conv2_pads[] = {{0, 0}, {1, 0}, {0, 0}};
  PARLY_TRY(padded2, lift(y1->pad_constant(conv2_pads, *pad_value, stream)));
  // One mel frame leaves the stride-2 kernel short of input: no encoder frame, hence no token,
  // rather than asking the array runtime for an empty convolution.
  if (conv2_out_shape.size() == 3 && padded2->shape()[1] < conv2_out_shape[1]) {
    return std::unexpected(
        Error("encoder audio embedding probe produced zero audio tokens", ErrorKind::no_audio_tokens));
  }
  auto y2 = conv_bias_gelu(*padded2, *conv2_weight, *conv2_bias, conv2_out_shape[0], 2, stream);
  if (!y2) return std::unexpected(std::move(y2.error()));

  const auto stem_shape = y2->shape();
  if (stem_shape.size() != 3 || stem_shape[0] != 1) {
    return fail(fmt::format("encoder conv2 shape mismatch: {}", shape_text(stem_shape)));
  }
  const std::int32_t hidden_shape[] = {stem_shape[1], stem_shape[2]};
  PARLY_TRY(h_flat, lift(y2->reshape(hidden_shape, stream)));
  PARLY_TRY(h, lift(h_flat->contiguous(false, stream)));

  const float rope_base = encoder_rope_base(*this);
  EncoderLayerState state{std::move(*h), std::nullopt};
  for (std::size_t layer = 0; layer < kEncoderLayers; ++layer) {
    // Arrays compute as they are made, so a layer boundary is a step of work done.
    if (cancel_requested(cancel)) return std::unexpected(Error(kCancelled, ErrorKind::cancelled));
    auto proj = layer_projections(*this, layer, std::move(state), kWholeBufferMessages, stream);
    if (!proj) return std::unexpected(std::move(proj.error()));
    PARLY_TRY(heads, attention_heads(*proj, rope_base, 0, stream));
    PARLY_TRY(attended,
              lift(heads->q.scaled_dot_product_attention(heads->k, heads->v, attention_scale(proj->dims.head_dim),
                                                         AttentionMask::causal(), nullptr, stream)));
    {
      // Over a whole recording the attention's inputs are large: let them go before the
      // feed-forward half makes its own (only the projections' dimensions are read on).
      const AttentionHeads spent_heads = std::move(*heads);
      const Array spent[] = {std::move(proj->q), std::move(proj->k), std::move(proj->v)};
    }
    PARLY_TRY(next, finish_layer(*this, layer, *attended, *proj, stream));
    state = std::move(*next);
    if (is_eval_layer(layer)) {
      for (const Array* a : {&state.residual, state.update ? &*state.update : nullptr}) {
        if (a == nullptr) continue;
        if (const int status = mlx_array_eval(a->raw()); status != 0) {
          return std::unexpected(Error(MlxError{status, "mlx_array_eval"}));
        }
      }
    }
  }

  std::vector<std::int32_t> last_hidden_shape = state.residual.shape();
  PARLY_TRY(final_norm, load_array(kFinalNorm));
  PARLY_TRY(normalized, final_normed(state, *final_norm, stream));
  const auto norm_shape = normalized->shape();
  if (norm_shape.size() != 2) {
    return fail(fmt::format("encoder norm shape mismatch: {}", shape_text(norm_shape)));
  }

  const auto rows = static_cast<std::uint64_t>(std::max(norm_shape[0], 0));
  if (rows < downsample) {
    return std::unexpected(
        Error("encoder audio embedding probe produced zero audio tokens", ErrorKind::no_audio_tokens));
  }
  const std::uint64_t tokens = rows / downsample;  // downsample <= rows fits 32 bits here
  const std::int64_t stacked_width = static_cast<std::int64_t>(norm_shape[1]) * static_cast<std::int64_t>(downsample);
  if (stacked_width > kI32Max) {
    return fail(fmt::format("encoder downsample width overflow: {}", stacked_width));
  }
  PARLY_TRY(stacked, stack_frames(*normalized, static_cast<std::int32_t>(tokens), static_cast<std::int32_t>(downsample),
                                  norm_shape[1], stream));
  PARLY_TRY(embeddings, project_to_embeddings(*this, *stacked, stream));

  return EncoderAudioEmbeddingsArrays{std::move(last_hidden_shape),     kEncoderLayers,
                                      std::move(*normalized),           std::move(*stacked),
                                      static_cast<std::size_t>(tokens), std::move(*embeddings)};
}

// ---- Streaming layer ----

Result<Array> Model::streaming_encoder_layer_output_from_hidden(RuntimeDecodeState& state, std::size_t layer,
                                                                const Array& hidden, const Stream& stream) const {
  PARLY_TRY(rows, lift(hidden.try_clone()));
  PARLY_TRY(out, streaming_encoder_layer(state, layer, EncoderLayerState{std::move(*rows), std::nullopt}, stream));
  return settled_hidden(std::move(*out), stream);
}

Result<EncoderLayerState> Model::streaming_encoder_layer(RuntimeDecodeState& state, std::size_t layer,
                                                         EncoderLayerState layer_state, const Stream& stream) const {
  PARLY_TRY(proj, layer_projections(*this, layer, std::move(layer_state), kStreamingMessages, stream));
  if (layer >= state.encoder_caches.size()) {
    return fail(fmt::format("streaming encoder cache slot missing at layer-{}", layer));
  }
  EncoderKvCache& entry = state.encoder_caches[layer];
  const std::uint64_t held = entry.length;
  const std::uint64_t first_held = entry.offset;
  const std::uint64_t position = saturating_add(held, first_held);
  if (position > static_cast<std::uint64_t>(kI32Max)) {
    return fail(fmt::format("streaming encoder position overflow: {}", position));
  }
  // The store is used when the cache is empty or is the store's own view; a cache set from
  // elsewhere (or of another element type) goes the general way, which joins and copies.
  const bool store_consistent = entry.store
                                    ? (entry.keys && entry.values && held > 0 &&
                                       held == static_cast<std::uint64_t>(entry.store->end - entry.store->first))
                                    : (!entry.keys && !entry.values && held == 0);
  if (store_consistent && is_f32(proj->q) && is_f32(proj->k) && is_f32(proj->v)) {
    return stored_encoder_layer(*this, state, layer, *proj, stream);
  }
  entry.store.reset();

  std::optional<Array> cached_keys;
  std::optional<Array> cached_values;
  if (held > 0 && entry.keys) {
    PARLY_TRY(keys, oldest_positions(*entry.keys, held, stream));
    cached_keys = std::move(*keys);
    if (entry.values) {
      PARLY_TRY(values, oldest_positions(*entry.values, held, stream));
      cached_values = std::move(*values);
    }
  }

  const auto& dims = proj->dims;
  auto heads = attention_heads(*proj, encoder_rope_base(*this), static_cast<std::int32_t>(position), stream);
  if (!heads) return std::unexpected(std::move(heads.error()));

  const std::uint64_t window = encoder_sliding_window();
  const auto frames = static_cast<std::size_t>(std::max(proj->frames, 0));
  const float scale = attention_scale(dims.head_dim);
  std::optional<Array> all_keys;
  std::optional<Array> all_values;
  std::optional<Array> attended;
  if (held > 0 && cached_keys && cached_values) {
    auto keys = lift(Array::concatenate({std::cref(*cached_keys), std::cref(heads->k)}, 2, stream));
    if (!keys) return std::unexpected(std::move(keys.error()));
    auto values = lift(Array::concatenate({std::cref(*cached_values), std::cref(heads->v)}, 2, stream));
    if (!values) return std::unexpected(std::move(values.error()));
    const auto total = static_cast<std::size_t>(std::max(keys->shape()[2], 0));
    auto out = windowed_attention(heads->q, *keys, *values, frames, total, position, first_held, window, scale, stream);
    if (!out) return std::unexpected(std::move(out.error()));
    attended = std::move(*out);
    all_keys = std::move(*keys);
    all_values = std::move(*values);
  } else {
    auto out = first_chunk_attention(heads->q, heads->k, heads->v, frames, window, scale, stream);
    if (!out) return std::unexpected(std::move(out.error()));
    attended = std::move(*out);
    all_keys = std::move(heads->k);
    all_values = std::move(heads->v);
  }

  if (auto stored = store_encoder_kv_window(entry, *all_keys, *all_values, window, first_held, stream); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return finish_layer(*this, layer, *attended, *proj, stream);
}

// ---- Audio-embedding store ----

Result<void> Model::append_realtime_audio_embeddings(RuntimeDecodeState& state, const Array& embeddings,
                                                     const Stream& stream) const {
  const auto shape = embeddings.shape();
  if (shape.size() != 2 || shape[0] <= 0) return {};
  const auto& engine = switches::engine_switches();
  const bool eval_each_append = engine.eval_realtime_audio_embeddings_each_append();
  auto settle = [&](const Array& a) -> Result<void> {
    if (!eval_each_append) return {};
    if (auto done = lift(Array::eval_many({std::cref(a)})); !done) return done;
    mlx_clear_cache();
    return {};
  };

  if (engine.segment_realtime_audio_embeddings()) {
    PARLY_TRY(segment, lift(embeddings.contiguous(false, stream)));
    if (auto settled = settle(*segment); !settled) return settled;
    const std::int32_t rows = shape[0];
    const std::int32_t width = shape[1];
    auto& store_shape = state.audio_embedding_shape;
    if (store_shape.size() >= 2 && store_shape[1] != width) {
      state.audio_embeddings.reset();
      state.audio_embedding_segments.clear();
      state.audio_embedding_pending_tokens = 0;
      store_shape.clear();
      invalidate_realtime_decoder_cache(state, "audio_embedding_dim_changed");
    }
    const std::int32_t before = store_shape.empty() ? 0 : std::max(store_shape[0], 0);
    state.audio_embedding_segments.push_back(std::move(*segment));
    add_saturating(state.audio_embedding_pending_tokens, static_cast<std::uint64_t>(rows));
    // The row count is a 32-bit shape entry; a stream long enough to pass it stays at the top.
    const std::int64_t after = static_cast<std::int64_t>(before) + rows;
    store_shape = {static_cast<std::int32_t>(std::min<std::int64_t>(after, kI32Max)), width};
    return {};
  }

  std::optional<Array> joined;
  if (state.audio_embeddings) {
    auto both = lift(Array::concatenate({std::cref(*state.audio_embeddings), std::cref(embeddings)}, 0, stream));
    if (!both) return std::unexpected(std::move(both.error()));
    PARLY_TRY(contiguous, lift(both->contiguous(false, stream)));
    joined = std::move(*contiguous);
  } else {
    PARLY_TRY(contiguous, lift(embeddings.contiguous(false, stream)));
    joined = std::move(*contiguous);
  }
  if (auto settled = settle(*joined); !settled) return settled;
  state.audio_embedding_shape = joined->shape();
  state.audio_embeddings = std::move(*joined);
  return {};
}

}  // namespace voxparly
