// Multi-token greedy generation on the native decoder session: a host loop that waits for every
// token and stops at the stop token, and a device chain that passes each chosen token to the next
// step through the session's token history, ordered by one shared event, and waits once.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mlx/c/parly/decoder_fused.h"
#include "shim/fused_internal.h"
#include "shim/shim_internal.h"
#include "native_kernels/native_kernels.h"

using parly::shim::fail;
namespace nk = parly::native_kernels;
namespace shim = parly::shim;

namespace {

// Only this value is compared in this file: a session dtype that is not kFloat16 is handled as
// 32-bit float, which holds because session creation accepts just the two.
constexpr int32_t kFloat16 = 9;

// Cache geometry of one step at absolute position p: the cache is a ring of max_tokens entries,
// so once p reaches it the oldest entry is overwritten and attention reads the full ring.
struct StepPlace {
  // Number of cache entries attention covers in this step, counting the one the step itself
  // writes; it grows to max_tokens and stays there.
  int32_t seq_len;
  // Ring entry this step writes, always in 0 to max_tokens - 1.
  int32_t write_idx;
  // Absolute position, which does not wrap with the ring. Both generators also pass it as the
  // audio row to add to the token's embedding.
  int32_t rope_offset;
};
// Needs max_tokens of at least 1, which both generators check first, since it is a divisor here.
// With max_tokens 8, position 5 gives seq_len 6, write_idx 5 and rope_offset 5, while position 10
// gives 8, 2 and 10.
StepPlace step_place(int64_t position, int32_t max_tokens) {
  return {static_cast<int32_t>(std::min<int64_t>(max_tokens, position + 1)),
          static_cast<int32_t>(position % max_tokens), static_cast<int32_t>(position)};
}

// The last position a call reaches must still be a 32-bit position for the rotary offset.
bool positions_fit(int32_t start_position, int32_t max_steps) {
  // The sum is taken in 64 bits so that it cannot wrap before the comparison. A start of
  // 2147483647 passes with one step and fails with two. A call without steps reaches no position,
  // so it passes with whatever start.
  return max_steps < 1 || static_cast<int64_t>(start_position) + max_steps - 1 <= std::numeric_limits<int32_t>::max();
}

// Runs the bound kernel on a single thread, enough for the seed and store kernels, which each
// handle one 32-bit word.
void dispatch_one(device::ComputeEncoder& e) {
  e.dispatch_threads(device::Size3{1}, device::Size3{1});
}

// A chain's own command buffers are checked once the last one has run: an error anywhere (a
// token outside the embedding table, say) fails the call instead of passing stale tokens as
// results.
void require_completed(const std::vector<device::CommandBuffer>& buffers) {
  // The statuses are final only once the work has run, so call this after the wait on the last
  // buffer. The first failed buffer in commit order supplies the message.
  for (const device::CommandBuffer& cb : buffers) {
    if (cb.status() == device::CommandBufferStatus::error) fail(cb.error());
  }
}

}  // namespace

