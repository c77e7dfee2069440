// Operations on a 4-bit affine matrix beyond the matrix product: dequantising it whole, and
// reading one embedding row for a token id that is still an array, with an audio row added.
#include "quantized_matrix.h"

#include "mlx/c/parly/decoder_session.h"
#include "mlx/c/parly/quantized_many.h"
#include "native_decoder_session.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace parly_mlx {
namespace {

// Wraps the quantised operations for two formats, 4-bit affine and mxfp8: products with several
// matrices, a silu-gated product, a whole feed-forward block, dequantisation and an embedding
// lookup. The public product functions check bits and group size, gather borrowed handles and pass
// them with a mode name to a helper common to both formats. mxfp8 has no biases, so a null stands
// in their place, and a missing addend is likewise a null handle. The helpers create result
// handles, free them on failure and give them to Array on success. The embedding lookup differs:
// it converts and schedules its own inputs and has the kernel write into an array allocated
// beforehand.
mlx_optional_int some_int(int value) {
  return mlx_optional_int{value, true};
}

// MLX's affine dequantisation of (weight, scales, biases) rows to float32.
MlxResult<Array> dequantize_affine(const Array& weight, const Array& scales, const Array& biases, int32_t group_size,
                                   const Stream& stream) {
  // An empty handle for MLX to fill. Until from_raw takes it over, nothing else releases it, hence
  // the explicit free on the error path.
  mlx_array out = mlx_array_new();
  const int status = mlx_dequantize(&out, weight.raw(), scales.raw(), biases.raw(), some_int(group_size), some_int(4),
                                    "affine", mlx_optional_dtype{MLX_FLOAT32, true}, stream.raw());
  if (status != 0) {
    mlx_array_free(out);
    return std::unexpected(MlxError{status, "mlx_dequantize"});
  }
  return Array::from_raw(out);
}

// One mlx_parly_quantized_matmul_many call (the _add form when any addend is given); the
// result handles are owned by Arrays on success and freed on failure.
MlxResult<std::vector<Array>> call_many(const Array& x, std::span<const mlx_array> w, std::span<const mlx_array> scales,
                                        const mlx_array* biases, std::span<const Array* const> addends,
                                        int32_t group_size, int32_t bits, const char* mode, const Stream& stream) {
  // Addends are either left out entirely or given one per matrix, with a null pointer for a matrix
  // that has none.
  if (!addends.empty() && addends.size() != w.size()) {
    return std::unexpected(MlxError::check("quantized_matmul_many addends"));
  }
  std::vector<mlx_array> added;
  bool any_addend = false;
  for (const Array* a : addends) {
    // A null handle keeps the position, so that added[i] still belongs to w[i]. Addends of {null,
    // a} become {null handle, a} and select the _add call.
    added.push_back(a ? a->raw() : mlx_array{nullptr});
    // A list made up solely of null pointers leaves this false, and the plain call is used.
    any_addend = any_addend || a != nullptr;
  }
  std::vector<mlx_array> res(w.size());
  // Every slot gets a valid empty handle before the call, so the failure path can free all of them
  // without knowing how many were filled.
  for (mlx_array& r : res) r = mlx_array_new();
  const int status =
      any_addend ? mlx_parly_quantized_matmul_many_add(res.data(), w.size(), x.raw(), w.data(), scales.data(), biases,
                                                       added.data(), true, some_int(group_size), some_int(bits), mode,
                                                       stream.raw())
                 : mlx_parly_quantized_matmul_many(res.data(), w.size(), x.raw(), w.data(), scales.data(), biases, true,
                                                   some_int(group_size), some_int(bits), mode, stream.raw());
  if (status != 0) {
    for (mlx_array r : res) mlx_array_free(r);
    return std::unexpected(
        MlxError{status, any_addend ? "mlx_parly_quantized_matmul_many_add" : "mlx_parly_quantized_matmul_many"});
  }
  std::vector<Array> out;
  out.reserve(res.size());
  // Ownership passes to the Arrays one by one, in the order of the weights.
  for (mlx_array r : res) out.push_back(Array::from_raw(r));
  return out;
}

}  // namespace

