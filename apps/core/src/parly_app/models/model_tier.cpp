// Decoding of the `model --json` replies and the mirror manifest with the plain decoder's rules:
// exact keys, unknown keys ignored, the whole output one JSON object.
#include "parly_app/models/model_tier.h"

#include <nlohmann/json.hpp>

#include "common/try.h"
#include "parly_app/serve/json_fields.h"

namespace parly::app {
namespace {

namespace jf = json_fields;
using common::Error;

// Turns JSON text into typed records and builds the errors of the model commands. Each `decode`
// gives its text to `jf::decodeObject` with a lambda that reads the fields and returns either a
// whole record or an `Error`, never a half-filled one. Tier names are treated in two ways: the
// download plan goes through `optionalTier`, where an unknown name is an error, while the
// inventory keeps them as plain text. `rawValue` and `modelTierFromRaw` are the two directions of
// one mapping and must change together.
std::expected<std::optional<ModelTierID>, Error> optionalTier(const nlohmann::json& o, std::string_view key) {
  PARLY_TRY(raw, jf::optionalString(o, key));
  if (!*raw) return std::nullopt;
  auto tier = modelTierFromRaw(**raw);
  if (!tier) return std::unexpected(Error("key `" + std::string(key) + "` names an unknown tier `" + **raw + "`"));
  return tier;
}

}  // namespace

std::string_view rawValue(ModelTierID tier) {
  // Whatever is not balanced prints as "enhanced", so a new enumerator needs its own case here or
  // it would pass under the wrong name.
  return tier == ModelTierID::balanced ? "balanced" : "enhanced";
}

std::optional<ModelTierID> modelTierFromRaw(std::string_view raw) {
  // The match is exact and case-sensitive: "Balanced" yields nothing.
  if (raw == "balanced") return ModelTierID::balanced;
  if (raw == "enhanced") return ModelTierID::enhanced;
  return std::nullopt;
}

std::expected<ModelCacheInventory, Error> ModelCacheInventory::decode(std::string_view bytes) {
  return jf::decodeObject<ModelCacheInventory>(
      bytes, "model inventory", [](const nlohmann::json& o) -> std::expected<ModelCacheInventory, Error> {
        ModelCacheInventory v;
        PARLY_TRY(activeModel, jf::optionalString(o, "activeModel"));
        PARLY_TRY(activeTier, jf::optionalString(o, "activeTier"));
        PARLY_TRY(q4Available, jf::requiredBool(o, "q4FallbackAvailable"));
        PARLY_TRY(q4Model, jf::optionalString(o, "q4FallbackModel"));
        PARLY_TRY(models, jf::requiredArray(o, "models"));
        for (const auto& entry : **models) {
          // One malformed entry fails the whole inventory; it is not skipped.
          if (!entry.is_object()) return std::unexpected(Error("a `models` entry is not an object"));
          PARLY_TRY(name, jf::requiredString(entry, "name"));
          PARLY_TRY(tier, jf::requiredString(entry, "tier"));
          PARLY_TRY(active, jf::requiredBool(entry, "active"));
          PARLY_TRY(ready, jf::requiredBool(entry, "runtimeReady"));
          // The values are matched to `ModelCacheSummary` by position. The two flags are both
          // `bool`, so swapping them would still compile. The tier stays text, so a model with an
          // unknown tier name does not fail the list.
          v.models.push_back({std::move(*name), std::move(*tier), *active, *ready});
        }
        v.activeModel = std::move(*activeModel);
        v.activeTier = std::move(*activeTier);
        v.q4FallbackAvailable = *q4Available;
        v.q4FallbackModel = std::move(*q4Model);
        return v;
      });
}

std::vector<ModelTierID> ManagedModelDownloadPlan::downloadOrder() const {
  std::vector<ModelTierID> order;
  if (firstDownloadTier) order.push_back(*firstDownloadTier);
  if (backgroundDownloadTier) order.push_back(*backgroundDownloadTier);
  return order;
}

std::expected<ManagedModelDownloadPlan, Error> ManagedModelDownloadPlan::decode(std::string_view bytes) {
  return jf::decodeObject<ManagedModelDownloadPlan>(
      bytes, "model plan", [](const nlohmann::json& o) -> std::expected<ManagedModelDownloadPlan, Error> {
        PARLY_TRY(target, optionalTier(o, "targetActiveTier"));
        // `optionalTier` accepts an absent key, so the demand that this one be present is made
        // here. The other two tiers may be absent, which leaves them out of `downloadOrder`.
        if (!*target) return std::unexpected(Error("missing required key `targetActiveTier`"));
        PARLY_TRY(first, optionalTier(o, "firstDownloadTier"));
        PARLY_TRY(background, optionalTier(o, "backgroundDownloadTier"));
        PARLY_TRY(allowed, jf::requiredBool(o, "activationAllowed"));
        PARLY_TRY(visible, jf::requiredBool(o, "qualityControlVisible"));
        PARLY_TRY(reasons, jf::requiredStringList(o, "reasons"));
        // Also filled by position: the first and background tiers share a type, as do the two
        // flags, so this order must follow the fields of the struct.
        return ManagedModelDownloadPlan{**target, *first, *background, *allowed, *visible, std::move(*reasons)};
      });
}

std::expected<ModelTierUIPolicy, Error> ModelTierUIPolicy::decode(std::string_view bytes) {
  return jf::decodeObject<ModelTierUIPolicy>(bytes, "model ui policy",
                                             [](const nlohmann::json& o) -> std::expected<ModelTierUIPolicy, Error> {
                                               PARLY_TRY(visible, jf::requiredBool(o, "qualityControlVisible"));
                                               PARLY_TRY(reasons, jf::requiredStringList(o, "reasons"));
                                               return ModelTierUIPolicy{*visible, std::move(*reasons)};
                                             });
}

std::expected<ModelMirrorManifestPayload, Error> ModelMirrorManifestPayload::decode(std::string_view bytes) {
  return jf::decodeObject<ModelMirrorManifestPayload>(
      bytes, "model mirror manifest", [](const nlohmann::json& o) -> std::expected<ModelMirrorManifestPayload, Error> {
        ModelMirrorManifestPayload v;
        PARLY_TRY(models, jf::requiredArray(o, "models"));
        for (const auto& entry : **models) {
          if (!entry.is_object()) return std::unexpected(Error("a `models` entry is not an object"));
          PARLY_TRY(id, jf::requiredString(entry, "id"));
          // The size is optional, so an entry without one still decodes and the other entries keep
          // theirs; `archiveSizesFrom` then leaves that tier out.
          PARLY_TRY(size, jf::optionalInt(entry, "archive_size_bytes"));
          v.models.push_back({std::move(*id), *size});
        }
        return v;
      });
}

Error ModelTierActivationError::commandFailed(std::int32_t status, std::optional<std::string> message) {
  // Status 2 with the text "disk full" gives "model command failed with status 2" with "disk full"
  // as its cause; without a text the description stands alone.
  std::string description = "model command failed with status " + std::to_string(status);
  // An empty text carries nothing worth a cause.
  if (message && !message->empty()) return Error(std::move(description), std::move(*message));
  return Error(std::move(description));
}

Error ModelTierActivationError::missingSidecar() {
  return Error(std::string(kMissingSidecar), common::ErrorKind::not_found);
}

bool ModelTierActivationError::isMissingSidecar(const Error& error) {
  // Only the kind is compared, so the wording of the message can change freely, but another error
  // of kind `not_found` also matches.
  return error.kind() == common::ErrorKind::not_found;
}

}  // namespace parly::app
