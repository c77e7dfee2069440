// The decoder's key/value caches on generated tiny models: a prefill equals the same rows fed one
// at a time, multi-row calls against a cache equal single steps (with and without a mask window),
// ring caches equal concatenation caches over the same attended tokens, and the window trim.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decoder_test_support.h"

namespace voxparly::decoder_tests {
namespace {

using parly_tools::QuantMode;

// The id 32 stands at positions 3 and 4, so two neighbouring rows share a token and differ in
// position and audio row; a split after 4 rows puts one on either side. The tests cut this list at
// 4 or 5, so it needs more than 5 entries to leave rows for the steps.
const std::vector<std::int32_t> kIds = {1, 17, 250, 32, 32, 99, 300, 5};

// Runs once per quantization mode of the instantiation further down. The runtime and the stream
// come from DecoderRuntimeMembers, built here with the mode, so a test compares two paths through
// one runtime and not one mode with another.
class DecoderCacheTest : public ::testing::TestWithParam<QuantMode>, protected DecoderRuntimeMembers {
 protected:
  // googletest sets the parameter before it constructs the fixture, so GetParam() may be called
  // this early.
  DecoderCacheTest() : DecoderRuntimeMembers({GetParam()}) {}

  // The first `count` ids fed one row at a time from an empty cache; ids and probe rows of
  // every step, and the caches after the last.
  StepResult single_steps(std::size_t count, std::optional<std::uint64_t> ring_window,
                          std::optional<std::uint64_t> trim_to = std::nullopt, std::size_t first = 0,
                          std::vector<DecoderKvCache> start = {}) {
    // `count` is an end index, not a number of steps: first = 5 and count = 8 run rows 5, 6 and 7.
    // With `first` above 0, `start` has to hold the rows before it, and no more than `first` of
    // them, or the unsigned offset below wraps.
    StepResult all;
    std::vector<DecoderKvCache> caches = std::move(start);
    for (std::size_t i = first; i < count; ++i) {
      if (trim_to && !caches.empty()) {
        // The cut comes before the step so that the new row still fits the window: 2 rows kept
        // plus the new one make 3. A first step from an empty start has nothing to cut.
        auto trimmed = Model::left_trim_decoder_caches_to_window(caches, *trim_to, stream_);
        // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not
        // compile in a function returning a StepResult.
        EXPECT_TRUE(trimmed.has_value());
      }
      const Array row = input_rows(*runtime_, {kIds[i]}, audio_, i, stream_);
      const std::uint64_t cached = caches.empty() ? 0 : caches.front().cached_tokens;
      // The offset makes up for rows the cache has lost, so that offset plus cached rows is i
      // again. An uncut concatenation cache has cached == i and offset 0; at i = 5 with the cache
      // cut to 2 rows the offset is 3. While there is no cache, the null pointer makes the call a
      // prefill of one row.
      StepResult step = run_rows(*runtime_, row, caches.empty() ? nullptr : &caches, i - cached, ring_window, stream_);
      all.ids.insert(all.ids.end(), step.ids.begin(), step.ids.end());
      all.probe.insert(all.probe.end(), step.probe.begin(), step.probe.end());
      // The next step has to continue from the caches this one returned, since a step leaves the
      // caches it was given as they were.
      caches = std::move(step.caches);
    }
    all.caches = std::move(caches);
    return all;
  }

