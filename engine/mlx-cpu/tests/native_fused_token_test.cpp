// Fused token generation against the separate stages: layer groups (batch sizes 1, 2 and the
// default), the final norm batched or separate, host or device argmax, the tie rule of each
// argmax, the device-output and asynchronous modes with events, the profile lines, the
// stage-split path, every variant switch at token level, and the body's checks.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "device/device.h"
#include "shim/fused_internal.h"
#include "native_fused_support.h"

namespace {

using namespace fused_test;
using rt_test::Arr;

// An unset batch size falls back to 26, so the three-layer models here then run as one group.
constexpr const char* kBatchSize = "PARLY_VOXPARLY_NATIVE_DECODER_LAYER_BATCH_SIZE";
// The final norm joins the last layer group only when this is on and the batch size is above 1. A
// batch size of 1 keeps it separate whatever this says.
constexpr const char* kBatchFinal = "PARLY_VOXPARLY_NATIVE_DECODER_BATCH_FINAL";
constexpr const char* kGpuArgmax = "PARLY_VOXPARLY_NATIVE_DECODER_GPU_ARGMAX";
constexpr const char* kProfile = "PARLY_VOXPARLY_PROFILE_DECODER_OPS";
// Both profile switches are set to "1" to get the stage line, which then replaces the ordinary
// profile line. Tests that parse the ordinary line therefore unset this one.
constexpr const char* kStageSplit = "PARLY_VOXPARLY_PROFILE_DECODER_STAGE_SPLIT";

// Three layers, so a batch size of 2 makes two groups.
const Dims kTinyF32{"tiny float32", 64, 4, 2, 16, 96, 32, 3, 4, 50, false};
// The cache has four rows, so a six-position run wraps: position 5 writes row 5 % 4 = 1 and
// attends to min(6, 4) = 4 positions.
const Dims kTinyF16{"tiny float16", 64, 4, 2, 16, 96, 32, 3, 4, 50, true};
// Two layers and three cache rows: position 3 is the first to reuse row 0, so a run needs four
// positions to cover the wrap.
const Dims kWide{"wide float16", 1024, 8, 2, 128, 2048, 64, 2, 3, 96, true};

// Result of one token. The token starts at -1, which is no vocabulary index, and the logits are
// filled only by the reference path, so comparisons of logits must take them from there.
struct Choice {
  int32_t token = -1;
  float value = 0.0f;
  std::vector<float> logits;
};

// Runs the same positions through the stages and through the fused call. Both paths must use the
// same input seeds, slots 0 and 1 and a session of their own, because the cache carries state from
// one position to the next and exact equality depends on it.
class FusedTokenTest : public FusedSessionTest {
 protected:
  // Goes through the public entry, which takes batch size, final placement and argmax placement
  // from the environment, so a test picks a mode by holding guards around this call. The input
  // slot must be loaded beforehand.
  int32_t fused_token(mlx_parly_decoder_session* s, const Model& m,
                      const std::vector<mlx_parly_decoder_fused_layer>& records, const Step& st, Choice& out,
                      int32_t input_slot = 0, int32_t output_slot = 1) {
    const Dims& d = m.d;
    return mlx_parly_decoder_session_fused_loaded_token(
        &out.token, &out.value, s, input_slot, output_slot, records.data(), static_cast<int32_t>(records.size()),
        st.seq_len, st.write_idx, d.heads, d.kv_heads, d.head_dim, st.rope_offset, kBase, kRopeScale, attn_scale(d),
        m.final_norm.get(), m.head.w.get(), m.head.scales.get(), m.head.biases.get(), d.hidden, d.vocab, d.group, kEps,
        stream_.get());
  }

