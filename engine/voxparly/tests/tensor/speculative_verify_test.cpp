// Speculative pad verification on generated tiny models: the accepted tokens, next token and cut
// caches are exactly those of plain greedy steps; the echo model confirms every pad draft; audio
// rows steer an echo model to the documented accept counts; the cache cut, the counters, the
// failures and the trace file.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "decoder_test_support.h"

namespace voxparly::decoder_tests {
namespace {

using parly_tools::QuantMode;
using parly_tools::WeightsMode;

const std::vector<std::int32_t> kPrompt = {1, 10, 50, 60};
constexpr std::uint64_t kT = 6;

std::vector<DecoderKvCache> clone_all(const std::vector<DecoderKvCache>& caches) {
  std::vector<DecoderKvCache> out;
  for (const auto& c : caches) out.push_back(must(c.try_clone(), "clone"));
  return out;
}

class SpeculativeTest : public ::testing::Test {
 protected:
  void use(const ModelSpec& spec) {
    model_ = &tiny_model(spec);
    runtime_ = runtime_tests::runtime_for(*model_);
    embedding_.emplace(must(runtime_->load_quantized_embedding(), "embedding"));
  }

  // The prompt's caches and the token the prefill predicts.
  std::pair<std::vector<DecoderKvCache>, std::int32_t> prefill(const Array& audio) {
    StepResult out =
        run_rows(*runtime_, input_rows(*runtime_, kPrompt, audio, 0, stream_), nullptr, 0, std::nullopt, stream_, kT);
    return {std::move(out.caches), out.ids.back()};
  }

  // Plain greedy steps over the same draft: feed the pending token, then a pad for as long as
  // the model predicts one and the draft lasts. Caches are cut to `trim` rows before every step
  // when given, as a windowed decode does.
  SpeculativeVerifyResult greedy(std::vector<DecoderKvCache> caches, std::int32_t pending, std::int32_t pad,
                                 std::uint64_t draft, const Array& audio, std::uint64_t position,
                                 std::optional<std::uint64_t> trim = {}) {
    SpeculativeVerifyResult r;
    std::int32_t token = pending;
    for (;;) {
      if (trim) {
        EXPECT_TRUE(Model::left_trim_decoder_caches_to_window(caches, *trim, stream_));
      }
      r.accepted_ids.push_back(token);
      const std::uint64_t offset = position - caches.front().cached_tokens;
      StepResult step = run_rows(*runtime_, input_rows(*runtime_, {token}, audio, position, stream_), &caches, offset,
                                 std::nullopt, stream_, kT);
      caches = std::move(step.caches);
      ++position;
      const std::int32_t predicted = step.ids.back();
      if (predicted == pad && r.accepted_ids.size() < draft) {
        token = pad;
        continue;
      }
      r.next_token = predicted;
      break;
    }
    r.caches = std::move(caches);
    return r;
  }

  // A token the model predicts right after being fed it at `position`: a pad draft of it gets
  // confirmed at least once, even by a random model. Zero when there is none.
  std::int32_t self_predicting_token(const std::vector<DecoderKvCache>& caches, const Array& audio,
                                     std::uint64_t position) {
    const std::int32_t vocab = embedding_->vocab_size;
    std::vector<std::int32_t> all(static_cast<std::size_t>(vocab));
    for (std::int32_t i = 0; i < vocab; ++i) all[static_cast<std::size_t>(i)] = i;
    // Each candidate is a single step against the same cache, which keeps the search
    // independent of the multi-row path under test.
    for (const std::int32_t token : all) {
      StepResult step = run_rows(*runtime_, input_rows(*runtime_, {token}, audio, position, stream_), &caches,
                                 position - caches.front().cached_tokens, std::nullopt, stream_, kT);
      if (step.ids.back() == token) return token;
    }
    return 0;
  }