// Multiplies one input by several 4-bit matrices in a single call and returns one result per
// matrix. The matrices must agree on group size, because the call carries a single value for all
// of them.
MlxResult<std::vector<Array>> quantized_matmul_many_q4_affine(
    const Array& x, std::span<const std::reference_wrapper<const QuantizedMatrix>> weights, const Stream& stream,
    std::span<const Array* const> addends) {
  // Must precede the read of weights[0] below.
  if (weights.empty()) {
    return std::unexpected(MlxError::check("quantized_matmul_many_q4_affine weights"));
  }
  const int32_t group_size = weights[0].get().group_size;
  std::vector<mlx_array> w, s, b;
  for (const QuantizedMatrix& m : weights) {
    // Comparing with the first matrix's group size refuses mixed sets: sizes 64, 64, 32 fail at
    // the third.
    if (m.group_size <= 0 || m.bits != 4 || m.group_size != group_size) {
      return std::unexpected(MlxError::check("quantized_matmul_many_q4_affine params"));
    }
    // These are borrowed handles; the matrices behind the reference wrappers must stay alive
    // through the call.
    w.push_back(m.weight.raw());
    s.push_back(m.scales.raw());
    b.push_back(m.biases.raw());
  }
  return call_many(x, w, s, b.data(), addends, group_size, 4, "affine", stream);
}

// The mxfp8 counterpart, with group size and bit width fixed at 32 and 8, so no comparison between
// matrices is needed.
MlxResult<std::vector<Array>> quantized_matmul_many_mxfp8(
    const Array& x, std::span<const std::reference_wrapper<const Mxfp8Matrix>> weights, const Stream& stream,
    std::span<const Array* const> addends) {
  if (weights.empty()) {
    return std::unexpected(MlxError::check("quantized_matmul_many_mxfp8 weights"));
  }
  std::vector<mlx_array> w, s;
  for (const Mxfp8Matrix& m : weights) {
    if (m.group_size != 32 || m.bits != 8) {
      return std::unexpected(MlxError::check("quantized_matmul_many_mxfp8 params"));
    }
    w.push_back(m.weight.raw());
    s.push_back(m.scales.raw());
  }
  // The null biases pointer marks a format that stores scales alone.
  return call_many(x, w, s, nullptr, addends, 32, 8, "mxfp8", stream);
}

namespace {

// Serves both formats. Biases come in as a handle rather than an Array so that mxfp8 can pass a
// null one, and a null addend pointer becomes a null handle in the same way.
MlxResult<Array> call_silu(const Array& gate, const Array& up, mlx_array w, mlx_array scales, mlx_array biases,
                           const Array* addend, int32_t group_size, int32_t bits, const char* mode,
                           const Stream& stream) {
  // Owned by this function until from_raw; the error branch has to free it.
  mlx_array res = mlx_array_new();
  const int status = mlx_parly_quantized_matmul_silu(&res, gate.raw(), up.raw(), w, scales, biases,
                                                     addend ? addend->raw() : mlx_array{nullptr}, true,
                                                     some_int(group_size), some_int(bits), mode, stream.raw());
  if (status != 0) {
    mlx_array_free(res);
    return std::unexpected(MlxError{status, "mlx_parly_quantized_matmul_silu"});
  }
  return Array::from_raw(res);
}

}  // namespace

MlxResult<Array> quantized_matmul_silu_q4_affine(const Array& gate, const Array& up, const QuantizedMatrix& weight,
                                                 const Stream& stream, const Array* addend) {
  // Checks the parameters alone; shape agreement between gate, up and the weight is not examined
  // here.
  if (weight.group_size <= 0 || weight.bits != 4) {
    return std::unexpected(MlxError::check("quantized_matmul_silu_q4_affine params"));
  }
  return call_silu(gate, up, weight.weight.raw(), weight.scales.raw(), weight.biases.raw(), addend, weight.group_size,
                   4, "affine", stream);
}

MlxResult<Array> quantized_matmul_silu_mxfp8(const Array& gate, const Array& up, const Mxfp8Matrix& weight,
                                             const Stream& stream, const Array* addend) {
  if (weight.group_size != 32 || weight.bits != 8) {
    return std::unexpected(MlxError::check("quantized_matmul_silu_mxfp8 params"));
  }
  // The null handle fills the biases position, which mxfp8 does not use.
  return call_silu(gate, up, weight.weight.raw(), weight.scales.raw(), mlx_array{nullptr}, addend, 32, 8, "mxfp8",
                   stream);
}