  // The body with explicit modes.
  int32_t body(mlx_parly_decoder_session* s, const Model& m, const std::vector<mlx_parly_decoder_fused_layer>& records,
               const Step& st, int32_t* token, float* value, int32_t batch, bool gpu_argmax, bool host_output,
               bool wait, const device::SharedEvent* wait_event = nullptr, uint64_t wait_value = 0,
               const device::SharedEvent* signal_event = nullptr, uint64_t signal_value = 0, int32_t head_in_dim = -1) {
    const Dims& d = m.d;
    // Slots are fixed at 0 and 1, and a negative head_in_dim stands for the model's hidden width,
    // so only a test of that check passes its own value. Batch size and argmax placement come in
    // as arguments, but the final-batch and profile switches are still read from the environment.
    return parly::shim::fused_loaded_token_impl(
        token, value, s, 0, 1, records.data(), static_cast<int32_t>(records.size()), st.seq_len, st.write_idx, d.heads,
        d.kv_heads, d.head_dim, st.rope_offset, kBase, kRopeScale, attn_scale(d), m.final_norm.get(), m.head.w.get(),
        m.head.scales.get(), m.head.biases.get(), head_in_dim < 0 ? d.hidden : head_in_dim, d.vocab, d.group, kEps,
        stream_.get(), batch, gpu_argmax, host_output, wait, wait_event, wait_value, signal_event, signal_value);
  }

  // Tokens of `positions` steps through the stages, with the logits and final hidden state.
  std::vector<Choice> reference(const Model& m, int positions, std::vector<std::vector<float>>* hidden = nullptr) {
    // A fresh session for each run keeps cache rows written by another path or mode out of the
    // comparison.
    SessionPtr s = create(m.d);
    std::vector<Choice> out;
    // create() reports a failure without stopping the test, so the null check ends the loop before
    // the session is dereferenced.
    for (int p = 0; p < positions && s; ++p) {
      // The input depends only on the position, not on the token chosen before it, so fused() can
      // rebuild the same input from the same seed.
      const Arr x = input_hidden(m.d, 700 + static_cast<uint32_t>(p));
      load(s.get(), x, 0);
      Choice c;
      EXPECT_EQ(token_stages(s.get(), m, 0, 1, step_at(m.d, p), stream_.get(), &c.token, &c.value), 0) << last_error();
      // Copied out at once, since the next position writes its logits into the same session
      // buffer.
      c.logits = logits(*s, m.d.vocab);
      out.push_back(c);
      // Slot 1 holds the last layer's output before the final norm, which writes to scratch
      // instead. A mismatch here points to the layers, while a mismatch only in token or value
      // points to the norm, head or argmax.
      if (hidden != nullptr) hidden->push_back(hidden_slot(*s, 1));
    }
    return out;
  }

