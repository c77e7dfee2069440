// The fused decoder layer against the separate stage functions: every combination of the variant
// switches on float32, float16 and group-64 float16 sessions (through the cache ring), which
// kernels each combination dispatches, group-64 mode only for widths the 64-wide kernels can
// walk, and the order and texts of the layer's checks.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device/device.h"
#include "shim/fused_internal.h"
#include "native_fused_support.h"

namespace {

using namespace fused_test;
using rt_test::Arr;

// The switches of the fused layer, in the bit order of a combination mask.
constexpr const char* kSwitches[] = {
    "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_QKV",
    "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_RESIDUAL",
    "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_GATE_UP",
    "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_FFN_RMS_ADA",
    "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_ROPE_KV",
    "PARLY_VOXPARLY_NATIVE_DECODER_ROPE_TABLE",
    "PARLY_VOXPARLY_NATIVE_DECODER_PARALLEL_ATTENTION_SOFTMAX",
};
enum Bit { kQkv = 1, kResidual = 2, kGateUp = 4, kFfnAda = 8, kRopeKv = 16, kTable = 32, kParallel = 64 };
constexpr int kCombinations = 1 << 7;
// The switches' defaults: rotary tables and the parallel softmax on, every fusion off.
constexpr int kDefaults = kTable | kParallel;

// Sets every switch of a combination for one scope.
class Switches {
 public:
  explicit Switches(int mask) {
    for (int i = 0; i < 7; ++i) {
      guards_.push_back(std::make_unique<EnvGuard>(kSwitches[i], (mask >> i) & 1 ? "1" : "0"));
    }
  }

