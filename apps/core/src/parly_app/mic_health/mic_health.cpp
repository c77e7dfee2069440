// Microphone health values and the pure rules over them.
#include "parly_app/mic_health/mic_health.h"

#include <QChar>
#include <QList>
#include <QString>
#include <array>
#include <limits>
#include <utility>

namespace parly::app {
namespace {

constexpr std::array<std::pair<MicHealthState, std::string_view>, 8> kRawValues{{
    {MicHealthState::unknown, "unknown"},
    {MicHealthState::good, "good"},
    {MicHealthState::tooQuiet, "too_quiet"},
    {MicHealthState::silent, "silent"},
    {MicHealthState::missingInput, "missing_input"},
    {MicHealthState::noAudio, "no_audio"},
    {MicHealthState::clipping, "clipping"},
    {MicHealthState::stale, "stale"},
}};

common::Error decodeError(std::string_view key, std::string_view what) {
  return common::Error("invalid mic health `" + std::string(key) + "`: " + std::string(what));
}

// Null and absent are the same: no value.
std::expected<std::optional<double>, common::Error> optionalDouble(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return std::unexpected(decodeError(key, "expected a number"));
  return std::optional<double>(it->get<double>());
}

std::expected<std::optional<std::uint64_t>, common::Error> optionalUnsigned(const nlohmann::json& object,
                                                                            const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>();
  if (it->is_number_unsigned()) return std::optional<std::uint64_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()));
  }
  return std::unexpected(decodeError(key, "expected a non-negative integer"));
}

std::optional<MicHealthWarning> warningFor(const std::optional<MicHealthStatus>& status, bool forSettings) {
  if (!status) return std::nullopt;
  switch (status->state) {
    case MicHealthState::unknown:
    case MicHealthState::good:
    case MicHealthState::stale:
      return std::nullopt;
    case MicHealthState::tooQuiet:
      return MicHealthWarning{"Input too quiet",
                              forSettings ? "Raise input volume or move closer." : "Raise input volume"};
    case MicHealthState::silent:
    case MicHealthState::noAudio:
      return MicHealthWarning{"No input", "Check selected input"};
    case MicHealthState::missingInput:
      return MicHealthWarning{"Input missing", "Check selected input"};
    case MicHealthState::clipping:
      return MicHealthWarning{"Input clipping",
                              forSettings ? "Lower input volume or move farther away." : "Lower input volume"};
  }
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(MicHealthState state) {
  for (const auto& [s, raw] : kRawValues) {
    if (s == state) return raw;
  }
  return "unknown";
}

std::optional<MicHealthState> micHealthStateFromRaw(std::string_view raw) {
  for (const auto& [s, text] : kRawValues) {
    if (text == raw) return s;
  }
  return std::nullopt;
}

std::expected<MicHealthStatus, common::Error> MicHealthStatus::fromJson(const nlohmann::json& object) {
  if (!object.is_object()) return std::unexpected(common::Error("invalid mic health: expected an object"));
  const auto state = object.find("state");
  if (state == object.end() || !state->is_string()) {
    return std::unexpected(decodeError("state", "missing or not a text"));
  }
  const auto parsed = micHealthStateFromRaw(state->get_ref<const std::string&>());
  if (!parsed) return std::unexpected(decodeError("state", "unknown state " + state->get<std::string>()));
  MicHealthStatus out;
  out.state = *parsed;
  auto duration = optionalUnsigned(object, "durationMs");
  if (!duration) return std::unexpected(duration.error());
  out.durationMs = *duration;
  const std::array<std::pair<const char*, std::optional<double>*>, 4> levels{{
      {"activeRmsDbfs", &out.activeRmsDbfs},
      {"peakDbfs", &out.peakDbfs},
      {"silenceRatio", &out.silenceRatio},
      {"clippingRatio", &out.clippingRatio},
  }};
  for (const auto& [key, field] : levels) {
    auto value = optionalDouble(object, key);
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }
  return out;
}

nlohmann::json MicHealthStatus::toJson() const {
  nlohmann::json out = nlohmann::json::object();
  out["state"] = std::string(rawValue(state));
  if (durationMs) out["durationMs"] = *durationMs;
  if (activeRmsDbfs) out["activeRmsDbfs"] = *activeRmsDbfs;
  if (peakDbfs) out["peakDbfs"] = *peakDbfs;
  if (silenceRatio) out["silenceRatio"] = *silenceRatio;
  if (clippingRatio) out["clippingRatio"] = *clippingRatio;
  return out;
}

std::optional<MicHealthWarning> MicHealthPolicy::warning(const std::optional<MicHealthStatus>& status) {
  return warningFor(status, false);
}

std::optional<MicHealthWarning> MicHealthPolicy::settingsWarning(const std::optional<MicHealthStatus>& status) {
  return warningFor(status, true);
}

MenubarIconState MicHealthPolicy::menubarIconState(MenubarIconState base,
                                                   const std::optional<MicHealthStatus>& status) {
  if (base == MenubarIconState::ready && warning(status)) return MenubarIconState::micWarning;
  return base;
}

bool MicHealthSessionGate::containsTranscribedWord(const std::optional<std::string>& text) {
  if (!text) return false;
  // White space is never a letter or a number, so looking at every scalar is the same as looking
  // at every white-space separated piece.
  const QString decoded = QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size()));
  for (const uint scalar : decoded.toUcs4()) {
    if (QChar::isLetterOrNumber(scalar)) return true;
  }
  return false;
}

}  // namespace parly::app
