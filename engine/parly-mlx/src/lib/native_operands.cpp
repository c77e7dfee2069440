// The check helpers and layer conversion shared by the native decoder session's bridge methods.
#include "native_operands.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace parly_mlx::native_operands {
namespace {

// Screens layer descriptions against the session's dimensions using shapes, dtypes and sizes, then
// turns accepted layers into records of raw handles for the shim. layer_fault has to pass first:
// it fills the LayerShapes that layer_records reads, and it establishes that the pointers
// layer_records dereferences are set. The small helpers do their arithmetic in 64 bits and compare
// with this limit, because the shim takes dimensions as int32. The caller keeps the converted
// arrays, which must live as long as the records that borrow from them.
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

}  // namespace

// An empty shape counts as one element, as a scalar does. A zero dimension gives zero.
std::optional<int64_t> element_count(const std::vector<int32_t>& shape) {
  int64_t n = 1;
  for (const int32_t d : shape) {
    if (d < 0) return std::nullopt;
    n *= d;
    // Testing after every factor keeps the running product below 2^62, so the 64-bit
    // multiplication cannot overflow. A shape of 70000 by 70000 reaches 4,900,000,000 and is
    // refused, even if a zero dimension follows.
    if (n > kI32Max) return std::nullopt;
  }
  return n;
}

bool has_elements(const Array& a, int64_t n) {
  const auto count = element_count(a.shape());
  // A shape without a representable count matches no n.
  return count && *count == n;
}

// Reads the first two dimensions unchecked, so two_dimensional must hold beforehand. Group size is
// a parameter so that key and value can be measured with the query's.
MatrixShape shape_of(const QuantizedMatrix& m, int32_t group_size) {
  const std::vector<int32_t> s = m.scales.shape();
  // Widening before the multiplication lets an oversized width survive for in_fits to refuse.
  // Scales of 3072 by 16 at group size 64 give 3072 rows and 1024 columns.
  return {s[0], static_cast<int64_t>(s[1]) * group_size};
}

// Only the width needs this test, since rows come straight from an int32 dimension.
bool in_fits(const MatrixShape& s) {
  return s.in <= kI32Max && s.in >= std::numeric_limits<int32_t>::min();
}

// Needs a nonzero group size, because it takes a remainder by it; layer_fault checks that first.
bool matrix_fits(const QuantizedMatrix& m, const MatrixShape& s) {
  const auto words = m.weight.dtype();
  if (!words || *words != DType::Uint32) return false;
  if (m.biases.shape() != m.scales.shape()) return false;
  // Bytes needed at two 4-bit codes per byte, with an odd width rounded up. For 8 rows of 64
  // columns that is 8 * 32 = 256 bytes, met by 64 uint32 words.
  const auto need = static_cast<uint64_t>(s.rows) * static_cast<uint64_t>((s.in + 1) / 2);
  // Nonpositive rows or widths would wrap in the unsigned product above, so they are rejected
  // before the byte counts are compared.
  return s.rows >= 1 && s.in >= 1 && s.in % m.group_size == 0 && static_cast<uint64_t>(m.weight.size()) * 4 >= need;
}

bool in_scratch(const NativeDecoderSessionConfig& c, int32_t offset, int64_t count) {
  // With hidden_dim 1024 and ffn_dim 3072 the scratch holds 9216 elements: 1024 elements fit at
  // offset 8192 but not at 8193. The sum is 64-bit because count is.
  return offset >= 0 && offset + count <= 3 * static_cast<int64_t>(std::max(c.hidden_dim, c.ffn_dim));
}

MlxResult<Operands> operands(const QuantizedMatrix& m, DType dtype, const Stream& stream) {
  // The packed words change layout at most, never type: a numeric conversion would destroy the
  // codes packed inside them.
  auto w = m.weight.contiguous(false, stream);
  if (!w) return std::unexpected(w.error());
  auto s = native_operand(m.scales, dtype, stream);
  if (!s) return std::unexpected(s.error());
  auto b = native_operand(m.biases, dtype, stream);
  if (!b) return std::unexpected(b.error());
  return Operands{std::move(*w), std::move(*s), std::move(*b)};
}