  // Twelve rows for eight ids, so position 7, the last one used, still has an audio row of its
  // own.
  Array audio_ = audio_rows(12, 64);
};

TEST_P(DecoderCacheTest, PrefillEqualsSingleStepsBitForBit) {
  const Array rows = input_rows(*runtime_, kIds, audio_, 0, stream_);
  const StepResult prefill = run_rows(*runtime_, rows, nullptr, 0, std::nullopt, stream_);
  // Eight calls: the first without a cache, the other seven against the caches of the call before.
  const StepResult steps = single_steps(kIds.size(), std::nullopt);

  EXPECT_EQ(prefill.ids, steps.ids);
  // The probe has 16 logits per row, 128 for the 8 rows. Asserting the size first keeps two empty
  // probes from passing as equal.
  ASSERT_EQ(prefill.probe.size(), kIds.size() * 16);
  EXPECT_TRUE(same_bits(prefill.probe, steps.probe))
      << "probe logits differ at " << first_difference(prefill.probe, steps.probe);
  expect_same_caches(host_caches(prefill.caches), host_caches(steps.caches), "caches");
  for (const auto& cache : prefill.caches) {
    EXPECT_EQ(cache.cached_tokens, kIds.size());
    // A ring_capacity of 0 marks a cache that grows by concatenation. Its cursor has no slot to
    // point at and equals the row count.
    EXPECT_EQ(cache.ring_cursor, kIds.size());
    EXPECT_EQ(cache.ring_capacity, 0U);
  }
}

TEST_P(DecoderCacheTest, RowsAgainstACacheEqualSingleSteps) {
  // Four rows of prefill, then the other four as one block against the cache.
  const std::vector<std::int32_t> head(kIds.begin(), kIds.begin() + 4);
  const std::vector<std::int32_t> tail(kIds.begin() + 4, kIds.end());
  const StepResult prefill =
      run_rows(*runtime_, input_rows(*runtime_, head, audio_, 0, stream_), nullptr, 0, std::nullopt, stream_);

  struct Case {
    const char* name;
    std::optional<std::uint64_t> mask_window;
  };
  // Window 3 is narrower than the rows held and hides some of them. Window 50 exceeds the 8 rows,
  // so its result has to equal that of an uncut cache.
  for (const Case& c :
       {Case{"no mask window", std::nullopt}, Case{"mask window 3", 3}, Case{"mask window wider than context", 50}}) {
    SCOPED_TRACE(c.name);
    // The setting lives in the runtime's state, so it also holds during the reference steps. With
    // window 3 those see 2 cached rows and 1 new one, which the window does not narrow further.
    runtime_->state.speculative_decoder_window = c.mask_window;
    std::vector<DecoderKvCache> start;
    // The cases share one prefill, so each works on clones; the reference steps below use up the
    // list they are given.
    for (const auto& cache : prefill.caches) start.push_back(must(cache.try_clone(), "clone"));
    const StepResult block =
        run_rows(*runtime_, input_rows(*runtime_, tail, audio_, 4, stream_), &start, 0, std::nullopt, stream_);

    // The reference: single steps whose cache is cut to the window's other rows first, as a
    // windowed decode does.
    std::vector<DecoderKvCache> reference_start;
    for (const auto& cache : prefill.caches) {
      reference_start.push_back(must(cache.try_clone(), "clone"));
    }
    std::optional<std::uint64_t> trim;
    // Window 3 gives a trim of 2: at i = 4 the four cached rows are cut to rows 2 and 3, and the
    // step's offset becomes 2. Window 50 gives 49 and cuts nothing. A window of 0 cannot be
    // listed, because the unsigned subtraction would wrap.
    if (c.mask_window) trim = *c.mask_window - 1;
    const StepResult steps = single_steps(kIds.size(), std::nullopt, trim, 4, std::move(reference_start));

    EXPECT_EQ(block.ids, steps.ids);
    EXPECT_TRUE(same_bits(block.probe, steps.probe))
        << "probe logits differ at " << first_difference(block.probe, steps.probe);
    // The block's caches keep every row; the given caches are untouched.
    EXPECT_EQ(block.caches.front().cached_tokens, kIds.size());
    EXPECT_EQ(start.front().cached_tokens, 4U);
    // A mask hides rows without removing them: under window 3 the block ends with 8 cached rows
    // and the reference with 3, so their caches cannot be compared.
    if (!c.mask_window) {
      expect_same_caches(host_caches(block.caches), host_caches(steps.caches), "caches");
    }
  }
}

// Eight rows do not fill 16 slots, so the ring does not wrap and slot order stays time order. That
// is what lets this test ask for equal bits.
TEST_P(DecoderCacheTest, RingAtLeastTheContextEqualsConcatenation) {
  const std::vector<std::int32_t> head(kIds.begin(), kIds.begin() + 5);
  StepResult concat_prefill =
      run_rows(*runtime_, input_rows(*runtime_, head, audio_, 0, stream_), nullptr, 0, std::nullopt, stream_);
  StepResult ring_prefill =
      run_rows(*runtime_, input_rows(*runtime_, head, audio_, 0, stream_), nullptr, 0, 16, stream_);
  EXPECT_EQ(ring_prefill.ids, concat_prefill.ids);
  EXPECT_TRUE(same_bits(ring_prefill.probe, concat_prefill.probe));
  for (const auto& cache : ring_prefill.caches) {
    EXPECT_EQ(cache.ring_capacity, 16U);
    EXPECT_EQ(cache.cached_tokens, 5U);
    EXPECT_EQ(cache.ring_cursor, 5U);
    // Axis 2 counts slots, not filled rows: the ring has its full 16 from the prefill on although
    // 5 are in use. Only cached_tokens tells how many are filled.
    EXPECT_EQ(cache.keys.shape()[2], 16);
  }

  // The prefill caches are moved into the steps, so anything to be checked on them has to come
  // before this point.
  const StepResult concat_steps =
      single_steps(kIds.size(), std::nullopt, std::nullopt, 5, std::move(concat_prefill.caches));
  const StepResult ring_steps = single_steps(kIds.size(), 16, std::nullopt, 5, std::move(ring_prefill.caches));
  EXPECT_EQ(ring_steps.ids, concat_steps.ids);
  EXPECT_TRUE(same_bits(ring_steps.probe, concat_steps.probe))
      << "probe logits differ at " << first_difference(ring_steps.probe, concat_steps.probe);
  for (const auto& cache : ring_steps.caches) {
    EXPECT_EQ(cache.cached_tokens, kIds.size());
    EXPECT_EQ(cache.ring_cursor, kIds.size());
  }
}

// A ring smaller than the context attends the newest tokens, like a concatenation cache cut to
// the window before every step. Slot order differs from time order, so the sums may round
// differently; the tokens must agree.
TEST_P(DecoderCacheTest, SmallRingSlidesOverTheNewestTokens) {
  constexpr std::uint64_t kWindow = 3;
  const std::vector<std::int32_t> head(kIds.begin(), kIds.begin() + 5);
  StepResult ring_prefill =
      run_rows(*runtime_, input_rows(*runtime_, head, audio_, 0, stream_), nullptr, 0, kWindow, stream_);
  for (const auto& cache : ring_prefill.caches) {
    EXPECT_EQ(cache.ring_capacity, 5U);  // a prefill longer than the window sizes the ring
    // Five rows in five slots bring the cursor to 5 % 5 = 0, back at the slot of the oldest row.
    EXPECT_EQ(cache.ring_cursor, 0U);
  }
  StepResult concat_prefill =
      run_rows(*runtime_, input_rows(*runtime_, head, audio_, 0, stream_), nullptr, 0, std::nullopt, stream_);

  const StepResult ring_steps = single_steps(kIds.size(), kWindow, std::nullopt, 5, std::move(ring_prefill.caches));
  // Two cached rows plus the new one equal the three rows the ring attends. Both runs cover rows 5
  // to 7, so 48 probe values are compared below.
  const StepResult window_steps =
      single_steps(kIds.size(), std::nullopt, kWindow - 1, 5, std::move(concat_prefill.caches));
  EXPECT_EQ(ring_steps.ids, window_steps.ids);
  EXPECT_LT(max_abs_difference(ring_steps.probe, window_steps.probe), 1e-3F);
  for (const auto& cache : ring_steps.caches) {
    // The steps bring the ring from the 5 slots of the prefill down to the window's 3.
    EXPECT_EQ(cache.ring_capacity, kWindow);
    EXPECT_EQ(cache.cached_tokens, kWindow);
  }
}

// The smallest window: the step attends nothing but its own row, so none of the five cached rows
// may survive it, yet they still count towards its position.
TEST_P(DecoderCacheTest, RingOfOneAfterALongerPrefill) {
  const std::vector<std::int32_t> head(kIds.begin(), kIds.begin() + 5);
  StepResult prefill = run_rows(*runtime_, input_rows(*runtime_, head, audio_, 0, stream_), nullptr, 0, 1, stream_);
  for (const auto& cache : prefill.caches) {
    EXPECT_EQ(cache.ring_capacity, 5U);
    EXPECT_EQ(cache.cached_tokens, 5U);
    EXPECT_EQ(cache.ring_cursor, 0U);
  }
  const Array row = input_rows(*runtime_, {kIds[5]}, audio_, 5, stream_);
  // Offset 0, because the five cached rows already put this row at position 5.
  const StepResult step = run_rows(*runtime_, row, &prefill.caches, 0, 1, stream_);
  for (const auto& cache : step.caches) {
    EXPECT_EQ(cache.ring_capacity, 1U);
    EXPECT_EQ(cache.cached_tokens, 1U);
    EXPECT_EQ(cache.ring_cursor, 0U);
    EXPECT_EQ(cache.keys.shape()[2], 1);
  }
  // Layer 0's key depends only on the row and its position: the single slot holds the new
  // token's key, the same as the last row of a concatenation step.
  auto concat_prefill =
      run_rows(*runtime_, input_rows(*runtime_, head, audio_, 0, stream_), nullptr, 0, std::nullopt, stream_);
  const StepResult concat_step = run_rows(*runtime_, row, &concat_prefill.caches, 0, std::nullopt, stream_);
  const Stream& s = stream_;
  // Takes row 5 of the 6 on axis 2, for both heads and all 16 columns: [1, 2, 1, 16], the shape of
  // the one-slot ring. Deeper layers cannot be compared this way, since their input has passed
  // through attention that saw 1 row in one run and 6 in the other.
  const std::int32_t start[] = {0, 0, 5, 0};
  const std::int32_t stop[] = {1, 2, 6, 16};
  const std::int32_t strides[] = {1, 1, 1, 1};
  const Array last_key = must(concat_step.caches[0].keys.slice(start, stop, strides, s), "slice");
  EXPECT_TRUE(same_bits(host_values(step.caches[0].keys), host_values(last_key)));
}

// These names become part of the test names, so googletest needs them unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Quant, DecoderCacheTest, ::testing::Values(QuantMode::Q4, QuantMode::Mxfp8),
                         [](const auto& info) { return std::string(quant_name(info.param)); });

// ---- Failures ----

class DecoderAttentionErrorsTest : public ::testing::Test, protected DecoderRuntimeMembers {
 protected:
  DecoderAttentionErrorsTest() : DecoderRuntimeMembers({}) {}

