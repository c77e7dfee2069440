// Many copies in one call: every byte of every block lands where a plain memcpy would put it,
// whether the blocks are empty, tiny, or large enough to be cut into pieces for the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mlx/c/parly/copy_blocks.h"
#include "runtime_support.h"

namespace {

TEST(CopyBlocks, CopiesEveryBlockWholeAndLeavesTheRestAlone) {
  // Sizes around the split into pieces (64 KiB) and a few megabytes, as a cache of held keys.
  const std::vector<std::size_t> sizes = {
      0, 1, 7, 4096, (64u << 10) - 1, 64u << 10, (64u << 10) + 3, 1u << 20, (3u << 20) + 5};
  std::vector<std::vector<std::uint8_t>> src, dst;
  std::vector<mlx_parly_copy_block> blocks;
  std::uint32_t state = 12345;
  for (std::size_t size : sizes) {
    std::vector<std::uint8_t> s(size);
    for (auto& b : s) {
      state = state * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(state >> 24);
    }
    src.push_back(std::move(s));
    // One guard byte on either side of each destination.
    dst.emplace_back(size + 2, std::uint8_t{0xA5});
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    blocks.push_back({dst[i].data() + 1, src[i].data(), sizes[i]});
  }
  ASSERT_EQ(mlx_parly_copy_blocks(blocks.data(), blocks.size()), 0);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(dst[i].front(), 0xA5);
    EXPECT_EQ(dst[i].back(), 0xA5);
    EXPECT_TRUE(std::equal(src[i].begin(), src[i].end(), dst[i].begin() + 1));
  }
}

TEST(CopyBlocks, NothingToCopyIsFine) {
  EXPECT_EQ(mlx_parly_copy_blocks(nullptr, 0), 0);
  mlx_parly_copy_block empty{nullptr, nullptr, 0};
  EXPECT_EQ(mlx_parly_copy_blocks(&empty, 1), 0);
}

class CopyBlocksErrors : public rt_test::RuntimeTest {};

// A missing list or address is reported, and no copy of the call is made.
TEST_F(CopyBlocksErrors, NullAddressesAreReportedNotCopied) {
  EXPECT_NE(mlx_parly_copy_blocks(nullptr, 2), 0);
  std::uint8_t src[4] = {1, 2, 3, 4};
  std::uint8_t dst[4] = {};
  const mlx_parly_copy_block blocks[] = {{dst, src, 4}, {nullptr, src, 4}};
  EXPECT_NE(mlx_parly_copy_blocks(blocks, 2), 0);
  EXPECT_EQ(dst[0], 0);
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_NE(errors_[1].find("null address"), std::string::npos) << errors_[1];
}

}  // namespace
