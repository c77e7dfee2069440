// The encoder's small decisions, which need no weights: the head layout, the two window readings,
// the sliding mask, the mel window slice, the key/value window store and the embedding store.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "encoder_test_support.h"

namespace voxparly::encoder_tests {
namespace {

using runtime_tests::EnvGuard;
using runtime_tests::ReturningMlxErrors;

// The largest position a 64-bit counter can hold; the saturation cases below start at or just
// under it, so one more step would wrap to 0 if the code added without a check.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Only the fourth constructor argument is ever filled, so tests built on this can call just what
// gets by on configuration and state. Passing nullopt (no summary at all) and passing a summary
// with unset fields are separate cases, and both are tested.
std::unique_ptr<TestRuntime> bare_runtime(std::optional<config::ModelConfigSummary> summary) {
  return std::make_unique<TestRuntime>(std::nullopt, std::nullopt, std::nullopt, std::move(summary));
}

config::ModelConfigSummary summary_with_heads(std::optional<std::uint64_t> n_heads) {
  config::ModelConfigSummary summary;
  summary.n_heads = n_heads;
  return summary;
}

// ---- Head layout ----

struct DimsCase {
  const char* name;
  std::optional<std::uint64_t> configured_heads;
  // Widths of the query, key and value projections, before any split into heads.
  std::int32_t q, k, v;
  // The triple reads as query heads, key heads, head width: 2048 and 512 with 32 heads give {32,
  // 8, 64}, since 2048 / 32 = 64 and 512 / 64 = 8. It is ignored when an error is expected.
  EncoderAttentionDims want;  // ignored when an error is expected
  const char* error;          // nullptr: success
};

// A configured head count is used only if it is nonzero and divides the query width: 20 gives 1280
// / 20 = 64, while 7 leaves a remainder and falls back to the candidates. 32 does not divide 72,
// but 24 does, giving a head width of 3 and 48 / 3 = 16 key heads. Key and value widths are
// checked afterwards against the chosen head width and never lead to another choice: 256 is not a
// multiple of 40, so that case fails instead of trying fewer heads.
TEST(EncoderAttentionDims, HeadCountTable) {
  const DimsCase cases[] = {
      {"unconfigured 1280", std::nullopt, 1280, 1280, 1280, {32, 32, 40}, nullptr},
      {"configured 20 divides", 20, 1280, 1280, 1280, {20, 20, 64}, nullptr},
      {"configured 7 does not divide", 7, 1280, 1280, 1280, {32, 32, 40}, nullptr},
      {"configured 0 is ignored", 0, 1280, 1280, 1280, {32, 32, 40}, nullptr},
      {"configured heads with grouped keys", 32, 2048, 512, 512, {32, 8, 64}, nullptr},
      {"v width plays no part in the choice", std::nullopt, 64, 64, 96, {32, 32, 2}, nullptr},
      {"second candidate", std::nullopt, 72, 48, 48, {24, 16, 3}, nullptr},
      {"keys not whole heads",
       std::nullopt,
       1280,
       256,
       256,
       {},
       "invalid encoder attention dims: q_dim=1280, k_dim=256, v_dim=256, n_heads=32, "
       "head_dim=40"},
      {"only one head fits",
       std::nullopt,
       6,
       3,
       3,
       {},
       "invalid encoder attention dims: q_dim=6, k_dim=3, v_dim=3, n_heads=1, head_dim=6"},
      {"values not whole heads",
       std::nullopt,
       96,
       96,
       50,
       {},
       "invalid encoder attention dims: q_dim=96, k_dim=96, v_dim=50, n_heads=32, head_dim=3"},
      {"zero query width",
       std::nullopt,
       0,
       64,
       64,
       {},
       "invalid encoder attention dims: q_dim=0, k_dim=64, v_dim=64, n_heads=32, head_dim=0"},
      // Zero-width keys or values would make an attention with no heads; refused.
      {"zero key width",
       std::nullopt,
       64,
       0,
       64,
       {},
       "invalid encoder attention dims: q_dim=64, k_dim=0, v_dim=64, n_heads=32, head_dim=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = bare_runtime(summary_with_heads(c.configured_heads));
    auto dims = runtime->encoder_attention_dims(c.q, c.k, c.v);
    if (c.error == nullptr) {
      ASSERT_TRUE(dims.has_value()) << dims.error().message();
      EXPECT_EQ(*dims, c.want);
    } else {
      ASSERT_FALSE(dims.has_value());
      // The message carries the chosen head count and width, so the refused cases pin the choice
      // as well as the refusal: a query width of 6 must have come down to one head of width 6.
      EXPECT_EQ(dims.error().message(), c.error);
    }
  }
}

// A missing summary must lead to the same candidates as a summary without a head count, not to an
// error.
TEST(EncoderAttentionDims, WithoutSummaryUsesCandidates) {
  auto runtime = bare_runtime(std::nullopt);
  auto dims = runtime->encoder_attention_dims(1280, 1280, 1280);
  ASSERT_TRUE(dims.has_value());
  EXPECT_EQ(*dims, (EncoderAttentionDims{32, 32, 40}));
}

// ---- Windows read from the environment ----

TEST(EncoderSlidingWindow, EnvironmentAndConfigurationTable) {
  // Two sources compete here. A variable that parses wins and is raised to at least 1 but not
  // capped, so "+300" stays 300. Otherwise the configured value is held between 1 and 240, so 500
  // becomes 240 and 0 becomes 1. With neither, the window is 240.
  struct Case {
    const char* name;
    std::optional<std::string> env;
    bool has_summary;
    std::optional<std::uint64_t> configured;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"zero with spaces is raised to one", " 0 ", true, 100, 1},
      {"plus sign, above the cap", "+300", true, std::nullopt, 300},
      {"variable wins over configuration", "+300", true, 100, 300},
      {"negative falls back", "-5", true, 100, 100},
      {"letters fall back", "abc", true, 100, 100},
      {"overflow falls back", "99999999999999999999999", true, 100, 100},
      {"configured above the cap", std::nullopt, true, 500, 240},
      {"configured exactly the cap", std::nullopt, true, 240, 240},
      {"configured zero", std::nullopt, true, 0, 1},
      {"configured below the cap", std::nullopt, true, 239, 239},
      {"nothing configured", std::nullopt, true, std::nullopt, 240},
      {"no summary", std::nullopt, false, std::nullopt, 240},
      {"empty value falls back", "", true, 50, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard has to be alive when the window is read below, and its scope is a single case so
    // that one setting does not reach the next.
    EnvGuard env("PARLY_MLX_ENCODER_SLIDING_WINDOW_TOKENS", c.env);
    std::optional<config::ModelConfigSummary> summary;
    if (c.has_summary) {
      // The summary exists even when the configured value is unset, which keeps "nothing
      // configured" apart from "no summary".
      summary.emplace();
      summary->encoder_sliding_window = c.configured;
    }
    EXPECT_EQ(bare_runtime(summary)->encoder_sliding_window(), c.want);
  }
}

// Unlike the sliding window, a value that is too small is not raised to the minimum but dropped
// for the default: "32" is accepted as 32, while "31" and "0" both give 96. Surrounding spaces and
// a plus sign are accepted.
TEST(RealtimeEncoderWindowFrames, EnvironmentTable) {
  struct Case {
    std::optional<std::string> env;
    std::uint64_t want;
  };
  const Case cases[] = {{std::nullopt, 96}, {"31", 96},  {"32", 32},  {"200", 200}, {" 64 ", 64},
                        {"+40", 40},        {"abc", 96}, {"-50", 96}, {"0", 96}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    EnvGuard env("PARLY_VOXPARLY_REALTIME_ENCODER_WINDOW_FRAMES", c.env);
    EXPECT_EQ(Model::realtime_encoder_window_frames(), c.want);
  }
}

// ---- Sliding mask ----

// One text row per query: '0' where the key is visible, '-' where it is masked.
std::vector<std::string> mask_pattern(std::size_t q, std::size_t k, std::uint64_t q0, std::uint64_t k0,
                                      std::uint64_t window) {
  // Query i stands at position q0 + i and key j at k0 + j; the two starts differ once keys are
  // cached from earlier chunks.
  auto mask = Model::build_causal_sliding_mask_with_positions(q, k, q0, k0, window);
  // A gtest ASSERT needs a void function, so the check is an EXPECT followed by an explicit
  // return. The empty result then also fails the caller's comparison.
  EXPECT_TRUE(mask.has_value());
  if (!mask) return {};
  EXPECT_EQ(mask->shape(),
            (std::vector<std::int32_t>{1, 1, static_cast<std::int32_t>(q), static_cast<std::int32_t>(k)}));
  const auto values = host_values(*mask);
  // Cells start as '?' and are overwritten only for exactly zero or negative infinity. A NaN, a
  // positive infinity or a large finite penalty therefore stays '?' and fails the comparison.
  std::vector<std::string> rows(q, std::string(k, '?'));
  for (std::size_t i = 0; i < q; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      const float v = values[i * k + j];
      if (v == 0.0f) {
        rows[i][j] = '0';
      } else if (std::isinf(v) && v < 0) {
        rows[i][j] = '-';
      }
    }
  }
  return rows;
}

// A key is visible when it is not after the query and lies fewer than `window` positions behind
// it. In the first case the queries are at 3 and 4 and the window is 3, so they see keys 1 to 3
// and 2 to 4. In the last case both queries stand at the maximum, because the second cannot go
// higher, and both keys are in reach; a wrapped second query would be at 0 and see neither.
TEST(EncoderSlidingMask, PatternTable) {
  struct Case {
    const char* name;
    std::size_t q, k;
    std::uint64_t q0, k0, window;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"three-wide window after cached keys", 2, 5, 3, 0, 3, {"-000-", "--000"}},
      {"plain causal within the window", 3, 3, 0, 0, 10, {"0--", "00-", "000"}},
      {"window zero acts as one", 2, 2, 0, 0, 0, {"0-", "-0"}},
      {"keys after every query", 1, 3, 0, 5, 4, {"---"}},
      {"keys far behind the window", 1, 2, 100, 0, 50, {"--"}},
      {"positions stop at the maximum", 2, 2, kMax - 1, kMax - 1, 2, {"0-", "00"}},
      {"query position saturates", 2, 2, kMax, kMax - 1, 2, {"00", "00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_pattern(c.q, c.k, c.q0, c.k0, c.window), c.want);
  }
}

// ---- Key/value window store ----

// [1, 1, positions, 1] whose elements are base + position index.
Array position_array(std::int32_t positions, float base) {
  std::vector<float> values(static_cast<std::size_t>(positions));
  // The element equals its position plus the base, so a test can tell from a value which position
  // was kept.
  for (std::int32_t i = 0; i < positions; ++i) values[static_cast<std::size_t>(i)] = base + i;
  const std::int32_t shape[] = {1, 1, positions, 1};
  return std::move(*Array::from_f32_slice(values, shape));
}

// The offset is the absolute position of the first key still held: the given first position plus
// the number of positions dropped. Five positions from 100 in a window of one drop four, so the
// offset is 104 and the held key is 4. When that sum passes the 64-bit range it stays at the
// maximum, while the trimming itself is unaffected.
TEST(StoreEncoderKvWindow, KeepsTheMostRecentPositions) {
  struct Case {
    const char* name;
    std::int32_t positions;
    std::uint64_t window;
    std::uint64_t first;
    std::uint64_t want_length;
    std::uint64_t want_offset;
    float want_first_key;
  };
  const Case cases[] = {
      {"250 positions in a window of 240", 250, 240, 0, 240, 10, 10.0f},
      {"window larger than the positions", 20, 240, 7, 20, 7, 0.0f},
      {"window equal to the positions", 240, 240, 3, 240, 3, 0.0f},
      {"window of one", 5, 1, 100, 1, 104, 4.0f},
      {"offset saturates", 250, 240, kMax - 5, 240, kMax, 10.0f},
  };
  const Stream stream = device_stream();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderKvCache entry;
    const Array keys = position_array(c.positions, 0.0f);
    // The base of 1000 sets values apart from keys, so swapping the two or trimming them
    // differently shows up in the checks below.
    const Array values = position_array(c.positions, 1000.0f);
    ASSERT_TRUE(Model::store_encoder_kv_window(entry, keys, values, c.window, c.first, stream));
    EXPECT_EQ(entry.length, c.want_length);
    EXPECT_EQ(entry.offset, c.want_offset);
    ASSERT_TRUE(entry.keys && entry.values);
    const auto held_keys = host_values(*entry.keys);
    const auto held_values = host_values(*entry.values);
    // The other three dimensions are 1, so the element count is the number of held positions.
    ASSERT_EQ(held_keys.size(), c.want_length);
    EXPECT_EQ(held_keys.front(), c.want_first_key);
    EXPECT_EQ(held_keys.back(), static_cast<float>(c.positions - 1));
    EXPECT_EQ(held_values.front(), 1000.0f + c.want_first_key);
  }
}

TEST(StoreEncoderKvWindow, RefusesMismatchedShapesAndKeepsTheEntry) {
  const Stream stream = device_stream();
  // 24 elements cover the largest shape in the table, 1 * 2 * 3 * 4; smaller shapes take a prefix.
  const std::vector<float> data(24, 1.0f);
  auto make = [&](std::vector<std::int32_t> shape) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return std::move(*Array::from_f32_slice(std::span(data).first(n), shape));
  };
  struct Case {
    const char* name;
    std::vector<std::int32_t> k_shape, v_shape;
    const char* error;
  };
  const Case cases[] = {
      {"different widths",
       {1, 2, 3, 4},
       {1, 2, 3, 2},
       "invalid encoder kv cache shape: k=[1, 2, 3, 4], v=[1, 2, 3, 2]"},
      {"three dimensions", {2, 3, 4}, {2, 3, 4}, "invalid encoder kv cache shape: k=[2, 3, 4], v=[2, 3, 4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderKvCache entry;
    // Marker values that no store of these inputs would produce: if they survive, the refusal came
    // before any part of the entry was written.
    entry.length = 9;
    entry.offset = 4;
    auto stored = Model::store_encoder_kv_window(entry, make(c.k_shape), make(c.v_shape), 240, 0, stream);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message(), c.error);
    EXPECT_FALSE(entry.keys.has_value());
    EXPECT_EQ(entry.length, 9u);
    EXPECT_EQ(entry.offset, 4u);
  }
}

// ---- Embedding store ----

Array rows_of(std::int32_t rows, std::int32_t width, float base) {
  std::vector<float> values(static_cast<std::size_t>(rows) * static_cast<std::size_t>(width));
  // Elements count up in row-major order from the base, so a value identifies both its row and its
  // column.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = base + static_cast<float>(i);
  const std::int32_t shape[] = {rows, width};
  return std::move(*Array::from_f32_slice(values, shape));
}

class EmbeddingStoreTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each one starts with an empty store. A loop
  // inside a single test shares this runtime and has to reset it if it appends rows.
  std::unique_ptr<TestRuntime> runtime_ = bare_runtime(config::ModelConfigSummary{});
  Stream stream_ = device_stream();