// Returns the text of the first check that fails, so order decides which message a caller sees.
// The shapes output is written once the pointer, bit-width and rank checks have passed, and may
// therefore be filled even when a fault is returned.
std::optional<std::string_view> layer_fault(const NativeDecoderSessionConfig& c, const NativeDecoderLayerDescription& d,
                                            const LayerTexts& texts, LayerShapes& shapes) {
  const QuantizedMatrix* const m[7] = {d.wq, d.wk, d.wv, d.wo, d.gate, d.up, d.down};
  // Comes first because everything below dereferences these pointers.
  if (d.attention_norm == nullptr || d.ffn_norm == nullptr || d.ada_multiplier == nullptr ||
      std::any_of(std::begin(m), std::end(m), [](const QuantizedMatrix* x) { return x == nullptr; })) {
    return texts.params;
  }
  for (const QuantizedMatrix* x : m) {
    if (x->bits != 4 || x->group_size < 1) return texts.q4_params;
  }
  for (const QuantizedMatrix* x : m) {
    if (!two_dimensional(*x)) return texts.q4_scales_shape;
  }
  // Key and value widths are taken with the query group size, which the shim uses for all three.
  const int32_t qkv_group = d.wq->group_size;
  // If wk had 32 scale columns at group size 32, it would be measured here as 2048 columns under a
  // query group of 64 instead of its own 1024. The group-size equality in the shape check below
  // catches such a mix even where the widths happen to agree.
  shapes = {shape_of(*m[0], qkv_group),
            shape_of(*m[1], qkv_group),
            shape_of(*m[2], qkv_group),
            shape_of(*m[3]),
            shape_of(*m[4]),
            shape_of(*m[5]),
            shape_of(*m[6])};
  // Same order as m, so that m[i] and s[i] describe the same matrix in the packed-size loop.
  const MatrixShape* const s[7] = {&shapes.q, &shapes.k, &shapes.v, &shapes.o, &shapes.gate, &shapes.up, &shapes.down};
  for (const MatrixShape* x : s) {
    if (!in_fits(*x)) return texts.q4_in_dim;
  }
  const int64_t h = c.hidden_dim;
  // Chains the widths: query rows feed the output matrix, which returns to h; gate and up rows
  // feed down, which also returns to h.
  if (shapes.q.rows != static_cast<int64_t>(c.n_heads) * c.head_dim ||
      shapes.k.rows != static_cast<int64_t>(c.n_kv_heads) * c.head_dim || shapes.v.rows != shapes.k.rows ||
      shapes.q.in != h || shapes.k.in != h || shapes.v.in != h || shapes.gate.in != h || shapes.up.in != h ||
      shapes.o.in != shapes.q.rows || shapes.o.rows != h || shapes.gate.rows != c.ffn_dim ||
      shapes.up.rows != shapes.gate.rows || shapes.down.in != shapes.gate.rows || shapes.down.rows != h ||
      d.wk->group_size != qkv_group || d.wv->group_size != qkv_group) {
    return texts.shape;
  }
  for (int i = 0; i < 7; ++i) {
    if (!matrix_fits(*m[i], *s[i])) return texts.shape;
  }
  for (const Array* v : {d.attention_norm, d.ffn_norm, d.ada_multiplier}) {
    if (!has_elements(*v, h)) return texts.shape;
  }
  if (h % qkv_group != 0 || shapes.q.rows % d.wo->group_size != 0 || h % d.gate->group_size != 0 ||
      h % d.up->group_size != 0 || c.ffn_dim % d.down->group_size != 0) {
    return texts.range;
  }
  // Regions are tested one by one, not against each other. With h 1024 and ffn_dim 3072 the
  // scratch has 9216 elements while gate, up, act and down together span 10240, so those four
  // cannot all be disjoint.
  if (!in_scratch(c, d.q_offset, shapes.q.rows) || !in_scratch(c, d.k_offset, shapes.k.rows) ||
      !in_scratch(c, d.v_offset, shapes.v.rows) || !in_scratch(c, d.wo_offset, h) ||
      !in_scratch(c, d.gate_offset, c.ffn_dim) || !in_scratch(c, d.up_offset, c.ffn_dim) ||
      !in_scratch(c, d.act_offset, c.ffn_dim) || !in_scratch(c, d.down_offset, h)) {
    return texts.range;
  }
  return std::nullopt;
}

