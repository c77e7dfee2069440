// Raw texts of the engine choices and the reading rules for texts of earlier versions.
#include "parly_app/settings/engine_preferences.h"

#include <cmath>

namespace parly::app {

std::string_view rawValue(ModelQualityPreference preference) {
  switch (preference) {
    case ModelQualityPreference::automatic:
      return "auto";
    case ModelQualityPreference::balanced:
      return "balanced";
    case ModelQualityPreference::enhanced:
      return "enhanced";
  }
  return "auto";
}

std::optional<ModelQualityPreference> modelQualityPreferenceFromRaw(std::string_view raw) {
  for (const auto preference : kAllModelQualityPreferences) {
    if (rawValue(preference) == raw) return preference;
  }
  return std::nullopt;
}

ModelQualityPreference storedModelQualityPreference(std::optional<std::string_view> stored) {
  if (!stored) return ModelQualityPreference::automatic;
  if (*stored == "standard") return ModelQualityPreference::balanced;
  if (*stored == "enhanced_accuracy") return ModelQualityPreference::enhanced;
  return modelQualityPreferenceFromRaw(*stored).value_or(ModelQualityPreference::automatic);
}

std::string_view rawValue(TranscriptionPace pace) {
  switch (pace) {
    case TranscriptionPace::moderate:
      return "moderate";
    case TranscriptionPace::quick:
      return "quick";
    case TranscriptionPace::blitz:
      return "blitz";
  }
  return "quick";
}

std::optional<TranscriptionPace> transcriptionPaceFromRaw(std::string_view raw) {
  for (const auto pace : kAllTranscriptionPaces) {
    if (rawValue(pace) == raw) return pace;
  }
  return std::nullopt;
}

TranscriptionPace transcriptionPaceFromSlider(double sliderValue) {
  // std::round rounds halves away from zero.
  const double position = std::round(sliderValue);
  if (position == 0) return TranscriptionPace::moderate;
  if (position == 1) return TranscriptionPace::quick;
  return TranscriptionPace::blitz;
}

}  // namespace parly::app
