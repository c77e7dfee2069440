// The text decoder: input rows (token embedding plus the aligned audio row), the stack of pre-norm
// layers with their time-conditioned feed-forward block, the final norm and the tied logits head,
// and the memos that keep the time conditioning from being recomputed on every token.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tensor/voxparly/decoder_math.h"
#include "tensor/voxparly/decoder_support.h"
#include "tensor/voxparly/model.h"

namespace voxparly {
namespace {

using decoder_support::fail;
using decoder_support::shape_text;

// Turns one token and its audio row into an input row, then runs hidden rows through the layers to
// next-token ids. The public entry points with caches differ in who keeps the caches and in
// whether ids come back on the host or stay on the device; they all meet in run_decoder_stack,
// which feeds each layer's hidden output to the next and gathers one new cache per layer.
// RuntimeDecodeState carries the timings, written here only while profiling is on. Weights must be
// loaded before the two build functions run, since these read weights_ without checking.
constexpr std::string_view kTokenEmbeddings = "decoder.tok_embeddings";
constexpr std::string_view kFinalNorm = "decoder.norm.weight";

// Layer 3 with leaf "ffn_norm.weight" gives "decoder.layers.3.ffn_norm.weight". Plain arrays are
// named with the ".weight" ending, while the quantized linear loads in this code pass the bare
// module name.
std::string layer_weight(std::uint64_t layer, std::string_view leaf) {
  return fmt::format("decoder.layers.{}.{}", layer, leaf);
}

// The token row plus audio row `row` when the audio is [A, dim] and has that row.
Result<Array> add_audio_row(const Array& embedding_row, const Array& audio, std::uint64_t row, const Stream& stream) {
  const std::vector<std::int32_t> audio_shape = audio.shape();
  // Audio that is not two-dimensional is no error: the token row goes on alone, as a second handle
  // on the same array.
  if (audio_shape.size() != 2) return parly_mlx::into_error(embedding_row.try_clone());
  // A negative size cast straight to unsigned would become a huge row count and let the range test
  // below pass, so it counts as no rows.
  const std::uint64_t audio_rows = audio_shape[0] < 0 ? 0 : static_cast<std::uint64_t>(audio_shape[0]);
  // With audio of shape [4, dim], row 3 is still added, while row 4 and later give the token row
  // unchanged. Decoding can therefore run on past the end of the audio.
  if (row >= audio_rows) return parly_mlx::into_error(embedding_row.try_clone());
  // The narrowing loses nothing, because row is below audio_shape[0], itself an int32. For the
  // same reason r + 1 cannot overflow.
  const auto r = static_cast<std::int32_t>(row);
  const std::int32_t start[] = {r, 0};
  const std::int32_t stop[] = {r + 1, audio_shape[1]};
  const std::int32_t strides[] = {1, 1};
  // Row 2 of a [4, 1024] audio array is cut from {2, 0} to {3, 1024}, which keeps two dimensions,
  // [1, 1024], to match the token row.
  DECODER_TRY(audio_row, audio.slice(start, stop, strides, stream));
  DECODER_TRY(dtype, embedding_row.dtype());
  // The audio takes the token row's type, so the sum stays in that type even when the audio
  // features were computed in a wider one.
  DECODER_TRY(cast, audio_row.astype(dtype, stream));
  DECODER_TRY(sum, embedding_row.add(cast, stream));
  return parly_mlx::into_error(sum.contiguous(false, stream));
}

// Looks up a single id, so the result has one row. Both public embedding methods go through here
// and differ only in where the weight comes from and whether the work is timed.
Result<Array> embed_token_row(const RuntimeQuantizedEmbeddingWeight& embedding, std::int32_t token, const Array& audio,
                              std::uint64_t row, const Stream& stream) {
  const std::int32_t ids[] = {token};
  DECODER_TRY(looked_up, embedding.lookup(ids, stream));
  DECODER_TRY(token_row, looked_up.contiguous(false, stream));
  return add_audio_row(token_row, audio, row, stream);
}

// Argmax ids of every row as a contiguous int32 array (the array runtime's argmax is unsigned).
Result<Array> argmax_rows(const Array& logits, const Stream& stream) {
  // Axis 1 runs over the vocabulary, so [rows, vocabulary] logits give one id per row. Callers
  // must have checked that the logits have two dimensions; run_decoder_stack does so.
  DECODER_TRY(ids, logits.argmax_axis(1, false, stream));
  DECODER_TRY(ids_i32, ids.astype(parly_mlx::DType::Int32, stream));
  return parly_mlx::into_error(ids_i32.contiguous(false, stream));
}

}  // namespace

// ---- Input rows ----

Result<Array> Model::decoder_token_embedding_with_audio_row(RuntimeDecodeState& state, std::int32_t token,
                                                            const Array& audio, std::uint64_t row,
                                                            const Stream& stream) const {
  const bool profile = switches::engine_switches().profile_decoder_ops();
  // Started before the weight is fetched, so the recorded time includes load_quantized_embedding
  // as well as the lookup and the audio sum.
  const decoder_support::Stopwatch clock;
  DECODER_TRY(embedding, load_quantized_embedding());
  DECODER_TRY(input, embed_token_row(embedding, token, audio, row, stream));
  if (profile) {
    // Evaluation has to come before the clock is read, or work the array runtime has put off would
    // be missing from the time. Outside profiling the row is returned without forcing it.
    DECODER_CHECK(Array::eval_many({std::cref(input)}));
    const std::uint64_t us = clock.elapsed_us();
    add_saturating(state.decoder_profiled_tokens, 1);
    // The last time is overwritten while the total accumulates. The total and the token count
    // advance together in this branch, so dividing one by the other gives a mean per token.
    state.decoder_embedding_last_us = us;
    add_saturating(state.decoder_embedding_total_us, us);
  }
  return input;
}

// For callers that already hold the embedding weight: no load, no timing and no decode state, but
// the same row as the method above for the same weight.
Result<Array> Model::decoder_token_embedding_with_audio_row_prebound(const RuntimeQuantizedEmbeddingWeight& embedding,
                                                                     std::int32_t token, const Array& audio,
                                                                     std::uint64_t row, const Stream& stream) const {
  return embed_token_row(embedding, token, audio, row, stream);
}

// ---- Time conditioning ----

Result<std::optional<Array>> Model::decoder_optional_weight(std::string_view name) const {
  // Must precede the use of weights_, which is dereferenced without a null test. A name the
  // weights do not hold comes back as an empty optional, leaving the caller to decide whether that
  // is an error.
  DECODER_CHECK(ensure_loaded());
  DECODER_TRY(entry, weights_->get(name));
  return entry;
}

// Returns the factor that scales a layer's normalized feed-forward input, or an empty optional for
// a layer without time conditioning. The memo is only read here: a miss is not stored, so an
// unprepared delay_tokens is rebuilt for each layer on each call.
Result<std::optional<Array>> Model::decoder_ada_multiplier(std::uint64_t layer, std::int32_t dim,
                                                           std::uint64_t delay_tokens, DType dtype,
                                                           const Stream& stream) const {
  DECODER_CHECK(ensure_loaded());
  // All four values shape the result, so all four are in the key. Leaving out the dtype, for
  // example, could hand a multiplier of one precision to a layer running in another.
  const std::string key = decoder_math::ada_multiplier_key(layer, dim, delay_tokens, dtype);
  if (const auto hit = decoder_ada_multiplier_cache_.find(key); hit != decoder_ada_multiplier_cache_.end()) {
    // The caller gets its own handle and the entry stays in the memo for the next token.
    DECODER_TRY(stored, hit->second.try_clone());
    return std::optional<Array>(std::move(stored));
  }
  // A time condition the load did not prepare for: computed for this call only.
  return build_decoder_ada_multiplier(layer, dim, delay_tokens, dtype, stream);
}

// Computes up(gelu(down(e))) + 1, where e is the sinusoidal embedding of delay_tokens. With dim
// 1024 and an inner width of 32, down is [32, 1024] and up is [1024, 32], so the row goes from [1,
// 1024] to [1, 32] and back to [1, 1024]. Callers must have run ensure_loaded.
Result<std::optional<Array>> Model::build_decoder_ada_multiplier(std::uint64_t layer, std::int32_t dim,
                                                                 std::uint64_t delay_tokens, DType dtype,
                                                                 const Stream& stream) const {
  DECODER_TRY(down, weights_->get(layer_weight(layer, "ada_rms_norm_t_cond.ada_down.weight")));
  // The down weight decides whether a layer is conditioned at all. Without it the answer is an
  // empty optional, not an error; once it is present, a missing up weight is a failure.
  if (!down) return std::optional<Array>();
  DECODER_TRY(up, weights_->get(layer_weight(layer, "ada_rms_norm_t_cond.ada_up.weight")));
  if (!up) return fail(fmt::format("missing decoder layer {} ada_up weight", layer));

  const std::vector<std::int32_t> down_shape = down->shape();
  if (down_shape.size() != 2 || down_shape[1] != dim) {
    return fail(fmt::format("decoder layer {} ada_down shape mismatch: {}", layer, shape_text(down_shape)));
  }
  const std::vector<std::int32_t> up_shape = up->shape();
  // Up must undo down's width change: its input width is down's output width, and its output must
  // be dim again to scale the hidden rows column by column.
  if (up_shape.size() != 2 || up_shape[0] != dim || up_shape[1] != down_shape[0]) {
    return fail(fmt::format("decoder layer {} ada_up shape mismatch: {}", layer, shape_text(up_shape)));
  }

  const std::vector<float> embedding = decoder_math::sinusoidal_embedding(dim, delay_tokens);
  const std::int32_t row_shape[] = {1, dim};
  DECODER_TRY(e, Array::from_f32_slice(embedding, row_shape));
  DECODER_TRY(u0, e.astype(dtype, stream));
  // Both weights are stored as [output, input], so they are transposed to multiply a row vector
  // from the right.
  DECODER_TRY(down_t, down->transpose(stream));
  DECODER_TRY(u1, u0.matmul(down_t, stream));
  DECODER_TRY(u2, u1.gelu(stream));
  DECODER_TRY(up_t, up->transpose(stream));
  DECODER_TRY(u3, u2.matmul(up_t, stream));
  DECODER_TRY(u_dtype, u3.dtype());
  // Adding one makes the network's output a correction: an output of 0 gives a factor of 1 and
  // leaves the norm as it was. The constant is cast first so that it cannot widen the result's
  // type.
  DECODER_TRY(one, Array::scalar_f32(1.0F).astype(u_dtype, stream));
  DECODER_TRY(m_sum, u3.add(one, stream));
  DECODER_TRY(m, m_sum.contiguous(false, stream));
  // Starts the computation without waiting for it, so the array is already under way when a layer
  // first needs it.
  DECODER_CHECK(Array::async_eval_many({std::cref(m)}));
  return std::optional<Array>(std::move(m));
}

// Gives the norm weight with the multiplier already folded in. A memo miss still goes through
// decoder_ada_multiplier and its own memo, and an empty result tells the caller to use the plain
// norm weight.
Result<std::optional<Array>> Model::decoder_folded_ffn_norm(std::uint64_t layer, std::int32_t dim,
                                                            std::uint64_t delay_tokens, DType dtype,
                                                            const Stream& stream) const {
  DECODER_CHECK(ensure_loaded());
  const std::string key = decoder_math::folded_ffn_norm_key(layer, dim, delay_tokens, dtype);
  if (const auto hit = decoder_folded_ffn_norm_cache_.find(key); hit != decoder_folded_ffn_norm_cache_.end()) {
    DECODER_TRY(stored, hit->second.try_clone());
    return std::optional<Array>(std::move(stored));
  }
  DECODER_TRY(m, decoder_ada_multiplier(layer, dim, delay_tokens, dtype, stream));
  if (!m) return std::optional<Array>();
  return build_decoder_folded_ffn_norm(layer, dim, dtype, *m, stream);
}

// Folding works because the RMS norm applies its weight as a final elementwise factor, so norm(h,
// w) x m equals norm(h, w x m) apart from rounding. A weight of 0.5 and a multiplier of 1.2 become
// one weight of 0.6.
Result<std::optional<Array>> Model::build_decoder_folded_ffn_norm(std::uint64_t layer, std::int32_t dim, DType dtype,
                                                                  const Array& multiplier, const Stream& stream) const {
  DECODER_TRY(w, weights_->get(layer_weight(layer, "ffn_norm.weight")));
  // The norm weight is required in every layer, unlike the time-conditioning weights, so its
  // absence is an error.
  if (!w) return fail("missing tensor: " + layer_weight(layer, "ffn_norm.weight"));
  DECODER_TRY(w_cast, w->astype(dtype, stream));
  const std::int32_t flat[] = {dim};
  // The multiplier is [1, dim] and the norm weight [dim]. Without the reshape, broadcasting would
  // make the product two-dimensional, which no longer has the shape of a norm weight.
  DECODER_TRY(m_flat, multiplier.reshape(flat, stream));
  DECODER_TRY(product, w_cast.multiply(m_flat, stream));
  DECODER_TRY(w_folded, product.contiguous(false, stream));
  DECODER_CHECK(Array::async_eval_many({std::cref(w_folded)}));
  return std::optional<Array>(std::move(w_folded));
}

// ---- One layer ----

Result<std::pair<Array, Array>> Model::decoder_ffn_gate_up(std::uint64_t layer, const Array& normed,
                                                           const Stream& stream) const {
  DECODER_TRY(w1, load_quantized_linear(layer_weight(layer, "feed_forward_w1")));
  DECODER_TRY(w3, load_quantized_linear(layer_weight(layer, "feed_forward_w3")));
  // The order here fixes the order of the results: the w1 projection becomes the pair's first
  // element, the gate, and w3 the second. Swapping them would put the activation on the wrong
  // factor in the down stage.
  const RuntimeQuantizedLinearWeight* gate_up_weights[] = {&w1, &w3};
  DECODER_TRY(gate_up, RuntimeQuantizedLinearWeight::project_many(gate_up_weights, normed, stream));
  return std::pair<Array, Array>(std::move(gate_up[0]), std::move(gate_up[1]));
}

Result<std::pair<Array, DecoderKvCache>> Model::decoder_layer_output_from_hidden_with_cache(
    RuntimeDecodeState& state, std::uint64_t layer, const Array& hidden, const DecoderKvCache* cache,
    std::uint64_t delay_tokens, std::uint64_t position_offset, std::optional<std::uint64_t> ring_window,
    const Stream& stream) const {
  // A second handle on the caller's arrays: the step sees them shared and copies what it would
  // otherwise write in place.
  std::optional<DecoderKvCache> shared;
  // A null cache stays an empty optional, which is how the first call of a sequence reaches the
  // overload below.
  if (cache != nullptr) {
    DECODER_TRY(clone, cache->try_clone());
    shared = std::move(clone);
  }
  return decoder_layer_output_from_hidden_with_cache(state, layer, hidden, std::move(shared), delay_tokens,
                                                     position_offset, ring_window, stream);
}

// Computes h = hidden + attention, then h + w2(silu(w1 f) * w3 f), where f is the normalized and
// scaled h. The cache is taken by value and moved into attention, so if a later step fails, the
// one handed in is gone; a caller that must be able to retry uses the pointer overload.
Result<std::pair<Array, DecoderKvCache>> Model::decoder_layer_output_from_hidden_with_cache(
    RuntimeDecodeState& state, std::uint64_t layer, const Array& hidden, std::optional<DecoderKvCache> cache,
    std::uint64_t delay_tokens, std::uint64_t position_offset, std::optional<std::uint64_t> ring_window,
    const Stream& stream) const {
  const auto& switches = switches::engine_switches();
  const bool profile = switches.profile_decoder_ops();
  const decoder_support::Stopwatch layer_clock;

  // 1. Attention and its residual.
  DECODER_TRY(attention, decoder_attention_output_from_hidden_with_cache(state, layer, hidden, std::move(cache),
                                                                         position_offset, ring_window, stream));
  DECODER_TRY(h_sum, attention.hidden.add(attention.output, stream));
  DECODER_TRY(h, h_sum.contiguous(false, stream));
  const decoder_support::Stopwatch ffn_clock;

  // 2. The feed-forward input: RMSNorm(h) x w x m, with m = 1 for a layer without time
  // conditioning.
  DECODER_TRY(w, load_array(layer_weight(layer, "ffn_norm.weight")));
  const std::vector<std::int32_t> h_shape = h.shape();
  // A width of 0 marks a hidden array with fewer than two dimensions and keeps it off the folded
  // path, whose reshape needs the real width.
  const std::int32_t d = h_shape.size() >= 2 ? h_shape[1] : 0;
  DECODER_TRY(h_dtype, h.dtype());
  std::optional<Array> f;
  if (switches.fold_decoder_ada_into_ffn_norm() && d > 0) {
    DECODER_TRY(folded, decoder_folded_ffn_norm(layer, d, delay_tokens, h_dtype, stream));
    // A reference, so neither weight is copied; both candidates outlive the norm call.
    const Array& norm_weight = folded ? *folded : w;
    DECODER_TRY(normed, h.rms_norm(norm_weight, decoder_math::kNormEps, stream));
    DECODER_TRY(normed_c, normed.contiguous(false, stream));
    f = std::move(normed_c);
  } else {
    // The unfolded path normalizes first and multiplies afterwards, one more array operation per
    // layer than the folded path for the same value up to rounding.
    DECODER_TRY(normed, h.rms_norm(w, decoder_math::kNormEps, stream));
    DECODER_TRY(n, normed.contiguous(false, stream));
    const std::vector<std::int32_t> n_shape = n.shape();
    const std::int32_t n_width = n_shape.size() >= 2 ? n_shape[1] : 0;
    DECODER_TRY(n_dtype, n.dtype());
    DECODER_TRY(m, decoder_ada_multiplier(layer, n_width, delay_tokens, n_dtype, stream));
    if (m) {
      // The [1, dim] multiplier broadcasts over the rows of n, so every position in the call gets
      // the same time condition.
      DECODER_TRY(scaled, n.multiply(*m, stream));
      DECODER_TRY(scaled_c, scaled.contiguous(false, stream));
      f = std::move(scaled_c);
    } else {
      f = std::move(n);
    }
  }

  // 3-4. Gated feed-forward and its residual.
  const decoder_support::Stopwatch gate_up_clock;
  // Both branches above have set f on every path that reaches this point.
  DECODER_TRY(gate_up, decoder_ffn_gate_up(layer, *f, stream));
  if (profile) {
    // Forces both projections now, so that their cost does not slip into the down stage's time.
    DECODER_CHECK(Array::eval_many({std::cref(gate_up.first), std::cref(gate_up.second)}));
    // The null stands where the feed-forward and layer records below pass a last-time field; for
    // the gate and down stages only totals are kept.
    decoder_support::record_stage(nullptr, state.decoder_ffn_gate_up_total_us,
                                  state.decoder_ffn_gate_up_total_us_by_layer, layer, gate_up_clock.elapsed_us());
  }
  const decoder_support::Stopwatch down_clock;
  // The down stage includes the activation: the product applies silu(gate) * up while it
  // prepares its input, so it costs no pass over the thread pool of its own.
  DECODER_TRY(w2, load_quantized_linear(layer_weight(layer, "feed_forward_w2")));
  DECODER_TRY(down, w2.project_silu(gate_up.first, gate_up.second, stream));
  DECODER_TRY(out_sum, h.add(down, stream));
  DECODER_TRY(output, out_sum.contiguous(false, stream));
  if (profile) {
    // One evaluation serves the three records that follow. Their spans are nested: the
    // feed-forward time contains the gate and down stages, and the layer time also contains
    // attention, so adding them all up would count work twice.
    DECODER_CHECK(Array::eval_many({std::cref(output)}));
    decoder_support::record_stage(nullptr, state.decoder_ffn_down_total_us, state.decoder_ffn_down_total_us_by_layer,
                                  layer, down_clock.elapsed_us());
    decoder_support::record_stage(&state.decoder_ffn_last_us, state.decoder_ffn_total_us,
                                  state.decoder_ffn_total_us_by_layer, layer, ffn_clock.elapsed_us());
    decoder_support::record_stage(&state.decoder_layer_last_us, state.decoder_layer_total_us,
                                  state.decoder_layer_total_us_by_layer, layer, layer_clock.elapsed_us());
  }
  return std::pair<Array, DecoderKvCache>(std::move(output), std::move(attention.cache));
}

// ---- The layer stack ----

namespace {

// What both forms of the layer stack share: the layers, the final norm and the logits.
struct StackOutput {
  // The last layer's output before the final norm; normed is the same rows after it. The callers
  // below report only the shapes of these two.
  Array hidden;
  Array normed;
  Array logits;
  // One entry per layer, in layer order, ready to be passed to the next step.
  std::vector<DecoderKvCache> caches;
};

// The caches a run of the layer stack extends: none (the first call), the caller's (kept by it, so
// every layer copies what it writes) or handed over (each layer takes its own and may write it in
// place).
struct StackCaches {
  // At most one of the two pointers is set by the entry points, and both stay null on a first
  // call. They do not own the vectors, which must outlive the run.
  const std::vector<DecoderKvCache>* kept = nullptr;
  std::vector<DecoderKvCache>* handed = nullptr;

