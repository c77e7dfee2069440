// The vector forms of the float16 attention loops against the scalar arithmetic they stand for:
// eight running sums folded by the halving tree for the scores, and a plain ascending sum of
// weighted value rows. Widths cover whole vectors, whole blocks of vectors and ragged ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "native_kernels/attention_rows.h"
#include "native_kernels/q4_rows.h"
#include "native_support.h"

namespace {

namespace nkd = parly::native_kernels::detail;
using native_test::from_half;
using native_test::random_floats;
using native_test::to_half;

TEST(NativeAttentionRows, MatchScalarArithmeticBitForBit) {
  for (const int64_t n : {int64_t{5}, int64_t{8}, int64_t{13}, int64_t{32}, int64_t{37}, int64_t{128}, int64_t{200}}) {
    SCOPED_TRACE("width " + std::to_string(n));
    constexpr int64_t kRows = 9;
    const auto q = random_floats(static_cast<size_t>(n), 1, -3.0f, 3.0f);
    const auto store = to_half(random_floats(static_cast<size_t>(n * kRows), 2, -2.0f, 2.0f));
    const auto weights = random_floats(kRows, 3, 0.0f, 1.0f);
    std::vector<const uint16_t*> rows;
    // Rows in an order unlike memory order, as a ring cache hands them over.
    for (int64_t p = 0; p < kRows; ++p) rows.push_back(store.data() + ((p * 4) % kRows) * n);
    const float scale = 0.37f;

    std::vector<float> scores(kRows);
    nkd::dot_rows_f16(q.data(), rows.data(), kRows, n, scale, scores.data());
    for (int64_t p = 0; p < kRows; ++p) {
      float part[8] = {};
      for (int64_t d = 0; d < n; ++d) part[d % 8] = part[d % 8] + q[d] * from_half(rows[p][d]);
      EXPECT_EQ(scores[p], nkd::tree_sum(part, 8) * scale) << "row " << p;
    }

    std::vector<float> acc(static_cast<size_t>(n), 0.5f), want(acc);
    nkd::weighted_rows_f16(acc.data(), rows.data(), weights.data(), kRows, n);
    for (int64_t p = 0; p < kRows; ++p) {
      for (int64_t i = 0; i < n; ++i) want[i] = want[i] + weights[p] * from_half(rows[p][i]);
    }
    EXPECT_EQ(acc, want);
  }
}

}  // namespace
