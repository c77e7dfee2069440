// The kernels' per-row addend on the paths the C entry cannot reach: several 4-bit matrices
// whose group sizes differ (each then runs as its own call) and every row count of the shared
// dispatch. Each output must be the plain product plus the addend, bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "kernels/quant.h"
#include "kernels_support.h"

namespace parly::mlxrt::kernels {
namespace {

using test::random_values;
using Q4 = test::RandomQ4;

TEST(QuantAddend, ManyMatricesOfDifferentGroupSizes) {
  const int64_t k = 512;
  for (const int64_t m : {int64_t{1}, int64_t{3}, int64_t{20}}) {
    SCOPED_TRACE(m);
    Q4 a(40, k, 64, 1), b(24, k, 32, 2), c(36, k, 64, 3);
    const std::vector<Q4Matrix> ws = {a.m, b.m, c.m};
    const auto x = random_values(m * k, 4);
    const auto add_a = random_values(40, 5), add_c = random_values(36, 6);
    const std::vector<const float*> addends = {add_a.data(), nullptr, add_c.data()};
    std::vector<std::vector<float>> got(3);
    std::vector<float*> outs;
    for (size_t i = 0; i < 3; ++i) {
      got[i].assign(m * ws[i].rows, std::numeric_limits<float>::quiet_NaN());
      outs.push_back(got[i].data());
    }
    q4_matmul_t_many_add(x.data(), m, ws, addends, outs);
    for (size_t i = 0; i < 3; ++i) {
      std::vector<float> want(m * ws[i].rows);
      q4_matmul_t(x.data(), m, ws[i], want.data());
      if (addends[i]) {
        for (int64_t r = 0; r < m; ++r)
          for (int64_t n = 0; n < ws[i].rows; ++n) want[r * ws[i].rows + n] += addends[i][n];
      }
      EXPECT_EQ(0, std::memcmp(got[i].data(), want.data(), want.size() * sizeof(float))) << "matrix " << i;
    }
  }
}

}  // namespace
}  // namespace parly::mlxrt::kernels