// out_tokens needs room for max_steps entries and receives the tokens that were fed in, beginning
// with first_token; the stop token is not among them. out_next_token is the token chosen but not
// yet fed, so a caller can continue with it at start_position + out_count. With first_token 5 and
// choices 7 and then the stop token, the result is 5, 7, a count of 2 and the stop token as next.
extern "C" int32_t mlx_parly_decoder_session_generate_fused_tokens(
    int32_t* out_tokens, int32_t* out_count, int32_t* out_next_token, float* out_last_value,
    mlx_parly_decoder_session* session, int32_t first_token, int32_t start_position, int32_t max_steps, float rope_base,
    float rope_scale, float attn_scale, float eps, int32_t stop_token, mlx_array embedding_w,
    mlx_array embedding_scales, mlx_array embedding_biases, int32_t embedding_rows, int32_t hidden_dim,
    int32_t embedding_group_size, mlx_array audio, int32_t audio_rows, int32_t audio_dim,
    const mlx_parly_decoder_fused_layer* layers, int32_t n_layers, int32_t input_slot, int32_t output_slot,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, mlx_array final_norm, mlx_array head_w,
    mlx_array head_scales, mlx_array head_biases, int32_t head_in_dim, int32_t vocab_size, int32_t head_group_size,
    mlx_stream stream) {
  const int32_t checked = shim::guarded([&] {
    if (out_tokens == nullptr || out_count == nullptr || out_next_token == nullptr || out_last_value == nullptr ||
        layers == nullptr) {
      fail("native decoder fused generate received null pointer");
    }
    if (start_position < 0 || max_steps < 0 || !positions_fit(start_position, max_steps)) {
      fail("native decoder fused generate invalid params");
    }
    if (session == nullptr || session->config.max_tokens < 1) {
      fail("native decoder fused generate received invalid session");
    }
  });
  // Nothing has been encoded yet, and the session is dereferenced only below this point.
  if (checked != 0) return checked;

  const int32_t max_tokens = session->config.max_tokens;
  int32_t token = first_token;
  float value = 0.0f;
  int32_t count = 0;
  for (int32_t s = 0;; ++s) {
    // The limit is tested before the stop token, which keeps the write below inside out_tokens. If
    // the last allowed step picks the stop token, count is therefore max_steps and the stop token
    // comes back as the next token. With max_steps 0 the loop ends here at once and first_token is
    // returned unused.
    if (s == max_steps) {
      count = max_steps;
      break;
    }
    // A negative stop_token turns the test off. first_token is tested too, so a call that begins
    // with the stop token runs no step and returns a count of 0.
    if (stop_token >= 0 && token == stop_token) {
      count = s;
      break;
    }
    out_tokens[s] = token;
    const int64_t position = static_cast<int64_t>(start_position) + s;
    const StepPlace at = step_place(position, max_tokens);
    // The final false commits the embedding without waiting, as the host needs no result before
    // the token of the next call. at.rope_offset is passed as the audio row, so audio is added
    // only while the position is below audio_rows.
    if (shim::load_q4_embedding_impl(session, embedding_w, embedding_scales, embedding_biases, audio, embedding_rows,
                                     hidden_dim, embedding_group_size, token, audio_rows, audio_dim, at.rope_offset,
                                     input_slot, stream, false) != 0) {
      return 1;
    }
    // token and value are overwritten with this step's choice, and the next round feeds that
    // token. This is the point where the host waits in each step.
    const int32_t status = shim::fused_loaded_token_impl(
        &token, &value, session, input_slot, output_slot, layers, n_layers, at.seq_len, at.write_idx, n_heads,
        n_kv_heads, head_dim, at.rope_offset, rope_base, rope_scale, attn_scale, final_norm, head_w, head_scales,
        head_biases, head_in_dim, vocab_size, head_group_size, eps, stream, shim::native_decoder_layer_batch_size(),
        false, true, true, nullptr, 0, nullptr, 0);
    // An early return leaves out_count, out_next_token and out_last_value unwritten, although
    // out_tokens may already hold some tokens.
    if (status != 0) return status;
  }
  *out_count = count;
  *out_next_token = token;
  *out_last_value = value;
  return 0;
}