  RuntimeDecodeState& state() { return runtime_->state; }
  // For appends that must succeed; a test that expects a failure calls the runtime directly.
  void append(const Array& rows) {
    auto appended = runtime_->append_realtime_audio_embeddings(runtime_->state, rows, stream_);
    ASSERT_TRUE(appended.has_value()) << appended.error().message();
  }
};

// In segmented mode each append adds one segment without joining, and the recorded shape covers
// all of them: 3 + 2 rows give {5, 1280}. Rows of another width cannot share a store, so the
// append of width 1024 discards the five old rows and counts only its own two, in the shape and in
// the pending tokens.
TEST_F(EmbeddingStoreTest, SegmentsGrowAndAWidthChangeStartsOver) {
  switches::ScopedEngineSwitches switches(ingest_switches(true, /*segmented=*/true));
  append(rows_of(3, 1280, 0.0f));
  append(rows_of(2, 1280, 0.0f));
  EXPECT_EQ(state().audio_embedding_shape, (std::vector<std::int32_t>{5, 1280}));
  EXPECT_EQ(state().audio_embedding_segments.size(), 2u);
  EXPECT_EQ(state().audio_embedding_pending_tokens, 5u);
  EXPECT_FALSE(state().audio_embeddings.has_value());

  // A decoder state built over the old rows must not survive the width change.
  state().realtime_decoder_cache.emplace();
  // The check below is relative to this count, so it holds whatever earlier appends did to the
  // counter and demands exactly one reset.
  const std::uint64_t resets_before = state().decoder_cache_resets;
  append(rows_of(2, 1024, 0.0f));
  EXPECT_EQ(state().audio_embedding_shape, (std::vector<std::int32_t>{2, 1024}));
  EXPECT_EQ(state().audio_embedding_segments.size(), 1u);
  EXPECT_EQ(state().audio_embedding_pending_tokens, 2u);
  EXPECT_FALSE(state().realtime_decoder_cache.has_value());
  EXPECT_EQ(state().decoder_cache_last_event, "audio_embedding_dim_changed");
  EXPECT_EQ(state().decoder_cache_resets, resets_before + 1);
}