  const std::vector<DecoderKvCache>* any() const { return handed != nullptr ? handed : kept; }
};

}  // namespace

// Runs the layers in order, then the final norm and the logits head. Handed-over caches are
// consumed one layer at a time, so a failure midway leaves the earlier ones already moved out;
// kept caches are only read. logits_clock is an output that the caller reads once it has finished
// its own work on the logits.
static Result<StackOutput> run_decoder_stack(const Model& runtime, RuntimeDecodeState& state, std::uint64_t layer_count,
                                             const Array& hidden, StackCaches given, std::uint64_t delay_tokens,
                                             std::uint64_t position_offset, std::optional<std::uint64_t> ring_window,
                                             const Stream& stream, decoder_support::Stopwatch& logits_clock) {
  if (layer_count == 0) return fail("decoder layer_count must be greater than zero");
  const std::vector<DecoderKvCache>* caches = given.any();
  // Checked before any layer runs, so a wrong count is reported before a cache is moved and the
  // indexing in the loop stays in range. Null skips the check, since a first call has no caches.
  if (caches != nullptr && caches->size() != layer_count) {
    return fail(fmt::format("decoder KV cache layer count mismatch: got {}, expected {}", caches->size(), layer_count));
  }
  const auto& switches = switches::engine_switches();
  const bool profile = switches.profile_decoder_ops();
  const std::optional<std::uint64_t> eval_interval = switches.decoder_layer_eval_interval();

  std::vector<DecoderKvCache> new_caches;
  new_caches.reserve(static_cast<std::size_t>(layer_count));
  DECODER_TRY(current, hidden.try_clone());
  for (std::uint64_t i = 0; i < layer_count; ++i) {
    const auto run_layer = [&]() -> Result<std::pair<Array, DecoderKvCache>> {
      // Moving the cache out leaves this layer without a second handle in the vector, which is
      // what allows an in-place write. The pointer path below clones instead and pays for the
      // copy.
      if (given.handed != nullptr) {
        return runtime.decoder_layer_output_from_hidden_with_cache(
            state, i, current, std::optional<DecoderKvCache>(std::move((*given.handed)[i])), delay_tokens,
            position_offset, ring_window, stream);
      }
      const DecoderKvCache* cache = caches != nullptr ? &(*caches)[i] : nullptr;
      return runtime.decoder_layer_output_from_hidden_with_cache(state, i, current, cache, delay_tokens,
                                                                 position_offset, ring_window, stream);
    };
    DECODER_TRY(layer_out, run_layer());
    current = std::move(layer_out.first);
    new_caches.push_back(std::move(layer_out.second));
    // Limits how much unevaluated work piles up. With an interval of 4 and 10 layers it evaluates
    // after the fourth and eighth, and the last two wait for a later evaluation. The test for zero
    // guards the remainder, and profiling skips this because each layer has then evaluated its
    // output already.
    if (!profile && eval_interval && *eval_interval > 0 && (i + 1) % *eval_interval == 0) {
      DECODER_CHECK(Array::eval_many({std::cref(current)}));
    }
  }

  // Restarted after the layers, so the logits time covers the final norm, the head and whatever
  // the caller does before reading the clock.
  logits_clock = decoder_support::Stopwatch();
  DECODER_TRY(norm_weight, runtime.load_array(kFinalNorm));
  DECODER_TRY(normed_raw, current.rms_norm(norm_weight, decoder_math::kNormEps, stream));
  DECODER_TRY(normed, normed_raw.contiguous(false, stream));
  // The token embedding table doubles as the output projection: loaded as a linear weight, it
  // scores each normalized row against every token's embedding.
  DECODER_TRY(head, runtime.load_quantized_linear(kTokenEmbeddings));
  DECODER_TRY(logits, head.project(normed, stream));
  // argmax_rows works on axis 1 and the probe indexes both dimensions, so any other rank has to
  // stop here.
  if (logits.ndim() != 2) {
    return fail(fmt::format("decoder logits shape mismatch: {}", shape_text(logits.shape())));
  }
  return StackOutput{std::move(current), std::move(normed), std::move(logits), std::move(new_caches)};
}

// The layer stack with the logits' argmax on the host (and the first logit columns when asked).
static Result<DecoderLogitsProbe> logits_probe(const Model& runtime, RuntimeDecodeState& state,
                                               std::uint64_t layer_count, const Array& hidden, StackCaches caches,
                                               std::uint64_t delay_tokens, std::uint64_t position_offset,
                                               std::optional<std::uint64_t> ring_window, bool want_probe,
                                               const Stream& stream) {
  decoder_support::Stopwatch logits_clock;
  DECODER_TRY(out, run_decoder_stack(runtime, state, layer_count, hidden, caches, delay_tokens, position_offset,
                                     ring_window, stream, logits_clock));
  DECODER_TRY(ids_array, argmax_rows(out.logits, stream));
  // Copying to the host needs finished values, so this call waits for the logits; logits_arrays
  // avoids that wait by leaving the ids as an array.
  DECODER_TRY(ids, ids_array.to_vec_i32());

  std::vector<float> probe;
  if (want_probe) {
    const std::vector<std::int32_t> logits_shape = out.logits.shape();
    // A vocabulary narrower than the probe width would otherwise put the slice past the last
    // column.
    const std::int32_t columns = std::min(logits_shape[1], decoder_math::kProbeColumns);
    const std::int32_t start[] = {0, 0};
    const std::int32_t stop[] = {logits_shape[0], columns};
    const std::int32_t strides[] = {1, 1};
    DECODER_TRY(first_columns, out.logits.slice(start, stop, strides, stream));
    DECODER_TRY(as_f32, first_columns.astype(parly_mlx::DType::Float32, stream));
    DECODER_TRY(probe_c, as_f32.contiguous(false, stream));
    // The values come out row after row: with 2 rows and 5 columns kept there are 10 floats, and
    // row 1 starts at index 5.
    DECODER_TRY(values, probe_c.to_vec_f32());
    probe = std::move(values);
  }
  // Read after the ids and any probe values have reached the host, so a call that wants the probe
  // also counts that extra copy.
  if (switches::engine_switches().profile_decoder_ops()) {
    const std::uint64_t us = logits_clock.elapsed_us();
    state.decoder_logits_last_us = us;
    add_saturating(state.decoder_logits_total_us, us);
  }
  // Handles only an interval of exactly 1, meaning every step. An unset interval or a larger one
  // does not match, and the caches are returned without being evaluated here.
  if (switches::engine_switches().eval_decoder_cache_interval() == std::optional<std::uint64_t>(1)) {
    DECODER_CHECK(Model::eval_decoder_caches(out.caches));
  }
  return DecoderLogitsProbe{std::move(ids),     std::move(probe),   out.hidden.shape(),
                            out.normed.shape(), out.logits.shape(), std::move(out.caches)};
}

// The layer stack with the argmax ids left on the device.
static Result<DecoderLogitsArrays> logits_arrays(const Model& runtime, RuntimeDecodeState& state,
                                                 std::uint64_t layer_count, const Array& hidden, StackCaches caches,
                                                 std::uint64_t delay_tokens, std::uint64_t position_offset,
                                                 std::optional<std::uint64_t> ring_window, const Stream& stream) {
  decoder_support::Stopwatch logits_clock;
  DECODER_TRY(out, run_decoder_stack(runtime, state, layer_count, hidden, caches, delay_tokens, position_offset,
                                     ring_window, stream, logits_clock));
  DECODER_TRY(ids, argmax_rows(out.logits, stream));
  if (switches::engine_switches().profile_decoder_ops()) {
    // The ids are otherwise returned without being forced, so profiling has to evaluate them
    // before the clock means anything. This gives up the benefit of not waiting, but only while
    // profiling.
    DECODER_CHECK(Array::eval_many({std::cref(ids)}));
    const std::uint64_t us = logits_clock.elapsed_us();
    state.decoder_logits_last_us = us;
    add_saturating(state.decoder_logits_total_us, us);
  }
  if (switches::engine_switches().eval_decoder_cache_interval() == std::optional<std::uint64_t>(1)) {
    DECODER_CHECK(Model::eval_decoder_caches(out.caches));
  }
  return DecoderLogitsArrays{std::move(ids), out.hidden.shape(), out.normed.shape(), out.logits.shape(),
                             std::move(out.caches)};
}

// The caller's caches remain usable after the step, at the price of copies in the layers. A null
// pointer starts a sequence without caches.
Result<DecoderLogitsProbe> Model::decoder_layers_logits_from_hidden_with_cache(
    RuntimeDecodeState& state, std::uint64_t layer_count, const Array& hidden,
    const std::vector<DecoderKvCache>* caches, std::uint64_t delay_tokens, std::uint64_t position_offset,
    std::optional<std::uint64_t> ring_window, bool want_probe, const Stream& stream) const {
  return logits_probe(*this, state, layer_count, hidden, StackCaches{caches, nullptr}, delay_tokens, position_offset,
                      ring_window, want_probe, stream);
}

// The caches are consumed even when the step fails, including on a layer count mismatch, so a
// caller that wants to retry needs its own clones. On success the next step's caches are in the
// returned probe.
Result<DecoderLogitsProbe> Model::decoder_layers_logits_from_hidden_with_cache(
    RuntimeDecodeState& state, std::uint64_t layer_count, const Array& hidden, std::vector<DecoderKvCache>&& caches,
    std::uint64_t delay_tokens, std::uint64_t position_offset, std::optional<std::uint64_t> ring_window,
    bool want_probe, const Stream& stream) const {
  // Taken out of the caller's vector first, so it is empty however the step ends.
  std::vector<DecoderKvCache> owned = std::move(caches);
  caches.clear();
  // StackCaches holds only a pointer to owned, which lives until this call returns.
  return logits_probe(*this, state, layer_count, hidden, StackCaches{nullptr, &owned}, delay_tokens, position_offset,
                      ring_window, want_probe, stream);
}

// Takes a reference, so unlike the probe form it has no way to say "no caches": the vector must
// hold exactly layer_count entries, and an empty one is rejected.
Result<DecoderLogitsArrays> Model::decoder_layers_logits_arrays_from_hidden_with_cache(
    RuntimeDecodeState& state, std::uint64_t layer_count, const Array& hidden,
    const std::vector<DecoderKvCache>& caches, std::uint64_t delay_tokens, std::uint64_t position_offset,
    std::optional<std::uint64_t> ring_window, const Stream& stream) const {
  return logits_arrays(*this, state, layer_count, hidden, StackCaches{&caches, nullptr}, delay_tokens, position_offset,
                       ring_window, stream);
}

// The form for a running decode loop: each layer may extend its cache in place, and the ids can
// feed further array work without a trip to the host. The passed vector ends up empty on success
// and failure alike.
Result<DecoderLogitsArrays> Model::decoder_layers_logits_arrays_from_hidden_with_cache(
    RuntimeDecodeState& state, std::uint64_t layer_count, const Array& hidden, std::vector<DecoderKvCache>&& caches,
    std::uint64_t delay_tokens, std::uint64_t position_offset, std::optional<std::uint64_t> ring_window,
    const Stream& stream) const {
  std::vector<DecoderKvCache> owned = std::move(caches);
  caches.clear();
  return logits_arrays(*this, state, layer_count, hidden, StackCaches{nullptr, &owned}, delay_tokens, position_offset,
                       ring_window, stream);
}

}  // namespace voxparly
