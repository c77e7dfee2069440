// Whole decoder layers and whole tokens of NativeDecoderSession: check what the shim cannot know
// (element counts, bit widths, widths implied by scales) and what it would refuse through the
// process-wide error handler (slots, scratch ranges, group divisibility), convert every operand
// to the session's type and layout, schedule their evaluation and make one shim call.
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "mlx/c/parly/decoder_fused.h"
#include "native_decoder_session.h"

namespace parly_mlx {
namespace {

constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();

std::unexpected<MlxError> check(std::string_view context) {
    return std::unexpected(MlxError::check(context));
}

std::optional<int64_t> element_count(const std::vector<int32_t>& shape) {
    int64_t n = 1;
    for (const int32_t d : shape) {
        if (d < 0) return std::nullopt;
        n *= d;
        if (n > kI32Max) return std::nullopt;
    }
    return n;
}

bool has_hidden_elements(const Array& a, int32_t hidden_dim) {
    const auto n = element_count(a.shape());
    return n && *n == hidden_dim;
}

// Rows and input width of a 4-bit matrix, read from its two-dimensional scales.
struct MatrixShape {
    int64_t rows = 0;
    int64_t in = 0;
};
bool two_dimensional(const QuantizedMatrix& m) { return m.scales.shape().size() == 2; }
MatrixShape shape_of(const QuantizedMatrix& m, int32_t group_size) {
    const std::vector<int32_t> s = m.scales.shape();
    return {s[0], static_cast<int64_t>(s[1]) * group_size};
}
bool in_fits(const MatrixShape& s) { return s.in <= kI32Max && s.in >= kI32Min; }

bool slot_ok(int32_t slot) { return slot == 0 || slot == 1; }

// Elements of the session's scratch buffer (three vectors of the wider of H and F).
int64_t scratch_elements(const NativeDecoderSessionConfig& c) {
    return 3 * static_cast<int64_t>(std::max(c.hidden_dim, c.ffn_dim));
}
bool in_scratch(const NativeDecoderSessionConfig& c, int32_t offset, int64_t count) {
    return offset >= 0 && offset + count <= scratch_elements(c);
}

// The three arrays of a matrix as the shim binds them.
struct Operands {
    Array w, scales, biases;
};
MlxResult<Operands> operands(const QuantizedMatrix& m, DType dtype, const Stream& stream) {
    auto w = m.weight.contiguous(false, stream);
    if (!w) return std::unexpected(w.error());
    auto s = native_operand(m.scales, dtype, stream);
    if (!s) return std::unexpected(s.error());
    auto b = native_operand(m.biases, dtype, stream);
    if (!b) return std::unexpected(b.error());
    return Operands{std::move(*w), std::move(*s), std::move(*b)};
}

// A layer's 24 converted arrays, in the shim's argument order.
struct LayerOperands {
    Array attention_norm, ffn_norm, ada;
    Operands m[7];  // query, key, value, output, gate, up, down

