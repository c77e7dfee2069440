/*
 * Turns artwork into a few greys and keeps the results for reuse. ImageDither::atkinson() asks
 * memory first, then the cache folder, and only then computes; a picture from disk or from the
 * computation is put into memory, and a computed one is also written to disk on the thread pool.
 * One key addresses both caches and contains the application version, so a new version misses the
 * old pictures. The shared state sits in a single static object whose locks are not held while an
 * image is computed or read from disk.
 */
#include "parly_ui/onboarding/dither.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <QSaveFile>
#include <QThreadPool>

#include "common/xdg.h"
#include "parly_app/shell/app_build_info.h"
#include "parly_app/shell/app_paths.h"

namespace parly::ui {

namespace fs = std::filesystem;

void atkinsonDitherRGBA(std::uint8_t* pixels, int width, int height, const DitherTuning& tuning) {
  if (width < 1 || height < 1) return;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> alpha(count);
  std::vector<float> value(count, 0.0f);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = pixels + i * 4;
    alpha[i] = p[3];
    if (p[3] == 0) continue;
    const float a = p[3] / 255.0f;
    // Colours are stored multiplied by alpha, so they are divided by it before weighting: bytes of
    // 64 at alpha 128 give about 0.5, not 0.25. Alpha 0 was skipped above, which avoids a division
    // by zero.
    value[i] = (p[0] / 255.0f) / a * 0.2126f + (p[1] / 255.0f) / a * 0.7152f + (p[2] / 255.0f) / a * 0.0722f;
  }
  const float steps = static_cast<float>(std::max(tuning.levels, 2) - 1);
  const float bias = static_cast<float>(tuning.bias);
  const float spread = static_cast<float>(tuning.spread);
  // Error past the left, right or bottom edge is dropped, as is error for transparent pixels. y
  // needs no lower test because error only goes to the same row or below.
  auto give = [&](int x, int y, float e) {
    if (x < 0 || x >= width || y >= height) return;
    const std::size_t j = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
    if (alpha[j] != 0) value[j] += e;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
      if (alpha[i] == 0) continue;
      const float t = value[i] + bias;
      // With 4 levels the possible results are 0, 1/3, 2/3 and 1. A value of 0.5 without bias
      // becomes 1.5, rounds to 2 and yields 0.667; with spread 1 each of the six neighbours then
      // gets (0.5 - 0.667) / 8, about -0.021. Six eighths of the error are passed on and the rest
      // is dropped.
      float q = std::round(t * steps) / steps;
      q = std::max(0.0f, std::min(1.0f, q));
      value[i] = q;
      const float e = (t - q) * 0.125f * spread;
      give(x + 1, y, e);
      give(x + 2, y, e);
      give(x - 1, y + 1, e);
      give(x, y + 1, e);
      give(x + 1, y + 1, e);
      give(x, y + 2, e);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* p = pixels + i * 4;
    if (alpha[i] == 0) {
      p[0] = p[1] = p[2] = p[3] = 0;
      continue;
    }
    const float g = std::max(0.0f, std::min(255.0f, std::trunc(value[i] * 255.0f + 0.5f)));
    // Alpha is multiplied back in, so the grey does not exceed alpha, as the premultiplied format
    // demands: grey 170 at alpha 128 is stored as 85.
    const auto grey = static_cast<std::uint8_t>(std::trunc(alpha[i] / 255.0f * g + 0.5f));
    p[0] = p[1] = p[2] = grey;
    p[3] = alpha[i];
  }
}

std::string ditherFullKey(std::string_view cacheVersion, std::string_view cacheKey, const DitherTuning& tuning) {
  char numbers[96];
  // Tunings that agree to three decimals share an entry. For {4, -0.05, 0.97} the key ends in
  // |L4|B-0.050|S0.970.
  std::snprintf(numbers, sizeof numbers, "|L%d|B%.3f|S%.3f", tuning.levels, tuning.bias, tuning.spread);
  return std::string(cacheVersion) + "|" + std::string(cacheKey) + numbers;
}

std::string ditherFileName(std::string_view fullKey) {
  std::string name(fullKey);
  for (char& c : name) {
    if (c == '/' || c == '|' || c == ' ') c = '_';
  }
  return name + ".png";
}

namespace {

// mutex guards memory; writesMutex guards writesInFlight and goes with writesDone. computations is
// atomic because it is raised without a lock.
struct Caches {
  std::mutex mutex;
  std::map<std::string, QImage> memory;
  std::atomic<int> computations{0};
  std::mutex writesMutex;
  std::condition_variable writesDone;
  int writesInFlight = 0;
};

Caches& caches() {
  static Caches shared;
  return shared;
}

std::optional<QImage> applyAtkinson(const QImage& source, const DitherTuning& tuning) {
  if (source.isNull() || source.width() < 1 || source.height() < 1) return std::nullopt;
  QImage image = source.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  if (image.isNull()) return std::nullopt;
  // Rows may be padded; the buffer the diffusion walks is packed.
  const int width = image.width(), height = image.height();
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    std::memcpy(packed.data() + static_cast<std::size_t>(y) * width * 4, image.constScanLine(y),
                static_cast<std::size_t>(width) * 4);
  }
  atkinsonDitherRGBA(packed.data(), width, height, tuning);
  for (int y = 0; y < height; ++y) {
    std::memcpy(image.scanLine(y), packed.data() + static_cast<std::size_t>(y) * width * 4,
                static_cast<std::size_t>(width) * 4);
  }
  caches().computations++;
  return image;
}