namespace {

// Taking references to arrays of three makes the compiler reject any other count. The order is
// gate, up, down for weights, scales and biases alike. Biases are a plain pointer, since a
// reference could not be null for mxfp8.
MlxResult<Array> call_feed_forward(const Array& x, const mlx_array (&w)[3], const mlx_array (&scales)[3],
                                   const mlx_array* biases, const Array* addend, int32_t group_size, int32_t bits,
                                   const char* mode, const Stream& stream) {
  mlx_array res = mlx_array_new();
  const int status =
      mlx_parly_quantized_feed_forward(&res, x.raw(), w, scales, biases, addend ? addend->raw() : mlx_array{nullptr},
                                       some_int(group_size), some_int(bits), mode, stream.raw());
  if (status != 0) {
    mlx_array_free(res);
    return std::unexpected(MlxError{status, "mlx_parly_quantized_feed_forward"});
  }
  return Array::from_raw(res);
}

}  // namespace

// Runs gate, up and down as one call with one group size, unlike the session's feed-forward stage,
// which accepts a separate size for each matrix.
MlxResult<Array> quantized_feed_forward_q4_affine(const Array& x, const QuantizedMatrix& gate,
                                                  const QuantizedMatrix& up, const QuantizedMatrix& down,
                                                  const Stream& stream, const Array* addend) {
  for (const QuantizedMatrix* m : {&gate, &up, &down}) {
    // The gate is compared with itself on the first pass, where the positivity and bit-width tests
    // do the work; up and down must then match it.
    if (m->group_size <= 0 || m->bits != 4 || m->group_size != gate.group_size) {
      return std::unexpected(MlxError::check("quantized_feed_forward_q4_affine params"));
    }
  }
  // Position in these three arrays is what ties a weight to its scales and biases.
  const mlx_array w[] = {gate.weight.raw(), up.weight.raw(), down.weight.raw()};
  const mlx_array s[] = {gate.scales.raw(), up.scales.raw(), down.scales.raw()};
  const mlx_array b[] = {gate.biases.raw(), up.biases.raw(), down.biases.raw()};
  return call_feed_forward(x, w, s, b, addend, gate.group_size, 4, "affine", stream);
}

MlxResult<Array> quantized_feed_forward_mxfp8(const Array& x, const Mxfp8Matrix& gate, const Mxfp8Matrix& up,
                                              const Mxfp8Matrix& down, const Stream& stream, const Array* addend) {
  // Fixed parameters make the matrices agree with each other without a further comparison.
  for (const Mxfp8Matrix* m : {&gate, &up, &down}) {
    if (m->group_size != 32 || m->bits != 8) {
      return std::unexpected(MlxError::check("quantized_feed_forward_mxfp8 params"));
    }
  }
  const mlx_array w[] = {gate.weight.raw(), up.weight.raw(), down.weight.raw()};
  const mlx_array s[] = {gate.scales.raw(), up.scales.raw(), down.scales.raw()};
  return call_feed_forward(x, w, s, nullptr, addend, 32, 8, "mxfp8", stream);
}

// Expands the whole matrix to float32, whatever type the scales have. The codes grow eightfold:
// 1024 by 1024 takes 524,288 bytes packed and 4,194,304 bytes afterwards.
MlxResult<Array> QuantizedMatrix::dequantize_q4_affine(const Stream& stream) const {
  if (group_size <= 0 || bits != 4) {
    return std::unexpected(MlxError::check("QuantizedMatrix::dequantize_q4_affine params"));
  }
  return dequantize_affine(weight, scales, biases, group_size, stream);
}

