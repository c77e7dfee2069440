// The text decoder's layers on generated and hand-written weights: input rows, the probe and
// shapes of the layer stack, the time conditioning against a hand computation, its memos, the
// folded and unfolded feed-forward norm, and a layer without time-conditioning weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "decoder_test_support.h"
#include "safetensors_writer.h"

namespace voxparly::decoder_tests {
namespace {

using parly_tools::QuantMode;
using runtime_tests::TensorBytes;

// Copies the floats in host byte order. The safetensors format is little-endian, so the result is
// right on little-endian hosts.
std::vector<std::uint8_t> f32_bytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Copies a model folder, rewriting its weights: `drop` names leave the file, `zero` names keep
// their shape with every byte 0.
void copy_model_with(const TinyModel& from, const std::filesystem::path& to, const std::vector<std::string>& drop,
                     const std::vector<std::string>& zero) {
  // `to` has to be a fresh folder, because copy_file without options fails on an existing target.
  // A failing ASSERT below leaves this function only; the caller carries on.
  std::filesystem::create_directories(to);
  std::filesystem::copy_file(from.config, to / "config.json");
  std::filesystem::copy_file(from.tokenizer, to / "tekken.json");
  std::ifstream in(from.weights, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(file.size(), 8U);
  std::uint64_t header_len = 0;
  // A safetensors file is an 8-byte header length, a JSON header and then the tensor bytes.
  std::memcpy(&header_len, file.data(), 8);
  const auto header =
      nlohmann::json::parse(file.begin() + 8, file.begin() + 8 + static_cast<std::ptrdiff_t>(header_len));
  // The header's offsets count from the end of the header. With a header of 100 bytes the data
  // starts at 108, and offsets [0, 64] mean file bytes 108 up to 172.
  const std::size_t data_start = 8 + header_len;
  std::vector<TensorBytes> tensors;
  for (const auto& [name, info] : header.items()) {
    // The metadata entry sits among the tensors but has no dtype, shape or offsets to read.
    if (name == "__metadata__") continue;
    // A name in `drop` or `zero` that matches no tensor is ignored silently, so a misspelt one
    // yields an unchanged copy.
    if (std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
    const auto begin = info["data_offsets"][0].get<std::size_t>();
    const auto end = info["data_offsets"][1].get<std::size_t>();
    // Dtype and shape pass through as written, so tensors of any type are copied byte for byte.
    // The old offsets are not carried along, since a dropped tensor moves the ones after it.
    TensorBytes t{name, info["dtype"].get<std::string>(), info["shape"].get<std::vector<std::int64_t>>(),
                  std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(data_start + begin),
                                            file.begin() + static_cast<std::ptrdiff_t>(data_start + end))};
    if (std::find(zero.begin(), zero.end(), name) != zero.end()) {
      std::fill(t.bytes.begin(), t.bytes.end(), 0);
    }
    tensors.push_back(std::move(t));
  }
  runtime_tests::write_safetensors(to / "consolidated.safetensors", tensors);
}

class DecoderLayersTest : public ::testing::Test, protected DecoderRuntimeMembers {
 protected:
  DecoderLayersTest() : DecoderRuntimeMembers({}) {}
};

TEST_F(DecoderLayersTest, InputRowAddsTheAlignedAudioRowWhenThereIsOne) {
  const Array audio = audio_rows(3, 64);
  const std::vector<float> audio_host = host_values(audio);
  auto embedding = must(runtime_->load_quantized_embedding(), "embedding");
  const std::int32_t ids[] = {77};
  // The bare token row is the base of the expected values; the audio row is added to it on the
  // host.
  const std::vector<float> token = host_values(must(embedding.lookup(ids, stream_), "lookup"));
  ASSERT_EQ(token.size(), 64U);

  struct Case {
    const char* name;
    const Array* audio;
    std::uint64_t row;
    std::optional<std::size_t> audio_row;  // which audio row is added, if any
  };
  // Has the 64 values of one row but a single axis. Audio of the wrong rank is treated like
  // missing audio: the call succeeds with the bare token row.
  const Array flat = must(Array::zeros(std::vector<std::int32_t>{64}, DType::Float32, stream_), "zeros");
  const std::vector<Case> cases = {
      {"first row", &audio, 0, 0},
      {"last row", &audio, 2, 2},
      {"row equal to the audio rows", &audio, 3, std::nullopt},
      {"far beyond", &audio, 1000, std::nullopt},
      {"audio not 2-D", &flat, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<float> want = token;
    if (c.audio_row) {
      // Audio row 2 starts at 2 x 64 = 128. One float addition per column leaves a single
      // rounding, so the result can be compared bit for bit.
      for (std::size_t i = 0; i < 64; ++i) want[i] += audio_host[*c.audio_row * 64 + i];
    }
    const Array row = must(
        runtime_->decoder_token_embedding_with_audio_row(runtime_->state, 77, *c.audio, c.row, stream_), "input row");
    EXPECT_EQ(row.shape(), (std::vector<std::int32_t>{1, 64})) << c.name;
    EXPECT_TRUE(same_bits(host_values(row), want)) << c.name;
    // The same row through an embedding the caller already holds; both entry points have to agree
    // on when audio is added.
    const Array prebound =
        must(runtime_->decoder_token_embedding_with_audio_row_prebound(embedding, 77, *c.audio, c.row, stream_),
             "prebound row");
    EXPECT_TRUE(same_bits(host_values(prebound), want)) << c.name;
  }
  // The model has 384 tokens, so 383 is the last valid id and 384 must fail rather than read past
  // the table.
  auto bad = runtime_->decoder_token_embedding_with_audio_row(runtime_->state, 384, audio, 0, stream_);
  EXPECT_FALSE(bad.has_value());
}

TEST_F(DecoderLayersTest, StackReportsShapesProbeAndDeviceIds) {
  const Array audio = audio_rows(3, 64);
  const Array rows = input_rows(*runtime_, {5, 40, 41}, audio, 0, stream_);
  auto probe = must(runtime_->decoder_layers_logits_from_hidden_with_cache(runtime_->state, 2, rows, nullptr, 6, 0,
                                                                           std::nullopt, true, stream_),
                    "probe");
  EXPECT_EQ(probe.argmax_ids.size(), 3U);
  // Sixteen probe logits for each of the three rows.
  EXPECT_EQ(probe.probe_logits.size(), 48U);
  EXPECT_EQ(probe.hidden_shape, (std::vector<std::int32_t>{3, 64}));
  EXPECT_EQ(probe.normed_shape, (std::vector<std::int32_t>{3, 64}));
  EXPECT_EQ(probe.logits_shape, (std::vector<std::int32_t>{3, 384}));
  EXPECT_EQ(probe.caches.size(), 2U);

  // Switching the probe off may empty probe_logits but must not change the chosen ids.
  auto no_probe = must(runtime_->decoder_layers_logits_from_hidden_with_cache(runtime_->state, 2, rows, nullptr, 6, 0,
                                                                              std::nullopt, false, stream_),
                       "no probe");
  EXPECT_TRUE(no_probe.probe_logits.empty());
  EXPECT_EQ(no_probe.argmax_ids, probe.argmax_ids);

  // The device variant needs caches: continue from the prefill with one more row.
  const Array next = input_rows(*runtime_, {probe.argmax_ids.back()}, audio, 3, stream_);
  auto on_device = must(runtime_->decoder_layers_logits_arrays_from_hidden_with_cache(
                            runtime_->state, 2, next, probe.caches, 6, 0, std::nullopt, stream_),
                        "arrays");
  // Gets the same caches as the device call before it, so the comparison also needs that call to
  // have left them unchanged.
  auto on_host = must(runtime_->decoder_layers_logits_from_hidden_with_cache(runtime_->state, 2, next, &probe.caches, 6,
                                                                             0, std::nullopt, false, stream_),
                      "host");
  // The ids come back as an Int32 array, not as a host vector, and have to be read back before
  // they can be compared.
  EXPECT_EQ(on_device.argmax_ids.dtype().value(), DType::Int32);
  EXPECT_EQ(host_ids(on_device.argmax_ids), on_host.argmax_ids);
  EXPECT_EQ(on_device.logits_shape, (std::vector<std::int32_t>{1, 384}));
  // Three rows from the prefill plus the one just run.
  EXPECT_EQ(on_device.caches.front().cached_tokens, 4U);
}

// ---- Time conditioning against a hand computation ----

class TimeConditioningTest : public ::testing::Test {
 protected:
  static constexpr std::int32_t kDim = 5;  // odd: the last embedding value stays 0
  static constexpr std::int32_t kAda = 3;

  void SetUp() override {
    // Both matrices are stored row by row: down is [3, 5] and up is [5, 3]. The sine and cosine
    // values vary in sign and size, so a swapped axis would show in the result.
    down_.resize(kAda * kDim);
    up_.resize(kDim * kAda);
    for (std::size_t i = 0; i < down_.size(); ++i) down_[i] = 0.3F * std::sin(1.7F * static_cast<float>(i) + 0.2F);
    for (std::size_t i = 0; i < up_.size(); ++i) up_[i] = 0.5F * std::cos(0.9F * static_cast<float>(i) + 0.4F);
    const auto name = [](int layer, const char* leaf) {
      return "decoder.layers." + std::to_string(layer) + ".ada_rms_norm_t_cond." + leaf + ".weight";
    };
    weights_ = dir_.path() / "ada.safetensors";
    // Layer 0 is complete. Layer 1 lacks its up weight, layer 2 is built for width 4 instead of 5,
    // and layer 3's up weight has 2 columns instead of 3. Layer 4 has no entry at all, which is
    // the valid way to have no conditioning.
    runtime_tests::write_safetensors(
        weights_, {
                      TensorBytes{name(0, "ada_down"), "F32", {kAda, kDim}, f32_bytes(down_)},
                      TensorBytes{name(0, "ada_up"), "F32", {kDim, kAda}, f32_bytes(up_)},
                      TensorBytes{name(1, "ada_down"), "F32", {kAda, kDim}, f32_bytes(down_)},
                      TensorBytes{name(2, "ada_down"), "F32", {kAda, 4}, f32_bytes(std::vector<float>(12))},
                      TensorBytes{name(2, "ada_up"), "F32", {4, kAda}, f32_bytes(std::vector<float>(12))},
                      TensorBytes{name(3, "ada_down"), "F32", {kAda, kDim}, f32_bytes(down_)},
                      TensorBytes{name(3, "ada_up"), "F32", {kDim, 2}, f32_bytes(std::vector<float>(10))},
                  });
    runtime_ = std::make_unique<TestRuntime>(weights_, std::nullopt, std::nullopt, std::nullopt);
  }

  // 1 + up . GELU(down . e(t)): the embedding in float32 as the formula fixes it, the rest in
  // double.
  std::vector<double> expected(std::uint64_t t) const {
    std::vector<double> e(kDim, 0.0);
    const int half = kDim / 2;
    for (int j = 0; j < half; ++j) {
      // With width 5, half is 2 and the frequencies are 1 and 10000^(-1/2) = 0.01. For t = 37 the
      // angles are 37 and 0.37.
      const float frequency = std::pow(10000.0F, -static_cast<float>(j) / static_cast<float>(half));
      const float angle = frequency * static_cast<float>(t);
      // Cosines fill columns 0 and 1, sines columns 2 and 3. At t = 0 the embedding is therefore
      // 1, 1, 0, 0, 0.
      e[j] = std::cos(angle);
      e[half + j] = std::sin(angle);
    }
    std::vector<double> hidden(kAda, 0.0);
    for (int c = 0; c < kAda; ++c) {
      double sum = 0;
      for (int d = 0; d < kDim; ++d) sum += static_cast<double>(down_[c * kDim + d]) * e[d];
      // The exact GELU through the error function, not the tanh approximation; the two differ by
      // far more than the 1e-6 the test allows.
      hidden[c] = 0.5 * sum * (1.0 + std::erf(sum / std::sqrt(2.0)));
    }
    std::vector<double> m(kDim, 0.0);
    for (int d = 0; d < kDim; ++d) {
      double sum = 0;
      for (int c = 0; c < kAda; ++c) sum += static_cast<double>(up_[d * kAda + c]) * hidden[c];
      // The added 1 makes the result a factor around 1: an up weight of zeros leaves the norm as
      // it is.
      m[d] = sum + 1.0;
    }
    return m;
  }

  // Members are destroyed in reverse order, so the runtime goes before the folder, the switches
  // and the error handler it was built under.
  runtime_tests::ReturningMlxErrors errors_;
  switches::ScopedEngineSwitches fixed_{decoder_switches()};
  runtime_tests::ScratchDir dir_;
  std::filesystem::path weights_;
  std::vector<float> down_;
  std::vector<float> up_;
  std::unique_ptr<TestRuntime> runtime_;
  Stream stream_ = device_stream();
};

TEST_F(TimeConditioningTest, MultiplierMatchesTheFormula) {
  for (const std::uint64_t t : {std::uint64_t{0}, std::uint64_t{6}, std::uint64_t{37}}) {
    SCOPED_TRACE(t);
    // Two layers of result: an error for bad weights, and an empty optional for a layer that has
    // no conditioning.
    auto m = must(runtime_->decoder_ada_multiplier(0, kDim, t, DType::Float32, stream_), "ada");
    ASSERT_TRUE(m.has_value());
    // One row of kDim columns, so the multiplier broadcasts over however many rows the layer gets.
    EXPECT_EQ(m->shape(), (std::vector<std::int32_t>{1, kDim}));
    const std::vector<float> got = host_values(*m);
    const std::vector<double> want = expected(t);
    // The reference runs its matrix products in double and the runtime works in Float32, so the
    // values are compared within a tolerance and not by bits.
    for (int d = 0; d < kDim; ++d) EXPECT_NEAR(got[d], want[d], 1e-6) << "column " << d;
  }
}

TEST_F(TimeConditioningTest, ComputedForTheCallWhenTheLoadPreparedNone) {
  // Without a model configuration the load knows no layer count: every call computes its
  // multiplier, with the same bits each time, and the model stores nothing.
  auto first = must(runtime_->decoder_ada_multiplier(0, kDim, 6, DType::Float32, stream_), "ada");
  EXPECT_EQ(runtime_->decoder_ada_multiplier_cache_size(), 0U);
  auto again = must(runtime_->decoder_ada_multiplier(0, kDim, 6, DType::Float32, stream_), "ada");
  EXPECT_EQ(runtime_->decoder_ada_multiplier_cache_size(), 0U);
  EXPECT_TRUE(same_bits(host_values(*first), host_values(*again)));
  // Another delay is computed just as well and leaves no entry behind either.
  ASSERT_TRUE(runtime_->decoder_ada_multiplier(0, kDim, 7, DType::Float32, stream_).has_value());
  EXPECT_EQ(runtime_->decoder_ada_multiplier_cache_size(), 0U);

  // A layer without time conditioning: absent.
  auto absent = must(runtime_->decoder_ada_multiplier(4, kDim, 6, DType::Float32, stream_), "ada");
  EXPECT_FALSE(absent.has_value());

  // An explicit load prepares nothing here either, so the empty cache does not depend on the load
  // having been skipped.
  ASSERT_TRUE(runtime_->load().has_value());
  EXPECT_EQ(runtime_->decoder_ada_multiplier_cache_size(), 0U);
}

TEST_F(TimeConditioningTest, WeightChecks) {
  struct Case {
    std::uint64_t layer;
    std::int32_t dim;
    std::string message;
  };
  // The width passed by the caller is checked against the weights too: layer 0 is sound, but 4 and
  // -1 do not match its 5 columns. In layer 2 both weights are 4 wide, and the down weight is the
  // one reported.
  const std::vector<Case> cases = {
      {1, kDim, "missing decoder layer 1 ada_up weight"},
      {2, kDim, "decoder layer 2 ada_down shape mismatch: [3, 4]"},
      {0, 4, "decoder layer 0 ada_down shape mismatch: [3, 5]"},
      {0, -1, "decoder layer 0 ada_down shape mismatch: [3, 5]"},
      {3, kDim, "decoder layer 3 ada_up shape mismatch: [5, 2]"},
  };
  for (const auto& c : cases) {
    auto m = runtime_->decoder_ada_multiplier(c.layer, c.dim, 6, DType::Float32, stream_);
    ASSERT_FALSE(m.has_value()) << c.message;
    EXPECT_EQ(m.error().message(), c.message);
  }
  // A failed call must not leave an entry that a later call could pick up.
  EXPECT_EQ(runtime_->decoder_ada_multiplier_cache_size(), 0U);
}

// ---- Folded and unfolded feed-forward norm; a layer without time conditioning ----

class FeedForwardNormTest : public ::testing::TestWithParam<bool> {
 protected:
  static const std::filesystem::path& models_dir() {
    // Static, so that both parameter values share one folder for the whole run and the models in
    // it are written once.
    static runtime_tests::TempFolder folder("parly-dec-");
    return folder.path();
  }
  // The tiny model with layer 1's time conditioning removed, or with its up weight zeroed
  // (which makes the multiplier exactly 1).
  static const TinyModel& variant(bool removed) {
    // Slot 1 holds the model without the weights, slot 0 the one with a zeroed up weight. Each is
    // written on first use; later calls return a reference that stays valid until the program
    // ends.
    static std::optional<TinyModel> models[2];
    auto& slot = models[removed ? 1 : 0];
    if (!slot) {
      const TinyModel& base = tiny_model({});
      const auto dir = models_dir() / (removed ? "no_ada" : "zero_up");
      const std::string down = "decoder.layers.1.ada_rms_norm_t_cond.ada_down.weight";
      const std::string up = "decoder.layers.1.ada_rms_norm_t_cond.ada_up.weight";
      if (removed) {
        copy_model_with(base, dir, {down, up}, {});
      } else {
        // The down weight stays, because a layer with just one of the two is an error.
        copy_model_with(base, dir, {}, {up});
      }
      slot = TinyModel{dir / "consolidated.safetensors", dir / "config.json", dir / "tekken.json", base.summary};
    }
    return *slot;
  }

  runtime_tests::ReturningMlxErrors errors_;
  // Set before a test creates its runtimes, since the load decides by this switch whether to
  // prepare folded norm weights.
  switches::ScopedEngineSwitches fixed_{decoder_switches(GetParam())};
  Stream stream_ = device_stream();
};

TEST_P(FeedForwardNormTest, LayerWithoutTimeConditioningUsesThePlainNorm) {
  auto removed = runtime_tests::runtime_for(variant(true));
  auto unit = runtime_tests::runtime_for(variant(false));
  const Array audio = audio_rows(3, 64);
  // One set of input rows for both models: they differ in layer 1's conditioning alone, so any
  // difference in the output comes from there.
  const Array rows = input_rows(*removed, {5, 40, 41}, audio, 0, stream_);

  auto out_removed = must(removed->decoder_layer_output_from_hidden_with_cache(removed->state, 1, rows, nullptr, 6, 0,
                                                                               std::nullopt, stream_),
                          "layer");
  auto out_unit = must(
      unit->decoder_layer_output_from_hidden_with_cache(unit->state, 1, rows, nullptr, 6, 0, std::nullopt, stream_),
      "layer");
  // Multiplying by exactly 1 does not round, so equal bits can be asked for, folded or not.
  EXPECT_TRUE(same_bits(host_values(out_removed.first), host_values(out_unit.first)));

  // The load prepared each conditioned layer's multiplier for the streams' delay, and its folded
  // norm weight only when folding is on; the layer without weights has none.
  EXPECT_EQ(removed->decoder_ada_multiplier_cache_size(), 1U);
  EXPECT_EQ(removed->decoder_folded_ffn_norm_cache_size(), GetParam() ? 1U : 0U);
  // Zeroed weights still count as conditioning: this model has entries for both layers, the other
  // for layer 0 alone.
  EXPECT_EQ(unit->decoder_ada_multiplier_cache_size(), 2U);
  EXPECT_EQ(unit->decoder_folded_ffn_norm_cache_size(), GetParam() ? 2U : 0U);

  // The whole stack runs with one layer conditioned and one not, and adds nothing.
  auto stack = removed->decoder_layers_logits_from_hidden_with_cache(removed->state, 2, rows, nullptr, 6, 0,
                                                                     std::nullopt, false, stream_);
  ASSERT_TRUE(stack.has_value()) << stack.error().message();
  EXPECT_EQ(removed->decoder_ada_multiplier_cache_size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Fold, FeedForwardNormTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "folded" : "unfolded"); });

TEST(DecoderFoldTest, FoldedAndUnfoldedNormsAgree) {
  runtime_tests::ReturningMlxErrors errors;
  const Stream stream = device_stream();
  const TinyModel& model = tiny_model({});
  const Array audio = audio_rows(3, 64);
  // Indexed by the switch: 1 for folded, 0 for unfolded.
  std::vector<float> outputs[2];
  for (const bool fold : {true, false}) {
    // A new runtime is made under each setting, because folded weights are prepared when the model
    // loads and not per call.
    switches::ScopedEngineSwitches fixed(decoder_switches(fold));
    auto runtime = runtime_tests::runtime_for(model);
    const Array rows = input_rows(*runtime, {5, 40, 41}, audio, 0, stream);
    for (int call = 0; call < 2; ++call) {
      auto out = must(runtime->decoder_layer_output_from_hidden_with_cache(runtime->state, 0, rows, nullptr, 6, 0,
                                                                           std::nullopt, stream),
                      "layer");
      const std::vector<float> values = host_values(out.first);
      // The second call has to repeat the first bit for bit, so using the prepared values once
      // must not change them.
      if (call == 1) {
        EXPECT_TRUE(same_bits(values, outputs[fold ? 1 : 0]));
      }
      outputs[fold ? 1 : 0] = values;
    }
    // One per layer of the two, prepared by the load.
    EXPECT_EQ(runtime->decoder_ada_multiplier_cache_size(), 2U);
    EXPECT_EQ(runtime->decoder_folded_ffn_norm_cache_size(), fold ? 2U : 0U);
  }
  // Both compute RMSNorm(h) x w x m; only the rounding of the products differs.
  EXPECT_LT(max_abs_difference(outputs[0], outputs[1]), 1e-4F);
  // Guards the comparison above, which would say nothing about two empty outputs.
  EXPECT_FALSE(outputs[0].empty());
}

// A model without a delay of its own decodes with the prompt's: the load prepares the default
// prompt's, and a prompt set after the load has its own prepared at once, equal to what a call
// computes for itself.
TEST(DecoderTimeConditioningCacheTest, FollowsTheStreamPromptsDelay) {
  runtime_tests::ReturningMlxErrors errors;
  const Stream stream = device_stream();
  switches::ScopedEngineSwitches fixed(decoder_switches(true));
  const TinyModel& model = tiny_model({});
  auto summary = model.summary;
  // Without this the model's own delay would apply and the prompt's would not be used.
  summary.default_delay_tokens.reset();
  TestRuntime runtime(model.weights, model.config, model.tokenizer, summary);
  ASSERT_TRUE(runtime.load().has_value());
  // Two layers with one delay each: the default prompt's.
  EXPECT_EQ(runtime.decoder_ada_multiplier_cache_size(), 2U);
  EXPECT_EQ(runtime.decoder_folded_ffn_norm_cache_size(), 2U);

  // Delay 9 is not prepared yet, so this result is computed for the call and, as the unchanged
  // count shows, not stored. It has to come before the prompt is set to serve as an independent
  // reference.
  auto computed = must(runtime.decoder_ada_multiplier(0, 64, 9, DType::Float32, stream), "ada");
  ASSERT_TRUE(computed.has_value());
  EXPECT_EQ(runtime.decoder_ada_multiplier_cache_size(), 2U);

  runtime.set_stream_prompt(StreamPrompt{.delay_tokens = 9});
  // Two layers with two delays: the entries for 9 are added and those of the first prompt stay.
  EXPECT_EQ(runtime.decoder_ada_multiplier_cache_size(), 4U);
  EXPECT_EQ(runtime.decoder_folded_ffn_norm_cache_size(), 4U);
  auto kept = must(runtime.decoder_ada_multiplier(0, 64, 9, DType::Float32, stream), "ada");
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(same_bits(host_values(*kept), host_values(*computed)));
}

TEST(DecoderProfileTest, ProfilingRecordsTheDecoderTimings) {
  runtime_tests::ReturningMlxErrors errors;
  const Stream stream = device_stream();
  auto values = decoder_switches();
  // Changed on a copy and put in force before the runtime exists, so that the embedding step is
  // profiled as well.
  values.profile_decoder_ops = true;
  switches::ScopedEngineSwitches fixed(values);
  auto runtime = runtime_tests::runtime_for(tiny_model({}));
  const Array audio = audio_rows(2, 64);
  const Array row = must(runtime->decoder_token_embedding_with_audio_row(runtime->state, 5, audio, 0, stream), "row");
  // One embedded token has been counted before any layer has run.
  EXPECT_EQ(runtime->state.decoder_profiled_tokens, 1U);
  auto out = runtime->decoder_layers_logits_from_hidden_with_cache(runtime->state, 2, row, nullptr, 6, 0, std::nullopt,
                                                                   false, stream);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto& state = runtime->state;
  // One total per layer for the two layers run. The times themselves vary from run to run, so the
  // sizes are what is checked.
  EXPECT_EQ(state.decoder_qkv_total_us_by_layer.size(), 2U);
  EXPECT_EQ(state.decoder_attention_total_us_by_layer.size(), 2U);
  EXPECT_EQ(state.decoder_ffn_gate_up_total_us_by_layer.size(), 2U);
  EXPECT_EQ(state.decoder_layer_total_us_by_layer.size(), 2U);
}

}  // namespace
}  // namespace voxparly::decoder_tests
