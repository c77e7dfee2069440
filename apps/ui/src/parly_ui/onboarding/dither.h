// The onboarding artwork's dotted grey look: Atkinson error diffusion to a few grey levels, and
// the results kept in memory and in a cache folder per application version, so an image is
// computed once per version and key. Callable from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include <QImage>

namespace parly::ui {

struct DitherTuning {
  int levels = 4;     // grey levels counting black and white; below 3: two
  double bias = 0;    // added to every value before quantising
  double spread = 1;  // factor on the diffused error; 0: plain quantisation

  bool operator==(const DitherTuning&) const = default;
};

// Dithers a buffer of premultiplied RGBA bytes (row after row, left to right) in place, with
// 32-bit float working values. Transparent pixels stay 0,0,0,0 and take no error.
void atkinsonDitherRGBA(std::uint8_t* pixels, int width, int height, const DitherTuning& tuning);

// "<version>|<key>|L<levels>|B<bias %.3f>|S<spread %.3f>".
std::string ditherFullKey(std::string_view cacheVersion, std::string_view cacheKey, const DitherTuning& tuning);
// The full key with "/", "|" and " " replaced by "_", then ".png".
std::string ditherFileName(std::string_view fullKey);

// The warm-up's pictures, keys and tunings, in order: the two hands, then four variants of each
// mascot frame.
struct DitherWarmUpRequest {
  std::string image;
  std::string key;
  DitherTuning tuning;
};
std::vector<DitherWarmUpRequest> onboardingWarmUpRequests();

struct ImageDither {
  // The dithered image, or the source when it cannot be dithered. Without a key nothing is cached.
  static QImage atkinson(const QImage& source, const DitherTuning& tuning,
                         const std::optional<std::string>& cacheKey = std::nullopt);
  // "dither-v2-" and the application's version.
  static std::string cacheVersion();
  // $XDG_CACHE_HOME/Parly/dither, else ~/.cache/Parly/dither; created when first asked for.
  static std::optional<std::filesystem::path> diskDir();
  // Dithers the onboarding's hands and mascot frames into the caches, on a worker thread;
  // `artwork` gives a picture by name (a null image: missing, skipped).
  static void prewarmOnboardingAssets(std::function<QImage(const std::string&)> artwork);

  // For tests: how many images were computed, the memory cache dropped, the disk writes awaited.
  static int computationsForTesting();
  static void clearMemoryCacheForTesting();
  static void waitForDiskWritesForTesting();
};

}  // namespace parly::ui