  Array zeros(std::vector<std::int32_t> shape) { return must(Array::zeros(shape, DType::Float32, stream_), "zeros"); }
  // Shapes and token count are taken as given even when they contradict each other, which the
  // failing cases rely on. Zeros will do as contents because the checks look at shapes and counts.
  DecoderKvCache cache(std::vector<std::int32_t> k_shape, std::vector<std::int32_t> v_shape, std::uint64_t tokens,
                       std::uint64_t capacity = 0) {
    // The cursor follows the rule of real caches: the token count without a ring, otherwise tokens
    // % capacity, so 2 tokens in 4 slots give 2 and 4 give 0.
    return DecoderKvCache{zeros(k_shape), zeros(v_shape), tokens, capacity, capacity == 0 ? tokens : tokens % capacity};
  }
  std::string attention_error(TestRuntime& runtime, const Array& hidden, const DecoderKvCache* c,
                              std::optional<std::uint64_t> ring, std::uint64_t offset = 0) {
    // Runs layer 0 alone. The callee takes the offset before the ring window, this helper the
    // other way round, so the two are easy to swap.
    auto out =
        runtime.decoder_attention_output_from_hidden_with_cache(runtime.state, 0, hidden, c, offset, ring, stream_);
    return out ? std::string("(no error)") : out.error().message();
  }
};

TEST_F(DecoderAttentionErrorsTest, ShapeAndCacheChecks) {
  const Array audio = audio_rows(4, 64);
  const Array one = input_rows(*runtime_, {3}, audio, 0, stream_);
  const Array two = input_rows(*runtime_, {3, 4}, audio, 0, stream_);
  const DecoderKvCache ring = cache({1, 2, 4, 16}, {1, 2, 4, 16}, 2, 4);
  const DecoderKvCache concat = cache({1, 2, 2, 16}, {1, 2, 2, 16}, 2);
  const DecoderKvCache wrong_heads = cache({1, 3, 2, 16}, {1, 3, 2, 16}, 2);
  const DecoderKvCache too_few_rows = cache({1, 2, 2, 16}, {1, 2, 2, 16}, 3);
  const DecoderKvCache unequal = cache({1, 2, 2, 16}, {1, 2, 3, 16}, 2);
  const DecoderKvCache three_d = cache({2, 2, 16}, {2, 2, 16}, 2);
  // A ring that claims 4 slots but holds 3 would be written out of bounds.
  const DecoderKvCache short_ring = cache({1, 2, 3, 16}, {1, 2, 3, 16}, 3, 4);

  struct Case {
    const char* name;
    const Array* hidden;
    const DecoderKvCache* cache;
    std::optional<std::uint64_t> ring;
    std::uint64_t offset;
    std::string message;
  };
  // The cases below hold pointers, so their arrays and caches need names and have to outlive the
  // loop.
  const Array three_d_hidden = zeros({1, 1, 64});
  // Two rows are refused on either sign of a ring: a capacity in the cache or a window in the
  // call. Positions have to fit a signed 32-bit integer, whose maximum is 2147483647. One row at
  // 2147483648 is out; two rows from 2147483647 fail through the second, but the message names the
  // first.
  const std::vector<Case> cases = {
      {"hidden not 2-D", &three_d_hidden, nullptr, std::nullopt, 0, "decoder hidden shape mismatch: [1, 1, 64]"},
      {"two rows against a ring", &two, &ring, std::nullopt, 0,
       "cached decoder attention expects one token, got hidden shape [2, 64]"},
      {"two rows with a ring window", &two, &concat, 4, 0,
       "cached decoder attention expects one token, got hidden shape [2, 64]"},
      {"cache head count", &one, &wrong_heads, std::nullopt, 0,
       "decoder KV cache shape mismatch: k=[1, 3, 2, 16], v=[1, 3, 2, 16], tokens=2"},
      {"cache shorter than its tokens", &one, &too_few_rows, std::nullopt, 0,
       "decoder KV cache shape mismatch: k=[1, 2, 2, 16], v=[1, 2, 2, 16], tokens=3"},
      {"keys and values differ", &one, &unequal, std::nullopt, 0,
       "decoder KV cache shape mismatch: k=[1, 2, 2, 16], v=[1, 2, 3, 16], tokens=2"},
      {"cache not 4-D", &one, &three_d, std::nullopt, 0,
       "decoder KV cache shape mismatch: k=[2, 2, 16], v=[2, 2, 16], tokens=2"},
      {"ring without its slots", &one, &short_ring, 4, 0,
       "decoder KV cache shape mismatch: k=[1, 2, 3, 16], v=[1, 2, 3, 16], tokens=3"},
      {"position beyond the rotation", &one, nullptr, std::nullopt, 2147483648ULL,
       "decoder rotary position out of range: 2147483648"},
      {"last row beyond the rotation", &two, nullptr, std::nullopt, 2147483647ULL,
       "decoder rotary position out of range: 2147483647"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attention_error(*runtime_, *c.hidden, c.cache, c.ring, c.offset), c.message) << c.name;
  }
  // Two rows against a concatenation cache without a ring window are fine.
  EXPECT_EQ(attention_error(*runtime_, two, &concat, std::nullopt), "(no error)");
}

TEST_F(DecoderAttentionErrorsTest, HeadLayoutFromTheConfiguration) {
  const Array audio = audio_rows(1, 64);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> head_dim, n_heads, n_kv_heads;
    std::string message;
  };
  // The projections are 64 wide for queries and 32 for keys. A head_dim of 12 fails since 4 x 12 =
  // 48 is not 64. Four heads alone are enough: 64 / 4 = 16 per head and 32 / 16 = 2 key/value
  // heads both divide evenly.
  const std::vector<Case> cases = {
      {"head_dim 0", 0, 4, 2,
       "invalid decoder attention dims: q_dim=64, k_dim=32, n_heads=4, n_kv_heads=2, head_dim=0"},
      {"head_dim 12", 12, 4, 2,
       "decoder attention shape mismatch: q_dim=64, k_dim=32, n_heads=4, n_kv_heads=2, "
       "head_dim=12"},
      // 128 wide heads do not fit a 64 wide projection.
      {"nothing configured", std::nullopt, std::nullopt, std::nullopt,
       "invalid decoder attention dims: q_dim=64, k_dim=32, n_heads=0, n_kv_heads=0, "
       "head_dim=128"},
      {"heads only", std::nullopt, 4, std::nullopt, "(no error)"},
  };
  for (const auto& c : cases) {
    // A copy, so that the fixture's summary keeps its head layout for the next case; the runtime
    // below is built from the changed one.
    config::ModelConfigSummary summary = model_.summary;
    summary.head_dim = c.head_dim;
    summary.n_heads = c.n_heads;
    summary.n_kv_heads = c.n_kv_heads;
    TestRuntime runtime(model_.weights, model_.config, model_.tokenizer, summary);
    const Array row = input_rows(runtime, {3}, audio, 0, stream_);
    EXPECT_EQ(attention_error(runtime, row, nullptr, std::nullopt), c.message) << c.name;
  }
}