  // The same steps through the fused token call.
  std::vector<Choice> fused(const Model& m, int positions, std::vector<std::vector<float>>* hidden = nullptr) {
    SessionPtr s = create(m.d);
    std::vector<Choice> out;
    // The records hold bare array handles owned by the model, so the model must outlive them.
    // Nothing in them depends on the position, so one set serves the whole run.
    const auto records = m.records();
    for (int p = 0; p < positions && s; ++p) {
      const Arr x = input_hidden(m.d, 700 + static_cast<uint32_t>(p));
      load(s.get(), x, 0);
      Choice c;
      EXPECT_EQ(fused_token(s.get(), m, records, step_at(m.d, p), c), 0) << last_error();
      // The logits stay empty here; callers compare token, value and hidden state.
      out.push_back(c);
      if (hidden != nullptr) hidden->push_back(hidden_slot(*s, 1));
    }
    return out;
  }
};

// Layer groups, final placement and argmax placement change where the work is encoded, never
// the numbers: every configuration gives the stages' hidden state, token and logit exactly.
TEST_F(FusedTokenTest, GroupingAndArgmaxModesMatchTheStages) {
  // One setting of the three switches with the final mode and command buffer count that the
  // profile line must report for it.
  struct Mode {
    std::optional<std::string> batch_size;
    const char* batch_final;
    const char* gpu_argmax;
    const char* final_mode;  // of the profile line
    int command_buffers;     // for three layers
  };
  // The expected count is the number of layer groups, plus two when the final work is separate.
  // Three layers at batch size 2 make two groups, so 2 with a batched final and 2 + 2 = 4 without.
  // Batch size 1 gives 3 + 2 = 5 even with the final switch on, and one group with a separate
  // final gives 1 + 2 = 3.
  const Mode modes[] = {
      {std::nullopt, "1", "0", "batched", 1},  {std::nullopt, "1", "1", "batched", 1},
      {std::nullopt, "0", "1", "separate", 3}, {"1", "1", "0", "separate", 5},
      {"1", "1", "1", "separate", 5},          {"2", "1", "0", "batched", 2},
      {"2", "1", "1", "batched", 2},           {"2", "0", "0", "separate", 4},
  };
  for (const Dims& dims : {kTinyF32, kTinyF16}) {
    SCOPED_TRACE(dims.name);
    const Model model(dims);
    std::vector<std::vector<float>> want_hidden;
    // Six positions over four cache rows, so the last two overwrite rows 0 and 1 and the
    // comparison covers the wrapped cache as well. The reference is computed once and shared by
    // all modes.
    const std::vector<Choice> want = reference(model, 6, &want_hidden);
    for (const Mode& mode : modes) {
      SCOPED_TRACE(std::string("batch size ") + mode.batch_size.value_or("(unset)") + ", batch final " +
                   mode.batch_final + ", gpu argmax " + mode.gpu_argmax);
      const EnvGuard batch(kBatchSize, mode.batch_size);
      const EnvGuard final_batch(kBatchFinal, mode.batch_final);
      const EnvGuard argmax(kGpuArgmax, mode.gpu_argmax);
      // The profile line is the only evidence here of which mode really ran, as the numbers are
      // meant to be equal in all of them.
      const EnvGuard profile(kProfile, "1");
      // Cleared in case the surrounding environment sets it, since the stage line would then take
      // the place of the one parsed below.
      const EnvGuard split(kStageSplit, std::nullopt);
      std::vector<std::vector<float>> got_hidden;
      ::testing::internal::CaptureStderr();
      const std::vector<Choice> got = fused(model, 6, &got_hidden);
      // Capture ends before the first assertion, so a failing ASSERT cannot return with stderr
      // still redirected.
      const std::string lines = ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(got.size(), want.size());
      for (size_t p = 0; p < want.size(); ++p) {
        SCOPED_TRACE("position " + std::to_string(p));
        // Exact vector equality without a tolerance: moving work between command buffers must not
        // change a single element.
        EXPECT_EQ(got_hidden[p], want_hidden[p]);
        EXPECT_EQ(got[p].token, want[p].token);
        EXPECT_EQ(got[p].value, want[p].value);
      }
      // The timings vary from run to run, so they are matched only as digits; the captured groups
      // are the fields that the mode determines.
      const std::regex line(
          "\\[parly-native-profile\\] fused_token layers=3 batch_size=(\\d+) batch_layers=(\\d) "
          "batch_final=(\\d) final_mode=(\\w+) command_buffers=(\\d+) layer_call_us=\\d+ "
          "final_encode_us=\\d+ final_separate_us=\\d+ wait_us=\\d+ total_us=\\d+\n");
      std::smatch m;
      // The search stops at the first matching line, so the fields checked come from one position
      // of the run. The match refers into `lines`, which must stay alive while m is read.
      ASSERT_TRUE(std::regex_search(lines, m, line)) << lines;
      const int batch_size = std::stoi(m[1]);
      EXPECT_EQ(batch_size, mode.batch_size ? std::stoi(*mode.batch_size) : 26);
      EXPECT_EQ(m[2], batch_size > 1 ? "1" : "0");
      // Reports the effective setting, not the switch: batch size 1 with the final switch at "1"
      // must still show 0.
      EXPECT_EQ(m[3], batch_size > 1 && std::string(mode.batch_final) == "1" ? "1" : "0");
      EXPECT_EQ(m[4], mode.final_mode);
      EXPECT_EQ(std::stoi(m[5]), mode.command_buffers);
    }
  }
}

// With the stage-split profile each layer runs as three timed stages and the line says so.
TEST_F(FusedTokenTest, StageSplitProfileRunsTheStages) {
  const Model model(kTinyF32);
  const std::vector<Choice> want = reference(model, 3);
  const EnvGuard profile(kProfile, "1");
  // The guards are in place only after the reference has run, so the switches apply to the fused
  // run alone.
  const EnvGuard split(kStageSplit, "1");
  ::testing::internal::CaptureStderr();
  const std::vector<Choice> got = fused(model, 3);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), want.size());
  for (size_t p = 0; p < want.size(); ++p) {
    EXPECT_EQ(got[p].token, want[p].token) << p;
    EXPECT_EQ(got[p].value, want[p].value) << p;
  }
  // Eleven command buffers are three layers of three stages each, 3 * 3 = 9, plus two for the
  // final work.
  const std::regex line(
      "\\[parly-native-stage-profile\\] fused_token layers=3 command_buffers=11 "
      "attention_prep_us=\\d+ attention_wo_us=\\d+ ffn_us=\\d+ final_us=\\d+ total_us=\\d+\n");
  EXPECT_TRUE(std::regex_search(lines, line)) << lines;
  // The ordinary line must be absent although its switch is on too, so that one token is not
  // reported in two forms.
  EXPECT_EQ(lines.find("[parly-native-profile]"), std::string::npos) << lines;
}