    void add_refs(std::vector<std::reference_wrapper<const Array>>& refs) const {
        refs.push_back(std::cref(attention_norm));
        refs.push_back(std::cref(ffn_norm));
        refs.push_back(std::cref(ada));
        for (const Operands& o : m) {
            refs.push_back(std::cref(o.w));
            refs.push_back(std::cref(o.scales));
            refs.push_back(std::cref(o.biases));
        }
    }
};

MlxResult<LayerOperands> convert_layer(const Array& attention_norm, const Array& ffn_norm,
                                       const Array& ada,
                                       const QuantizedMatrix* const (&matrices)[7], DType dtype,
                                       const Stream& stream) {
    auto an = native_operand(attention_norm, dtype, stream);
    if (!an) return std::unexpected(an.error());
    auto fn = native_operand(ffn_norm, dtype, stream);
    if (!fn) return std::unexpected(fn.error());
    auto am = native_operand(ada, dtype, stream);
    if (!am) return std::unexpected(am.error());
    // Operands has no default state, so the seven are gathered first and moved in.
    std::vector<Operands> ops;
    for (const QuantizedMatrix* m : matrices) {
        auto o = operands(*m, dtype, stream);
        if (!o) return std::unexpected(o.error());
        ops.push_back(std::move(*o));
    }
    return LayerOperands{std::move(*an),     std::move(*fn),     std::move(*am),
                         {std::move(ops[0]), std::move(ops[1]), std::move(ops[2]),
                          std::move(ops[3]), std::move(ops[4]), std::move(ops[5]),
                          std::move(ops[6])}};
}

// The checks of one layer's matrices that need no conversion: bit widths and group sizes, the
// widths implied by the scales against the session, and the scratch regions of the offsets.
enum class LayerFault { none, params, scales_shape, in_dim, shape, range };

struct LayerShapes {
    MatrixShape q, k, v, o, gate, up, down;
};

LayerFault check_layer_matrices(const NativeDecoderSessionConfig& c,
                                const QuantizedMatrix* const (&m)[7], LayerShapes& out) {
    for (const QuantizedMatrix* x : m) {
        if (x->bits != 4 || x->group_size < 1) return LayerFault::params;
    }
    for (const QuantizedMatrix* x : m) {
        if (!two_dimensional(*x)) return LayerFault::scales_shape;
    }
    // Key and value widths are taken with the query group size, which the shim uses for all three.
    const int32_t qkv_group = m[0]->group_size;
    out = {shape_of(*m[0], qkv_group), shape_of(*m[1], qkv_group), shape_of(*m[2], qkv_group),
           shape_of(*m[3], m[3]->group_size), shape_of(*m[4], m[4]->group_size),
           shape_of(*m[5], m[5]->group_size), shape_of(*m[6], m[6]->group_size)};
    for (const MatrixShape* s : {&out.q, &out.k, &out.v, &out.o, &out.gate, &out.up, &out.down}) {
        if (!in_fits(*s)) return LayerFault::in_dim;
    }
    const int64_t h = c.hidden_dim;
    if (out.q.rows != static_cast<int64_t>(c.n_heads) * c.head_dim ||
        out.k.rows != static_cast<int64_t>(c.n_kv_heads) * c.head_dim ||
        out.v.rows != out.k.rows || out.q.in != h || out.k.in != h || out.v.in != h ||
        out.gate.in != h || out.up.in != h || out.o.in != out.q.rows || out.o.rows != h ||
        out.gate.rows != c.ffn_dim || out.up.rows != out.gate.rows ||
        out.down.in != out.gate.rows || out.down.rows != h || m[1]->group_size != qkv_group ||
        m[2]->group_size != qkv_group) {
        return LayerFault::shape;
    }
    if (h % qkv_group != 0 || out.q.rows % m[3]->group_size != 0 ||
        h % m[4]->group_size != 0 || h % m[5]->group_size != 0 ||
        c.ffn_dim % m[6]->group_size != 0) {
        return LayerFault::range;
    }
    return LayerFault::none;
}

bool offsets_fit(const NativeDecoderSessionConfig& c, const LayerShapes& s, int32_t q_offset,
                 int32_t k_offset, int32_t v_offset, int32_t wo_offset, int32_t gate_offset,
                 int32_t up_offset, int32_t act_offset, int32_t down_offset) {
    return in_scratch(c, q_offset, s.q.rows) && in_scratch(c, k_offset, s.k.rows) &&
           in_scratch(c, v_offset, s.v.rows) && in_scratch(c, wo_offset, c.hidden_dim) &&
           in_scratch(c, gate_offset, c.ffn_dim) && in_scratch(c, up_offset, c.ffn_dim) &&
           in_scratch(c, act_offset, c.ffn_dim) && in_scratch(c, down_offset, c.hidden_dim);
}

// The check texts of the two token methods.
struct TokenTexts {
    std::string_view params, q4_params, q4_scales_shape, q4_in_dim, shape, range, call;
};
constexpr TokenTexts kLoadedTexts{
    "session fused loaded token params",       "session fused loaded token q4 params",
    "session fused loaded token q4 scales shape", "session fused loaded token q4 in_dim",
    "session fused loaded token shape",        "session fused loaded token range",
    "mlx_parly_decoder_session_fused_loaded_token"};
constexpr TokenTexts kHiddenTexts{
    "session fused token params",       "session fused token q4 params",
    "session fused token q4 scales shape", "session fused token q4 in_dim",
    "session fused token shape",        "session fused token range",
    "mlx_parly_decoder_session_fused_token"};

}  // namespace

MlxResult<NativeDecoderSession::QkvRows> NativeDecoderSession::layer_fused_to_hidden(
    const Array& attention_norm, const Array& ffn_norm, const Array& ada_multiplier,
    int32_t input_slot, int32_t output_slot, float eps, int32_t norm_offset,
    const QuantizedMatrix& wq, int32_t q_offset, const QuantizedMatrix& wk, int32_t k_offset,
    const QuantizedMatrix& wv, int32_t v_offset, const QuantizedMatrix& wo, int32_t wo_offset,
    const QuantizedMatrix& gate, const QuantizedMatrix& up, const QuantizedMatrix& down,
    int32_t gate_offset, int32_t up_offset, int32_t act_offset, int32_t down_offset,
    int32_t layer, int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads,
    int32_t head_dim, int32_t rope_offset, float rope_base, float rope_scale, float attn_scale,
    const Stream& stream) {
    const NativeDecoderSessionConfig& c = config_;
    for (const Array* v : {&attention_norm, &ffn_norm, &ada_multiplier}) {
        if (!has_hidden_elements(*v, c.hidden_dim)) return check("session layer fused vector shape");
    }
    const QuantizedMatrix* const matrices[7] = {&wq, &wk, &wv, &wo, &gate, &up, &down};
    for (const QuantizedMatrix* m : matrices) {
        if (m->bits != 4) return check("session layer fused params");
    }
    if (wq.group_size < 1 || wk.group_size != wq.group_size || wv.group_size != wq.group_size ||
        wo.group_size < 1 || gate.group_size < 1 || up.group_size < 1 || !(rope_base > 0.0f) ||
        head_dim % 2 != 0 || write_idx < 0 || seq_len < 1 || layer < 0 || down.group_size < 1 ||
        n_heads != c.n_heads || n_kv_heads != c.n_kv_heads || head_dim != c.head_dim ||
        layer >= c.n_layers || seq_len > c.max_tokens || write_idx >= c.max_tokens) {
        return check("session layer fused params");
    }
    for (const QuantizedMatrix* m : matrices) {
        if (!two_dimensional(*m)) return check("session layer fused scales shape");
    }
    constexpr std::string_view kInDim[7] = {
        "session layer fused q in_dim",    "session layer fused k in_dim",
        "session layer fused v in_dim",    "session layer fused wo in_dim",
        "session layer fused gate in_dim", "session layer fused up in_dim",
        "session layer fused down in_dim"};
    MatrixShape s[7];
    for (int i = 0; i < 7; ++i) {
        s[i] = shape_of(*matrices[i], i < 3 ? wq.group_size : matrices[i]->group_size);
        if (!in_fits(s[i])) return check(kInDim[i]);
    }
    const int64_t h = c.hidden_dim;
    if (s[0].rows != static_cast<int64_t>(n_heads) * head_dim ||
        s[1].rows != static_cast<int64_t>(n_kv_heads) * head_dim ||
        s[2].rows != static_cast<int64_t>(n_kv_heads) * head_dim || s[0].in != h ||
        s[1].in != h || s[2].in != h || s[4].in != h || s[5].in != h || s[3].in != s[0].rows ||
        s[3].rows != h || s[4].rows != c.ffn_dim || s[5].rows != s[4].rows ||
        s[6].in != s[4].rows || s[6].rows != h) {
        return check("session layer fused shape");
    }
    // What the shim would refuse through the process-wide error handler (slots, scratch regions,
    // group divisibility) is foreseeable here, so it is refused as a value.
    const LayerShapes shapes{s[0], s[1], s[2], s[3], s[4], s[5], s[6]};
    if (!slot_ok(input_slot) || !slot_ok(output_slot) || h % wq.group_size != 0 ||
        s[0].rows % wo.group_size != 0 || h % gate.group_size != 0 || h % up.group_size != 0 ||
        c.ffn_dim % down.group_size != 0 || !in_scratch(c, norm_offset, c.hidden_dim) ||
        !offsets_fit(c, shapes, q_offset, k_offset, v_offset, wo_offset, gate_offset, up_offset,
                     act_offset, down_offset)) {
        return check("session layer fused range");
    }
    auto ops = convert_layer(attention_norm, ffn_norm, ada_multiplier, matrices, dtype(), stream);
    if (!ops) return std::unexpected(ops.error());
    std::vector<std::reference_wrapper<const Array>> refs;
    ops->add_refs(refs);
    if (auto queued = Array::async_eval_many(ArrayRefs(refs.data(), refs.size())); !queued) {
        return std::unexpected(queued.error());
    }
    const auto qr = static_cast<int32_t>(s[0].rows), kr = static_cast<int32_t>(s[1].rows),
               vr = static_cast<int32_t>(s[2].rows);
    const Operands* m = ops->m;
    const int status = mlx_parly_decoder_session_layer_fused(
        session_, ops->attention_norm.raw(), ops->ffn_norm.raw(), ops->ada.raw(), input_slot,
        output_slot, eps, norm_offset, m[0].w.raw(), m[0].scales.raw(), m[0].biases.raw(), qr,
        q_offset, m[1].w.raw(), m[1].scales.raw(), m[1].biases.raw(), kr, k_offset, m[2].w.raw(),
        m[2].scales.raw(), m[2].biases.raw(), vr, v_offset, wq.group_size, m[3].w.raw(),
        m[3].scales.raw(), m[3].biases.raw(), wo.group_size, wo_offset, m[4].w.raw(),
        m[4].scales.raw(), m[4].biases.raw(), m[5].w.raw(), m[5].scales.raw(), m[5].biases.raw(),
        m[6].w.raw(), m[6].scales.raw(), m[6].biases.raw(), gate.group_size, up.group_size,
        down.group_size, gate_offset, up_offset, act_offset, down_offset, layer, seq_len,
        write_idx, n_heads, n_kv_heads, head_dim, rope_offset, rope_base, rope_scale, attn_scale,
        stream.raw());
    if (status != 0) {
        return std::unexpected(MlxError{status, "mlx_parly_decoder_session_layer_fused"});
    }
    return QkvRows{qr, kr, vr};
}

namespace {

// The body of both token methods; `hidden` is loaded into input_slot first when given.
MlxResult<NativeDecoderSession::TokenChoice> fused_token_call(
    NativeDecoderSession& session, const TokenTexts& texts, const Array* hidden,
    int32_t input_slot, int32_t output_slot,
    std::span<const NativeDecoderLayerDescription> layers, int32_t seq_len, int32_t write_idx,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base,
    float rope_scale, float attn_scale, float eps, const Array& final_norm,
    const QuantizedMatrix& head, const Stream& stream) {
    const NativeDecoderSessionConfig& c = session.config();
    const DType dtype = session.dtype();
    // Slots are compared unsigned, so a negative slot counts as above 1.
    if (static_cast<uint32_t>(input_slot) > 1 || static_cast<uint32_t>(output_slot) > 1 ||
        layers.size() != static_cast<std::size_t>(std::max(c.n_layers, 0)) || write_idx < 0 ||
        write_idx >= c.max_tokens || seq_len < 1 || seq_len > c.max_tokens ||
        n_heads != c.n_heads || n_kv_heads != c.n_kv_heads || head_dim != c.head_dim ||
        head.bits != 4 || !(rope_base > 0.0f) || head.group_size < 1) {
        return check(texts.params);
    }
    // Everything that needs no conversion is checked for every layer before anything runs.
    std::vector<LayerShapes> shapes(layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const NativeDecoderLayerDescription& d = layers[i];
        const QuantizedMatrix* const matrices[7] = {d.wq, d.wk, d.wv, d.wo, d.gate, d.up, d.down};
        if (d.attention_norm == nullptr || d.ffn_norm == nullptr || d.ada_multiplier == nullptr ||
            std::any_of(std::begin(matrices), std::end(matrices),
                        [](const QuantizedMatrix* m) { return m == nullptr; })) {
            return check(texts.params);
        }
        switch (check_layer_matrices(c, matrices, shapes[i])) {
            case LayerFault::none: break;
            case LayerFault::params: return check(texts.q4_params);
            case LayerFault::scales_shape: return check(texts.q4_scales_shape);
            case LayerFault::in_dim: return check(texts.q4_in_dim);
            case LayerFault::shape: return check(texts.shape);
            case LayerFault::range: return check(texts.range);
        }
        for (const Array* v : {d.attention_norm, d.ffn_norm, d.ada_multiplier}) {
            if (!has_hidden_elements(*v, c.hidden_dim)) return check(texts.shape);
        }
        if (!offsets_fit(c, shapes[i], d.q_offset, d.k_offset, d.v_offset, d.wo_offset,
                         d.gate_offset, d.up_offset, d.act_offset, d.down_offset)) {
            return check(texts.range);
        }
    }
    if (!two_dimensional(head)) return check(texts.q4_scales_shape);
    const MatrixShape head_shape = shape_of(head, head.group_size);
    if (!in_fits(head_shape)) return check(texts.q4_in_dim);
    // The final batch normalises into the scratch and reads hidden_dim columns of the head.
    if (head_shape.in != c.hidden_dim || head_shape.rows < 1 ||
        !has_hidden_elements(final_norm, c.hidden_dim) ||
        (hidden != nullptr && !has_hidden_elements(*hidden, c.hidden_dim))) {
        return check(texts.shape);
    }

    std::optional<Array> hidden_operand;
    if (hidden != nullptr) {
        auto h = native_operand(*hidden, dtype, stream);
        if (!h) return std::unexpected(h.error());
        if (auto queued = Array::async_eval_many({std::cref(*h)}); !queued) {
            return std::unexpected(queued.error());
        }
        hidden_operand.emplace(std::move(*h));
    }
    std::vector<LayerOperands> converted;
    std::vector<mlx_parly_decoder_fused_layer> records;
    converted.reserve(layers.size());
    records.reserve(layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const NativeDecoderLayerDescription& d = layers[i];
        const QuantizedMatrix* const matrices[7] = {d.wq, d.wk, d.wv, d.wo, d.gate, d.up, d.down};
        auto ops = convert_layer(*d.attention_norm, *d.ffn_norm, *d.ada_multiplier, matrices,
                                 dtype, stream);
        if (!ops) return std::unexpected(ops.error());
        std::vector<std::reference_wrapper<const Array>> refs;
        ops->add_refs(refs);
        if (auto queued = Array::async_eval_many(ArrayRefs(refs.data(), refs.size())); !queued) {
            return std::unexpected(queued.error());
        }
        converted.push_back(std::move(*ops));
        const LayerOperands& o = converted.back();
        const Operands* m = o.m;
        const LayerShapes& s = shapes[i];
        records.push_back(mlx_parly_decoder_fused_layer{
            o.attention_norm.raw(), o.ffn_norm.raw(), o.ada.raw(),
            m[0].w.raw(), m[0].scales.raw(), m[0].biases.raw(),
            m[1].w.raw(), m[1].scales.raw(), m[1].biases.raw(),
            m[2].w.raw(), m[2].scales.raw(), m[2].biases.raw(),
            m[3].w.raw(), m[3].scales.raw(), m[3].biases.raw(),
            m[4].w.raw(), m[4].scales.raw(), m[4].biases.raw(),
            m[5].w.raw(), m[5].scales.raw(), m[5].biases.raw(),
            m[6].w.raw(), m[6].scales.raw(), m[6].biases.raw(),
            static_cast<int32_t>(s.q.rows), static_cast<int32_t>(s.k.rows),
            static_cast<int32_t>(s.v.rows), d.wq->group_size, d.wo->group_size,
            d.gate->group_size, d.up->group_size, d.down->group_size,
            d.q_offset, d.k_offset, d.v_offset, d.wo_offset,
            d.gate_offset, d.up_offset, d.act_offset, d.down_offset});
    }
    auto norm = native_operand(final_norm, dtype, stream);
    if (!norm) return std::unexpected(norm.error());
    auto head_ops = operands(head, dtype, stream);
    if (!head_ops) return std::unexpected(head_ops.error());
    if (auto queued = Array::async_eval_many({std::cref(*norm), std::cref(head_ops->w),
                                              std::cref(head_ops->scales),
                                              std::cref(head_ops->biases)});
        !queued) {
        return std::unexpected(queued.error());
    }
    NativeDecoderSession::TokenChoice choice;
    const auto n_layers = static_cast<int32_t>(records.size());
    const int32_t in_dim = static_cast<int32_t>(head_shape.in);
    const int32_t vocab = static_cast<int32_t>(head_shape.rows);
    const int status =
        hidden_operand
            ? mlx_parly_decoder_session_fused_token(
                  &choice.token_id, &choice.logit, session.raw(), hidden_operand->raw(),
                  input_slot, output_slot, records.data(), n_layers, seq_len, write_idx, n_heads,
                  n_kv_heads, head_dim, rope_offset, rope_base, rope_scale, attn_scale,
                  norm->raw(), head_ops->w.raw(), head_ops->scales.raw(), head_ops->biases.raw(),
                  in_dim, vocab, head.group_size, eps, stream.raw())
            : mlx_parly_decoder_session_fused_loaded_token(
                  &choice.token_id, &choice.logit, session.raw(), input_slot, output_slot,
                  records.data(), n_layers, seq_len, write_idx, n_heads, n_kv_heads, head_dim,
                  rope_offset, rope_base, rope_scale, attn_scale, norm->raw(), head_ops->w.raw(),
                  head_ops->scales.raw(), head_ops->biases.raw(), in_dim, vocab,
                  head.group_size, eps, stream.raw());
    if (status != 0) return std::unexpected(MlxError{status, texts.call});
    return choice;
}

}  // namespace

MlxResult<NativeDecoderSession::TokenChoice> NativeDecoderSession::fused_token_from_loaded_hidden(
    int32_t input_slot, int32_t output_slot,
    std::span<const NativeDecoderLayerDescription> layers, int32_t seq_len, int32_t write_idx,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base,
    float rope_scale, float attn_scale, float eps, const Array& final_norm,
    const QuantizedMatrix& head, const Stream& stream) {
    return fused_token_call(*this, kLoadedTexts, nullptr, input_slot, output_slot, layers,
                            seq_len, write_idx, n_heads, n_kv_heads, head_dim, rope_offset,
                            rope_base, rope_scale, attn_scale, eps, final_norm, head, stream);
}

MlxResult<NativeDecoderSession::TokenChoice> NativeDecoderSession::fused_token_from_hidden(
    const Array& hidden, int32_t input_slot, int32_t output_slot,
    std::span<const NativeDecoderLayerDescription> layers, int32_t seq_len, int32_t write_idx,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base,
    float rope_scale, float attn_scale, float eps, const Array& final_norm,
    const QuantizedMatrix& head, const Stream& stream) {
    return fused_token_call(*this, kHiddenTexts, &hidden, input_slot, output_slot, layers,
                            seq_len, write_idx, n_heads, n_kv_heads, head_dim, rope_offset,
                            rope_base, rope_scale, attn_scale, eps, final_norm, head, stream);
}

}  // namespace parly_mlx
