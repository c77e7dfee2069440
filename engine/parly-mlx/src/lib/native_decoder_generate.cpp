// Multi-token greedy generation of NativeDecoderSession: checks everything the shim would refuse
// through MLX's error handler (by default that ends the process) while it can still be answered
// with a value, converts the embedding, audio, layers and head to the session's type and layout,
// and makes one call of the host loop or of the device chain.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/switch_words.h"
#include "mlx/c/parly/decoder_fused.h"
#include "native_decoder_session.h"

namespace parly_mlx {
namespace {

constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

std::unexpected<MlxError> check(std::string_view context) {
    return std::unexpected(MlxError::check(context));
}

bool slot_ok(int32_t slot) {
    return slot == 0 || slot == 1;
}

// A native-layer switch as the shim reads it: exact words only, anything else the default.
bool shim_switch(const char* name, bool fallback) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || *raw == '\0') return fallback;
    return parly::common::parse_switch_word(raw, parly::common::WordCase::Exact).value_or(fallback);
}

// Rows and input width of a 4-bit matrix, read from its scales (two-dimensional, checked first).
struct MatrixShape {
    int64_t rows = 0;
    int64_t in = 0;
};
MatrixShape shape_of(const QuantizedMatrix& m) {
    const std::vector<int32_t> s = m.scales.shape();
    return {s[0], static_cast<int64_t>(s[1]) * m.group_size};
}
bool in_fits(const MatrixShape& s) {
    return s.in <= kI32Max;
}

// What the shim's 4-bit kernels need beyond the scales' shape: packed uint32 words covering every
// row, biases beside every scale, and a width made of whole groups.
bool matrix_fits(const QuantizedMatrix& m, const MatrixShape& s) {
    const auto words = m.weight.dtype();
    if (!words || *words != DType::Uint32) return false;
    if (m.biases.shape() != m.scales.shape()) return false;
    const auto need = static_cast<uint64_t>(s.rows) * static_cast<uint64_t>((s.in + 1) / 2);
    return s.rows >= 1 && s.in >= 1 && s.in % m.group_size == 0 &&
           static_cast<uint64_t>(m.weight.size()) * 4 >= need;
}

bool vector_of(const Array& a, int64_t n) {
    return static_cast<int64_t>(a.size()) == n;
}

// Elements of the session's scratch buffer, as the shim allocates it.
bool in_scratch(const NativeDecoderSessionConfig& c, int32_t offset, int64_t count) {
    return offset >= 0 &&
           offset + count <= 3 * static_cast<int64_t>(std::max(c.hidden_dim, c.ffn_dim));
}

// What the fused layer body would refuse through the error handler in the middle of a
// generation, checked for one layer before anything is converted or run.
std::optional<std::string_view> layer_fault(const NativeDecoderSessionConfig& c,
                                            const NativeDecoderLayerDescription& d) {
    const QuantizedMatrix* const mats[] = {d.wq, d.wk, d.wv, d.wo, d.gate, d.up, d.down};
    if (d.attention_norm == nullptr || d.ffn_norm == nullptr || d.ada_multiplier == nullptr ||
        std::ranges::any_of(mats, [](const QuantizedMatrix* m) { return m == nullptr; })) {
        return "session fused generate params";
    }
    for (const QuantizedMatrix* m : mats) {
        if (m->bits != 4 || m->group_size < 1) return "session fused generate q4 params";
        if (m->scales.shape().size() != 2) return "session fused generate q4 scales shape";
        if (!in_fits(shape_of(*m))) return "session fused generate q4 in_dim";
    }
    const int64_t h = c.hidden_dim, f = c.ffn_dim;
    const int64_t q_rows = static_cast<int64_t>(c.n_heads) * c.head_dim;
    const int64_t kv_rows = static_cast<int64_t>(c.n_kv_heads) * c.head_dim;
    const std::pair<int64_t, int64_t> expected[] = {
        {q_rows, h}, {kv_rows, h}, {kv_rows, h}, {h, q_rows}, {f, h}, {f, h}, {h, f}};
    for (size_t i = 0; i < std::size(mats); ++i) {
        const MatrixShape s = shape_of(*mats[i]);
        if (s.rows != expected[i].first || s.in != expected[i].second ||
            !matrix_fits(*mats[i], s)) {
            return "session fused generate shape";
        }
    }
    // One group size serves the query, key and value projections.
    if (d.wk->group_size != d.wq->group_size || d.wv->group_size != d.wq->group_size ||
        !vector_of(*d.attention_norm, h) || !vector_of(*d.ffn_norm, h) ||
        !vector_of(*d.ada_multiplier, h)) {
        return "session fused generate shape";
    }
    if (!in_scratch(c, d.q_offset, q_rows) || !in_scratch(c, d.k_offset, kv_rows) ||
        !in_scratch(c, d.v_offset, kv_rows) || !in_scratch(c, d.wo_offset, h) ||
        !in_scratch(c, d.gate_offset, f) || !in_scratch(c, d.up_offset, f) ||
        !in_scratch(c, d.act_offset, f) || !in_scratch(c, d.down_offset, h)) {
        return "session fused generate range";
    }
    return std::nullopt;
}