// Every combination of the layer's variant switches chooses the stages' token, unless the two
// best logits are within 1e-3 of each other (then either is accepted).
TEST_F(FusedTokenTest, EveryVariantCombinationChoosesTheStagesToken) {
  // The position in this list is the bit of the mask below, and the loop bounds of 7 must follow
  // its length.
  constexpr const char* kVariantSwitches[] = {
      "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_QKV",
      "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_RESIDUAL",
      "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_GATE_UP",
      "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_FFN_RMS_ADA",
      "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_ROPE_KV",
      "PARLY_VOXPARLY_NATIVE_DECODER_ROPE_TABLE",
      "PARLY_VOXPARLY_NATIVE_DECODER_PARALLEL_ATTENTION_SOFTMAX",
  };
  for (const Dims& dims : {kTinyF16, kWide}) {
    SCOPED_TRACE(dims.name);
    const Model model(dims);
    const std::vector<Choice> want = reference(model, 3);
    // Runs all 128 on/off settings. Mask 5 is binary 101, which turns on entries 0 and 2, the QKV
    // and gate/up switches, and sets the other five to "0" explicitly so that no default takes
    // part.
    for (int mask = 0; mask < (1 << 7); ++mask) {
      SCOPED_TRACE("mask " + std::to_string(mask));
      std::vector<std::unique_ptr<EnvGuard>> guards;
      for (int i = 0; i < 7; ++i) {
        // Guards can be neither copied nor moved, so the vector holds them through pointers. They
        // restore the environment at the end of each mask, and as every guard has its own
        // variable, the order of restoring does not matter.
        guards.push_back(std::make_unique<EnvGuard>(kVariantSwitches[i], (mask >> i) & 1 ? "1" : "0"));
      }
      const std::vector<Choice> got = fused(model, 3);
      ASSERT_EQ(got.size(), want.size());
      for (size_t p = 0; p < want.size(); ++p) {
        // Only the token is compared, not the value or the hidden state. An accepted tie does not
        // disturb later positions, because their inputs come from seeds and not from the chosen
        // token.
        if (got[p].token == want[p].token) continue;
        // The margin is measured on the reference logits: if the stages gave 2.5000 to their token
        // and 2.4995 to the other, the gap of 0.0005 passes, while a gap of 0.002 fails.
        EXPECT_TRUE(near_tie(want[p].logits, got[p].token, want[p].token, 1e-3f))
            << "position " << p << ": " << got[p].token << " instead of " << want[p].token;
      }
    }
  }
}

// The group-64 float16 session through the default switches: the same bits as the stages.
TEST_F(FusedTokenTest, WideSessionMatchesTheStages) {
  const Model model(kWide);
  std::vector<std::vector<float>> want_hidden, got_hidden;
  // Four positions over three cache rows, so position 3 writes row 0 again and the wrap is
  // compared too.
  const std::vector<Choice> want = reference(model, 4, &want_hidden);
  for (const char* gpu : {"0", "1"}) {
    SCOPED_TRACE(std::string("gpu argmax ") + gpu);
    const EnvGuard argmax(kGpuArgmax, gpu);
    // fused() appends to the vector it is given, so without this the second pass would compare the
    // hidden states of the first.
    got_hidden.clear();
    const std::vector<Choice> got = fused(model, 4, &got_hidden);
    ASSERT_EQ(got.size(), want.size());
    for (size_t p = 0; p < want.size(); ++p) {
      EXPECT_EQ(got_hidden[p], want_hidden[p]) << p;
      EXPECT_EQ(got[p].token, want[p].token) << p;
      EXPECT_EQ(got[p].value, want[p].value) << p;
    }
  }
}

