// The Atkinson dithering on small buffers with exact pixels, its keys and file names, and the two
// caches.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "parly_app_testing/temp_home.h"
#include "parly_ui/onboarding/dither.h"

namespace {

using namespace parly::ui;

std::vector<std::uint8_t> greys(const std::vector<int>& values, std::uint8_t alpha = 255) {
  std::vector<std::uint8_t> out;
  for (int v : values) {
    const auto p = static_cast<std::uint8_t>(v);
    out.insert(out.end(), {p, p, p, alpha});
  }
  return out;
}

std::vector<int> reds(const std::vector<std::uint8_t>& pixels) {
  std::vector<int> out;
  for (std::size_t i = 0; i < pixels.size(); i += 4) out.push_back(pixels[i]);
  return out;
}

TEST(DitherTest, LevelsBelowThreeGiveTwoAndFourGiveThirds) {
  for (int levels : {0, 1, 2}) {
    auto pixels = greys({0, 100, 140, 255});
    atkinsonDitherRGBA(pixels.data(), 4, 1, {levels, 0, 0});
    EXPECT_EQ(reds(pixels), (std::vector<int>{0, 0, 255, 255})) << levels;
  }
  auto pixels = greys({0, 80, 180, 255});
  atkinsonDitherRGBA(pixels.data(), 4, 1, {4, 0, 0});
  EXPECT_EQ(reds(pixels), (std::vector<int>{0, 85, 170, 255}));
}

TEST(DitherTest, ErrorFlowsOnlyToNeighboursThatExist) {
  // 1 x 1: plain quantisation.
  auto one = greys({100});
  atkinsonDitherRGBA(one.data(), 1, 1, {2, 0, 1});
  EXPECT_EQ(reds(one), std::vector<int>{0});
  // A 3 x 3 field of 0.4: (0,0) passes 0.05 to its five existing neighbours and (1,0) 0.05625 to
  // its five, so (2,0) and (0,1) reach 0.50625 and turn white; their negative error keeps the
  // rest black, and (2,2) gets none from (2,0), which has no pixel two rows below.
  auto field = greys(std::vector<int>(9, 102));  // 0.4
  atkinsonDitherRGBA(field.data(), 3, 3, {2, 0, 1});
  EXPECT_EQ(reds(field), (std::vector<int>{0, 0, 255, 255, 0, 0, 0, 255, 0}));
  // Spread 0: no diffusion at all.
  auto flat = greys(std::vector<int>(9, 102));
  atkinsonDitherRGBA(flat.data(), 3, 3, {2, 0, 0});
  EXPECT_EQ(reds(flat), std::vector<int>(9, 0));
  // Bias shifts before quantising.
  auto biased = greys({102});
  atkinsonDitherRGBA(biased.data(), 1, 1, {2, 0.2, 1});
  EXPECT_EQ(reds(biased), std::vector<int>{255});
}

TEST(DitherTest, TransparencyKeepsAlphaAndPassesNoError) {
  // A transparent pixel between two greys stays 0,0,0,0 and takes no error; the white pixel's
  // error (-0.027) still reaches the pixel after it, which falls below the half.
  std::vector<std::uint8_t> pixels{200, 200, 200, 255, 9, 9, 9, 0, 120, 120, 120, 255};
  atkinsonDitherRGBA(pixels.data(), 3, 1, {2, 0, 1});
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 255}));
  // Half transparent white (premultiplied 128): luminance 1, written back premultiplied.
  std::vector<std::uint8_t> half{128, 128, 128, 128};
  atkinsonDitherRGBA(half.data(), 1, 1, {2, 0, 1});
  EXPECT_EQ(half, (std::vector<std::uint8_t>{128, 128, 128, 128}));
}

TEST(DitherTest, KeysAndFileNames) {
  EXPECT_EQ(ditherFullKey("dither-v2-1.2.0", "left", {4, -0.05, 0.97}), "dither-v2-1.2.0|left|L4|B-0.050|S0.970");
  EXPECT_EQ(ditherFileName("dither-v2-1.2.0|left|L4|B-0.050|S0.970"), "dither-v2-1.2.0_left_L4_B-0.050_S0.970.png");
  EXPECT_EQ(ditherFileName("a/b c|d"), "a_b_c_d.png");
  std::vector<std::string> biases;
  for (const auto& request : onboardingWarmUpRequests()) {
    if (request.image == "look_up") biases.push_back(ditherFullKey("v", request.key, request.tuning));
  }
  EXPECT_EQ(biases,
            (std::vector<std::string>{"v|wink-look_up-v0|L6|B-0.138|S0.970", "v|wink-look_up-v1|L6|B-0.113|S0.970",
                                      "v|wink-look_up-v2|L6|B-0.088|S0.970", "v|wink-look_up-v3|L6|B-0.062|S0.970"}));
}

TEST(DitherTest, OneComputationPerKeyAndTuningThenTheDiskServes) {
  parly_app_testing::TempHome home;
  QImage source(4, 4, QImage::Format_RGBA8888);
  source.fill(QColor(100, 100, 100));
  const int before = ImageDither::computationsForTesting();
  const QImage first = ImageDither::atkinson(source, {2, 0, 1}, "probe");
  ImageDither::atkinson(source, {2, 0, 1}, "probe");
  EXPECT_EQ(ImageDither::computationsForTesting(), before + 1);
  ImageDither::atkinson(source, {4, 0, 1}, "probe");
  EXPECT_EQ(ImageDither::computationsForTesting(), before + 2);
  ImageDither::waitForDiskWritesForTesting();
  const auto file =
      *ImageDither::diskDir() / ditherFileName(ditherFullKey(ImageDither::cacheVersion(), "probe", {2, 0, 1}));
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
  ImageDither::clearMemoryCacheForTesting();
  const QImage fromDisk = ImageDither::atkinson(source, {2, 0, 1}, "probe");
  EXPECT_EQ(ImageDither::computationsForTesting(), before + 2);
  EXPECT_EQ(fromDisk, first);
  // Without a key nothing is cached.
  ImageDither::atkinson(source, {2, 0, 1});
  ImageDither::atkinson(source, {2, 0, 1});
  EXPECT_EQ(ImageDither::computationsForTesting(), before + 4);
  ImageDither::clearMemoryCacheForTesting();
}

}  // namespace
