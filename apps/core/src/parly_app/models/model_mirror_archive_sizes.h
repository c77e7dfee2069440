// The archive size of each tier in the model mirror's manifest: the denominator of a download's
// progress estimate. Fetched at most once per run; a failed fetch is not retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>
#include <QUrl>

#include "common/error.h"
#include "parly_app/models/model_tier.h"
#include "parly_platform/clock.h"

namespace parly::app {

class ModelMirrorArchiveSizeStore : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kFetchTimeout{60000};

  static ModelMirrorArchiveSizeStore& shared();
  explicit ModelMirrorArchiveSizeStore(platform::IScheduler& scheduler = platform::mainScheduler());

  const std::map<ModelTierID, std::int64_t>& archiveSizes() const { return archiveSizes_; }
  bool refreshStarted() const { return refreshStarted_; }

  // Starts the one fetch of the manifest unless it has been started before. Main thread.
  void refreshIfNeeded();

  // `<base>/manifest.json` with the trailing slashes of the base removed; a blank or absent base
  // is the built-in mirror. Nothing when the result does not parse.
  static std::optional<QUrl> manifestURL(std::optional<std::string_view> base);
  // The sizes of "model-4bit" (balanced) and "model-mxfp8" (enhanced) when positive.
  static std::expected<std::map<ModelTierID, std::int64_t>, common::Error> archiveSizesFrom(std::string_view manifest);
  // The built-in mirror base, a build setting.
  static std::string builtInMirrorBase();

 signals:
  void changed();

 private:
  // From PARLY_MODEL_MIRROR_URL.
  static std::optional<QUrl> manifestURL();

  platform::IScheduler* scheduler_;
  std::map<ModelTierID, std::int64_t> archiveSizes_;
  bool refreshStarted_ = false;
};

}  // namespace parly::app