TEST_F(DecoderAttentionErrorsTest, LayerCountChecksComeBeforeAnyWork) {
  const Array hidden = zeros({1, 64});
  {
    // A runtime of its own, because weights_loaded() proves the order of the checks only on one
    // that has not loaded before.
    auto fresh = runtime_tests::runtime_for(model_);
    auto out = fresh->decoder_layers_logits_from_hidden_with_cache(fresh->state, 0, hidden, nullptr, 6, 0, std::nullopt,
                                                                   false, stream_);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "decoder layer_count must be greater than zero");
    EXPECT_FALSE(fresh->weights_loaded());
  }
  {
    auto fresh = runtime_tests::runtime_for(model_);
    std::vector<DecoderKvCache> one_short;
    // One cache for a call over two layers.
    one_short.push_back(cache({1, 2, 1, 16}, {1, 2, 1, 16}, 1));
    auto out = fresh->decoder_layers_logits_arrays_from_hidden_with_cache(fresh->state, 2, hidden, one_short, 6, 0,
                                                                          std::nullopt, stream_);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "decoder KV cache layer count mismatch: got 1, expected 2");
    EXPECT_FALSE(fresh->weights_loaded());
  }
}

// ---- Window trim and cache evaluation ----

TEST_F(DecoderAttentionErrorsTest, LeftTrimKeepsTheNewestRows) {
  const Array audio = audio_rows(6, 64);
  const StepResult prefill = run_rows(*runtime_, input_rows(*runtime_, {1, 2, 3, 4, 5, 6}, audio, 0, stream_), nullptr,
                                      0, std::nullopt, stream_);
  // Copied to the host before the loop, as the untrimmed reference for the four windows.
  const std::vector<HostCache> before = host_caches(prefill.caches);
  // Rows [from, 6) of every head of a host copy [1, 2, 6, 16].
  const auto newest = [](const std::vector<float>& all, std::size_t from) {
    std::vector<float> out;
    for (std::size_t head = 0; head < 2; ++head) {
      for (std::size_t row = from; row < 6; ++row) {
        // Heads lie one after the other, 6 rows of 16 values each: head 1, row 2 starts at (1 x 6
        // + 2) x 16 = 128.
        const auto begin = all.begin() + static_cast<std::ptrdiff_t>((head * 6 + row) * 16);
        out.insert(out.end(), begin, begin + 16);
      }
    }
    return out;
  };
  // Windows equal to and wider than the 6 rows must keep them all; 4 and 1 cut. The trim works in
  // place, so each window starts from fresh clones.
  for (const std::uint64_t window : {std::uint64_t{6}, std::uint64_t{10}, std::uint64_t{4}, std::uint64_t{1}}) {
    SCOPED_TRACE(window);
    std::vector<DecoderKvCache> caches;
    for (const auto& c : prefill.caches) caches.push_back(must(c.try_clone(), "clone"));
    ASSERT_TRUE(Model::left_trim_decoder_caches_to_window(caches, window, stream_));
    const std::uint64_t kept = std::min<std::uint64_t>(window, 6);
    const std::vector<HostCache> after = host_caches(caches);
    for (std::size_t layer = 0; layer < after.size(); ++layer) {
      EXPECT_EQ(after[layer].cached_tokens, kept);
      EXPECT_EQ(after[layer].ring_cursor, kept);
      // Window 4 keeps rows 2 to 5 of both heads. A cut at the wrong end would leave the right
      // counts but fail here.
      EXPECT_TRUE(same_bits(after[layer].keys, newest(before[layer].keys, 6 - kept)));
      EXPECT_TRUE(same_bits(after[layer].values, newest(before[layer].values, 6 - kept)));
    }
    ASSERT_TRUE(Model::eval_decoder_caches(caches));
  }
  // An empty list is a success, not an error.
  EXPECT_TRUE(Model::eval_decoder_caches({}));
}

