// Embedding rows of a 4-bit table plus an audio row, one thread per element: with the token id
// as a constant, read from a device buffer (the id chosen on the device never visits the host),
// or read from the session's token history. Every row read is checked against its binding.
#include <algorithm>
#include <cstdint>

#include "native_kernels/kernel_util.h"
#include "native_kernels/native_kernels.h"
#include "native_kernels/registration.h"

namespace parly::native_kernels::detail {
namespace {

using device::Dispatch;
using device::GroupRange;

struct EmbeddingArgs {
  uint32_t w, scales, biases, audio, out;
  int64_t dim, group_size, audio_tokens, audio_dim, decode_pos;
};

// Writes elements [begin, end) of the embedding of `token` (no table row when `zero`), plus the
// audio row when it is in range.
template <class F>
void embed(const Dispatch& d, ThreadRange threads, const EmbeddingArgs& a, int64_t token, bool zero) {
  if (a.dim < 1 || a.group_size < 1) return;
  const uint64_t end = std::min<uint64_t>(threads.end, static_cast<uint64_t>(a.dim));
  if (threads.begin >= end) return;
  auto out = d.buffer<F>(a.out);
  if (!fits(d, out, threads.begin, end - threads.begin, "hidden output")) return;
  if (zero) {
    for (uint64_t i = threads.begin; i < end; ++i) out[i] = store<F>(0.0f);
    return;
  }
  auto w = d.buffer<const uint8_t>(a.w);
  auto scales = d.buffer<const F>(a.scales);
  auto biases = d.buffer<const F>(a.biases);
  const auto row_bytes = ceil_div(static_cast<uint64_t>(a.dim), 2);
  const auto groups = ceil_div(static_cast<uint64_t>(a.dim), static_cast<uint64_t>(a.group_size));
  const auto t = static_cast<uint64_t>(token);
  if (token < 0 || !fits(d, w, t * row_bytes, row_bytes, "embedding row") ||
      !fits(d, scales, t * groups, groups, "embedding scales") ||
      !fits(d, biases, t * groups, groups, "embedding biases")) {
    if (token < 0) d.fail("negative token id " + std::to_string(token));
    return;
  }
  const bool with_audio = a.decode_pos >= 0 && a.decode_pos < a.audio_tokens;
  device::View<const F> audio;
  if (with_audio) {
    audio = d.buffer<const F>(a.audio);
    const uint64_t first = static_cast<uint64_t>(a.decode_pos) * static_cast<uint64_t>(a.audio_dim);
    const uint64_t n = std::min<uint64_t>(end, static_cast<uint64_t>(std::max<int64_t>(a.audio_dim, 0)));
    if (n > 0 && !fits(d, audio, first, n, "audio row")) return;
  }
  for (uint64_t i = threads.begin; i < end; ++i) {
    const uint8_t byte = w[t * row_bytes + i / 2];
    const float q = static_cast<float>((i & 1) ? (byte >> 4) : (byte & 15u));
    const uint64_t g = t * groups + i / static_cast<uint64_t>(a.group_size);
    float value = q * load(scales[g]);
    value = value + load(biases[g]);
    if (with_audio && static_cast<int64_t>(i) < a.audio_dim) {
      value = value + load(audio[static_cast<uint64_t>(a.decode_pos * a.audio_dim) + i]);
    }
    out[i] = store<F>(value);
  }
}

// q4_embedding_add_audio: the token id is constant 5.
template <class F>
void embedding_add_audio(const Dispatch& d, GroupRange groups) {
  const EmbeddingArgs a{0,
                        1,
                        2,
                        3,
                        4,
                        d.constant<int32_t>(6),
                        d.constant<int32_t>(7),
                        d.constant<int32_t>(8),
                        d.constant<int32_t>(9),
                        d.constant<int32_t>(10)};
  embed<F>(d, grid_threads(d, groups), a, d.constant<int32_t>(5), false);
}

// q4_embedding_add_audio_from_token of the matrix library: the id is token[0]; an id outside
// [0, vocab_size) gives a zero vector and no audio.
template <class F>
void embedding_from_token(const Dispatch& d, GroupRange groups) {
  auto token = d.buffer<const int32_t>(0);
  if (!fits(d, token, 0, 1, "token")) return;
  const int64_t id = token[0];
  const int64_t vocab = d.constant<int32_t>(6);
  const EmbeddingArgs a{1,
                        2,
                        3,
                        4,
                        5,
                        d.constant<int32_t>(7),
                        d.constant<int32_t>(8),
                        d.constant<int32_t>(9),
                        d.constant<int32_t>(10),
                        d.constant<int32_t>(11)};
  embed<F>(d, grid_threads(d, groups), a, id, id < 0 || id >= vocab);
}

// q4_embedding_add_audio_from_token of the token-history library: the id is
// token_history[step]. The table's row count is not bound here, so a bad id is caught by the row
// check against the weights binding (the dispatch fails) rather than read past the table.
template <class F>
void embedding_from_history(const Dispatch& d, GroupRange groups) {
  auto history = d.buffer<const int32_t>(4);
  const int64_t step = d.constant<int32_t>(6);
  if (step < 0 || !fits(d, history, static_cast<uint64_t>(step), 1, "token history")) {
    if (step < 0) d.fail("negative token history step");
    return;
  }
  const EmbeddingArgs a{0,
                        1,
                        2,
                        3,
                        5,
                        d.constant<int32_t>(7),
                        d.constant<int32_t>(8),
                        d.constant<int32_t>(9),
                        d.constant<int32_t>(10),
                        d.constant<int32_t>(11)};
  embed<F>(d, grid_threads(d, groups), a, history[static_cast<uint64_t>(step)], false);
}

// store_token_history: token_history[step] = token_in[0].
void store_token_history(const Dispatch& d, GroupRange) {
  auto token = d.buffer<const int32_t>(0);
  auto history = d.buffer<int32_t>(1);
  const int64_t step = d.constant<int32_t>(2);
  if (step < 0) return d.fail("negative token history step");
  if (!fits(d, token, 0, 1, "token") || !fits(d, history, static_cast<uint64_t>(step), 1, "token history")) {
    return;
  }
  history[static_cast<uint64_t>(step)] = token[0];
}

// seed_token_history: token_history[step] = token_id.
void seed_token_history(const Dispatch& d, GroupRange) {
  auto history = d.buffer<int32_t>(0);
  const int64_t step = d.constant<int32_t>(1);
  if (step < 0) return d.fail("negative token history step");
  if (!fits(d, history, static_cast<uint64_t>(step), 1, "token history")) return;
  history[static_cast<uint64_t>(step)] = d.constant<int32_t>(2);
}

device::KernelOptions grid_options() {
  device::KernelOptions o;
  o.min_threads_per_task = 1 << 14;
  return o;
}

void add(std::string_view library, std::string_view kernel, device::RangeFunction fn) {
  (void)device::register_range_kernel(library, kernel, std::move(fn), grid_options());
}

}  // namespace

void register_embedding_kernels() {
  add(kQ4Library, "mlx_parly_q4_embedding_add_audio_f32_kernel", embedding_add_audio<float>);
  add(kQ4Library, "mlx_parly_q4_embedding_add_audio_f16_kernel", embedding_add_audio<half_bits>);
  add(kQ4Library, "mlx_parly_q4_embedding_add_audio_from_token_f32_kernel", embedding_from_token<float>);
  add(kQ4Library, "mlx_parly_q4_embedding_add_audio_from_token_f16_kernel", embedding_from_token<half_bits>);
  add(kTokenHistoryLibrary, "mlx_parly_q4_embedding_add_audio_from_token_f32_kernel", embedding_from_history<float>);
  add(kTokenHistoryLibrary, "mlx_parly_q4_embedding_add_audio_from_token_f16_kernel",
      embedding_from_history<half_bits>);
  add(kTokenHistoryLibrary, "mlx_parly_store_token_history_kernel", store_token_history);
  add(kTokenHistoryLibrary, "mlx_parly_seed_token_history_kernel", seed_token_history);
}

}  // namespace parly::native_kernels::detail