// The arrays of one matrix as the shim binds them.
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

// One layer's converted arrays; the shim's record borrows their handles.
struct LayerOperands {
    std::vector<Array> vectors;      // attention norm, feed-forward norm, ada multiplier
    std::vector<Operands> matrices;  // q, k, v, o, gate, up, down
};

}  // namespace

MlxResult<NativeDecoderSession::GeneratedTokens> NativeDecoderSession::generate_fused_tokens_impl(
    int32_t first_token, int32_t start_position, int32_t max_steps,
    std::optional<int32_t> stop_token, const QuantizedMatrix& embedding, const Array& audio,
    std::span<const NativeDecoderLayerDescription> layers, int32_t input_slot, int32_t output_slot,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, float rope_base, float rope_scale,
    float attn_scale, float eps, const Array& final_norm, const QuantizedMatrix& head,
    const Stream& stream, bool chained) {
    const NativeDecoderSessionConfig& c = config_;
    if (!slot_ok(input_slot) || !slot_ok(output_slot) ||
        layers.size() != static_cast<size_t>(c.n_layers) || start_position < 0 || max_steps < 0 ||
        n_heads != c.n_heads || n_kv_heads != c.n_kv_heads || head_dim != c.head_dim ||
        head.bits != 4 || head.group_size < 1 || embedding.bits != 4 || !(rope_base > 0.0f) ||
        embedding.group_size < 1) {
        return check("session fused generate params");
    }
    // The last position must stay a 32-bit rotary offset. The chain keeps entries 0 to max_steps
    // of the token history, so it needs max_steps below the session's capacity, batched final
    // output and no stage-split profile; the shim would end the process over any of these.
    if (static_cast<int64_t>(start_position) + max_steps - 1 > kI32Max ||
        (chained && (max_steps >= c.max_tokens ||
                     !shim_switch("PARLY_VOXPARLY_NATIVE_DECODER_BATCH_FINAL", true) ||
                     (shim_switch("PARLY_VOXPARLY_PROFILE_DECODER_OPS", false) &&
                      shim_switch("PARLY_VOXPARLY_PROFILE_DECODER_STAGE_SPLIT", false))))) {
        return check("session fused generate params");
    }

    const std::vector<int32_t> table = embedding.scales.shape();
    if (table.size() != 2) return check("session fused generate q4 scales shape");
    const MatrixShape emb = shape_of(embedding);
    if (!in_fits(emb)) return check("session fused generate q4 in_dim");
    if (emb.in != c.hidden_dim || first_token < 0 || first_token >= emb.rows ||
        !matrix_fits(embedding, emb)) {
        return check("session fused generate embedding shape");
    }
    const std::vector<int32_t> audio_shape = audio.shape();
    if (audio_shape.size() != 2 || audio_shape[0] < 0)
        return check("session fused generate audio shape");
    if (start_position < audio_shape[0] && audio_shape[1] != c.hidden_dim) {
        return check("session fused generate audio dim");
    }

    for (const NativeDecoderLayerDescription& d : layers) {
        if (auto fault = layer_fault(c, d)) return check(*fault);
    }
    if (head.scales.shape().size() != 2) return check("session fused generate q4 scales shape");
    const MatrixShape head_shape = shape_of(head);
    if (!in_fits(head_shape)) return check("session fused generate q4 in_dim");
    // The final batch needs the head over the whole hidden state and the norm to match it, and
    // every token the head can choose must have an embedding row for the step that feeds it back.
    if (head_shape.in != c.hidden_dim || head_shape.rows > emb.rows ||
        !matrix_fits(head, head_shape) || !vector_of(final_norm, c.hidden_dim)) {
        return check("session fused generate shape");
    }

    const DType dt = dtype();
    std::vector<LayerOperands> converted;
    converted.reserve(layers.size());
    std::vector<mlx_parly_decoder_fused_layer> records;
    records.reserve(layers.size());
    for (const NativeDecoderLayerDescription& d : layers) {
        LayerOperands ops;
        for (const Array* src : {d.attention_norm, d.ffn_norm, d.ada_multiplier}) {
            auto v = native_operand(*src, dt, stream);
            if (!v) return std::unexpected(v.error());
            ops.vectors.push_back(std::move(*v));
        }
        const QuantizedMatrix* mats[] = {d.wq, d.wk, d.wv, d.wo, d.gate, d.up, d.down};
        for (const QuantizedMatrix* m : mats) {
            auto o = operands(*m, dt, stream);
            if (!o) return std::unexpected(o.error());
            ops.matrices.push_back(std::move(*o));
        }
        std::vector<std::reference_wrapper<const Array>> refs(ops.vectors.begin(),
                                                              ops.vectors.end());
        for (const Operands& o : ops.matrices) {
            refs.insert(refs.end(), {std::cref(o.w), std::cref(o.scales), std::cref(o.biases)});
        }
        if (auto queued = Array::async_eval_many(ArrayRefs(refs.data(), refs.size())); !queued) {
            return std::unexpected(queued.error());
        }

        mlx_parly_decoder_fused_layer r{};
        r.attention_norm = ops.vectors[0].raw();
        r.ffn_norm = ops.vectors[1].raw();
        r.ada_multiplier = ops.vectors[2].raw();
        mlx_array* dst[][3] = {
            {&r.wq, &r.q_scales, &r.q_biases},           {&r.wk, &r.k_scales, &r.k_biases},
            {&r.wv, &r.v_scales, &r.v_biases},           {&r.wo, &r.wo_scales, &r.wo_biases},
            {&r.w_gate, &r.gate_scales, &r.gate_biases}, {&r.w_up, &r.up_scales, &r.up_biases},
            {&r.w_down, &r.down_scales, &r.down_biases}};
        for (size_t i = 0; i < ops.matrices.size(); ++i) {
            *dst[i][0] = ops.matrices[i].w.raw();
            *dst[i][1] = ops.matrices[i].scales.raw();
            *dst[i][2] = ops.matrices[i].biases.raw();
        }
        r.q_out_dim = static_cast<int32_t>(shape_of(*d.wq).rows);
        r.k_out_dim = static_cast<int32_t>(shape_of(*d.wk).rows);
        r.v_out_dim = static_cast<int32_t>(shape_of(*d.wv).rows);
        r.qkv_group_size = d.wq->group_size;
        r.wo_group_size = d.wo->group_size;
        r.gate_group_size = d.gate->group_size;
        r.up_group_size = d.up->group_size;
        r.down_group_size = d.down->group_size;
        r.q_offset = d.q_offset;
        r.k_offset = d.k_offset;
        r.v_offset = d.v_offset;
        r.wo_offset = d.wo_offset;
        r.gate_offset = d.gate_offset;
        r.up_offset = d.up_offset;
        r.act_offset = d.act_offset;
        r.down_offset = d.down_offset;
        records.push_back(r);
        converted.push_back(std::move(ops));
    }

    auto emb_ops = operands(embedding, dt, stream);
    if (!emb_ops) return std::unexpected(emb_ops.error());
    auto audio_op = native_operand(audio, dt, stream);
    if (!audio_op) return std::unexpected(audio_op.error());
    auto norm_op = native_operand(final_norm, dt, stream);
    if (!norm_op) return std::unexpected(norm_op.error());
    auto head_ops = operands(head, dt, stream);
    if (!head_ops) return std::unexpected(head_ops.error());
    if (auto queued = Array::async_eval_many(
            {std::cref(emb_ops->w), std::cref(emb_ops->scales), std::cref(emb_ops->biases),
             std::cref(*audio_op), std::cref(*norm_op), std::cref(head_ops->w),
             std::cref(head_ops->scales), std::cref(head_ops->biases)});
        !queued) {
        return std::unexpected(queued.error());
    }

    std::vector<int32_t> tokens(static_cast<size_t>(std::max(max_steps, 1)), 0);
    int32_t count = 0;
    GeneratedTokens out;
    const auto call = chained ? mlx_parly_decoder_session_generate_fused_tokens_chained
                              : mlx_parly_decoder_session_generate_fused_tokens;
    const int status =
        call(tokens.data(), &count, &out.next_token_id, &out.last_logit, session_, first_token,
             start_position, max_steps, rope_base, rope_scale, attn_scale, eps,
             stop_token.value_or(-1), emb_ops->w.raw(), emb_ops->scales.raw(),
             emb_ops->biases.raw(), static_cast<int32_t>(emb.rows), static_cast<int32_t>(emb.in),
             embedding.group_size, audio_op->raw(), audio_shape[0], audio_shape[1], records.data(),
             static_cast<int32_t>(records.size()), input_slot, output_slot, n_heads, n_kv_heads,
             head_dim, norm_op->raw(), head_ops->w.raw(), head_ops->scales.raw(),
             head_ops->biases.raw(), static_cast<int32_t>(head_shape.in),
             static_cast<int32_t>(head_shape.rows), head.group_size, stream.raw());
    if (status != 0) {
        return std::unexpected(
            MlxError{status, chained ? "mlx_parly_decoder_session_generate_fused_tokens_chained"
                                     : "mlx_parly_decoder_session_generate_fused_tokens"});
    }
    const auto kept = static_cast<size_t>(std::clamp(count, 0, max_steps));
    out.token_ids.assign(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(kept));
    return out;
}

}  // namespace parly_mlx
