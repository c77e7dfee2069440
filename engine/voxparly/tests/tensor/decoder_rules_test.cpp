// The decoder's host-side rules: head layout, the multi-row mask, ring slot bookkeeping, the
// sinusoidal time embedding and the memo keys.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tensor/voxparly/decoder_math.h"

namespace voxparly {
namespace {

using config::ModelConfigSummary;
using decoder_math::AttentionDims;
using decoder_math::KeyRange;
using decoder_math::RingStep;
using decoder_math::SlotRange;

// An empty optional means "not configured", which the cases below keep apart from a configured
// zero. The other fields stay at their defaults.
ModelConfigSummary summary_with(std::optional<std::uint64_t> head_dim, std::optional<std::uint64_t> n_heads,
                                std::optional<std::uint64_t> n_kv_heads) {
  ModelConfigSummary s;
  s.head_dim = head_dim;
  s.n_heads = n_heads;
  s.n_kv_heads = n_kv_heads;
  return s;
}

// A missing head_dim comes from q_dim / n_heads when heads are configured, else it is 128. Missing
// head counts then follow by dividing q_dim and k_dim by head_dim.
TEST(DecoderAttentionDims, ConfiguredValuesWinAndGapsFollowFromWidths) {
  struct Case {
    const char* name;
    std::optional<ModelConfigSummary> summary;
    std::int32_t q_dim;
    std::int32_t k_dim;
    AttentionDims expected;
  };
  // Expected values read head_dim, heads, key/value heads. "heads only" gives 64 / 4 = 16, then 32
  // / 16 = 2. A configured zero is kept and must not become a divisor: zero heads leave head_dim
  // at 128, and a head_dim of zero gives zero for both counts. A head_dim of -1 also gives zero
  // counts, not -64 and -32.
  const std::vector<Case> cases = {
      {"no summary", std::nullopt, 4096, 1024, {128, 32, 8}},
      {"all configured", summary_with(16, 4, 2), 64, 32, {16, 4, 2}},
      {"heads only", summary_with(std::nullopt, 4, std::nullopt), 64, 32, {16, 4, 2}},
      {"nothing configured", summary_with(std::nullopt, std::nullopt, std::nullopt), 384, 256, {128, 3, 2}},
      // Not a multiple of 128: the caller's shape check rejects 1 x 128 != 200.
      {"width not a multiple", summary_with(std::nullopt, std::nullopt, std::nullopt), 200, 128, {128, 1, 1}},
      {"zero heads configured", summary_with(std::nullopt, 0, std::nullopt), 256, 128, {128, 0, 1}},
      {"zero head_dim configured", summary_with(0, std::nullopt, std::nullopt), 64, 32, {0, 0, 0}},
      // 2^32 + 16 read as signed 32-bit is 16; 2^32 - 1 is -1.
      {"wrapped head_dim", summary_with((std::uint64_t{1} << 32) + 16, std::nullopt, std::nullopt), 64, 32, {16, 4, 2}},
      {"negative after wrap", summary_with(0xFFFFFFFFull, std::nullopt, std::nullopt), 64, 32, {-1, 0, 0}},
      {"heads of -1", summary_with(std::nullopt, 0xFFFFFFFFull, std::nullopt), 64, 32, {-64, -1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoder_math::attention_dims(c.summary, c.q_dim, c.k_dim), c.expected) << c.name;
  }
}

TEST(DecoderAttentionDims, RopeBaseAndScale) {
  EXPECT_EQ(decoder_math::rope_base(std::nullopt), 1000000.0F);
  ModelConfigSummary s;
  // A summary without rope_theta has to give the same base as no summary at all.
  EXPECT_EQ(decoder_math::rope_base(s), 1000000.0F);
  s.rope_theta = 10000.0F;
  EXPECT_EQ(decoder_math::rope_base(s), 10000.0F);
  // The scale is 1 / sqrt(head_dim), so 16 gives exactly 0.25.
  EXPECT_EQ(decoder_math::attention_scale(16), 0.25F);
  EXPECT_EQ(decoder_math::attention_scale(128), std::pow(128.0F, -0.5F));
}

// Row r ends its range at keys - rows + r + 1, just past its own key, and starts it one window
// earlier, clamped at 0. With 3 rows, 13 keys and window 4, row 0 ends at 13 - 3 + 0 + 1 = 11 and
// starts at 7.
TEST(DecoderMask, RowsSeeCausalRangesLimitedByTheWindow) {
  struct Case {
    const char* name;
    std::uint64_t rows;
    std::uint64_t keys;
    std::optional<std::uint64_t> window;
    std::vector<KeyRange> expected;
  };
  const std::vector<Case> cases = {
      // Three rows against ten cached tokens.
      {"no window", 3, 13, std::nullopt, {{0, 11}, {0, 12}, {0, 13}}},
      {"window 4", 3, 13, 4, {{7, 11}, {8, 12}, {9, 13}}},
      {"window wider than context", 3, 13, 100, {{0, 11}, {0, 12}, {0, 13}}},
      {"window 1 sees itself", 2, 5, 1, {{3, 4}, {4, 5}}},
      {"window 0 counts as none", 2, 5, 0, {{0, 4}, {0, 5}}},
      {"no cached rows", 3, 3, std::nullopt, {{0, 1}, {0, 2}, {0, 3}}},
  };
  for (const auto& c : cases) {
    for (std::uint64_t r = 0; r < c.rows; ++r) {
      EXPECT_EQ(decoder_math::visible_keys(c.rows, c.keys, r, c.window), c.expected[r]) << c.name << " row " << r;
    }
    const std::vector<float> mask = decoder_math::multi_row_mask(c.rows, c.keys, c.window);
    // Fatal on a mismatch, because the loops below index the mask by r * keys + k.
    ASSERT_EQ(mask.size(), c.rows * c.keys) << c.name;
    for (std::uint64_t r = 0; r < c.rows; ++r) {
      for (std::uint64_t k = 0; k < c.keys; ++k) {
        const bool visible = k >= c.expected[r].lo && k < c.expected[r].hi;
        const float value = mask[r * c.keys + k];
        if (visible) {
          EXPECT_EQ(value, 0.0F) << c.name << " row " << r << " key " << k;
        } else {
          // The sign is checked too, since isinf also accepts +infinity, which would favour a
          // hidden key once added to the scores.
          EXPECT_TRUE(std::isinf(value) && value < 0) << c.name << " row " << r << " key " << k;
        }
      }
    }
  }
}

// A step re-lays the storage when the capacity differs from the window; otherwise it only picks
// the slot to write and moves the cursor, which wraps to 0 after the last slot.
TEST(DecoderRing, SlotBookkeeping) {
  struct Case {
    const char* name;
    // Capacity 0 marks a concatenation cache; there stored equals cached. In a ring stored equals
    // the capacity, even while fewer tokens are cached.
    std::uint64_t cached, capacity, cursor, stored, window;
    // Values read: new capacity, whether the ring is re-laid, tokens kept, source slot ranges
    // oldest first, the half-open range written, next cursor, tokens cached afterwards. Kept
    // counts the token about to be overwritten, so a full ring of 4 keeps 4 and still ends with 4.
    RingStep expected;
  };
  // In "relay of a wrapped ring" the newest three tokens lie in slots 4, 0 and 1, so two ranges
  // are needed: {4, 5} and {0, 2}. Copied in that order they fill slots 0 to 2, and the new token
  // then overwrites slot 0, leaving the cursor at 1.
  const std::vector<Case> cases = {
      // A five-slot ring from a five-row prefill, then window 1: one slot, the new token in
      // slot 0, cursor 0.
      {"relay to one slot", 5, 5, 0, 5, 1, {1, true, 1, {{4, 5}}, 0, 1, 0, 1}},
      {"full ring, cursor at the end", 4, 4, 3, 4, 4, {4, false, 4, {}, 3, 4, 0, 4}},
      {"full ring, cursor inside", 4, 4, 1, 4, 4, {4, false, 4, {}, 1, 4, 2, 4}},
      {"filling ring writes at its count", 2, 4, 2, 4, 4, {4, false, 2, {}, 2, 3, 3, 3}},
      {"filling ring becomes full", 3, 4, 3, 4, 4, {4, false, 3, {}, 3, 4, 0, 4}},
      // A six-row prefill ring (cursor 0) re-laid to three slots keeps the newest tokens 3..5
      // (slots 3..5), oldest first; the new token replaces the oldest of them (slot 0).
      {"relay keeps the newest tokens", 6, 6, 0, 6, 3, {3, true, 3, {{3, 6}}, 0, 3, 1, 3}},
      // A full ring whose oldest token is in slot 2: time order is slots 2, 3, 4, 0, 1.
      {"relay of a wrapped ring", 5, 5, 2, 5, 3, {3, true, 3, {{4, 5}, {0, 2}}, 0, 3, 1, 3}},
      {"relay to a wider ring", 3, 3, 0, 3, 8, {8, true, 3, {{0, 3}}, 3, 4, 4, 4}},
      {"concatenation cache into a ring", 10, 0, 10, 10, 4, {4, true, 4, {{6, 10}}, 0, 4, 1, 4}},
      {"empty concatenation cache", 0, 0, 0, 0, 2, {2, true, 0, {}, 0, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoder_math::plan_ring_step(c.cached, c.capacity, c.cursor, c.stored, c.window), c.expected) << c.name;
  }
}

TEST(DecoderTimeEmbedding, SinusoidsCosinesFirst) {
  // Width 1 has no cosine/sine pair, so only the zero of the odd last place remains.
  EXPECT_EQ(decoder_math::sinusoidal_embedding(1, 7), std::vector<float>{0.0F});
  EXPECT_TRUE(decoder_math::sinusoidal_embedding(0, 7).empty());
  // A negative width must give an empty result and not reach a size as a huge unsigned number.
  EXPECT_TRUE(decoder_math::sinusoidal_embedding(-3, 7).empty());
  // At time 0 each cosine is 1 and each sine 0, which shows the cosines fill the first half.
  EXPECT_EQ(decoder_math::sinusoidal_embedding(6, 0), (std::vector<float>{1, 1, 1, 0, 0, 0}));

  // Odd width: the last value stays 0. half = 2, frequencies 1 and 10000^-0.5 = 0.01.
  const std::vector<float> e = decoder_math::sinusoidal_embedding(5, 6);
  // Fatal, because the elements are read by index below.
  ASSERT_EQ(e.size(), 5U);
  EXPECT_FLOAT_EQ(e[0], std::cos(6.0F));
  EXPECT_FLOAT_EQ(e[1], std::cos(0.06F));
  EXPECT_FLOAT_EQ(e[2], std::sin(6.0F));
  EXPECT_FLOAT_EQ(e[3], std::sin(0.06F));
  EXPECT_EQ(e[4], 0.0F);
}

TEST(DecoderMemoKeys, KeyedByLayerWidthDelayAndType) {
  using parly_mlx::DType;
  const std::string a = decoder_math::ada_multiplier_key(1, 64, 6, DType::Float32);
  // The prefix keeps the two kinds of entry apart even when layer, width, delay and type all
  // agree.
  EXPECT_EQ(decoder_math::folded_ffn_norm_key(1, 64, 6, DType::Float32), "folded_ffn_norm:" + a);
  // Each of the first four differs from the base key in one part. The last guards the boundary
  // between layer and width: 16 and 4 would run together as "164", just like 1 and 64, if the key
  // had no separator.
  const std::vector<std::string> others = {
      decoder_math::ada_multiplier_key(0, 64, 6, DType::Float32),
      decoder_math::ada_multiplier_key(1, 32, 6, DType::Float32),
      decoder_math::ada_multiplier_key(1, 64, 7, DType::Float32),
      decoder_math::ada_multiplier_key(1, 64, 6, DType::BFloat16),
      decoder_math::ada_multiplier_key(16, 4, 6, DType::Float32),
  };
  for (const auto& other : others) EXPECT_NE(a, other);
}

}  // namespace
}  // namespace voxparly