TEST_F(EmbeddingStoreTest, WidthChangeAlsoDropsAMaterialisedArray) {
  switches::ScopedEngineSwitches switches(ingest_switches(true, /*segmented=*/true));
  // The array and its shape are set by hand, as a pair, to give a store held as one array instead
  // of segments. The width change has to clear that form too, or four rows of width 8 would remain
  // beside the new row of width 16.
  state().audio_embeddings = rows_of(4, 8, 0.0f);
  state().audio_embedding_shape = {4, 8};
  append(rows_of(1, 16, 0.0f));
  EXPECT_FALSE(state().audio_embeddings.has_value());
  EXPECT_EQ(state().audio_embedding_shape, (std::vector<std::int32_t>{1, 16}));
}

TEST_F(EmbeddingStoreTest, NothingToAppendChangesNothing) {
  for (const bool segmented : {true, false}) {
    SCOPED_TRACE(segmented ? "segmented" : "concatenated");
    switches::ScopedEngineSwitches switches(ingest_switches(true, segmented));
    // Two kinds of nothing: a matrix with no rows, and a one-dimensional array that has six
    // elements but no row layout. Both must succeed and leave the store alone, and the width 1280
    // of the empty matrix must not be recorded.
    const std::int32_t empty_shape[] = {0, 1280};
    auto empty = Array::zeros(empty_shape, DType::Float32, stream_);
    ASSERT_TRUE(empty.has_value());
    const std::int32_t flat_shape[] = {6};
    auto flat = Array::zeros(flat_shape, DType::Float32, stream_);
    ASSERT_TRUE(flat.has_value());
    append(*empty);
    append(*flat);
    EXPECT_TRUE(state().audio_embedding_shape.empty());
    EXPECT_TRUE(state().audio_embedding_segments.empty());
    EXPECT_FALSE(state().audio_embeddings.has_value());
    EXPECT_EQ(state().audio_embedding_pending_tokens, 0u);
  }
}