void writeDisk(const std::string& key, const QImage& image) {
  const auto dir = ImageDither::diskDir();
  if (!dir) return;
  const QString path = QString::fromStdString((*dir / ditherFileName(key)).string());
  {
    // Counted before the task starts, so a wait begun right after atkinson() returns already sees
    // this write.
    std::lock_guard lock(caches().writesMutex);
    ++caches().writesInFlight;
  }
  // The application's thread pool: the application waits for it before it ends.
  QThreadPool::globalInstance()->start([path, image] {
    // QSaveFile replaces the target only on commit(), so a reader does not meet a half-written
    // picture. The count below falls whether or not the save worked.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && image.save(&file, "PNG")) file.commit();
    std::lock_guard lock(caches().writesMutex);
    --caches().writesInFlight;
    caches().writesDone.notify_all();
  });
}

}  // namespace

std::string ImageDither::cacheVersion() {
  return "dither-v2-" + app::AppBuildInfo::version();
}

std::optional<fs::path> ImageDither::diskDir() {
  // By the shared XDG rules: never a folder relative to wherever the application started.
  const auto base = app::AppPaths::xdgBaseDirectory(common::XdgBase::cache);
  if (!base) return std::nullopt;
  const fs::path dir = *base / "Parly" / "dither";
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir;
}

// Two threads that miss the same key at once may both compute it; they store equal results. A file
// that does not load as PNG counts as a miss and is computed again. A source that cannot be
// dithered comes back unchanged and is not cached.
QImage ImageDither::atkinson(const QImage& source, const DitherTuning& tuning,
                             const std::optional<std::string>& cacheKey) {
  if (!cacheKey) return applyAtkinson(source, tuning).value_or(source);
  const std::string key = ditherFullKey(cacheVersion(), *cacheKey, tuning);
  {
    std::lock_guard lock(caches().mutex);
    if (auto it = caches().memory.find(key); it != caches().memory.end()) return it->second;
  }
  if (const auto dir = diskDir()) {
    const fs::path file = *dir / ditherFileName(key);
    std::error_code ec;
    if (fs::exists(file, ec) && !ec) {
      QImage stored(QString::fromStdString(file.string()), "PNG");
      if (!stored.isNull()) {
        stored = stored.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        std::lock_guard lock(caches().mutex);
        caches().memory[key] = stored;
        return stored;
      }
    }
  }
  auto dithered = applyAtkinson(source, tuning);
  if (!dithered) return source;
  {
    std::lock_guard lock(caches().mutex);
    caches().memory[key] = *dithered;
  }
  writeDisk(key, *dithered);
  return *dithered;
}

std::vector<DitherWarmUpRequest> onboardingWarmUpRequests() {
  std::vector<DitherWarmUpRequest> requests{
      {"onboarding-left-hand", "left", {4, -0.05, 0.97}},
      {"onboarding-right-hand", "right", {4, -0.05, 0.97}},
  };
  for (const char* frame : {"look_at_you", "look_up", "look_at_you_wink"}) {
    for (int n = 0; n < 4; ++n) {
      // The bias rises by 0.025 from variant to variant: -0.1375, -0.1125, -0.0875 and -0.0625 for
      // n from 0 to 3.
      requests.push_back(
          {frame, std::string("wink-") + frame + "-v" + std::to_string(n), {6, (n - 1.5) * 0.025 - 0.1, 0.97}});
    }
  }
  return requests;
}

void ImageDither::prewarmOnboardingAssets(std::function<QImage(const std::string&)> artwork) {
  // The artwork function runs on a pool thread, so it must be callable there. The returned images
  // are dropped, since filling the caches is all that is wanted.
  QThreadPool::globalInstance()->start([artwork = std::move(artwork)] {
    for (const auto& request : onboardingWarmUpRequests()) {
      const QImage image = artwork ? artwork(request.image) : QImage();
      if (image.isNull()) continue;  // a missing picture is skipped
      atkinson(image, request.tuning, request.key);
    }
  });
}

int ImageDither::computationsForTesting() {
  return caches().computations.load();
}

void ImageDither::clearMemoryCacheForTesting() {
  std::lock_guard lock(caches().mutex);
  caches().memory.clear();
}

void ImageDither::waitForDiskWritesForTesting() {
  std::unique_lock lock(caches().writesMutex);
  caches().writesDone.wait(lock, [] { return caches().writesInFlight == 0; });
}

}  // namespace parly::ui