TEST_F(DecoderAttentionErrorsTest, LeftTrimFailures) {
  struct Case {
    const char* name;
    std::vector<DecoderKvCache> caches;
    std::string message;
  };
  // Filled by push_back, which can move the cache lists in; an initializer list would have to copy
  // them.
  std::vector<Case> cases;
  {
    std::vector<DecoderKvCache> list;
    // A valid cache stands first in both cases, so the failure comes when one layer has already
    // been cut from 6 rows to 4.
    list.push_back(cache({1, 2, 6, 16}, {1, 2, 6, 16}, 6));
    list.push_back(cache({1, 2, 4, 16}, {1, 2, 4, 16}, 4, 4));
    cases.push_back(
        {"ring after a concatenation cache", std::move(list), "window emulation requires concat-grown caches"});
  }
  {
    std::vector<DecoderKvCache> list;
    list.push_back(cache({1, 2, 6, 16}, {1, 2, 6, 16}, 6));
    list.push_back(cache({2, 6, 16}, {2, 6, 16}, 6));
    cases.push_back({"3-D arrays", std::move(list), "window emulation shape mismatch: [2, 6, 16]"});
  }
  for (auto& c : cases) {
    auto trimmed = Model::left_trim_decoder_caches_to_window(c.caches, 4, stream_);
    ASSERT_FALSE(trimmed.has_value()) << c.name;
    EXPECT_EQ(trimmed.error().message(), c.message) << c.name;
    // The cache before the failing one stays trimmed.
    EXPECT_EQ(c.caches[0].cached_tokens, 4U) << c.name;
    EXPECT_EQ(c.caches[0].keys.shape()[2], 4) << c.name;
  }
}