// History entry 0 is first_token and entry s + 1 is the choice of step s, so each embedding reads
// entry s on the device. The host sees no token until all steps have run: the stop token shortens
// the returned count but not the work, and out_last_value belongs to the last step run. The
// results otherwise follow the host loop's convention for count and next token.
extern "C" int32_t mlx_parly_decoder_session_generate_fused_tokens_chained(
    int32_t* out_tokens, int32_t* out_count, int32_t* out_next_token, float* out_last_value,
    mlx_parly_decoder_session* session, int32_t first_token, int32_t start_position, int32_t max_steps, float rope_base,
    float rope_scale, float attn_scale, float eps, int32_t stop_token, mlx_array embedding_w,
    mlx_array embedding_scales, mlx_array embedding_biases, int32_t embedding_rows, int32_t hidden_dim,
    int32_t embedding_group_size, mlx_array audio, int32_t audio_rows, int32_t audio_dim,
    const mlx_parly_decoder_fused_layer* layers, int32_t n_layers, int32_t input_slot, int32_t output_slot,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, mlx_array final_norm, mlx_array head_w,
    mlx_array head_scales, mlx_array head_biases, int32_t head_in_dim, int32_t vocab_size, int32_t head_group_size,
    mlx_stream stream) {
  // Everything the chain binds, found by the checks and kept for the encoding.
  struct Prepared {
    // Declared outside the checking lambda because the buffers, kernels and event are used by each
    // later stage of the chain.
    shim::BoundArray w, scales, biases, audio;
    device::Kernel seed, store, embed;
    device::SharedEvent event;
  } p;
  const int32_t checked = shim::guarded([&] {
    if (out_tokens == nullptr || out_count == nullptr || out_next_token == nullptr || out_last_value == nullptr ||
        layers == nullptr) {
      fail("native decoder chained generate received null pointer");
    }
    if (session == nullptr || session->config.max_tokens < 1) {
      fail("native decoder chained generate received invalid session");
    }
    const mlx_parly_decoder_session_config& c = session->config;
    // Slots are compared unsigned: a negative slot counts as above 1. The history holds entries
    // 0 to max_steps, hence max_steps below max_tokens; the last position must stay a 32-bit
    // rotary offset.
    if (start_position < 0 || max_steps < 0 || embedding_rows < 1 || max_steps >= c.max_tokens ||
        embedding_group_size < 1 || hidden_dim != c.hidden_dim || first_token < 0 || first_token >= embedding_rows ||
        hidden_dim % embedding_group_size != 0 || static_cast<uint32_t>(input_slot) > 1 ||
        static_cast<uint32_t>(output_slot) > 1 || audio_dim < 0 || audio_rows < 0 ||
        !positions_fit(start_position, max_steps)) {
      fail("invalid native decoder chained generate dimensions");
    }
    // Positions only grow from start_position, so testing the first one is enough. With 10 audio
    // rows, a start at 9 reads audio and needs matching widths, while a start at 10 reads none.
    if (start_position < audio_rows && audio_dim != hidden_dim) {
      fail("native decoder chained generate audio dim mismatch");
    }
    const auto& wa = shim::array(embedding_w);
    const auto& sa = shim::array(embedding_scales);
    const auto& ba = shim::array(embedding_biases);
    const auto& aa = shim::array(audio);
    const uint64_t e = shim::element_size(c.dtype);
    // The end of the slot must lie within the hidden buffer. For slot 1, hidden_dim 1024 and
    // 2-byte elements that is 2 x 1024 x 2 = 4096 bytes, exactly the size allocated at creation.
    if ((static_cast<uint64_t>(input_slot) + 1) * static_cast<uint64_t>(hidden_dim) * e > session->hidden_bytes) {
      fail("native decoder chained generate hidden range exceeds buffer");
    }
    if (wa->dtype != MLX_UINT32) {
      fail("native decoder chained generate requires uint32 packed embedding weights");
    }
    const mlx_dtype dt = c.dtype == kFloat16 ? MLX_FLOAT16 : MLX_FLOAT32;
    if (sa->dtype != dt || ba->dtype != dt || aa->dtype != dt) {
      fail("native decoder chained generate q4 dtype mismatch");
    }
    // The kernels receive an offset and dimensions but no strides, so the elements have to lie
    // densely in row order.
    if (!wa->is_row_contiguous() || !sa->is_row_contiguous() || !ba->is_row_contiguous() || !aa->is_row_contiguous()) {
      fail("native decoder chained generate requires row-contiguous arrays");
    }
    const auto rows = static_cast<uint64_t>(embedding_rows);
    // A row packs two 4-bit values per byte, and the total is rounded up to 32-bit words. With
    // hidden_dim 1024 and 100 rows, that is 512 x 100 = 51200 bytes, or 12800 words.
    const uint64_t words = (((static_cast<uint64_t>(hidden_dim) + 1) / 2) * rows + 3) / 4;
    // One scale and one bias per group: with hidden_dim 1024 and groups of 64, each row has 16 of
    // each.
    const uint64_t params = static_cast<uint64_t>(hidden_dim / embedding_group_size) * rows;
    if (wa->size() < words || sa->size() < params || ba->size() < params ||
        aa->size() < static_cast<uint64_t>(audio_rows) * static_cast<uint64_t>(audio_dim)) {
      fail("native decoder chained generate array size mismatch");
    }
    if (!shim::is_evaluated(*wa) || !shim::is_evaluated(*sa) || !shim::is_evaluated(*ba) || !shim::is_evaluated(*aa)) {
      fail("native decoder chained generate requires evaluated buffers");
    }
    *out_count = 0;
    *out_next_token = first_token;
    *out_last_value = 0.0f;
    // With no steps the values just written are the full result: no tokens, and first_token still
    // to be fed. They also remain in place if a later stage of the chain fails.
    if (max_steps == 0) return;

    // The chain runs on the session's own queue, so work pending on the stream is finished before
    // the arrays are read there.
    shim::synchronize(stream);
    const device::Library lib = shim::library(nk::kTokenHistoryLibrary);
    p.seed = shim::kernel(lib, "mlx_parly_seed_token_history_kernel");
    p.store = shim::kernel(lib, "mlx_parly_store_token_history_kernel");
    p.embed = shim::kernel(lib, c.dtype == kFloat16 ? "mlx_parly_q4_embedding_add_audio_from_token_f16_kernel"
                                                    : "mlx_parly_q4_embedding_add_audio_from_token_f32_kernel");
    p.w = shim::bind(*wa);
    p.scales = shim::bind(*sa);
    p.biases = shim::bind(*ba);
    p.audio = shim::bind(*aa);
    p.event = device::system_default_device().new_shared_event();
    if (!p.event) fail("native decoder chained generate could not create shared event");
  });
  if (checked != 0 || max_steps == 0) return checked;

  std::vector<device::CommandBuffer> own;  // seed, embedding and store buffers, in commit order
  // One seed buffer plus an embedding and a store buffer per step, so 3 steps reserve 7. The
  // command buffers of the layer body are not kept here.
  own.reserve(1 + 2 * static_cast<std::size_t>(max_steps));
  const uint64_t e = shim::element_size(session->config.dtype);

  const int32_t seeded = shim::guarded([&] {
    device::CommandBuffer cb = session->queue.command_buffer();
    auto enc = cb.compute_encoder();
    if (!enc) fail(enc.error().message);
    enc->set_kernel(p.seed);
    enc->set_buffer(session->token_history, 0, 0);
    // Binding 1 is the index of the word to write and binding 2 its value; the argmax clearing
    // below uses the same kernel with index 0 and value -1.
    enc->set_value<int32_t>(0, 1);
    enc->set_value<int32_t>(first_token, 2);
    dispatch_one(*enc);
    enc->end_encoding();
    // Signalled after the encoder has ended, so value 1 means that history entry 0 is written.
    cb.encode_signal(p.event, 1);
    shim::commit(cb, false);
    own.push_back(std::move(cb));
  });
  if (seeded != 0) return seeded;

  // The body's device-output mode encodes the final norm, logits and argmax with the last layer
  // group, which needs batched layers.
  const int32_t batch = std::max(shim::native_decoder_layer_batch_size(), int32_t{2});
  // v is the event value that makes history entry s ready. Each step advances it by 3: the
  // embedding signals v + 1, the layers v + 2 and the store v + 3. Step 0 waits for 1 and ends at
  // 4, and step 1 waits for 4 and ends at 7. A value skipped or reused would stall the chain or
  // break its order.
  uint64_t v = 1;
  for (int32_t s = 0; s < max_steps; ++s) {
    const int64_t position = static_cast<int64_t>(start_position) + s;
    const StepPlace at = step_place(position, session->config.max_tokens);
    const int32_t embedded = shim::guarded([&] {
      device::CommandBuffer cb = session->queue.command_buffer();
      // Holds the embedding until the seed, or the store of the step before, has put this step's
      // token into the history.
      cb.encode_wait(p.event, v);
      auto enc = cb.compute_encoder();
      if (!enc) fail(enc.error().message);
      // The step's layers run in command buffers of the body that nobody waits for; should one
      // fail, its argmax never runs. Clearing the argmax word first turns that into a negative
      // id in the history, which the next embedding refuses and the host check below catches,
      // instead of a stale token passed on as the step's choice.
      enc->set_kernel(p.seed);
      enc->set_buffer(session->argmax_index, 0, 0);
      enc->set_value<int32_t>(0, 1);
      enc->set_value<int32_t>(-1, 2);
      dispatch_one(*enc);
      enc->set_kernel(p.embed);
      enc->set_buffer(p.w.buffer, p.w.offset, 0);
      enc->set_buffer(p.scales.buffer, p.scales.offset, 1);
      enc->set_buffer(p.biases.buffer, p.biases.offset, 2);
      enc->set_buffer(p.audio.buffer, p.audio.offset, 3);
      enc->set_buffer(session->token_history, 0, 4);
      enc->set_buffer(session->hidden_buffer,
                      static_cast<std::size_t>(input_slot) * static_cast<std::size_t>(hidden_dim) * e, 5);
      // The order must match the kernel's bindings 6 to 11. s selects the history entry to embed,
      // and the rotary offset serves as the audio row.
      const int32_t constants[] = {s, hidden_dim, embedding_group_size, audio_rows, audio_dim, at.rope_offset};
      for (uint32_t i = 0; i < 6; ++i) enc->set_value<int32_t>(constants[i], 6 + i);
      shim::dispatch_grid(*enc, p.embed, static_cast<uint64_t>(hidden_dim));
      enc->end_encoding();
      cb.encode_signal(p.event, v + 1);
      shim::commit(cb, false);
      own.push_back(std::move(cb));
    });
    if (embedded != 0) return embedded;

    // The null pointers mean that no token or value is handed to the host; the choice stays in the
    // session's argmax buffers. The body waits for the embedding through v + 1 and announces its
    // result through v + 2.
    const int32_t layered = shim::fused_loaded_token_impl(
        nullptr, nullptr, session, input_slot, output_slot, layers, n_layers, at.seq_len, at.write_idx, n_heads,
        n_kv_heads, head_dim, at.rope_offset, rope_base, rope_scale, attn_scale, final_norm, head_w, head_scales,
        head_biases, head_in_dim, vocab_size, head_group_size, eps, stream, batch, true, false, false, &p.event, v + 1,
        &p.event, v + 2);
    if (layered != 0) return layered;

    const bool last = s + 1 == max_steps;
    const int32_t stored = shim::guarded([&] {
      device::CommandBuffer cb = session->queue.command_buffer();
      cb.encode_wait(p.event, v + 2);
      auto enc = cb.compute_encoder();
      if (!enc) fail(enc.error().message);
      enc->set_kernel(p.store);
      enc->set_buffer(session->argmax_index, 0, 0);
      enc->set_buffer(session->token_history, 0, 1);
      // Entry s + 1 is the input of the next step, or after the last step the token returned as
      // next.
      enc->set_value<int32_t>(s + 1, 2);
      dispatch_one(*enc);
      enc->end_encoding();
      cb.encode_signal(p.event, v + 3);
      // Only the last store waits. It cannot run before the whole event chain ahead of it, so one
      // wait covers each step.
      shim::commit(cb, last);
      own.push_back(std::move(cb));
      // This checks the buffers committed here; a failure in the body's own buffers shows as a
      // negative history entry, tested after the loop.
      if (last) require_completed(own);
    });
    if (stored != 0) return stored;
    v += 3;
  }

  // Readable by the host now, because the last store has been waited for.
  const auto* history = static_cast<const int32_t*>(session->token_history.contents());
  // Covers the entries written by steps, 1 to max_steps. Entry 0 is first_token, already checked
  // to be non-negative.
  if (std::any_of(history + 1, history + max_steps + 1, [](int32_t t) { return t < 0; })) {
    return shim::guarded([] { fail("native decoder chained generate step failed on the device"); });
  }
  int32_t count = max_steps;
  if (stop_token >= 0) {
    // Entry max_steps is left out of the search, as in the host loop, where the limit comes before
    // the stop test. A stop token at entry 2 gives a count of 2, returns entries 0 and 1, and
    // becomes the next token.
    for (int32_t i = 0; i < max_steps; ++i) {
      if (history[i] == stop_token) {
        count = i;
        break;
      }
    }
  }
  std::copy(history, history + count, out_tokens);
  *out_count = count;
  *out_next_token = history[count];
  float last_value = 0.0f;
  // The argmax value is stored as a 32-bit float whatever the session dtype, so its four bytes are
  // copied without conversion.
  std::memcpy(&last_value, session->argmax_value.contents(), sizeof last_value);
  *out_last_value = last_value;
  return 0;
}