// Loading the hidden state in the same call gives the same token.
TEST_F(FusedTokenTest, FusedTokenLoadsTheHiddenState) {
  const Model model(kTinyF16);
  const std::vector<Choice> want = reference(model, 2);
  // Nothing is loaded into this session beforehand, so the hidden state can only come from the
  // array passed to the call. The session is kept for both positions because the second attends to
  // the cache row written by the first.
  SessionPtr s = create(kTinyF16);
  ASSERT_TRUE(s);
  const auto records = model.records();
  for (int p = 0; p < 2; ++p) {
    // The same seeds as in reference(), 700 and 701, which makes the expected tokens apply.
    const Arr x = input_hidden(kTinyF16, 700 + static_cast<uint32_t>(p));
    const Step st = step_at(kTinyF16, p);
    Choice c;
    ASSERT_EQ(mlx_parly_decoder_session_fused_token(
                  &c.token, &c.value, s.get(), x.get(), 0, 1, records.data(), 3, st.seq_len, st.write_idx,
                  kTinyF16.heads, kTinyF16.kv_heads, kTinyF16.head_dim, st.rope_offset, kBase, kRopeScale,
                  attn_scale(kTinyF16), model.final_norm.get(), model.head.w.get(), model.head.scales.get(),
                  model.head.biases.get(), kTinyF16.hidden, kTinyF16.vocab, kTinyF16.group, kEps, stream_.get()),
              0)
        << last_error();
    EXPECT_EQ(c.token, want[p].token);
    EXPECT_EQ(c.value, want[p].value);
  }
}

// The device argmax kernel with 256 threads keeps the lower thread's entry on equal values, and
// the lower thread of positions 1 and 2 after the tree's first fold is the one holding 2.
TEST(FusedTokenArgmax, DeviceKernelTieExample) {
  native_test::KernelRun run("mlx_parly_logits_argmax", "mlx_parly_logits_argmax_f32_kernel");
  run.buffer(0, std::vector<float>{1.0f, 3.0f, 3.0f, 2.0f});
  // The outputs start at values other than the expected 2 and 3.0, so the test passes only if the
  // kernel writes both.
  run.buffer(1, std::vector<int32_t>{-1});
  run.buffer(2, std::vector<float>{0.0f});
  run.i32(3, 4);
  // Each of the two threadgroup arrays has room for one 4-byte entry for each of the 256 threads.
  run.threadgroup(0, 256 * 4);
  run.threadgroup(1, 256 * 4);
  ASSERT_TRUE(run.groups(1, 256)) << run.error();
  // A scan from the front would return 1 here; the expected 2 follows from the order in which the
  // tree folds its threads. Changing the thread count or fold order may change which equal entry
  // wins.
  EXPECT_EQ(run.read<int32_t>(1, 1)[0], 2);
  EXPECT_EQ(run.read<float>(2, 1)[0], 3.0f);
}