  Result<SpeculativeVerifyResult> verify(const std::vector<DecoderKvCache>& caches, std::int32_t pending,
                                         std::int32_t pad, std::uint64_t draft, const Array& audio,
                                         std::uint64_t position) {
    const std::uint64_t offset = position - caches.front().cached_tokens;
    return runtime_->speculative_pad_verify_step(runtime_->state, *embedding_, pending, pad, draft, 2, audio, caches,
                                                 kT, offset, position, stream_);
  }

  // An echo model's audio rows: zero, except rows that carry a strong copy of a token's
  // embedding, which make the model predict that token there.
  Array steering_audio(std::int32_t rows, const std::vector<std::pair<std::int32_t, std::int32_t>>& steer) {
    std::vector<float> values(static_cast<std::size_t>(rows) * 64, 0.0F);
    for (const auto& [row, token] : steer) {
      const std::int32_t ids[] = {token};
      const std::vector<float> e = host_values(must(embedding_->lookup(ids, stream_), "lookup"));
      for (std::size_t i = 0; i < 64; ++i) values[static_cast<std::size_t>(row) * 64 + i] = 4.0F * e[i];
    }
    const std::int32_t shape[] = {rows, 64};
    return must(Array::from_f32_slice(values, shape), "audio");
  }

  runtime_tests::ReturningMlxErrors errors_;
  switches::ScopedEngineSwitches fixed_{decoder_switches()};
  const TinyModel* model_ = nullptr;
  std::unique_ptr<TestRuntime> runtime_;
  std::optional<RuntimeQuantizedEmbeddingWeight> embedding_;
  Stream stream_ = device_stream();
};

void expect_same_outcome(const SpeculativeVerifyResult& got, const SpeculativeVerifyResult& want, bool compare_caches) {
  EXPECT_EQ(got.accepted_ids, want.accepted_ids);
  EXPECT_EQ(got.next_token, want.next_token);
  if (compare_caches) expect_same_caches(host_caches(got.caches), host_caches(want.caches), "caches");
}

TEST_F(SpeculativeTest, AcceptsExactlyWhatGreedyStepsProduce) {
  for (const QuantMode quant : {QuantMode::Q4, QuantMode::Mxfp8}) {
    SCOPED_TRACE(quant_name(quant));
    use({quant});
    const Array audio = audio_rows(24, 64, 9);
    auto [caches, predicted] = prefill(audio);
    // The prefill's own prediction as the pad (a random model tends to repeat itself, so
    // some pads get confirmed), a conventional pad id, and a pending token that differs from
    // the pad.
    struct Case {
      std::int32_t pending;
      std::int32_t pad;
      std::uint64_t draft;
    };
    const std::int32_t repeating = self_predicting_token(caches, audio, kPrompt.size());
    ASSERT_NE(repeating, 0) << "no token of the model predicts itself";
    for (const Case& c : {Case{predicted, predicted, 8}, Case{32, 32, 5}, Case{predicted, 32, 4},
                          Case{predicted, predicted, 2}, Case{repeating, repeating, 8}}) {
      SCOPED_TRACE(testing::Message() << "pending " << c.pending << " pad " << c.pad);
      auto got = verify(caches, c.pending, c.pad, c.draft, audio, kPrompt.size());
      ASSERT_TRUE(got.has_value()) << got.error().message();
      const auto want = greedy(clone_all(caches), c.pending, c.pad, c.draft, audio, kPrompt.size());
      expect_same_outcome(*got, want, true);
      EXPECT_EQ(got->caches.front().cached_tokens, kPrompt.size() + got->accepted_ids.size());
    }
    // The given caches are left as they were.
    EXPECT_EQ(caches.front().cached_tokens, kPrompt.size());
  }
}

TEST_F(SpeculativeTest, MaskWindowMatchesWindowedGreedySteps) {
  // The echo model confirms pads until the steered row 5 of the draft; its attention is weak
  // but not nil, so the window still decides every key and value bit.
  use({QuantMode::Q4, WeightsMode::Echo});
  const Array audio = steering_audio(16, {{static_cast<std::int32_t>(kPrompt.size()) + 5, 200}});
  auto [caches, predicted] = prefill(audio);
  runtime_->state.speculative_decoder_window = 3;
  // A windowed decode keeps the newest window - 1 rows before each step.
  ASSERT_TRUE(Model::left_trim_decoder_caches_to_window(caches, 2, stream_));
  auto got = verify(caches, 32, 32, 8, audio, kPrompt.size());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->accepted_ids.size(), 6U);
  EXPECT_EQ(got->next_token, 200);
  EXPECT_EQ(got->caches.front().cached_tokens, 2 + got->accepted_ids.size());
  const auto want = greedy(clone_all(caches), 32, 32, 8, audio, kPrompt.size(), 2);
  expect_same_outcome(*got, want, false);
  // The newest rows were computed over the same windows.
  ASSERT_TRUE(Model::left_trim_decoder_caches_to_window(got->caches, want.caches.front().cached_tokens, stream_));
  expect_same_caches(host_caches(got->caches), host_caches(want.caches), "newest rows");
}

TEST_F(SpeculativeTest, EchoModelConfirmsEveryPad) {
  for (const ModelSpec& spec :
       {ModelSpec{QuantMode::Q4, WeightsMode::Echo}, ModelSpec{QuantMode::Mxfp8, WeightsMode::Echo}}) {
    SCOPED_TRACE(quant_name(spec.quant));
    use(spec);
    const Array audio = steering_audio(20, {});
    auto [caches, predicted] = prefill(audio);
    EXPECT_EQ(predicted, kPrompt.back());  // the echo model repeats its input
    for (const std::uint64_t draft : {std::uint64_t{2}, std::uint64_t{6}, std::uint64_t{16}}) {
      auto got = verify(caches, 32, 32, draft, audio, kPrompt.size());
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->accepted_ids, std::vector<std::int32_t>(draft, 32));
      EXPECT_EQ(got->next_token, 32);
      EXPECT_EQ(got->caches.front().cached_tokens, kPrompt.size() + draft);
    }
    const auto& state = runtime_->state;
    EXPECT_EQ(state.spec_verify_calls, 3U);
    EXPECT_EQ(state.spec_drafted_tokens, 1U + 5U + 15U);
    EXPECT_EQ(state.spec_accepted_tokens, 1U + 5U + 15U);
  }
}

