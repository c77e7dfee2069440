// The quantised weight handles and the functions that pull a weight's tensors out of the loaded
// name-to-array map and check them. Every check names the weight, so a broken model file says
// which tensor is wrong.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/try.h"
#include "tensor/voxparly/weights_types.h"

namespace voxparly {
namespace {

using parly_mlx::DType;
using parly_mlx::MlxError;
using parly_mlx::MlxResult;
using parly_mlx::Mxfp8Matrix;
using parly_mlx::QuantizedMatrix;

// Each weight here is a variant of two layouts, Q4 affine (packed values, scales and biases) and
// MXFP8 (packed values and scales). The projection and lookup methods pick the matching kernel
// from the alternative held, so callers never branch on the layout. Projections merge several
// weights into one kernel call when their layouts agree, and otherwise go weight by weight.
// Lookups gather the wanted rows before dequantising them. The loaders at the end only fetch the
// parts by name; for MXFP8, dtypes and shapes are checked separately, by mxfp8_dims.
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

// Returns the unexpected wrapper rather than a Result, so the same call can end functions with
// different value types.
std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// For error texts: the dims 1024 and 40 become "[1024, 40]".
std::string dims_text(const std::vector<int32_t>& dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

// MLX's MXFP8 dequantisation of (weight, scales) rows to float32.
MlxResult<Array> dequantize_mxfp8(const Mxfp8Matrix& matrix, const Stream& stream) {
  mlx_array out = mlx_array_new();
  // The C call takes the biases as a handle, so an empty array stands for their absence.
  mlx_array no_biases = mlx_array_new();
  // In each optional argument the second member says that the value is present. Group size and
  // bits come from the matrix, while the output type is fixed to float32.
  const int status = mlx_dequantize(&out, matrix.weight.raw(), matrix.scales.raw(), no_biases,
                                    mlx_optional_int{matrix.group_size, true}, mlx_optional_int{matrix.bits, true},
                                    "mxfp8", mlx_optional_dtype{MLX_FLOAT32, true}, stream.raw());
  // On failure no Array has taken over the raw handle, so it must be freed here; on success it is
  // handed to from_raw, and freeing it as well would release it twice.
  if (status != 0) {
    mlx_array_free(out);
    return std::unexpected(MlxError{status, "mlx_dequantize"});
  }
  return Array::from_raw(out);
}

// Clones part by part and stops at the first failure; the parts already cloned are released by
// their own destructors. Group size and bits are carried over unchanged.
MlxResult<QuantizedMatrix> clone_matrix(const QuantizedMatrix& m) {
  auto w = m.weight.try_clone();
  if (!w) return std::unexpected(w.error());
  auto s = m.scales.try_clone();
  if (!s) return std::unexpected(s.error());
  auto b = m.biases.try_clone();
  if (!b) return std::unexpected(b.error());
  return QuantizedMatrix{std::move(*w), std::move(*s), std::move(*b), m.group_size, m.bits};
}

MlxResult<Mxfp8Matrix> clone_matrix(const Mxfp8Matrix& m) {
  auto w = m.weight.try_clone();
  if (!w) return std::unexpected(w.error());
  auto s = m.scales.try_clone();
  if (!s) return std::unexpected(s.error());
  return Mxfp8Matrix{std::move(*w), std::move(*s), m.group_size, m.bits};
}

// Inside the visitor m has its concrete type, so overload resolution picks one of the two
// functions above. Without an exact overload, m would convert implicitly to the variant and this
// function would call itself without end, so a new alternative needs its own clone_matrix.
Result<QuantizedWeightMatrix> clone_matrix(const QuantizedWeightMatrix& matrix) {
  return std::visit(
      [](const auto& m) -> Result<QuantizedWeightMatrix> {
        auto copy = clone_matrix(m);
        if (!copy) return std::unexpected(Error(copy.error()));
        return QuantizedWeightMatrix(std::move(*copy));
      },
      matrix);
}

// Tests for one alternative only: whatever is not a QuantizedMatrix is reported as Mxfp8. A third
// alternative in the variant would need a case here, since the callers use the kind to choose
// which std::get to run.
QuantizedWeightKind kind_of(const QuantizedWeightMatrix& matrix) {
  return std::holds_alternative<QuantizedMatrix>(matrix) ? QuantizedWeightKind::Q4Affine : QuantizedWeightKind::Mxfp8;
}

// One generic lambda serves both alternatives because both name the member group_size; bits_of
// relies on the same thing.
int32_t group_size_of(const QuantizedWeightMatrix& matrix) {
  return std::visit([](const auto& m) { return m.group_size; }, matrix);
}

int32_t bits_of(const QuantizedWeightMatrix& matrix) {
  return std::visit([](const auto& m) { return m.bits; }, matrix);
}

// The selected rows of a table, dequantised to float32 (rows along axis 0 of every part).
Result<Array> dequantized_rows(const QuantizedWeightMatrix& matrix, const Array& indices, const Stream& stream) {
  // The same indices are applied to every part, so row i of the packed values stays paired with
  // row i of its scales and biases. For indices [5, 2], output row 0 is table row 5 and output row
  // 1 is table row 2. Gathering first means that only these rows are dequantised, not the whole
  // table.
  if (const auto* q4 = std::get_if<QuantizedMatrix>(&matrix)) {
    auto w = q4->weight.take_axis(indices, 0, stream);
    if (!w) return std::unexpected(Error(w.error()));
    auto s = q4->scales.take_axis(indices, 0, stream);
    if (!s) return std::unexpected(Error(s.error()));
    auto b = q4->biases.take_axis(indices, 0, stream);
    if (!b) return std::unexpected(Error(b.error()));
    // The gathered parts form a small matrix with the table's own group size and bits, since
    // taking rows leaves the grouping along each row as it was.
    auto rows =
        QuantizedMatrix::from_parts_q4_affine(std::move(*w), std::move(*s), std::move(*b), q4->group_size, q4->bits);
    if (!rows) return std::unexpected(Error(rows.error()));
    return parly_mlx::into_error(rows->dequantize_q4_affine(stream));
  }
  // With the Q4 case returned above, MXFP8 is the only alternative left. It has no biases to
  // gather.
  const auto& fp8 = std::get<Mxfp8Matrix>(matrix);
  auto w = fp8.weight.take_axis(indices, 0, stream);
  if (!w) return std::unexpected(Error(w.error()));
  auto s = fp8.scales.take_axis(indices, 0, stream);
  if (!s) return std::unexpected(Error(s.error()));
  auto rows = Mxfp8Matrix::from_parts_mxfp8(std::move(*w), std::move(*s), fp8.group_size, fp8.bits);
  if (!rows) return std::unexpected(Error(rows.error()));
  return parly_mlx::into_error(dequantize_mxfp8(*rows, stream));
}

}  // namespace

// ---- RuntimeQuantizedLinearWeight ----

QuantizedWeightKind RuntimeQuantizedLinearWeight::kind() const {
  return kind_of(matrix);
}

const Array& RuntimeQuantizedLinearWeight::weight() const {
  // The explicit return type matters: without it the lambda would return an Array by value, and
  // this method would hand out a reference to a temporary. The reference points into this handle
  // and lives only as long as its matrix does.
  return std::visit([](const auto& m) -> const Array& { return m.weight; }, matrix);
}

const Array& RuntimeQuantizedLinearWeight::scales() const {
  return std::visit([](const auto& m) -> const Array& { return m.scales; }, matrix);
}

// Null means that the layout has no biases, which is the case for MXFP8. Otherwise the pointer
// refers to the array inside this handle, so it must not outlive it.
const Array* RuntimeQuantizedLinearWeight::biases() const {
  const auto* q4 = std::get_if<QuantizedMatrix>(&matrix);
  return q4 == nullptr ? nullptr : &q4->biases;
}

int32_t RuntimeQuantizedLinearWeight::group_size() const {
  return group_size_of(matrix);
}

int32_t RuntimeQuantizedLinearWeight::bits() const {
  return bits_of(matrix);
}

// Without an addend this is a plain matrix product. With one, it takes the kernel that accepts
// addends, so that no separate add follows the product.
Result<Array> RuntimeQuantizedLinearWeight::project(const Array& x, const Stream& stream, const Array* addend) const {
  if (addend != nullptr) {
    // The many-matrix call with one matrix: the same product, with the addend in its tasks.
    const Array* const addends[] = {addend};
    // The lambda gives both layouts one result type, so the error check and the unwrapping below
    // are written once. The one-element arrays only need to live until the kernel call returns.
    auto one = [&]() -> Result<std::vector<Array>> {
      if (const auto* q4 = std::get_if<QuantizedMatrix>(&matrix)) {
        const std::reference_wrapper<const QuantizedMatrix> m[] = {std::cref(*q4)};
        return parly_mlx::into_error(parly_mlx::quantized_matmul_many_q4_affine(x, m, stream, addends));
      }
      const std::reference_wrapper<const Mxfp8Matrix> m[] = {std::cref(std::get<Mxfp8Matrix>(matrix))};
      return parly_mlx::into_error(parly_mlx::quantized_matmul_many_mxfp8(x, m, stream, addends));
    }();
    if (!one) return std::unexpected(std::move(one.error()));
    // One matrix went in, so the first element is the whole result.
    return std::move(one->front());
  }
  if (const auto* q4 = std::get_if<QuantizedMatrix>(&matrix)) {
    return parly_mlx::into_error(x.quantized_matmul_q4_affine(*q4, true, stream));
  }
  return parly_mlx::into_error(x.quantized_matmul_mxfp8(std::get<Mxfp8Matrix>(matrix), true, stream));
}

// The last step of a gated feed-forward block: gate and up are already projected, and this weight
// is the down projection. The SiLU combination and the product are left to a single kernel call.
Result<Array> RuntimeQuantizedLinearWeight::project_silu(const Array& gate, const Array& up, const Stream& stream,
                                                         const Array* addend) const {
  if (const auto* q4 = std::get_if<QuantizedMatrix>(&matrix)) {
    return parly_mlx::into_error(parly_mlx::quantized_matmul_silu_q4_affine(gate, up, *q4, stream, addend));
  }
  return parly_mlx::into_error(
      parly_mlx::quantized_matmul_silu_mxfp8(gate, up, std::get<Mxfp8Matrix>(matrix), stream, addend));
}

Result<Array> RuntimeQuantizedLinearWeight::project_feed_forward(const RuntimeQuantizedLinearWeight& gate,
                                                                 const RuntimeQuantizedLinearWeight& up,
                                                                 const RuntimeQuantizedLinearWeight& down,
                                                                 const Array& x, const Stream& stream,
                                                                 const Array* addend) {
  // The combined kernels take one layout for all three matrices, so up and down are compared with
  // gate by kind, group size and bits. If gate and up use 4 bits and down uses 8, together becomes
  // false and the two-step path at the end runs.
  bool together = true;
  for (const RuntimeQuantizedLinearWeight* w : {&up, &down}) {
    together = together && w->kind() == gate.kind() && w->group_size() == gate.group_size() && w->bits() == gate.bits();
  }
  if (together && gate.kind() == QuantizedWeightKind::Q4Affine) {
    return parly_mlx::into_error(parly_mlx::quantized_feed_forward_q4_affine(
        x, std::get<QuantizedMatrix>(gate.matrix), std::get<QuantizedMatrix>(up.matrix),
        std::get<QuantizedMatrix>(down.matrix), stream, addend));
  }
  if (together) {
    return parly_mlx::into_error(
        parly_mlx::quantized_feed_forward_mxfp8(x, std::get<Mxfp8Matrix>(gate.matrix), std::get<Mxfp8Matrix>(up.matrix),
                                                std::get<Mxfp8Matrix>(down.matrix), stream, addend));
  }
  // Only the down projection differs in many mixed cases, so gate and up still go through
  // project_many, which can merge them. The order in this array fixes the result order: index 0 is
  // the gate and index 1 is up.
  const RuntimeQuantizedLinearWeight* const both[] = {&gate, &up};
  PARLY_TRY(gate_up, project_many(both, x, stream));
  // The addend belongs to the final output, so it is passed here and not to the gate and up
  // products; adding it earlier would send it through the nonlinearity.
  return down.project_silu((*gate_up)[0], (*gate_up)[1], stream, addend);
}

Result<std::vector<Array>> RuntimeQuantizedLinearWeight::project_many(
    std::span<const RuntimeQuantizedLinearWeight* const> weights, const Array& x, const Stream& stream,
    std::span<const Array* const> addends) {
  // An empty span means no addends at all. Otherwise there must be one entry per weight, because
  // the fallback loop indexes both lists with the same i; single entries may be null, as project
  // accepts that.
  if (!addends.empty() && addends.size() != weights.size()) {
    return fail(fmt::format("expected one addend per weight, got {} for {} weights", addends.size(), weights.size()));
  }
  auto addend_at = [&](std::size_t i) { return addends.empty() ? nullptr : addends[i]; };
  // A single weight gains nothing from the merged call and goes to project. An empty list also
  // starts as false, never reads weights[0], and ends in an empty result.
  bool together = weights.size() > 1;
  for (const RuntimeQuantizedLinearWeight* w : weights) {
    // All the weights multiply the same x, so in_dim must agree along with the layout. Three
    // weights with group sizes 64, 64 and 32 are not merged even in part: all three are projected
    // one by one.
    together = together && w->kind() == weights[0]->kind() && w->in_dim == weights[0]->in_dim &&
               w->group_size() == weights[0]->group_size() && w->bits() == weights[0]->bits();
  }
  if (together && weights[0]->kind() == QuantizedWeightKind::Q4Affine) {
    // Holds references, not copies, so the weights must stay alive through the call. The std::get
    // cannot fail because the loop above found the same kind in every weight.
    std::vector<std::reference_wrapper<const QuantizedMatrix>> matrices;
    for (const RuntimeQuantizedLinearWeight* w : weights) {
      matrices.emplace_back(std::get<QuantizedMatrix>(w->matrix));
    }
    return parly_mlx::into_error(parly_mlx::quantized_matmul_many_q4_affine(x, matrices, stream, addends));
  }
  if (together) {
    std::vector<std::reference_wrapper<const Mxfp8Matrix>> matrices;
    for (const RuntimeQuantizedLinearWeight* w : weights) {
      matrices.emplace_back(std::get<Mxfp8Matrix>(w->matrix));
    }
    return parly_mlx::into_error(parly_mlx::quantized_matmul_many_mxfp8(x, matrices, stream, addends));
  }
  // Results keep the order of the weights, as callers pick them by index. The first failing
  // projection ends the call and drops the earlier results.
  std::vector<Array> results;
  results.reserve(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    PARLY_TRY(projected, weights[i]->project(x, stream, addend_at(i)));
    results.push_back(std::move(*projected));
  }
  return results;
}

// The two dimensions are copied as they are; only the arrays can fail to clone, and then no
// partial weight is returned.
Result<RuntimeQuantizedLinearWeight> RuntimeQuantizedLinearWeight::try_clone() const {
  auto copy = clone_matrix(matrix);
  if (!copy) return std::unexpected(copy.error());
  return RuntimeQuantizedLinearWeight{std::move(*copy), in_dim, out_dim};
}

// ---- RuntimeQuantizedEmbeddingWeight ----

QuantizedWeightKind RuntimeQuantizedEmbeddingWeight::kind() const {
  return kind_of(matrix);
}

int32_t RuntimeQuantizedEmbeddingWeight::group_size() const {
  return group_size_of(matrix);
}

int32_t RuntimeQuantizedEmbeddingWeight::bits() const {
  return bits_of(matrix);
}

Result<Array> RuntimeQuantizedEmbeddingWeight::lookup(std::span<const int32_t> ids, const Stream& stream) const {
  // Checked here because MLX does not bounds-check gather indices. With vocab_size 100, ids 0 to
  // 99 pass, while -1 or 100 fails the whole lookup before any array is made.
  for (const int32_t id : ids) {
    if (id < 0 || id >= vocab_size) {
      return fail(fmt::format("token id out of range: {}", id));
    }
  }
  // The shape below is int32, so a longer list would be cut by the cast.
  if (ids.size() > static_cast<std::size_t>(kI32Max)) {
    return std::unexpected(Error(MlxError::check("Array::from_i32_slice shape")));
  }
  // One axis holding the id count: three ids give the shape [3], and the lookup returns three rows
  // in the order of the ids, repeats included.
  const int32_t shape[] = {static_cast<int32_t>(ids.size())};
  auto indices = Array::from_i32_slice(ids, shape);
  if (!indices) return std::unexpected(Error(indices.error()));
  return dequantized_rows(matrix, *indices, stream);
}

// Embeds a token that is still in an array and adds one audio row to it. The id is not read back
// to the CPU, so unlike lookup there is no range check here and the caller must supply a valid id.
Result<Array> RuntimeQuantizedEmbeddingWeight::lookup_gpu_token_with_audio_row(const Array& token, const Array& audio,
                                                                               std::uint64_t row,
                                                                               const Stream& stream) const {
  // Q4 has one call that does the gather, the dequantisation and the audio add; the steps below
  // build the same kind of result for MXFP8.
  if (const auto* q4 = std::get_if<QuantizedMatrix>(&matrix)) {
    return parly_mlx::into_error(q4->q4_embedding_with_audio_from_token(token, audio, row, stream));
  }
  auto embedding = dequantized_rows(matrix, token, stream);
  if (!embedding) return embedding;
  const std::vector<int32_t> audio_shape = audio.shape();
  // Audio that is not two-dimensional, or a row past its end, is not an error: the token embedding
  // is returned alone. With 10 audio rows, row 9 is added and row 10 is not.
  if (audio_shape.size() != 2) return embedding;
  // A negative size would turn into a huge unsigned number in the comparison below and let any row
  // through, so it counts as zero.
  const int64_t audio_rows = audio_shape[0] < 0 ? 0 : audio_shape[0];
  if (row >= static_cast<std::uint64_t>(audio_rows)) return embedding;
  // row < audio_rows <= INT32_MAX, so the slice bounds fit.
  const int32_t r = static_cast<int32_t>(row);
  const int32_t start[] = {r, 0};
  // The stop bound is exclusive, so row 3 of audio [10, W] is cut as 3 to 4 and 0 to W. The slice
  // keeps both axes, giving [1, W].
  const int32_t stop[] = {r + 1, audio_shape[1]};
  const int32_t strides[] = {1, 1};
  auto audio_row = audio.slice(start, stop, strides, stream);
  if (!audio_row) return std::unexpected(Error(audio_row.error()));
  auto dtype = embedding->dtype();
  if (!dtype) return std::unexpected(Error(dtype.error()));
  // The audio takes the embedding's dtype, so the add cannot promote the result to another one.
  auto cast = audio_row->astype(*dtype, stream);
  if (!cast) return std::unexpected(Error(cast.error()));
  auto sum = embedding->add(*cast, stream);
  if (!sum) return std::unexpected(Error(sum.error()));
  return parly_mlx::into_error(sum->contiguous(false, stream));
}

Result<RuntimeQuantizedEmbeddingWeight> RuntimeQuantizedEmbeddingWeight::try_clone() const {
  auto copy = clone_matrix(matrix);
  if (!copy) return std::unexpected(copy.error());
  return RuntimeQuantizedEmbeddingWeight{std::move(*copy), vocab_size, dim};
}

// ---- Tensors of one weight from the array map ----

Result<std::tuple<Array, Array, Array>> load_q4_affine_parts(const ArrayMap& weights, std::string_view prefix) {
  struct Part {
    const char* suffix;
    const char* missing;
  };
  static constexpr Part kParts[] = {{".weight", "missing packed weight for "},
                                    {".scales", "missing scales for "},
                                    {".biases", "missing biases for "}};
  std::vector<Array> found;
  for (const Part& part : kParts) {
    // Two failures are kept apart: the lookup itself going wrong, and a lookup that works but
    // finds no such name. For the prefix "a.b" the first name tried is "a.b.weight".
    auto entry = weights.get(std::string(prefix) + part.suffix);
    if (!entry) return std::unexpected(Error(entry.error()));
    if (!entry->has_value()) return fail(part.missing + std::string(prefix));
    found.push_back(std::move(**entry));
  }
  return std::tuple<Array, Array, Array>(std::move(found[0]), std::move(found[1]), std::move(found[2]));
}

// Fetches the two MXFP8 parts by name only; mxfp8_dims checks what is in them.
Result<std::pair<Array, Array>> load_mxfp8_parts(const ArrayMap& weights, std::string_view prefix) {
  const std::string name(prefix);
  auto weight = weights.get(name + ".weight");
  if (!weight) return std::unexpected(Error(weight.error()));
  if (!weight->has_value()) return fail("missing MXFP8 packed weight for " + name);
  auto scales = weights.get(name + ".scales");
  if (!scales) return std::unexpected(Error(scales.error()));
  if (!scales->has_value()) return fail("missing MXFP8 scales for " + name);
  // Biases belong to the affine layout, so finding them means that the tensors do not match the
  // MXFP8 reading. They are refused rather than ignored.
  auto biases = weights.get(name + ".biases");
  if (!biases) return std::unexpected(Error(biases.error()));
  if (biases->has_value()) return fail("unexpected MXFP8 biases for " + name);
  return std::pair<Array, Array>(std::move(**weight), std::move(**scales));
}

// Returns (in_dim, out_dim), worked out from the packed shape, and requires the scales to agree. A
// weight of [1024, 320] gives in_dim 320 * 4 = 1280 and out_dim 1024, and its scales must be
// [1024, 40].
Result<std::pair<int32_t, int32_t>> mxfp8_dims(const Array& weight, const Array& scales, std::string_view prefix,
                                               int32_t group_size) {
  // The constants 8 and 32 further down are only right for groups of 32, so any other size is
  // refused first.
  if (group_size != 32) {
    return fail(fmt::format("MXFP8 group_size mismatch for {}: {}", prefix, group_size));
  }
  auto weight_dtype = weight.dtype();
  if (!weight_dtype) return std::unexpected(Error(weight_dtype.error()));
  auto scale_dtype = scales.dtype();
  if (!scale_dtype) return std::unexpected(Error(scale_dtype.error()));
  if (*weight_dtype != DType::Uint32 || *scale_dtype != DType::Uint8) {
    return fail(fmt::format("MXFP8 dtype mismatch for {}", prefix));
  }
  const std::vector<int32_t> w = weight.shape();
  const std::vector<int32_t> s = scales.shape();
  // Must come before w[0] and w[1] are read, as the rank is not known until here.
  if (w.size() != 2 || s.size() != 2) {
    return fail(fmt::format("MXFP8 shape mismatch for {}: packed={}, scales={}", prefix, dims_text(w), dims_text(s)));
  }
  const int64_t packed = w[1];
  // Each uint32 word packs four 8-bit values. The product is taken in 64 bits so that a large word
  // count reaches the range check instead of overflowing.
  const int64_t in_dim = packed * 4;
  if (in_dim > kI32Max || in_dim < std::numeric_limits<int32_t>::min()) {
    return fail(fmt::format("invalid MXFP8 input dim for {}", prefix));
  }
  // A group of 32 values fills 8 words. A width of 321 words gives in_dim 1284 and is refused,
  // because its last group would be incomplete.
  if (packed % 8 != 0) {
    return fail(fmt::format("MXFP8 input dim {} is not divisible by group_size {} for {}", in_dim, group_size, prefix));
  }
  const int32_t out_dim = w[0];
  // One scale byte per group of 32 values in each row. The division is exact after the check
  // above.
  const std::vector<int32_t> expected = {out_dim, static_cast<int32_t>(in_dim / 32)};
  if (s != expected) {
    return fail(fmt::format("MXFP8 scales shape mismatch for {}: got {}, expected {}", prefix, dims_text(s),
                            dims_text(expected)));
  }
  return std::pair<int32_t, int32_t>(static_cast<int32_t>(in_dim), out_dim);
}

}  // namespace voxparly
