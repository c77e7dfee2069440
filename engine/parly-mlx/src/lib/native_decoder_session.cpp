// NativeDecoderSession and the standalone attention service: each method checks what the shim
// cannot know (shapes, bit widths), converts its operands, schedules their evaluation together
// and makes one shim call, whose status becomes the MlxError's code.
#include "native_decoder_session.h"
#include "native_operands.h"

#include <limits>
#include <utility>
#include <vector>

namespace parly_mlx {
namespace {

using namespace native_operands;

// Widths are multiplied in 64 bits and compared with this limit before they are narrowed to the
// shim's 32-bit parameters.
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

}  // namespace

// Both branches give an array that this function owns, so the caller's handle is left as it was.
// The cast and the layout change are lazy MLX operations: callers here pass the result to
// Array::async_eval_many before they hand its raw handle to the shim.
MlxResult<Array> native_operand(const Array& a, DType dtype, const Stream& stream) {
  auto current = a.dtype();
  if (!current) return std::unexpected(current.error());
  auto typed = *current == dtype ? a.try_clone() : a.astype(dtype, stream);
  if (!typed) return typed;
  // The false asks for row-major order only; a column-major array, though contiguous, does not
  // qualify.
  return typed->contiguous(false, stream);
}

MlxResult<NativeDecoderSession> NativeDecoderSession::create(const NativeDecoderSessionConfig& config,
                                                             const Stream& stream) {
  const mlx_parly_decoder_session_config c = config.to_c();
  mlx_parly_decoder_session* session = nullptr;
  const int status = mlx_parly_decoder_session_create(&session, &c, stream.raw());
  if (status != 0) {
    // No NativeDecoderSession exists yet to own the handle, so whatever the failed call left in
    // it, possibly still null, is given back here.
    mlx_parly_decoder_session_free(session);
    return std::unexpected(MlxError{status, "mlx_parly_decoder_session_create"});
  }
  return NativeDecoderSession(session, config);
}

// The source keeps its config but its handle becomes null, so its destructor frees nothing.
// Afterwards it should only be destroyed or assigned to.
NativeDecoderSession::NativeDecoderSession(NativeDecoderSession&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)), config_(other.config_) {}

NativeDecoderSession& NativeDecoderSession::operator=(NativeDecoderSession&& other) noexcept {
  // Without this test a self-move would free the live session and leave the object holding null.
  if (this != &other) {
    release();
    session_ = std::exchange(other.session_, nullptr);
    config_ = other.config_;
  }
  return *this;
}

NativeDecoderSession::~NativeDecoderSession() {
  release();
}

// Shared by the destructor and move assignment. Clearing the handle makes a second call do
// nothing, which keeps the free to exactly one per session.
void NativeDecoderSession::release() {
  if (session_ != nullptr) {
    mlx_parly_decoder_session_free(session_);
    session_ = nullptr;
  }
}

MlxResult<void> NativeDecoderSession::load_hidden(const Array& x, int32_t slot, const Stream& stream) {
  // Only the element total matters: with hidden_dim 1024, shapes [1024] and [1, 1024] pass, while
  // [2, 1024] has 2048 elements and is refused.
  const auto count = element_count(x.shape());
  if (!count || *count != config_.hidden_dim) return check("session load_hidden x shape");
  auto operand = native_operand(x, dtype(), stream);
  if (!operand) return std::unexpected(operand.error());
  if (auto queued = Array::async_eval_many({std::cref(*operand)}); !queued) {
    return std::unexpected(queued.error());
  }
  const int status = mlx_parly_decoder_session_load_hidden(session_, operand->raw(), slot, stream.raw());
  if (status != 0) {
    return std::unexpected(MlxError{status, "mlx_parly_decoder_session_load_hidden"});
  }
  return {};
}

MlxResult<Array> NativeDecoderSession::copy_scratch(int32_t offset, int32_t len, const Stream& stream) const {
  if (len < 1) return check("session copy_scratch len");
  const int32_t shape[] = {1, len};
  auto out = Array::zeros(shape, dtype(), stream);
  if (!out) return out;
  // Array::zeros is lazy too, so the destination is queued for evaluation before the shim is asked
  // to write into it.
  if (auto queued = Array::async_eval_many({std::cref(*out)}); !queued) {
    return std::unexpected(queued.error());
  }
  const int status = mlx_parly_decoder_session_copy_scratch(out->raw(), session_, offset, len, stream.raw());
  if (status != 0) {
    return std::unexpected(MlxError{status, "mlx_parly_decoder_session_copy_scratch"});
  }
  return out;
}