// With "</s>" and "[STREAMING_PAD]" moved, the step confirms the pad id it is given; audio rows
// that carry another token make the echo model predict that token at the chosen draft rows.
TEST_F(SpeculativeTest, AcceptCountsWithMovedSpecialTokens) {
  constexpr std::int32_t kPad = 7;
  constexpr std::int32_t kOther = 200;
  use({QuantMode::Q4, WeightsMode::Echo, /*eos_rank=*/5, /*pad_rank=*/kPad});
  const std::uint64_t position = kPrompt.size();
  struct Case {
    const char* name;
    std::uint64_t draft;
    std::vector<std::int32_t> steered_rows;  // draft rows predicting kOther
    std::uint64_t accepted;                  // k
    std::int32_t next;
  };
  const std::vector<Case> cases = {
      {"[pad, pad, pad, x]", 4, {3}, 3, kOther},
      {"[x, ...]", 4, {0}, 0, kOther},
      {"all pads", 4, {}, 3, kPad},
      {"[pad, x, pad, pad, pad, pad]", 6, {1}, 1, kOther},
      {"[pad, pad, x, x]", 4, {2, 3}, 2, kOther},
  };
  std::uint64_t drafted = 0;
  std::uint64_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::int32_t, std::int32_t>> steer;
    for (const auto row : c.steered_rows) steer.emplace_back(static_cast<std::int32_t>(position) + row, kOther);
    const Array audio = steering_audio(16, steer);
    auto [caches, predicted] = prefill(audio);
    auto got = verify(caches, kPad, kPad, c.draft, audio, position);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->accepted_ids, std::vector<std::int32_t>(c.accepted + 1, kPad));
    EXPECT_EQ(got->next_token, c.next);
    EXPECT_EQ(got->caches.front().cached_tokens, position + c.accepted + 1);
    expect_same_outcome(*got, greedy(clone_all(caches), kPad, kPad, c.draft, audio, position), true);
    drafted += c.draft - 1;
    accepted += c.accepted;
  }
  EXPECT_EQ(runtime_->state.spec_verify_calls, cases.size());
  EXPECT_EQ(runtime_->state.spec_drafted_tokens, drafted);
  EXPECT_EQ(runtime_->state.spec_accepted_tokens, accepted);
}