TEST_F(EmbeddingStoreTest, ConcatenatedModeJoinsRowsInOrder) {
  for (const bool eval_each_append : {false, true}) {
    SCOPED_TRACE(eval_each_append ? "evaluated each append" : "lazy");
    auto values = ingest_switches(true, /*segmented=*/false);
    values.eval_realtime_audio_embeddings_each_append = eval_each_append;
    switches::ScopedEngineSwitches switches(values);
    // Both rounds use the same runtime. Without the reset the second would append to the first
    // round's five rows and end with ten.
    runtime_->reset_realtime_state(runtime_->state);
    append(rows_of(3, 4, 0.0f));
    append(rows_of(2, 4, 100.0f));
    EXPECT_EQ(state().audio_embedding_shape, (std::vector<std::int32_t>{5, 4}));
    EXPECT_TRUE(state().audio_embedding_segments.empty());
    ASSERT_TRUE(state().audio_embeddings.has_value());
    const auto rows = host_values(*state().audio_embeddings);
    ASSERT_EQ(rows.size(), 20u);
    // Three rows of four fill elements 0 to 11, so element 12 is the first of the second append
    // (100) and element 19 its last (100 + 7).
    EXPECT_EQ(rows[11], 11.0f);
    EXPECT_EQ(rows[12], 100.0f);
    EXPECT_EQ(rows[19], 107.0f);
  }
}