// Gives a 1 by dim array holding the embedding of the first token id, with audio row `row` added
// when that row exists. The id's value is never seen on the host, so it is not range-checked here;
// the vocabulary size goes to the shim with it.
MlxResult<Array> QuantizedMatrix::q4_embedding_with_audio_from_token(const Array& token, const Array& audio,
                                                                     uint64_t row, const Stream& stream) const {
  constexpr auto kI32Max = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  // row is limited to the int32 range because it is compared as a signed value and narrowed for
  // the shim below.
  if (group_size <= 0 || bits != 4 || row > kI32Max) {
    return std::unexpected(MlxError::check("q4_embedding_from_token params"));
  }
  // The id read is the first one, so the token array must hold at least one.
  const std::vector<int32_t> token_shape = token.shape();
  // Starting at one means a scalar token, whose shape is empty, counts as one id and is accepted.
  int64_t token_count = 1;
  for (const int32_t d : token_shape) {
    if (d < 0) {
      return std::unexpected(MlxError::check("q4_embedding_from_token token shape"));
    }
    token_count *= d;
  }
  // Any zero dimension brings the product to zero, leaving no first id to read.
  if (token_count == 0) {
    return std::unexpected(MlxError::check("q4_embedding_from_token token shape"));
  }
  const std::vector<int32_t> scale_shape = scales.shape();
  if (scale_shape.size() != 2) {
    return std::unexpected(MlxError::check("q4_embedding_from_token scales shape"));
  }
  // Scales of 32000 by 16 at group size 64 describe 32000 tokens of width 1024. The product is
  // formed in 64 bits so that an oversized width is refused below instead of wrapping.
  const int64_t dim = static_cast<int64_t>(scale_shape[1]) * group_size;
  if (dim > std::numeric_limits<int32_t>::max()) {
    return std::unexpected(MlxError::check("q4_embedding_from_token dim"));
  }
  const int64_t vocab_size = scale_shape[0];
  const std::vector<int32_t> audio_shape = audio.shape();
  if (audio_shape.size() != 2) {
    return std::unexpected(MlxError::check("q4_embedding_from_token audio shape"));
  }
  const int64_t audio_rows = audio_shape[0] < 0 ? 0 : audio_shape[0];
  // A row past the end is not an error: with 3 audio rows, row 2 requires audio and embedding
  // widths to match, while row 5 skips the width check. The row count and index are both passed to
  // the shim.
  const bool add_audio = static_cast<int64_t>(row) < audio_rows;
  if (add_audio && audio_shape[1] != dim) {
    return std::unexpected(MlxError::check("q4_embedding_from_token audio dim"));
  }
  auto scale_dtype = scales.dtype();
  if (!scale_dtype) {
    return std::unexpected(scale_dtype.error());
  }
  // Half-precision scales keep the work in Float16; any other type, Bfloat16 included, is
  // converted to Float32. Scales, biases, audio and output then share this one type.
  const DType working = *scale_dtype == DType::Float16 ? DType::Float16 : DType::Float32;

  // One device kernel gathers the row, dequantises it and adds the audio row, reading the id
  // from the token array itself, so the id never has to come back to the host.
  auto ids = native_operand(token, DType::Int32, stream);
  if (!ids) {
    return std::unexpected(ids.error());
  }
  // Layout only: the packed words must keep their integer type for the codes to stay readable.
  auto packed = weight.contiguous(false, stream);
  if (!packed) {
    return std::unexpected(packed.error());
  }
  auto s = native_operand(scales, working, stream);
  if (!s) {
    return std::unexpected(s.error());
  }
  auto b = native_operand(biases, working, stream);
  if (!b) {
    return std::unexpected(b.error());
  }
  // Converted even when no audio row applies, because the shim call takes the audio handle in
  // either case.
  auto a = native_operand(audio, working, stream);
  if (!a) {
    return std::unexpected(a.error());
  }
  const int32_t out_shape[] = {1, static_cast<int32_t>(dim)};
  // This array is the kernel's destination, not a value to add to. MLX arrays are lazy, so it is
  // queued with the inputs below to get its storage before the shim is handed it.
  auto out = Array::zeros(out_shape, working, stream);
  if (!out) {
    return out;
  }
  if (auto queued = Array::async_eval_many(
          {std::cref(*ids), std::cref(*packed), std::cref(*s), std::cref(*b), std::cref(*a), std::cref(*out)});
      !queued) {
    return std::unexpected(queued.error());
  }
  // The dimensions were bounded above, so these casts keep their values. The local arrays must
  // live until the call returns, since it is given borrowed handles.
  const int status = mlx_parly_q4_embedding_add_audio_from_token(
      out->raw(), ids->raw(), packed->raw(), s->raw(), b->raw(), a->raw(), static_cast<int32_t>(vocab_size),
      static_cast<int32_t>(dim), group_size, static_cast<int32_t>(audio_rows), audio_shape[1],
      static_cast<int32_t>(row), stream.raw());
  if (status != 0) {
    return std::unexpected(MlxError{status, "mlx_parly_q4_embedding_add_audio_from_token"});
  }
  return out;
}

}  // namespace parly_mlx