// Expects one shapes entry per layer, in the same order, as filled by layer_fault. If a layer
// fails, the records are dropped, but layers finished earlier remain in converted.
MlxResult<std::vector<mlx_parly_decoder_fused_layer>> layer_records(
    std::span<const NativeDecoderLayerDescription> layers, std::span<const LayerShapes> shapes, DType dtype,
    const Stream& stream, std::vector<LayerOperands>& converted) {
  std::vector<mlx_parly_decoder_fused_layer> records;
  records.reserve(layers.size());
  converted.reserve(converted.size() + layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const NativeDecoderLayerDescription& d = layers[i];
    LayerOperands ops;
    // This order fixes vectors[0] to [2] as attention norm, feed-forward norm and ada multiplier.
    for (const Array* src : {d.attention_norm, d.ffn_norm, d.ada_multiplier}) {
      auto v = native_operand(*src, dtype, stream);
      if (!v) return std::unexpected(v.error());
      ops.vectors.push_back(std::move(*v));
    }
    // Likewise matrices[0] to [6] are query, key, value, output, gate, up and down, the order in
    // which the record reads them.
    for (const QuantizedMatrix* m : {d.wq, d.wk, d.wv, d.wo, d.gate, d.up, d.down}) {
      auto o = operands(*m, dtype, stream);
      if (!o) return std::unexpected(o.error());
      ops.matrices.push_back(std::move(*o));
    }
    // The layer's arrays are scheduled together, so their conversions overlap.
    std::vector<std::reference_wrapper<const Array>> refs(ops.vectors.begin(), ops.vectors.end());
    for (const Operands& o : ops.matrices) {
      refs.insert(refs.end(), {std::cref(o.w), std::cref(o.scales), std::cref(o.biases)});
    }
    if (auto queued = Array::async_eval_many(ArrayRefs(refs.data(), refs.size())); !queued) {
      return std::unexpected(queued.error());
    }
    // The operands move to the caller's vector before any handle is taken, so the record borrows
    // from arrays that outlive this loop iteration.
    converted.push_back(std::move(ops));
    const LayerOperands& o = converted.back();
    const std::vector<Operands>& m = o.matrices;
    const LayerShapes& s = shapes[i];
    // Positional initialisation: the values must follow the field order of the shim struct. The
    // query's group size is stored once for query, key and value, which layer_fault has shown to
    // be equal.
    records.push_back(mlx_parly_decoder_fused_layer{o.vectors[0].raw(),
                                                    o.vectors[1].raw(),
                                                    o.vectors[2].raw(),
                                                    m[0].w.raw(),
                                                    m[0].scales.raw(),
                                                    m[0].biases.raw(),
                                                    m[1].w.raw(),
                                                    m[1].scales.raw(),
                                                    m[1].biases.raw(),
                                                    m[2].w.raw(),
                                                    m[2].scales.raw(),
                                                    m[2].biases.raw(),
                                                    m[3].w.raw(),
                                                    m[3].scales.raw(),
                                                    m[3].biases.raw(),
                                                    m[4].w.raw(),
                                                    m[4].scales.raw(),
                                                    m[4].biases.raw(),
                                                    m[5].w.raw(),
                                                    m[5].scales.raw(),
                                                    m[5].biases.raw(),
                                                    m[6].w.raw(),
                                                    m[6].scales.raw(),
                                                    m[6].biases.raw(),
                                                    static_cast<int32_t>(s.q.rows),
                                                    static_cast<int32_t>(s.k.rows),
                                                    static_cast<int32_t>(s.v.rows),
                                                    d.wq->group_size,
                                                    d.wo->group_size,
                                                    d.gate->group_size,
                                                    d.up->group_size,
                                                    d.down->group_size,
                                                    d.q_offset,
                                                    d.k_offset,
                                                    d.v_offset,
                                                    d.wo_offset,
                                                    d.gate_offset,
                                                    d.up_offset,
                                                    d.act_offset,
                                                    d.down_offset});
  }
  return records;
}

}  // namespace parly_mlx::native_operands