// Logits proportional to 1, 3, 3, 2 through the whole token: the host scan takes the first of
// the equal maxima (1), the device argmax token 2, with the same value.
TEST_F(FusedTokenTest, TieResolvesByArgmaxPlacement) {
  // A vocabulary of four gives the head one row for each wanted logit.
  Dims d = kTinyF32;
  d.vocab = 4;
  Model model(d);
  // The records cover only the layers, so they stay valid when the final norm and head are
  // replaced below.
  const auto records = model.records();
  const Arr x = input_hidden(d, 31);
  // First the hidden state the final norm will see.
  std::vector<float> last;
  {
    // A session of its own for the probe, so that the checked runs further down start from an
    // untouched cache. The layers do not depend on the head, so the state read here is the one
    // those runs reach again.
    SessionPtr s = create(d);
    ASSERT_TRUE(s);
    load(s.get(), x, 0);
    Choice c;
    ASSERT_EQ(fused_token(s.get(), model, records, step_at(d, 0), c), 0) << last_error();
    last = hidden_slot(*s, 1);
  }
  // A final norm of signs makes every normed element positive; a head of zero nibbles gives
  // each row its bias times their sum.
  std::vector<float> signs(last.size());
  // An element of -2 gets the weight -1 and becomes positive; zero gets +1 and stays zero. The sum
  // over the row is then positive, which keeps the order of the logits the same as the order of
  // the biases.
  for (size_t i = 0; i < last.size(); ++i) signs[i] = last[i] < 0 ? -1.0f : 1.0f;
  model.final_norm = rt_test::f32(signs, {d.hidden});
  // A 4-bit weight is nibble * scale + bias, so with zero nibbles every weight equals its group's
  // bias and the random scales no longer matter.
  std::fill(model.head.host.bytes.begin(), model.head.host.bytes.end(), uint8_t{0});
  // If the normed elements sum to 10, the logits are 10, 30, 30 and 20: rows 1 and 2 tie for the
  // maximum.
  const float row_bias[] = {1.0f, 3.0f, 3.0f, 2.0f};
  const int64_t groups = model.head.host.groups();
  for (int r = 0; r < 4; ++r) {
    // Biases are stored row by row. With 64 inputs in groups of 32 each row has two, so row 1
    // fills entries 2 and 3.
    for (int64_t g = 0; g < groups; ++g) model.head.host.biases[r * groups + g] = row_bias[r];
  }
  // Only the host copy was changed so far; the calls read the arrays, which would otherwise still
  // hold the random head.
  rebuild_arrays(model.head, d);
  struct Case {
    const char* gpu_argmax;
    int32_t token;
  };
  float values[2] = {0, 0};
  int i = 0;
  for (const Case& c : {Case{"0", 1}, Case{"1", 2}}) {
    SCOPED_TRACE(std::string("gpu argmax ") + c.gpu_argmax);
    const EnvGuard argmax(kGpuArgmax, c.gpu_argmax);
    // A new session, the same input and position 0 repeat the probe's conditions, so the sign
    // vector still fits the hidden state.
    SessionPtr s = create(d);
    ASSERT_TRUE(s);
    load(s.get(), x, 0);
    Choice got;
    ASSERT_EQ(fused_token(s.get(), model, records, step_at(d, 0), got), 0) << last_error();
    EXPECT_EQ(got.token, c.token);
    const std::vector<float> l = logits(*s, 4);
    // The tie has to be exact. If the two logits differed in the last bit, both argmaxes would
    // return the larger and the tie rule would go untested.
    EXPECT_EQ(l[1], l[2]);
    EXPECT_GT(l[1], l[3]);
    values[i++] = got.value;
  }
  // The two placements may disagree on the index but must report the same maximum.
  EXPECT_EQ(values[0], values[1]);
}

// Device output without a host wait: the layer groups run in order on the queue behind the wait
// event, the last one signals, and the result is in the session's argmax buffers.
TEST_F(FusedTokenTest, AsyncDeviceOutputFollowsEvents) {
  const Model model(kTinyF16);
  const std::vector<Choice> want = reference(model, 1);
  SessionPtr s = create(kTinyF16);
  ASSERT_TRUE(s);
  const Arr x = input_hidden(kTinyF16, 700);
  load(s.get(), x, 0);
  const auto records = model.records();
  // A new shared event starts at 0, so a wait for 1 blocks until the host raises it.
  const device::SharedEvent gate = device::system_default_device().new_shared_event();
  const device::SharedEvent done = device::system_default_device().new_shared_event();
  // Batch size 2 splits the three layers into two groups, so the order between groups on the queue
  // is tested too. The output pointers may be null because host output is off. The call returns 0
  // while the work is still held back, so session and model must stay alive until the done event.
  ASSERT_EQ(
      body(s.get(), model, records, step_at(kTinyF16, 0), nullptr, nullptr, 2, true, false, false, &gate, 1, &done, 7),
      0)
      << last_error();
  // Held by the wait event: the signal cannot come before the host opens it.
  EXPECT_FALSE(done.wait_until_signaled_value(7, std::chrono::milliseconds(20)));
  gate.set_signaled_value(1);
  // The call itself did not wait, so the buffers below may be read only after the last group has
  // signalled 7.
  done.wait_until_signaled_value(7);
  EXPECT_EQ(*static_cast<const int32_t*>(s->argmax_index.contents()), want[0].token);
  EXPECT_EQ(*static_cast<const float*>(s->argmax_value.contents()), want[0].value);
}