TEST_F(EmbeddingStoreTest, ConcatenatedModeWidthMismatchFailsAndKeepsTheStore) {
  // Has to be in place before the append that fails, since the MLX error must come back as a
  // result for the checks below to run.
  ReturningMlxErrors returning;
  switches::ScopedEngineSwitches switches(ingest_switches(true, /*segmented=*/false));
  append(rows_of(3, 4, 0.0f));
  // A width change is an error in this mode, whereas segmented mode starts over. The rows go
  // straight to MLX's concatenation, which cannot join widths 4 and 8.
  auto appended = runtime_->append_realtime_audio_embeddings(runtime_->state, rows_of(2, 8, 0.0f), stream_);
  ASSERT_FALSE(appended.has_value());
  // Only the operation's name is matched, because the rest of the text comes from MLX.
  EXPECT_NE(appended.error().message().find("mlx_concatenate"), std::string::npos) << appended.error().message();
  // The recorded shape and the array are checked separately: a failed join must leave both at
  // three rows, or they would disagree on the next append.
  EXPECT_EQ(state().audio_embedding_shape, (std::vector<std::int32_t>{3, 4}));
  ASSERT_TRUE(state().audio_embeddings.has_value());
  EXPECT_EQ(state().audio_embeddings->shape(), (std::vector<std::int32_t>{3, 4}));
}

TEST_F(EmbeddingStoreTest, SegmentedModeEvaluatesEachAppendWhenAsked) {
  auto values = ingest_switches(true, /*segmented=*/true);
  // Evaluating at once must not change what is stored: still one segment, with its eight elements
  // starting at 5 and the shape {2, 4}.
  values.eval_realtime_audio_embeddings_each_append = true;
  switches::ScopedEngineSwitches switches(values);
  append(rows_of(2, 4, 5.0f));
  ASSERT_EQ(state().audio_embedding_segments.size(), 1u);
  const auto rows = host_values(state().audio_embedding_segments.front());
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows.front(), 5.0f);
  EXPECT_EQ(state().audio_embedding_shape, (std::vector<std::int32_t>{2, 4}));
}

}  // namespace
}  // namespace voxparly::encoder_tests
