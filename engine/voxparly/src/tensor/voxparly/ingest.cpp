// The realtime ingest: one log-mel chunk of a live stream becomes the audio embeddings of every
// audio token it completes. The incremental mode runs each chunk once through the encoder, carrying
// the convolution history, the per-layer key/value caches and the frames short of a 4-frame group
// into the next chunk; the window mode re-encodes the latest frames with the whole-buffer encoder.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/try.h"
#include "host/voxparly/switches/engine_switches.h"
#include "tensor/voxparly/counters.h"
#include "tensor/voxparly/encoder_parts.h"
#include "tensor/voxparly/model.h"

namespace voxparly {

using namespace encoder_parts;

namespace {

constexpr std::size_t kMelFramesPerToken = 8;
constexpr std::size_t kDownsample = 4;
// Frames of history each convolution reads before its first new frame (kernel 3): the fixed left
// pads of the whole-buffer stem are two and one frames, and the carries hold two.
constexpr std::int32_t kConvCarryFrames = 2;

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_us(Clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

void record_encoder_time(RuntimeDecodeState& state, Clock::time_point start) {
  const std::uint64_t us = elapsed_us(start);
  state.encoder_last_us = us;
  add_saturating(state.encoder_total_us, us);
}

bool has_layer_count(const Model& runtime) {
  const auto& summary = runtime.config_state().model_config;
  return summary && summary->n_layers.has_value();
}

Result<Stream> ingest_stream(const Model& runtime) {
  PARLY_TRY_VOID(runtime.ensure_loaded());
  return lift(Stream::default_for_available_device());
}

// Frames [from, to) of a [1, frames, channels] array, copied out of the chunk's graph so a carry
// does not keep the whole chunk alive.
Result<Array> frame_range(const Array& x, std::int32_t from, std::int32_t to, const Stream& stream) {
  const auto shape = x.shape();
  const std::int32_t start[] = {0, from, 0};
  const std::int32_t stop[] = {shape[0], to, shape[2]};
  const std::int32_t strides[] = {1, 1, 1};
  auto cut = lift(x.slice(start, stop, strides, stream));
  if (!cut) return cut;
  return lift(cut->contiguous(false, stream));
}

// Rows [from, to) of a [rows, width] array, made contiguous.
Result<Array> row_range(const Array& x, std::int32_t from, std::int32_t to, const Stream& stream) {
  const auto shape = x.shape();
  const std::int32_t start[] = {from, 0};
  const std::int32_t stop[] = {to, shape[1]};
  const std::int32_t strides[] = {1, 1};
  auto cut = lift(x.slice(start, stop, strides, stream));
  if (!cut) return cut;
  return lift(cut->contiguous(false, stream));
}

Result<Array> pad_left(const Array& x, std::int32_t frames, const Array& pad_value, const Stream& stream) {
  const std::pair<std::int32_t, std::int32_t> pads[] = {{0, 0}, {frames, 0}, {0, 0}};
  return lift(x.pad_constant(pads, pad_value, stream));
}

// The first convolution's output and the zero pad value both convolutions use (in the weights'
// element type).
struct Conv1Output {
  Array frames;
  Array pad_value;
};

// The first convolution over the chunk x [1, frames, bands], continuing the stream's carry.
Result<Conv1Output> streaming_conv1(const Model& runtime, RuntimeDecodeState& state, const Array& x_f32,
                                    std::size_t bands, const Stream& stream) {
  PARLY_TRY(weight, runtime.load_array(kConv1Weight));
  PARLY_TRY(bias, runtime.load_array(kConv1Bias));
  PARLY_TRY(dtype, lift(weight->dtype()));
  PARLY_TRY(x, lift(x_f32.astype(*dtype, stream)));
  PARLY_TRY(pad_value, lift(Array::scalar_f32(0.0f).astype(*dtype, stream)));

  if (state.conv1_tail_width != bands) {
    if (state.conv1_tail_width != 0) {
      state.conv1_tail.reset();
      state.conv1_tail_frames = 0;
    }
    state.conv1_tail_width = bands;
  }

  std::optional<Array> input;
  if (state.conv1_tail && state.conv1_tail_frames > 0) {
    auto joined = lift(Array::concatenate({std::cref(*state.conv1_tail), std::cref(*x)}, 1, stream));
    if (!joined) return std::unexpected(std::move(joined.error()));
    input = std::move(*joined);
  } else {
    PARLY_TRY(padded, pad_left(*x, kConvCarryFrames, *pad_value, stream));
    input = std::move(*padded);
  }

  // The carry is the last two frames of what the convolution reads: for a chunk of two frames or
  // more those are its own last frames; a single-frame chunk carries the frame before it (or the
  // left pad) too, so the next chunk still sees both frames of history it needs.
  const std::int32_t input_frames = input->shape()[1];
  if (input_frames >= kConvCarryFrames) {
    PARLY_TRY(tail, frame_range(*input, input_frames - kConvCarryFrames, input_frames, stream));
    state.conv1_tail = std::move(*tail);
    state.conv1_tail_frames = kConvCarryFrames;
  }

  const auto bias_shape = bias->shape();
  if (bias_shape.empty()) {
    return fail(fmt::format("streaming conv1 shape mismatch: {}", shape_text(bias_shape)));
  }
  PARLY_TRY(out, conv_bias_gelu(*input, *weight, *bias, bias_shape[0], 1, stream));
  const auto out_shape = out->shape();
  if (out_shape.size() != 3 || out_shape[0] != 1) {
    return fail(fmt::format("streaming conv1 shape mismatch: {}", shape_text(out_shape)));
  }
  return Conv1Output{std::move(*out), std::move(*pad_value)};
}

// The second (stride 2) convolution over the first one's new frames y [1, F1, C]; nothing when
// the history and the new frames do not yet fill the kernel once.
Result<std::optional<Array>> streaming_conv2(const Model& runtime, RuntimeDecodeState& state, const Array& y,
                                             const Array& pad_value, const Stream& stream) {
  PARLY_TRY(weight, runtime.load_array(kConv2Weight));
  PARLY_TRY(bias, runtime.load_array(kConv2Bias));
  const auto weight_shape = weight->shape();

  const auto y_shape = y.shape();
  const std::int32_t new_frames = y_shape[1];
  const auto channels = static_cast<std::uint64_t>(std::max(y_shape[2], 0));
  if (state.conv2_tail_width != channels) {
    if (state.conv2_tail_width != 0) {
      state.conv2_tail.reset();
      state.conv2_tail_frames = 0;
      state.conv2_total_conv1_frames = 0;
    }
    state.conv2_tail_width = channels;
  }

  // Output j of the stride-2 convolution reads frames 2j-1, 2j and 2j+1 of the first one's
  // output: after an even count consumed it needs one frame of history, after an odd count two.
  const std::uint64_t consumed = state.conv2_total_conv1_frames;
  const std::uint64_t held = state.conv2_tail_frames;
  const std::uint64_t parity = consumed % 2;
  std::optional<Array> input;
  if (consumed > 0 && state.conv2_tail && parity < held) {
    const auto k = static_cast<std::int32_t>(held);
    const auto from = static_cast<std::int32_t>(held - 1 - parity);
    PARLY_TRY(history, frame_range(*state.conv2_tail, from, k, stream));
    PARLY_TRY(joined, lift(Array::concatenate({std::cref(*history), std::cref(y)}, 1, stream)));
    input = std::move(*joined);
  } else {
    PARLY_TRY(padded, pad_left(y, 1, pad_value, stream));
    input = std::move(*padded);
  }

  // As for the first convolution, the carry is the last two frames read, so a single new frame
  // keeps the frame before it. Without new frames the history is still the stream's latest, so
  // the carry stays as it is instead of being dropped.
  const std::int32_t input_frames = input->shape()[1];
  if (new_frames > 0 && input_frames >= kConvCarryFrames) {
    PARLY_TRY(tail, frame_range(*input, input_frames - kConvCarryFrames, input_frames, stream));
    state.conv2_tail = std::move(*tail);
    state.conv2_tail_frames = kConvCarryFrames;
  }
  add_saturating(state.conv2_total_conv1_frames, static_cast<std::uint64_t>(std::max(new_frames, 0)));

  const auto bias_shape = bias->shape();
  if (bias_shape.empty()) {
    return fail(fmt::format("streaming encoder conv2 shape mismatch: {}", shape_text(bias_shape)));
  }
  // A single new frame after an even count (or the first frame of the stream) leaves the
  // kernel short: no output row yet, and the array runtime is not asked for an empty
  // convolution.
  if (weight_shape.size() == 3 && input_frames < weight_shape[1]) return std::optional<Array>{};
  PARLY_TRY(out, conv_bias_gelu(*input, *weight, *bias, bias_shape[0], 2, stream));
  const auto out_shape = out->shape();
  if (out_shape.size() != 3 || out_shape[0] != 1) {
    return fail(fmt::format("streaming encoder conv2 shape mismatch: {}", shape_text(out_shape)));
  }
  return std::optional<Array>(std::move(*out));
}

// Joins the held remainder with the new normalised rows [T', D'] and returns the completed groups
// stacked as [groups, 4 D'], or nothing when no group is complete yet.
Result<std::optional<Array>> downsample_with_carry(RuntimeDecodeState& state, Array rows, const Stream& stream) {
  const auto shape = rows.shape();
  const auto width = static_cast<std::uint64_t>(std::max(shape[1], 0));
  if (state.encoder_ds_buf_width != width) {
    if (state.encoder_ds_buf_width != 0) {
      state.encoder_ds_buf.reset();
      state.encoder_ds_buf_frames = 0;
    }
    state.encoder_ds_buf_width = width;
  }

  Array frames = std::move(rows);
  if (state.encoder_ds_buf) {
    auto joined = lift(Array::concatenate({std::cref(*state.encoder_ds_buf), std::cref(frames)}, 0, stream));
    if (!joined) return std::unexpected(std::move(joined.error()));
    frames = std::move(*joined);
    state.encoder_ds_buf.reset();
  }
  const std::uint64_t total =
      saturating_add(state.encoder_ds_buf_frames, static_cast<std::uint64_t>(std::max(shape[0], 0)));
  const std::uint64_t usable = total / kDownsample * kDownsample;
  const std::uint64_t rest = total - usable;
  state.encoder_ds_buf_frames = rest;
  if (rest > 0) {
    PARLY_TRY(remainder,
              row_range(frames, static_cast<std::int32_t>(usable), static_cast<std::int32_t>(total), stream));
    state.encoder_ds_buf = std::move(*remainder);
  }
  if (usable == 0) return std::optional<Array>{};
  PARLY_TRY(stacked, stack_frames(frames, static_cast<std::int32_t>(usable / kDownsample),
                                  static_cast<std::int32_t>(kDownsample), shape[1], stream));
  return std::optional<Array>(std::move(*stacked));
}

Result<void> ingest_incremental(const Model& runtime, RuntimeDecodeState& state, const audio::LogMelChunk& chunk) {
  const std::size_t bands = chunk.n_mels;
  const std::size_t frames = chunk.n_frames;
  if (state.mel_bins == 0) {
    state.mel_bins = bands;
  } else if (state.mel_bins != bands) {
    return fail(fmt::format("realtime mel bin mismatch: got {}, expected {}", bands, state.mel_bins));
  }
  if (!has_layer_count(runtime)) return {};

  PARLY_TRY(stream, ingest_stream(runtime));
  const auto started = Clock::now();

  if (bands == 0) return fail("streaming encoder requires non-empty mel input");
  if (bands > std::numeric_limits<std::size_t>::max() / frames) {
    return fail("streaming encoder mel shape overflow");
  }
  if (chunk.values.size() != bands * frames) {
    return fail(fmt::format("streaming encoder mel value count mismatch: got {}, expected {}", chunk.values.size(),
                            bands * frames));
  }
  constexpr auto kI32Max = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (bands > kI32Max || frames > kI32Max) {
    return std::unexpected(Error(parly_mlx::MlxError::check("Array::from_f32_slice shape")));
  }
  const std::int32_t batched_shape[] = {1, static_cast<std::int32_t>(frames), static_cast<std::int32_t>(bands)};
  PARLY_TRY(x, lift(Array::from_f32_slice(chunk.values, batched_shape)));

  PARLY_TRY(conv1, streaming_conv1(runtime, state, *x, bands, *stream));
  PARLY_TRY(conv2, streaming_conv2(runtime, state, conv1->frames, conv1->pad_value, *stream));
  if (!*conv2) return {};
  const Array& y2 = **conv2;
  const auto stem_shape = y2.shape();
  if (stem_shape[1] == 0 || stem_shape[2] == 0) return {};

  state.encoder_caches.resize(kEncoderLayers);
  const std::int32_t hidden_shape[] = {stem_shape[1], stem_shape[2]};
  PARLY_TRY(flat, lift(y2.reshape(hidden_shape, *stream)));
  PARLY_TRY(h, lift(flat->contiguous(false, *stream)));
  EncoderLayerState hidden{std::move(*h), std::nullopt};
  for (std::size_t layer = 0; layer < kEncoderLayers; ++layer) {
    PARLY_TRY(next, runtime.streaming_encoder_layer(state, layer, std::move(hidden), *stream));
    hidden = std::move(*next);
    if (is_eval_layer(layer)) {
      const EncoderKvCache& cache = state.encoder_caches[layer];
      std::vector<std::reference_wrapper<const Array>> pending{std::cref(hidden.residual)};
      if (hidden.update) pending.push_back(std::cref(*hidden.update));
      if (cache.keys) pending.push_back(std::cref(*cache.keys));
      if (cache.values) pending.push_back(std::cref(*cache.values));
      PARLY_TRY_VOID(lift(Array::async_eval_many(pending)));
    }
  }

  PARLY_TRY(final_norm, runtime.load_array(kFinalNorm));
  PARLY_TRY(normed, final_normed(hidden, *final_norm, *stream));
  PARLY_TRY(normalized, lift(normed->contiguous(false, *stream)));
  const auto norm_shape = normalized->shape();
  if (norm_shape.size() != 2) {
    return fail(fmt::format("streaming encoder norm shape mismatch: {}", shape_text(norm_shape)));
  }

  PARLY_TRY(stacked, downsample_with_carry(state, std::move(*normalized), *stream));
  if (*stacked) {
    PARLY_TRY(embeddings, project_to_embeddings(runtime, **stacked, *stream));
    if (auto appended = runtime.append_realtime_audio_embeddings(state, *embeddings, *stream); !appended) {
      return appended;
    }
  }
  state.encoder_layers_ran = kEncoderLayers;
  record_encoder_time(state, started);
  return {};
}

// Appends the chunk's frames to the stream's time-major mel store.
Result<void> accumulate_mel(RuntimeDecodeState& state, const audio::LogMelChunk& chunk) {
  const std::size_t bands = chunk.n_mels;
  auto& acc = state.accumulated_mel_values;
  if (acc.empty()) {
    state.mel_bins = bands;
    acc = chunk.values;
    return {};
  }
  if (bands != state.mel_bins) {
    return fail(fmt::format("realtime mel bin mismatch: got {}, expected {}", bands, state.mel_bins));
  }
  acc.insert(acc.end(), chunk.values.begin(), chunk.values.end());
  return {};
}

std::uint64_t stored_audio_tokens(const RuntimeDecodeState& state) {
  if (state.audio_embedding_shape.empty()) return 0;
  return static_cast<std::uint64_t>(std::max(state.audio_embedding_shape[0], 0));
}

Result<void> ingest_window(const Model& runtime, RuntimeDecodeState& state, const audio::LogMelChunk& chunk) {
  const std::size_t bands = chunk.n_mels;
  const std::size_t frames = chunk.n_frames;
  if (bands == 0 || bands > std::numeric_limits<std::size_t>::max() / frames || chunk.values.size() != bands * frames) {
    return fail(fmt::format("realtime mel chunk shape mismatch: bins={}, frames={}, values={}", bands, frames,
                            chunk.values.size()));
  }
  if (auto added = accumulate_mel(state, chunk); !added) return added;
  if (!has_layer_count(runtime)) return {};

  const std::uint64_t k = state.mel_bins;
  const std::uint64_t f = state.mel_frames;
  if (k == 0 || f > std::numeric_limits<std::uint64_t>::max() / k || state.accumulated_mel_values.size() != k * f) {
    return {};
  }
  const std::uint64_t stored = stored_audio_tokens(state);
  const std::uint64_t complete = f / kMelFramesPerToken;
  if (stored >= complete) return {};

  const std::uint64_t window = Model::realtime_encoder_window_frames();
  std::uint64_t start = f < window ? 0 : (f - window) / kMelFramesPerToken * kMelFramesPerToken;
  start = std::min(start, stored * kMelFramesPerToken);
  const std::uint64_t first_token = start / kMelFramesPerToken;
  const std::uint64_t have = stored > first_token ? stored - first_token : 0;
  const std::uint64_t in_window = complete - first_token;
  if (have >= in_window) return {};

  // Time-major, the window's frames are one run of the store (its size was checked above).
  const std::span<const float> window_values =
      std::span<const float>(state.accumulated_mel_values).subspan(start * k, (f - start) * k);
  PARLY_TRY(stream, ingest_stream(runtime));
  const auto started = Clock::now();
  auto encoded = runtime.encoder_audio_embeddings_arrays_from_mel_values(window_values, window_values.size(), k,
                                                                         f - start, kDownsample, *stream);
  record_encoder_time(state, started);
  if (!encoded) {
    if (encoded.error().kind() == parly::common::ErrorKind::no_audio_tokens) return {};
    return std::unexpected(std::move(encoded.error()));
  }
  const auto shape = encoded->embeddings.shape();
  if (shape.size() != 2) {
    return fail(fmt::format("realtime window audio embedding shape mismatch: {}", shape_text(shape)));
  }
  const std::uint64_t end = std::min(static_cast<std::uint64_t>(std::max(shape[0], 0)), in_window);
  if (have < end) {
    PARLY_TRY(fresh,
              row_range(encoded->embeddings, static_cast<std::int32_t>(have), static_cast<std::int32_t>(end), *stream));
    state.encoder_layers_ran = encoded->layer_count;
    return runtime.append_realtime_audio_embeddings(state, *fresh, *stream);
  }
  return {};
}

}  // namespace

Result<void> Model::ingest_realtime_mel_chunk(RuntimeDecodeState& state, const audio::LogMelChunk& chunk) const {
  add_saturating(state.ingest_calls, 1);
  if (chunk.n_frames == 0) return {};
  add_saturating(state.mel_chunks, 1);
  add_saturating(state.mel_frames, chunk.n_frames);
  add_saturating(state.mel_values, chunk.values.size());
  if (switches::engine_switches().realtime_incremental_encoder()) {
    return ingest_incremental(*this, state, chunk);
  }
  return ingest_window(*this, state, chunk);
}

}  // namespace voxparly