 private:
  std::vector<std::unique_ptr<EnvGuard>> guards_;
};

std::string describe(int mask) {
  std::string s = "switches on:";
  for (int i = 0; i < 7; ++i) {
    if ((mask >> i) & 1) s += std::string(" ") + kSwitches[i];
  }
  return s;
}

const Dims kTinyF32{"tiny float32", 64, 4, 2, 16, 96, 32, 2, 4, 50, false};
const Dims kTinyF16{"tiny float16", 64, 4, 2, 16, 96, 32, 2, 4, 50, true};
// Group-64 mode: float16, group 64, hidden and feed-forward widths multiples of 1024.
const Dims kWide{"wide float16", 1024, 8, 2, 128, 2048, 64, 2, 3, 64, true};
// Group-64 mode with a query width (512) the 64-wide kernels cannot walk: the output projection
// keeps the plain kernels.
const Dims kWideNarrowQuery{"wide float16, narrow query", 1024, 4, 1, 128, 1024, 64, 2, 3, 64, true};
// Group 64 throughout but a hidden width of 1536: not group-64 mode.
const Dims kNotWide{"float16 group 64, hidden 1536", 1536, 12, 2, 128, 1024, 64, 1, 3, 64, true};

class FusedLayerTest : public FusedSessionTest {
 protected:
  // Hidden slot 1 after every layer of `positions` tokens, each started from its own input in
  // slot 0; `fused` picks the fused layer or the stages.
  std::vector<std::vector<float>> run(const Model& m, int positions, bool fused) {
    SessionPtr s = create(m.d);
    std::vector<std::vector<float>> out;
    if (!s) return out;
    for (int p = 0; p < positions; ++p) {
      const Arr x = input_hidden(m.d, 500 + static_cast<uint32_t>(p));
      load(s.get(), x, 0);
      const Step st = step_at(m.d, p);
      for (int32_t i = 0; i < m.d.layers; ++i) {
        const int32_t in = i == 0 ? 0 : 1;
        const int32_t status = fused ? layer_fused(s.get(), m, i, in, 1, st, stream_.get())
                                     : layer_stages(s.get(), m, i, in, 1, st, stream_.get());
        EXPECT_EQ(status, 0) << last_error();
        if (status != 0) return out;
      }
      out.push_back(hidden_slot(*s, 1));
    }
    return out;
  }
};

struct VariantCase {
  Dims dims;
  int positions;
  double tolerance;  // relative to the largest hidden value
  // Whether the stages run the very kernels of the unfused layer (they pick the 64-wide kernel
  // by width alone, the layer only in group-64 mode).
  bool same_kernels = true;
};

void PrintTo(const VariantCase& c, std::ostream* os) {
  *os << c.dims.name;
}

class FusedLayerVariants : public FusedLayerTest, public ::testing::WithParamInterface<VariantCase> {};

// Without fused variants the layer runs the stages' kernels in the stages' order: the same
// bits. Every fused variant changes only where values are rounded.
TEST_P(FusedLayerVariants, EveryCombinationMatchesTheStages) {
  const VariantCase& c = GetParam();
  const Model model(c.dims);
  std::vector<std::vector<float>> reference;
  {
    const Switches defaults(kDefaults);
    reference = run(model, c.positions, false);
  }
  ASSERT_EQ(reference.size(), static_cast<size_t>(c.positions));
  for (int mask = 0; mask < kCombinations; ++mask) {
    SCOPED_TRACE(describe(mask));
    const Switches on(mask);
    const std::vector<std::vector<float>> got = run(model, c.positions, true);
    ASSERT_EQ(got.size(), reference.size());
    // The rotary table and the parallel softmax only matter for float16 sessions and the
    // rotary table only with the fused rotary kernel.
    const bool plain = c.same_kernels && (mask & (kQkv | kResidual | kGateUp | kFfnAda | kRopeKv)) == 0 &&
                       (!c.dims.half || (mask & kParallel) != 0);
    for (int p = 0; p < c.positions; ++p) {
      SCOPED_TRACE("position " + std::to_string(p));
      if (plain) {
        EXPECT_EQ(got[p], reference[p]);
      } else {
        EXPECT_LE(relative_error(got[p], reference[p]), c.tolerance);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, FusedLayerVariants,
                         ::testing::Values(VariantCase{kTinyF32, 5, 1e-5}, VariantCase{kTinyF16, 5, 5e-3},
                                           VariantCase{kWide, 4, 5e-3}, VariantCase{kWideNarrowQuery, 2, 5e-3},
                                           VariantCase{kNotWide, 2, 5e-3, false}),
                         [](const ::testing::TestParamInfo<VariantCase>& info) {
                           std::string n = info.param.dims.name;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// Which kernels a combination dispatches, observed by arming a fault on one kernel at a time:
// the fault fires only when that kernel is dispatched.
struct KernelRule {
  const char* kernel;
  std::function<bool(const Dims&, bool group64, int mask)> dispatched;
};

bool has(int mask, int bit) {
  return (mask & bit) != 0;
}

const KernelRule kKernelRules[] = {
    {"mlx_parly_q4_qkv_affine64_f16_kernel", [](const Dims&, bool g, int m) { return g && has(m, kQkv); }},
    {"mlx_parly_q4_affine_matvec64_residual_f16_kernel",
     [](const Dims&, bool g, int m) { return g && has(m, kResidual); }},
    {"mlx_parly_q4_gate_up_silu64_f16_kernel", [](const Dims&, bool g, int m) { return g && has(m, kGateUp); }},
    // Some 64-wide projection is left unless all three projection fusions run.
    {"mlx_parly_q4_affine_matvec64_f16_kernel",
     [](const Dims&, bool g, int m) { return g && !(has(m, kQkv) && has(m, kResidual) && has(m, kGateUp)); }},
    // In group-64 mode an output projection over a query width the 64-wide kernels cannot walk
    // keeps the plain kernel, fused residual or not.
    {"mlx_parly_q4_affine_matvec_f16_kernel",
     [](const Dims& d, bool g, int) { return d.half && (!g || d.q() % 1024 != 0); }},
    {"mlx_parly_q4_affine_matvec_f32_kernel", [](const Dims& d, bool, int) { return !d.half; }},
    {"mlx_parly_rms_norm_mul_f16_kernel", [](const Dims& d, bool, int m) { return d.half && has(m, kFfnAda); }},
    {"mlx_parly_rms_norm_mul_f32_kernel", [](const Dims& d, bool, int m) { return !d.half && has(m, kFfnAda); }},
    {"mlx_parly_mul_scratch_array_f16_kernel", [](const Dims& d, bool, int m) { return d.half && !has(m, kFfnAda); }},
    {"mlx_parly_mul_scratch_array_f32_kernel", [](const Dims& d, bool, int m) { return !d.half && !has(m, kFfnAda); }},
    {"mlx_parly_rope_scratch_f16_kernel", [](const Dims& d, bool, int m) { return d.half && !has(m, kRopeKv); }},
    {"mlx_parly_rope_scratch_f32_kernel", [](const Dims& d, bool, int m) { return !d.half && !has(m, kRopeKv); }},
    {"mlx_parly_write_kv_f16_kernel", [](const Dims& d, bool, int m) { return d.half && !has(m, kRopeKv); }},
    {"mlx_parly_rope_qk_write_kv_fused_f32_kernel",
     [](const Dims& d, bool, int m) { return !d.half && has(m, kRopeKv); }},
    {"mlx_parly_rope_qk_write_kv_fused_f16_kernel",
     [](const Dims& d, bool, int m) { return d.half && has(m, kRopeKv) && !has(m, kTable); }},
    {"mlx_parly_rope_qk_write_kv_fused_f16_table_kernel",
     [](const Dims& d, bool, int m) { return d.half && has(m, kRopeKv) && has(m, kTable); }},
    {"mlx_parly_rope_table_f32_kernel",
     [](const Dims& d, bool, int m) { return d.half && has(m, kRopeKv) && has(m, kTable); }},
    {"mlx_parly_attention_scratch_f16_parallel_softmax_kernel",
     [](const Dims& d, bool, int m) { return d.half && has(m, kParallel); }},
    {"mlx_parly_attention_scratch_f16_kernel", [](const Dims& d, bool, int m) { return d.half && !has(m, kParallel); }},
    {"mlx_parly_attention_scratch_f32_kernel", [](const Dims& d, bool, int) { return !d.half; }},
    {"mlx_parly_silu_mul_f16_kernel", [](const Dims& d, bool g, int m) { return d.half && !(g && has(m, kGateUp)); }},
    {"mlx_parly_residual_f16_kernel",
     [](const Dims& d, bool g, int m) { return d.half && !(g && has(m, kResidual) && d.q() % 1024 == 0); }},
};

TEST_F(FusedLayerTest, CombinationsDispatchTheirKernels) {
  struct Session {
    Dims dims;
    bool group64;
  };
  const Session sessions[] = {
      {kTinyF32, false}, {kTinyF16, false}, {kWide, true}, {kWideNarrowQuery, true}, {kNotWide, false}};
  std::vector<int> masks = {0, kCombinations - 1};
  for (int i = 0; i < 7; ++i) masks.push_back(1 << i);
  for (const Session& session : sessions) {
    SCOPED_TRACE(session.dims.name);
    const Model model(session.dims);
    SessionPtr s = create(session.dims);
    ASSERT_TRUE(s);
    const Arr x = input_hidden(session.dims, 7);
    for (const int mask : masks) {
      SCOPED_TRACE(describe(mask));
      const Switches on(mask);
      for (const KernelRule& rule : kKernelRules) {
        SCOPED_TRACE(rule.kernel);
        load(s.get(), x, 0);
        device::testing::FaultInjection probe(rule.kernel, 0, "probe");
        (void)layer_fused(s.get(), model, 0, 0, 1, step_at(session.dims, 0), stream_.get());
        EXPECT_EQ(probe.fired(), rule.dispatched(session.dims, session.group64, mask));
      }
    }
  }
}

// The float16 switches read their own words: "TRUE" is not a word, so the default (on) holds.
TEST_F(FusedLayerTest, ParallelSoftmaxSwitchReadsExactWords) {
  const Model model(kTinyF16);
  SessionPtr s = create(kTinyF16);
  ASSERT_TRUE(s);
  const Arr x = input_hidden(kTinyF16, 9);
  struct Case {
    std::optional<std::string> value;
    bool parallel;
  };
  for (const Case& c :
       {Case{std::nullopt, true}, Case{"TRUE", true}, Case{"off", false}, Case{" 1", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const EnvGuard guard("PARLY_VOXPARLY_NATIVE_DECODER_PARALLEL_ATTENTION_SOFTMAX", c.value);
    load(s.get(), x, 0);
    device::testing::FaultInjection probe("mlx_parly_attention_scratch_f16_parallel_softmax_kernel", 0, "probe");
    (void)layer_fused(s.get(), model, 0, 0, 1, step_at(kTinyF16, 0), stream_.get());
    EXPECT_EQ(probe.fired(), c.parallel);
  }
}

// A layer encoded into a caller's encoder runs only when the caller commits; with rotary tables,
// layer 0 fills them and later layers of the same encoder read them.
TEST_F(FusedLayerTest, CallersEncoderSharesRotaryTables) {
  const Switches on(kRopeKv | kTable | kParallel);
  const Model model(kTinyF16);
  std::vector<float> reference;
  {
    SessionPtr s = create(kTinyF16);
    ASSERT_TRUE(s);
    const Arr x = input_hidden(kTinyF16, 11);
    load(s.get(), x, 0);
    for (int32_t i = 0; i < 2; ++i) {
      ASSERT_EQ(layer_fused(s.get(), model, i, i == 0 ? 0 : 1, 1, Step{5, 0, 1}, stream_.get()), 0) << last_error();
    }
    reference = hidden_slot(*s, 1);
  }
  SessionPtr s = create(kTinyF16);
  ASSERT_TRUE(s);
  const Arr x = input_hidden(kTinyF16, 11);
  load(s.get(), x, 0);
  device::CommandBuffer cb = s->queue.command_buffer();
  auto enc = cb.compute_encoder();
  ASSERT_TRUE(enc.has_value());
  device::testing::FaultInjection tables("mlx_parly_rope_table_f32_kernel", 1, "second fill");
  const Step st{5, 0, 1};  // a rotary position apart from the (only) cache row
  for (int32_t i = 0; i < 2; ++i) {
    const mlx_parly_decoder_fused_layer r = model.record(i);
    ASSERT_EQ(parly::shim::layer_fused_impl(
                  s.get(), r.attention_norm, r.ffn_norm, r.ada_multiplier, i == 0 ? 0 : 1, 1, kEps, 0, r.wq, r.q_scales,
                  r.q_biases, r.q_out_dim, r.q_offset, r.wk, r.k_scales, r.k_biases, r.k_out_dim, r.k_offset, r.wv,
                  r.v_scales, r.v_biases, r.v_out_dim, r.v_offset, r.qkv_group_size, r.wo, r.wo_scales, r.wo_biases,
                  r.wo_group_size, r.wo_offset, r.w_gate, r.gate_scales, r.gate_biases, r.w_up, r.up_scales,
                  r.up_biases, r.w_down, r.down_scales, r.down_biases, r.gate_group_size, r.up_group_size,
                  r.down_group_size, r.gate_offset, r.up_offset, r.act_offset, r.down_offset, i, st.seq_len,
                  st.write_idx, kTinyF16.heads, kTinyF16.kv_heads, kTinyF16.head_dim, st.rope_offset, kBase, kRopeScale,
                  attn_scale(kTinyF16), stream_.get(), false, &*enc),
              0)
        << last_error();
  }
  EXPECT_NE(cb.status(), device::CommandBufferStatus::completed);
  enc->end_encoding();
  cb.commit();
  cb.wait_until_completed();
  ASSERT_EQ(cb.status(), device::CommandBufferStatus::completed) << cb.error();
  EXPECT_FALSE(tables.fired()) << "the tables were filled twice in one encoder";
  EXPECT_EQ(hidden_slot(*s, 1), reference);
}

// The arguments of one fused layer call, starting from a valid layer of the model, so a case
// changes one thing.
struct LayerCall {
  mlx_parly_decoder_session* session;
  mlx_parly_decoder_fused_layer r;
  int32_t input_slot = 0, output_slot = 1, norm_offset = 0, layer = 0, seq_len = 1, write_idx = 0, n_heads, n_kv_heads,
          head_dim, rope_offset = 0;
  float rope_base = kBase, rope_scale = kRopeScale, attn_scale;
  mlx_stream stream;

  LayerCall(mlx_parly_decoder_session* s, const Model& m, mlx_stream st)
      : session(s),
        r(m.record(0)),
        n_heads(m.d.heads),
        n_kv_heads(m.d.kv_heads),
        head_dim(m.d.head_dim),
        attn_scale(fused_test::attn_scale(m.d)),
        stream(st) {}

  int32_t operator()() const {
    return mlx_parly_decoder_session_layer_fused(
        session, r.attention_norm, r.ffn_norm, r.ada_multiplier, input_slot, output_slot, kEps, norm_offset, r.wq,
        r.q_scales, r.q_biases, r.q_out_dim, r.q_offset, r.wk, r.k_scales, r.k_biases, r.k_out_dim, r.k_offset, r.wv,
        r.v_scales, r.v_biases, r.v_out_dim, r.v_offset, r.qkv_group_size, r.wo, r.wo_scales, r.wo_biases,
        r.wo_group_size, r.wo_offset, r.w_gate, r.gate_scales, r.gate_biases, r.w_up, r.up_scales, r.up_biases,
        r.w_down, r.down_scales, r.down_biases, r.gate_group_size, r.up_group_size, r.down_group_size, r.gate_offset,
        r.up_offset, r.act_offset, r.down_offset, layer, seq_len, write_idx, n_heads, n_kv_heads, head_dim, rope_offset,
        rope_base, rope_scale, attn_scale, stream);
  }
};

TEST_F(FusedLayerTest, ChecksReportTheirTextsInOrder) {
  const Model model(kTinyF16);
  SessionPtr s = create(kTinyF16);
  ASSERT_TRUE(s);
  const Arr x = input_hidden(kTinyF16, 13);
  load(s.get(), x, 0);
  // An odd head width needs a session of its own: six query rows in groups of 2.
  const Dims odd{"odd head", 64, 2, 1, 3, 96, 2, 1, 4, 50, true};
  const Model odd_model(odd);
  SessionPtr odd_session = create(odd);
  ASSERT_TRUE(odd_session);

  const Arr f32_norm = rt_test::f32(native_test::random_floats(64, 3), {64});
  const Arr u8_words = [&] {
    std::vector<uint8_t> bytes(64 * 32, 1);
    const int n = static_cast<int>(bytes.size());
    return Arr(mlx_array_new_data(bytes.data(), &n, 1, MLX_UINT8));
  }();
  const Arr empty;
  const int32_t scratch_end = 3 * std::max(kTinyF16.hidden, kTinyF16.ffn);
  const std::string invalid = "invalid native decoder session layer fused dimensions";
  struct Case {
    const char* name;
    std::function<void(LayerCall&)> change;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {"null session", [](LayerCall& c) { c.session = nullptr; },
       "native decoder session layer fused received null session"},
      {"input slot 2", [](LayerCall& c) { c.input_slot = 2; }, invalid.c_str()},
      {"output slot -1", [](LayerCall& c) { c.output_slot = -1; }, invalid.c_str()},
      {"group size 0", [](LayerCall& c) { c.r.down_group_size = 0; }, invalid.c_str()},
      {"seq_len past the cache", [](LayerCall& c) { c.seq_len = kTinyF16.max_tokens + 1; }, invalid.c_str()},
      {"write index at the cache end", [](LayerCall& c) { c.write_idx = kTinyF16.max_tokens; }, invalid.c_str()},
      {"layer past the session", [](LayerCall& c) { c.layer = kTinyF16.layers; }, invalid.c_str()},
      {"head count differs", [](LayerCall& c) { c.n_heads = 2; }, invalid.c_str()},
      {"value rows differ from key rows", [](LayerCall& c) { c.r.v_out_dim += 2; }, invalid.c_str()},
      {"rope base 0", [](LayerCall& c) { c.rope_base = 0.0f; }, invalid.c_str()},
      {"rope scale 0 and attention scale 0 accepted",
       [](LayerCall& c) {
         c.rope_scale = 0.0f;
         c.attn_scale = 0.0f;
       },
       nullptr},
      {"equal slots accepted",
       [](LayerCall& c) {
         c.input_slot = 1;
         c.output_slot = 1;
       },
       nullptr},
      {"empty array", [&](LayerCall& c) { c.r.up_scales = empty.get(); }, "expected a non-empty mlx_array"},
      // One element past the scratch end is refused before the (also wrong) vector is looked at.
      {"down region one element past the scratch",
       [&](LayerCall& c) {
         c.r.down_offset = scratch_end - kTinyF16.hidden + 1;
         c.r.attention_norm = f32_norm.get();
       },
       "native decoder session layer fused range exceeds buffer"},
      {"down region ends at the scratch end", [&](LayerCall& c) { c.r.down_offset = scratch_end - kTinyF16.hidden; },
       nullptr},
      {"float32 vector on a float16 session", [&](LayerCall& c) { c.r.ada_multiplier = f32_norm.get(); },
       "native decoder session layer fused vector mismatch"},
      {"uint8 packed weights", [&](LayerCall& c) { c.r.w_down = u8_words.get(); },
       "native decoder session layer fused requires uint32 packed weights"},
      {"float32 scales", [&](LayerCall& c) { c.r.q_scales = f32_norm.get(); },
       "native decoder session layer fused dtype mismatch"},
      {"key matrix as the output matrix",
       [&](LayerCall& c) {
         c.r.wo = c.r.wk;
         c.r.wo_scales = c.r.k_scales;
         c.r.wo_biases = c.r.k_biases;
       },
       "native decoder session layer fused array size mismatch"},
      {"empty stream", [](LayerCall& c) { c.stream = mlx_stream{nullptr}; }, "expected a non-empty mlx_stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    LayerCall call(s.get(), model, stream_.get());
    c.change(call);
    if (c.message == nullptr) {
      EXPECT_EQ(call(), 0) << last_error();
    } else {
      EXPECT_EQ(call(), 1);
      EXPECT_EQ(reported(), c.message);
    }
  }
  {
    SCOPED_TRACE("odd head width");
    errors_.clear();
    LayerCall call(odd_session.get(), odd_model, stream_.get());
    EXPECT_EQ(call(), 1);
    EXPECT_EQ(reported(), invalid);
  }
}

// A failed check leaves hidden slots and cache as they were.
TEST_F(FusedLayerTest, FailedCheckLeavesSessionUntouched) {
  const Model model(kTinyF32);
  SessionPtr s = create(kTinyF32);
  ASSERT_TRUE(s);
  const Arr x = input_hidden(kTinyF32, 15);
  load(s.get(), x, 0);
  load(s.get(), x, 1);
  const auto* cache = static_cast<const std::byte*>(s->kv_cache.contents());
  const std::vector<std::byte> before(cache, cache + s->kv_cache_bytes);
  const std::vector<float> slot1 = hidden_slot(*s, 1);
  LayerCall call(s.get(), model, stream_.get());
  call.rope_base = -1.0f;
  EXPECT_EQ(call(), 1);
  EXPECT_EQ(hidden_slot(*s, 1), slot1);
  EXPECT_EQ(std::vector<std::byte>(cache, cache + s->kv_cache_bytes), before);
}

// A dispatch that fails on the device fails the call with the command buffer's text.
TEST_F(FusedLayerTest, DeviceFailureIsReported) {
  const Model model(kTinyF32);
  SessionPtr s = create(kTinyF32);
  ASSERT_TRUE(s);
  const Arr x = input_hidden(kTinyF32, 17);
  load(s.get(), x, 0);
  device::testing::FaultInjection fault("mlx_parly_silu_mul_f32_kernel", 0, "injected fault");
  EXPECT_EQ(layer_fused(s.get(), model, 0, 0, 1, step_at(kTinyF32, 0), stream_.get()), 1);
  EXPECT_NE(last_error().find("injected fault"), std::string::npos) << last_error();
}

}  // namespace