// ---- Dropping the streaming decoder state ----

TEST(DecoderCacheInvalidation, CountsOnlyWhenStateWasDroppedAndAlwaysRecordsTheEvent) {
  struct Case {
    const char* name;
    bool realtime;
    bool native;
    std::uint64_t resets_before;
    std::uint64_t resets_after;
  };
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  // The counter rises by one per call that dropped something, also when both states were held. At
  // the largest 64-bit value it stays put instead of wrapping to 0.
  const std::vector<Case> cases = {
      {"nothing held", false, false, 3, 3},
      {"streaming state", true, false, 3, 4},
      {"native state", false, true, 0, 1},
      {"both", true, true, 0, 1},
      {"saturated counter", true, false, kMax, kMax},
  };
  for (const auto& c : cases) {
    // Built without model files: dropping the state needs no weights.
    TestRuntime runtime(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    auto& state = runtime.state;
    if (c.realtime) state.realtime_decoder_cache.emplace();
    if (c.native) state.native_decoder_cache.emplace();
    state.decoder_cache_resets = c.resets_before;
    runtime.invalidate_realtime_decoder_cache(runtime.state, "final_reset_after_decode");
    EXPECT_FALSE(state.realtime_decoder_cache.has_value()) << c.name;
    EXPECT_FALSE(state.native_decoder_cache.has_value()) << c.name;
    EXPECT_EQ(state.decoder_cache_resets, c.resets_after) << c.name;
    EXPECT_EQ(state.decoder_cache_last_event, "final_reset_after_decode") << c.name;
  }
}

}  // namespace
}  // namespace voxparly::decoder_tests
