// The kernels' instruction-set cap (PARLY_CPU_TARGET): the rule that reads its value, and that a
// cap reaches every later dispatch, also after other code has asked Highway what the CPU supports
// (which in this Highway points the dispatch back at the best target).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <hwy/targets.h>

#include "kernels/cpu_target.h"
#include "kernels/quant.h"
#include "mlx/c/parly/cpu_target.h"

namespace {

using namespace parly::mlxrt::kernels;

TEST(CpuTarget, ValuesReadByTheRule) {
  const std::pair<const char*, std::optional<CpuTarget>> cases[] = {
      {"native", CpuTarget::Native}, {"avx2", CpuTarget::Avx2}, {" AVX2\n", CpuTarget::Avx2},
      {"Scalar", CpuTarget::Scalar}, {"", std::nullopt},        {"avx512", std::nullopt},
      {"avx 2", std::nullopt},       {"sse4", std::nullopt},    {"\xff", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(cpu_target_from(text), expected) << "'" << text << "'";
  EXPECT_EQ(mlx_parly_set_cpu_target("avx512"), 1);
  EXPECT_EQ(mlx_parly_set_cpu_target(nullptr), 1);
}

// One 4-bit product of a random matrix, on whatever target the dispatch picks now.
std::vector<float> product() {
  constexpr int64_t kRows = 64, kK = 1024, kGroup = 64;
  std::mt19937 rng(5);
  std::vector<uint32_t> packed(kRows * kK / 8);
  for (auto& w : packed) w = rng();
  std::uniform_real_distribution<float> s(0.001f, 0.05f), b(-0.4f, 0.1f), u(-1.0f, 1.0f);
  std::vector<float> scales(kRows * kK / kGroup), biases(scales.size()), x(kK), out(kRows);
  for (auto& v : scales) v = s(rng);
  for (auto& v : biases) v = b(rng);
  for (auto& v : x) v = u(rng);
  const Q4Matrix w{packed.data(), scales.data(), biases.data(), ScaleType::Float32, kRows, kK, kGroup};
  q4_matmul_t(x.data(), 1, w, out.data());
  return out;
}

// The product with the dispatch held to one target, as the per-target tests hold it.
std::vector<float> product_on(int64_t target) {
  hwy::SetSupportedTargetsForTest(target);
  auto out = product();
  hwy::SetSupportedTargetsForTest(0);
  return out;
}

TEST(CpuTarget, ACapHoldsForEveryLaterDispatch) {
  const std::string before = mlx_parly_cpu_target();
  const bool has_avx2 = (hwy::SupportedTargets() & HWY_AVX2) != 0;
  struct Case {
    const char* cap;
    int64_t target;  // what the dispatch must pick under the cap
    bool runs;
  };
  const Case cases[] = {{"avx2", HWY_AVX2, has_avx2}, {"scalar", HWY_STATIC_TARGET, true}};
  for (const Case& c : cases) {
    if (!c.runs) continue;
    SCOPED_TRACE(c.cap);
    const auto expected = product_on(c.target);
    ASSERT_EQ(mlx_parly_set_cpu_target(c.cap), 0);
    EXPECT_EQ(std::string(mlx_parly_cpu_target()), c.cap);
    EXPECT_EQ(std::string(mlx_parly_kernel_instruction_set()), hwy::TargetName(c.target));
    for (int ask = 0; ask < 2; ++ask) {
      // Asking what the CPU supports must not undo the cap.
      if (ask == 1) (void)hwy::SupportedTargets();
      const auto out = product();
      EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), out.size() * sizeof(float))) << "ask " << ask;
    }
  }
  ASSERT_EQ(mlx_parly_set_cpu_target(before.c_str()), 0);
  EXPECT_EQ(std::string(mlx_parly_cpu_target()), before);
}

}  // namespace
