// The two model tiers and the records the server program's `model --json` commands print, as the
// application reads them, with the two records of the model mirror's manifest it needs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace parly::app {

// balanced: the 4-bit model ("model-4bit", "--4bit"); enhanced: the MXFP8 model ("model-mxfp8").
enum class ModelTierID { balanced, enhanced };

std::string_view rawValue(ModelTierID tier);
std::optional<ModelTierID> modelTierFromRaw(std::string_view raw);

struct ModelCacheSummary {
  std::string name;
  std::string tier;  // the tier's raw value when the model serves one
  bool active = false;
  bool runtimeReady = false;

  bool operator==(const ModelCacheSummary&) const = default;
};

// The reply of `model --json list`.
struct ModelCacheInventory {
  std::optional<std::string> activeModel;
  std::optional<std::string> activeTier;
  bool q4FallbackAvailable = false;
  std::optional<std::string> q4FallbackModel;
  std::vector<ModelCacheSummary> models;

  bool operator==(const ModelCacheInventory&) const = default;
  static std::expected<ModelCacheInventory, common::Error> decode(std::string_view bytes);
};

// The reply of `model --json plan`.
struct ManagedModelDownloadPlan {
  ModelTierID targetActiveTier = ModelTierID::balanced;
  std::optional<ModelTierID> firstDownloadTier;
  std::optional<ModelTierID> backgroundDownloadTier;
  bool activationAllowed = false;
  bool qualityControlVisible = false;
  std::vector<std::string> reasons;

  // The first tier, then the background tier, each when present; a repeat is kept.
  std::vector<ModelTierID> downloadOrder() const;

  bool operator==(const ManagedModelDownloadPlan&) const = default;
  static std::expected<ManagedModelDownloadPlan, common::Error> decode(std::string_view bytes);
};

// The reply of `model --json ui-policy`.
struct ModelTierUIPolicy {
  bool qualityControlVisible = false;
  std::vector<std::string> reasons;

  bool operator==(const ModelTierUIPolicy&) const = default;
  static std::expected<ModelTierUIPolicy, common::Error> decode(std::string_view bytes);
};

struct ModelMirrorManifestEntry {
  std::string id;
  std::optional<std::int64_t> archiveSizeBytes;  // "archive_size_bytes"

  bool operator==(const ModelMirrorManifestEntry&) const = default;
};

struct ModelMirrorManifestPayload {
  std::vector<ModelMirrorManifestEntry> models;

  static std::expected<ModelMirrorManifestPayload, common::Error> decode(std::string_view bytes);
};

// The failures of a `model` command. The description is the error's message; the command's
// trimmed standard error, when there is one, is its cause.
struct ModelTierActivationError {
  static constexpr std::string_view kMissingSidecar = "missing parly-serve sidecar";

  // "model command failed with status <status>".
  static common::Error commandFailed(std::int32_t status, std::optional<std::string> message);
  // Of kind `not_found`, which is what `isMissingSidecar` reads.
  static common::Error missingSidecar();
  static bool isMissingSidecar(const common::Error& error);
};

}  // namespace parly::app
