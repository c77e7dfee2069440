// The allocator's figures: active memory follows live arrays, freed buffers go to the cache up
// to its limit and are reused, clearing empties the cache, a period without reuse frees a
// block, and the peak records the high mark.
#include <gtest/gtest.h>

#include "mlx/c/parly/cache_periods.h"
#include "runtime/allocator.h"
#include "runtime_support.h"

namespace rt_test {
namespace {

size_t active() {
  size_t v = 0;
  EXPECT_EQ(mlx_get_active_memory(&v), 0);
  return v;
}
size_t cache() {
  size_t v = 0;
  EXPECT_EQ(mlx_get_cache_memory(&v), 0);
  return v;
}
size_t peak() {
  size_t v = 0;
  EXPECT_EQ(mlx_get_peak_memory(&v), 0);
  return v;
}

constexpr size_t kMiB = size_t{1} << 20;

Arr megabyte() {
  const int shape[] = {static_cast<int>(kMiB / 4)};
  Arr a;
  Stream s;
  EXPECT_EQ(mlx_zeros(a.out(), shape, 1, MLX_FLOAT32, s.get()), 0);
  return a;
}

class RuntimeMemory : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(mlx_set_cache_limit(&saved_limit_, size_t{1} << 40), 0);
    ASSERT_EQ(mlx_clear_cache(), 0);
  }
  void TearDown() override {
    size_t ignored;
    mlx_set_cache_limit(&ignored, saved_limit_);
    RuntimeTest::TearDown();
  }
  size_t saved_limit_ = 0;
};

TEST_F(RuntimeMemory, FiguresFollowArraysAndTheCache) {
  const size_t base = active();
  EXPECT_EQ(cache(), 0u);
  {
    Arr a = megabyte();
    EXPECT_EQ(active(), base + kMiB);
    EXPECT_GE(peak(), base + kMiB);
    Arr view;
    const int shape[] = {512, -1};
    ASSERT_EQ(mlx_reshape(view.out(), a.get(), shape, 2, stream_.get()), 0);
    EXPECT_EQ(active(), base + kMiB);  // a view allocates nothing
  }
  EXPECT_EQ(active(), base);
  EXPECT_EQ(cache(), kMiB);
  {
    Arr again = megabyte();  // served from the cache
    EXPECT_EQ(active(), base + kMiB);
    EXPECT_EQ(cache(), 0u);
  }
  EXPECT_EQ(cache(), kMiB);
  ASSERT_EQ(mlx_clear_cache(), 0);
  EXPECT_EQ(cache(), 0u);
  EXPECT_EQ(active(), base);
}

TEST_F(RuntimeMemory, BlocksNotTakenAgainWithinAPeriodAreFreed) {
  const int half_shape[] = {static_cast<int>(kMiB / 8)};
  const auto half_megabyte = [&] {
    Arr a;
    EXPECT_EQ(mlx_zeros(a.out(), half_shape, 1, MLX_FLOAT32, stream_.get()), 0);
    return a;
  };
  {
    Arr a = megabyte();
    Arr b = half_megabyte();
  }
  EXPECT_EQ(cache(), kMiB + kMiB / 2);
  // Cached during this period: kept at its end.
  ASSERT_EQ(mlx_parly_release_unreused_cache(), 0);
  EXPECT_EQ(cache(), kMiB + kMiB / 2);
  // The next period takes the megabyte again (and gives it back); the half block sits unused.
  { Arr again = megabyte(); }
  ASSERT_EQ(mlx_parly_release_unreused_cache(), 0);
  EXPECT_EQ(cache(), kMiB);
  // A period in which nothing is taken frees the rest.
  ASSERT_EQ(mlx_parly_release_unreused_cache(), 0);
  EXPECT_EQ(cache(), 0u);
  // Blocks freed afterwards are cached and served as before.
  { Arr a = megabyte(); }
  EXPECT_EQ(cache(), kMiB);
  const size_t base = active();
  Arr reused = megabyte();
  EXPECT_EQ(cache(), 0u);
  EXPECT_EQ(active(), base + kMiB);
}

TEST_F(RuntimeMemory, CacheLimitIsHonoured) {
  size_t previous = 0;
  ASSERT_EQ(mlx_set_cache_limit(&previous, kMiB + kMiB / 2), 0);
  EXPECT_EQ(previous, size_t{1} << 40);
  {
    Arr a = megabyte();
    Arr b = megabyte();
    Arr c = megabyte();
  }
  EXPECT_LE(cache(), kMiB + kMiB / 2);
  EXPECT_EQ(cache(), kMiB);
  // Lowering the limit trims what is already cached; zero keeps nothing.
  ASSERT_EQ(mlx_set_cache_limit(&previous, 0), 0);
  EXPECT_EQ(previous, kMiB + kMiB / 2);
  EXPECT_EQ(cache(), 0u);
  { Arr a = megabyte(); }
  EXPECT_EQ(cache(), 0u);
}

TEST_F(RuntimeMemory, CacheKeepsTheNewestBlocks) {
  size_t previous = 0;
  ASSERT_EQ(mlx_set_cache_limit(&previous, 2 * kMiB), 0);
  const int small_shape[] = {static_cast<int>(kMiB / 8)};  // half a MiB
  {
    Arr half;
    ASSERT_EQ(mlx_zeros(half.out(), small_shape, 1, MLX_FLOAT32, stream_.get()), 0);
    Arr a = megabyte();
    Arr b = megabyte();
    half = Arr();  // cached first, so evicted first
    a = Arr();
    b = Arr();
  }
  EXPECT_EQ(cache(), 2 * kMiB);
  const size_t base = active();
  Arr half;
  ASSERT_EQ(mlx_zeros(half.out(), small_shape, 1, MLX_FLOAT32, stream_.get()), 0);
  EXPECT_EQ(cache(), 2 * kMiB);  // no half-MiB block was left to reuse
  EXPECT_EQ(active(), base + kMiB / 2);
}

TEST_F(RuntimeMemory, PeakResetsToTheActiveFigure) {
  {
    Arr a = megabyte();
    Arr b = megabyte();
  }
  const size_t high = peak();
  EXPECT_GE(high, 2 * kMiB);
  ASSERT_EQ(mlx_reset_peak_memory(), 0);
  EXPECT_EQ(peak(), active());
  EXPECT_NE(mlx_get_peak_memory(nullptr), 0);
  EXPECT_EQ(errors_.size(), 1u);
}

TEST(RuntimeAllocator, CapacityRoundsToInterchangeableSizes) {
  using parly::mlxrt::Allocator;
  const std::pair<size_t, size_t> cases[] = {
      {0, 0}, {1, 64}, {64, 64}, {65, 128}, {16383, 16384}, {16385, 20480}, {kMiB, kMiB}, {kMiB + 1, kMiB + 4096},
  };
  for (auto [in, out] : cases) EXPECT_EQ(Allocator::capacity(in), out) << in;
}

}  // namespace
}  // namespace rt_test