TEST_F(SpeculativeTest, FailuresChangeNothing) {
  use({});
  const Array audio20 = audio_rows(20, 64);
  auto [caches, predicted] = prefill(audio20);
  struct Case {
    const char* name;
    std::int32_t pending;
    std::uint64_t draft;
    std::uint64_t position;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"draft beyond the audio", 32, 16, 10,
       "speculative verify rows exceed audio embeddings: pos=10, draft=16, audio=20"},
      {"huge draft", 32, std::uint64_t{1} << 62, 10,
       "speculative verify rows exceed audio embeddings: pos=10, draft=4611686018427387904, "
       "audio=20"},
      {"saturating end", 32, 2, ~std::uint64_t{0},
       "speculative verify rows exceed audio embeddings: pos=18446744073709551615, draft=2, "
       "audio=20"},
      {"empty draft", 32, 0, 4, "speculative verify draft must hold at least one token"},
      {"bad pending id", 384, 16, 10, "token id out of range: 384"},
  };
  for (const auto& c : cases) {
    auto got = runtime_->speculative_pad_verify_step(runtime_->state, *embedding_, c.pending, 32, c.draft, 2, audio20,
                                                     caches, kT, 0, c.position, stream_);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
  // A layer count that does not match the caches fails inside the decoder.
  auto mismatch = runtime_->speculative_pad_verify_step(runtime_->state, *embedding_, 32, 32, 4, 3, audio20, caches, kT,
                                                        0, 4, stream_);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "decoder KV cache layer count mismatch: got 2, expected 3");

  const auto& state = runtime_->state;
  EXPECT_EQ(state.spec_verify_calls, 0U);
  EXPECT_EQ(state.spec_drafted_tokens, 0U);
  EXPECT_EQ(state.spec_accepted_tokens, 0U);
  EXPECT_EQ(caches.front().cached_tokens, kPrompt.size());
}

TEST_F(SpeculativeTest, CacheTrimKeepsTheOldestRows) {
  use({});
  const Array audio = audio_rows(6, 64);
  StepResult six = run_rows(*runtime_, input_rows(*runtime_, {1, 2, 3, 4, 5, 6}, audio, 0, stream_), nullptr, 0,
                            std::nullopt, stream_);
  const std::vector<HostCache> before = host_caches(six.caches);
  const auto oldest = [](const std::vector<float>& all, std::size_t rows) {
    std::vector<float> out;
    for (std::size_t head = 0; head < 2; ++head) {
      const auto begin = all.begin() + static_cast<std::ptrdiff_t>(head * 6 * 16);
      out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(rows * 16));
    }
    return out;
  };
  for (const std::uint64_t keep : {std::uint64_t{6}, std::uint64_t{9}, std::uint64_t{4}, std::uint64_t{0}}) {
    SCOPED_TRACE(keep);
    auto caches = clone_all(six.caches);
    ASSERT_TRUE(Model::trim_speculative_decoder_caches(caches, keep, stream_));
    const std::uint64_t kept = std::min<std::uint64_t>(keep, 6);
    const auto after = host_caches(caches);
    for (std::size_t layer = 0; layer < after.size(); ++layer) {
      EXPECT_EQ(after[layer].cached_tokens, kept);
      EXPECT_EQ(after[layer].ring_cursor, kept);
      EXPECT_TRUE(same_bits(after[layer].keys, oldest(before[layer].keys, kept)));
      EXPECT_TRUE(same_bits(after[layer].values, oldest(before[layer].values, kept)));
    }
  }

  struct Case {
    const char* name;
    DecoderKvCache second;
    std::string message;
  };
  const auto zeros = [&](std::vector<std::int32_t> shape) {
    return must(Array::zeros(shape, DType::Float32, stream_), "zeros");
  };
  std::vector<Case> failures;
  failures.push_back({"ring", DecoderKvCache{zeros({1, 2, 4, 16}), zeros({1, 2, 4, 16}), 4, 4, 0},
                      "speculative cache trim requires concat-grown caches"});
  failures.push_back({"3-D", DecoderKvCache{zeros({2, 6, 16}), zeros({2, 6, 16}), 6, 0, 6},
                      "speculative cache trim shape mismatch: [2, 6, 16]"});
  for (auto& c : failures) {
    std::vector<DecoderKvCache> caches;
    caches.push_back(must(six.caches.front().try_clone(), "clone"));
    caches.push_back(std::move(c.second));
    auto trimmed = Model::trim_speculative_decoder_caches(caches, 3, stream_);
    ASSERT_FALSE(trimmed.has_value()) << c.name;
    EXPECT_EQ(trimmed.error().message(), c.message) << c.name;
    EXPECT_EQ(caches.front().cached_tokens, 3U) << c.name;  // cut before the failure
  }
}