// With a wait and device output the host reads nothing back; the logits are in the session.
TEST_F(FusedTokenTest, WaitedDeviceOutputLeavesLogitsOnTheDevice) {
  const Model model(kTinyF32);
  const std::vector<Choice> want = reference(model, 1);
  SessionPtr s = create(kTinyF32);
  ASSERT_TRUE(s);
  const Arr x = input_hidden(kTinyF32, 700);
  load(s.get(), x, 0);
  const auto records = model.records();
  // Host argmax is selected together with device output, and null output pointers are allowed in
  // that mode. As the call waits, the logits can be read as soon as it returns.
  ASSERT_EQ(body(s.get(), model, records, step_at(kTinyF32, 0), nullptr, nullptr, 26, false, false, true), 0)
      << last_error();
  EXPECT_EQ(logits(*s, kTinyF32.vocab), want[0].logits);
}

// Covers the parsing rule: text without a positive leading number gives 26, leading space and a
// plus sign are accepted, trailing text is ignored, and large values are capped at 64.
TEST(FusedTokenBatchSize, ReadsTheSwitchOnEveryCall) {
  struct Case {
    std::optional<std::string> value;
    int32_t size;
  };
  // " +7" gives 7 and "12 layers" gives 12. "100" is cut to 64, and so is a number too large for
  // an integer, which must not wrap round to a small or negative size.
  for (const Case& c : {Case{std::nullopt, 26}, Case{"", 26}, Case{"0", 26}, Case{"abc", 26}, Case{"-3", 26},
                        Case{"1", 1}, Case{"2", 2}, Case{" +7", 7}, Case{"12 layers", 12}, Case{"64", 64},
                        Case{"100", 64}, Case{"99999999999999999999", 64}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // The value changes between calls in one process, so a size cached at the first call would
    // fail from the first case that expects something other than 26.
    const EnvGuard guard(kBatchSize, c.value);
    EXPECT_EQ(parly::shim::native_decoder_layer_batch_size(), c.size);
  }
}

// Gives the body one unacceptable argument or mode at a time and compares the failure text, so
// rewording a message or moving a check ahead of another can break a case.
TEST_F(FusedTokenTest, ChecksReportTheirTexts) {
  const Model model(kTinyF16);
  SessionPtr s = create(kTinyF16);
  ASSERT_TRUE(s);
  const Arr x = input_hidden(kTinyF16, 5);
  load(s.get(), x, 0);
  const auto records = model.records();
  auto bad_records = records;
  // The bad offset is in the second layer, so the first one is accepted before the group fails.
  bad_records[1].down_offset = -1;
  const device::SharedEvent event = device::system_default_device().new_shared_event();
  const Step st = step_at(kTinyF16, 0);
  int32_t token = 0;
  float value = 0;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    // Stored as a function so that it runs only after the case's environment is set. The lambdas
    // capture by reference and must not outlive the locals above.
    std::function<int32_t()> call;
    const char* message;
  };
  // The two null session cases differ only in batch size: the batched path checks the session
  // itself, while batch size 1 leaves it to the layer call, whose text names the layer function.
  const Case cases[] = {
      {"null layers",
       {},
       [&] {
         // Called directly because body() always takes the pointer and count from a vector. The
         // literals repeat kTinyF16 at position 0, so the null pointer is the only thing wrong.
         return parly::shim::fused_loaded_token_impl(
             &token, &value, s.get(), 0, 1, nullptr, 3, 1, 0, 4, 2, 16, 0, kBase, kRopeScale, 1.0f,
             model.final_norm.get(), model.head.w.get(), model.head.scales.get(), model.head.biases.get(), 64, 50, 32,
             kEps, stream_.get(), 26, false, true, true, nullptr, 0, nullptr, 0);
       },
       "native decoder fused loaded token received null pointer"},
      {"null output with host output",
       {},
       [&] { return body(s.get(), model, records, st, nullptr, &value, 26, false, true, true); },
       "native decoder fused loaded token received null pointer"},
      {"no layers",
       {},
       [&] {
         // The pointer is valid and only the count is 0, which separates this case from the null
         // check.
         return parly::shim::fused_loaded_token_impl(
             &token, &value, s.get(), 0, 1, records.data(), 0, 1, 0, 4, 2, 16, 0, kBase, kRopeScale, 1.0f,
             model.final_norm.get(), model.head.w.get(), model.head.scales.get(), model.head.biases.get(), 64, 50, 32,
             kEps, stream_.get(), 26, false, true, true, nullptr, 0, nullptr, 0);
       },
       "native decoder fused loaded token requires at least one layer"},
      {"stage profile with device output",
       {{kProfile, "1"}, {kStageSplit, "1"}},
       [&] { return body(s.get(), model, records, st, nullptr, nullptr, 26, false, false, true); },
       "native decoder fused loaded token device-output mode does not support stage profile"},
      {"events without batching",
       {},
       [&] { return body(s.get(), model, records, st, &token, &value, 1, false, true, true, &event, 1); },
       "native decoder fused loaded token event mode requires batched layers"},
      {"device output, batch size 1, no wait",
       {},
       [&] { return body(s.get(), model, records, st, nullptr, nullptr, 1, false, false, false); },
       "native decoder fused loaded token async mode requires batched device output"},
      {"no wait with host output",
       {},
       [&] { return body(s.get(), model, records, st, &token, &value, 26, false, true, false); },
       "native decoder fused loaded token async mode requires batched device output"},
      {"no wait without the final batch",
       {{kBatchFinal, "0"}},
       [&] { return body(s.get(), model, records, st, nullptr, nullptr, 26, false, false, false); },
       "native decoder fused loaded token async mode requires batched device output"},
      {"device output without the final batch",
       {{kBatchFinal, "0"}},
       [&] { return body(s.get(), model, records, st, nullptr, nullptr, 26, false, false, true); },
       "native decoder fused loaded token device-output mode requires batched final"},
      {"batched null session",
       {},
       [&] { return body(nullptr, model, records, st, &token, &value, 26, false, true, true); },
       "native decoder fused loaded token received null session"},
      {"unbatched null session reported by the layer",
       {},
       [&] { return body(nullptr, model, records, st, &token, &value, 1, false, true, true); },
       "native decoder session layer fused received null session"},
      {"head width apart from the hidden width",
       {},
       [&] {
         // 32 differs from the session's hidden width of 64, and this is the only call that
         // overrides the default width.
         return body(s.get(), model, records, st, &token, &value, 26, false, true, true, nullptr, 0, nullptr, 0, 32);
       },
       "invalid native decoder final batch dimensions"},
      {"failing layer in a group",
       {},
       [&] { return body(s.get(), model, bad_records, st, &token, &value, 26, false, true, true); },
       "invalid native decoder session layer fused dimensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<EnvGuard>> env;
    // The guards live to the end of the iteration, so a switch set for one case is back to its
    // former value before the next.
    for (const auto& [name, word] : c.env) env.push_back(std::make_unique<EnvGuard>(name, word));
    // Reports from earlier cases are dropped so that the count below belongs to this call alone.
    errors_.clear();
    EXPECT_EQ(c.call(), 1);
    // reported() cuts off the source position and marks a text that has none, so a failure raised
    // without a shim position also fails this comparison.
    EXPECT_EQ(reported(), c.message);
    EXPECT_EQ(errors_.size(), 1u) << "one report per failure";
  }
}

// A call that cannot deliver device output is refused before any layer writes the cache.
TEST_F(FusedTokenTest, RefusedDeviceOutputLeavesTheCache) {
  const Model model(kTinyF32);
  SessionPtr s = create(kTinyF32);
  ASSERT_TRUE(s);
  const Arr x = input_hidden(kTinyF32, 5);
  load(s.get(), x, 0);
  // Points into the live session buffer, so reading through it again after the call shows any
  // write the call made.
  const auto* cache = static_cast<const std::byte*>(s->kv_cache.contents());
  // A copy, not a view, since the comparison needs the bytes as they were before the call.
  const std::vector<std::byte> before(cache, cache + s->kv_cache_bytes);
  const EnvGuard final_batch(kBatchFinal, "0");
  // With the final batch off, device output cannot be delivered. Any layer that ran before the
  // refusal would have written its key and value for position 0, which the byte comparison below
  // would catch.
  EXPECT_EQ(body(s.get(), model, model.records(), step_at(kTinyF32, 0), nullptr, nullptr, 26, false, false, true), 1);
  EXPECT_EQ(std::vector<std::byte>(cache, cache + s->kv_cache_bytes), before);
}

}  // namespace
