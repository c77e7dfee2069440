// The gated feed-forward in one call must give, bit for bit, the gate and up products followed by
// the down projection of their activations, for every row count (a decode step, a streaming
// chunk, a long input cut into tiles) and for layouts the fast path does not take.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "kernels/quant.h"
#include "kernels_support.h"

namespace parly::mlxrt::kernels {
namespace {

using test::random_values;
using Q4 = test::RandomQ4;

TEST(QuantFeedForward, EqualsTheProductsAndTheActivatedDownProjection) {
  struct Case {
    int64_t m, k, hidden, out, group, down_group;
    bool bfloat16, addend;
  };
  const Case cases[] = {
      {8, 256, 512, 192, 64, 64, true, true},    // a streaming chunk, each thread's own input
      {2, 128, 256, 64, 32, 64, false, false},   // gate/up groups of 32, down groups of 64
      {3, 256, 384, 72, 128, 32, false, true},   // wide gate/up groups, narrow down groups
      {70, 1280, 512, 96, 64, 64, true, true},   // a long input, cut into tiles of rows
      {20, 64, 65536, 32, 64, 64, false, true},  // a wide hidden layer, run in slices of rows
      {1, 256, 512, 64, 64, 64, false, true},    // one row: the two calls
      {4, 256, 480, 64, 64, 48, false, true},    // down groups the fast layout cannot take
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "m " << c.m << " k " << c.k << " hidden " << c.hidden << " groups " << c.group
                                    << "/" << c.down_group);
    const Q4 w1(c.hidden, c.k, c.group, 11, c.bfloat16), w3(c.hidden, c.k, c.group, 12);
    const Q4 w2(c.out, c.hidden, c.down_group, 13, c.bfloat16);
    const auto x = random_values(c.m * c.k, 14);
    const auto addend = random_values(c.out, 15);
    const float* add = c.addend ? addend.data() : nullptr;

    std::vector<float> gate(c.m * c.hidden), up(c.m * c.hidden), want(c.m * c.out);
    const Q4Matrix ws[] = {w1.m, w3.m};
    float* const outs[] = {gate.data(), up.data()};
    q4_matmul_t_many(x.data(), c.m, ws, outs);
    q4_matmul_t_silu(gate.data(), up.data(), c.m, w2.m, add, want.data());

    // Twice: the second call finds the first one's scratch and task lists.
    for (int round = 0; round < 2; ++round) {
      std::vector<float> got(c.m * c.out, std::numeric_limits<float>::quiet_NaN());
      q4_feed_forward(x.data(), c.m, w1.m, w3.m, w2.m, add, got.data());
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(float))) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace parly::mlxrt::kernels