MlxResult<void> NativeDecoderSession::load_q4_embedding_with_audio_row(const QuantizedMatrix& embedding,
                                                                       int32_t token_id, const Array& audio,
                                                                       int32_t audio_row, int32_t slot,
                                                                       const Stream& stream) {
  if (embedding.bits != 4 || embedding.group_size < 1) return check("session q4 embedding params");
  const std::vector<int32_t> scales = embedding.scales.shape();
  if (scales.size() != 2) return check("session q4 embedding scales shape");
  // Each scale covers one group of columns, so scales of shape [32000, 16] with group_size 64
  // describe rows 1024 wide. In 32 bits, 65536 groups of 65536 would wrap to 0; here the product
  // stays 4294967296 and is refused.
  const int64_t width = static_cast<int64_t>(scales[1]) * embedding.group_size;
  if (width > kI32Max || width < std::numeric_limits<int32_t>::min()) {
    return check("session q4 embedding dim");
  }
  // A negative slot counts as above 1, as in the shim.
  if (static_cast<uint32_t>(slot) > 1 || token_id < 0 || token_id >= scales[0] || scales[0] < 1 ||
      width != config_.hidden_dim) {
    return check("session q4 embedding shape");
  }
  const std::vector<int32_t> audio_shape = audio.shape();
  if (audio_shape.size() != 2) return check("session q4 embedding audio shape");
  // With audio of shape [5, W], rows 4 and -1 require W to equal hidden_dim, but row 5 accepts any
  // W because there is no such row to add. Empty audio [0, W] likewise passes for row 0.
  if (audio_row < std::max(audio_shape[0], 0) && audio_shape[1] != config_.hidden_dim) {
    return check("session q4 embedding audio dim");
  }
  // The weight holds packed 4-bit codes, so it is only made contiguous. Casting it to the
  // session's float type, as is done for scales and biases, would destroy the packing.
  auto weight = embedding.weight.contiguous(false, stream);
  if (!weight) return std::unexpected(weight.error());
  auto s = native_operand(embedding.scales, dtype(), stream);
  if (!s) return std::unexpected(s.error());
  auto b = native_operand(embedding.biases, dtype(), stream);
  if (!b) return std::unexpected(b.error());
  auto a = native_operand(audio, dtype(), stream);
  if (!a) return std::unexpected(a.error());
  if (auto queued = Array::async_eval_many({std::cref(*weight), std::cref(*s), std::cref(*b), std::cref(*a)});
      !queued) {
    return std::unexpected(queued.error());
  }
  // Narrowing width loses nothing, since it was found equal to the 32-bit hidden_dim above.
  const int status = mlx_parly_decoder_session_load_q4_embedding(
      session_, weight->raw(), s->raw(), b->raw(), a->raw(), scales[0], static_cast<int32_t>(width),
      embedding.group_size, token_id, audio_shape[0], audio_shape[1], audio_row, slot, stream.raw());
  if (status != 0) {
    return std::unexpected(MlxError{status, "mlx_parly_decoder_session_load_q4_embedding"});
  }
  return {};
}

MlxResult<Array> native_decoder_attention(const Array& q, const Array& k, const Array& v, int32_t n_heads,
                                          int32_t n_kv_heads, int32_t head_dim, int32_t seq_len, const Stream& stream,
                                          float scale) {
  const Array* inputs[] = {&q, &k, &v};
  DType types[3];
  for (int i = 0; i < 3; ++i) {
    auto t = inputs[i]->dtype();
    if (!t) return std::unexpected(t.error());
    types[i] = *t;
  }
  // One input of another type moves all three to float32: float16 q and k with a float32 v are
  // both cast up. The same flag later picks the kernel, so the operands, the output and the error
  // context agree with it.
  const bool half = types[0] == DType::Float16 && types[1] == DType::Float16 && types[2] == DType::Float16;
  const DType working = half ? DType::Float16 : DType::Float32;
  const std::string_view context = half ? "mlx_parly_decoder_attention_f16" : "mlx_parly_decoder_attention_f32";
  std::vector<Array> typed;
  for (int i = 0; i < 3; ++i) {
    auto t = types[i] == working ? inputs[i]->try_clone() : inputs[i]->astype(working, stream);
    if (!t) return std::unexpected(t.error());
    typed.push_back(std::move(*t));
  }
  // This comes after the casts, so an input whose type cannot be read or converted is reported
  // before bad dimensions.
  if (n_heads < 1 || n_kv_heads < 1 || head_dim < 1 || seq_len < 1) {
    return check("native_decoder_attention dims");
  }
  std::vector<Array> ready;
  for (const Array& a : typed) {
    auto c = a.contiguous(false, stream);
    if (!c) return std::unexpected(c.error());
    ready.push_back(std::move(*c));
  }
  // Both factors are at least 1 here, so only the upper limit needs a test. For example, 65536
  // heads of 32768 give 2147483648, one above the limit, and are refused before the cast could
  // turn the width negative.
  const int64_t width = static_cast<int64_t>(n_heads) * head_dim;
  if (width > kI32Max) return check("Array::zeros shape");
  const int32_t shape[] = {1, static_cast<int32_t>(width)};
  auto out = Array::zeros(shape, working, stream);
  if (!out) return out;
  if (auto queued =
          Array::async_eval_many({std::cref(ready[0]), std::cref(ready[1]), std::cref(ready[2]), std::cref(*out)});
      !queued) {
    return std::unexpected(queued.error());
  }
  const auto call = half ? mlx_parly_decoder_attention_f16 : mlx_parly_decoder_attention_f32;
  const int status = call(out->raw(), ready[0].raw(), ready[1].raw(), ready[2].raw(), n_heads, n_kv_heads, head_dim,
                          seq_len, scale, stream.raw());
  if (status != 0) return std::unexpected(MlxError{status, context});
  return out;
}

}  // namespace parly_mlx