TEST_F(SpeculativeTest, TraceLineOnlyWithBothSwitches) {
  use({QuantMode::Q4, WeightsMode::Echo});
  runtime_tests::ScratchDir dir;
  const auto path = dir.path() / "trace.jsonl";
  const Array audio = steering_audio(12, {});
  auto [caches, predicted] = prefill(audio);
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> trace;
    bool written;
  };
  const std::vector<Case> cases = {
      {"both", " " + path.string() + " ", "1", true},
      {"trace only", std::nullopt, "1", false},
      {"file only", path.string(), std::nullopt, false},
      {"trace off", path.string(), "0", false},
      {"blank file", "   ", "true", false},
  };
  const std::string line =
      "{\"verify\":{\"pos\":4,\"pending\":32,\"draft\":4,\"accepted\":3,\"out\":[32, 32, 32, 32],"
      "\"caches\":4}}\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    runtime_tests::EnvGuard file("PARLY_VOXPARLY_TOKEN_HISTOGRAM_FILE", c.file);
    runtime_tests::EnvGuard trace("PARLY_VOXPARLY_SPEC_TRACE", c.trace);
    auto got = verify(caches, 32, 32, 4, audio, kPrompt.size());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(std::filesystem::exists(path), c.written);
    if (c.written) {
      std::ifstream in(path);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, line);
    }
  }
  // Lines are appended, and a trace that cannot be written does not fail the step.
  {
    runtime_tests::EnvGuard file("PARLY_VOXPARLY_TOKEN_HISTOGRAM_FILE", path.string());
    runtime_tests::EnvGuard trace("PARLY_VOXPARLY_SPEC_TRACE", "yes");
    ASSERT_TRUE(verify(caches, 32, 32, 4, audio, kPrompt.size()).has_value());
    ASSERT_TRUE(verify(caches, 32, 32, 4, audio, kPrompt.size()).has_value());
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, line + line);
  }
  {
    runtime_tests::EnvGuard file("PARLY_VOXPARLY_TOKEN_HISTOGRAM_FILE", (dir.path() / "no" / "such").string());
    runtime_tests::EnvGuard trace("PARLY_VOXPARLY_SPEC_TRACE", "1");
    runtime_tests::EnvGuard eval("PARLY_VOXPARLY_SPEC_EVAL_AFTER_TRIM", "1");
    EXPECT_TRUE(verify(caches, 32, 32, 4, audio, kPrompt.size()).has_value());
  }
}

}  // namespace
}  // namespace voxparly::decoder_tests
