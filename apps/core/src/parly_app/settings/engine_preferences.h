// The two engine choices the user makes in the settings: which model tier to run and how fast the
// live decode commits. Their raw texts are what the settings file stores.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace parly::app {

enum class ModelQualityPreference { automatic, balanced, enhanced };

inline constexpr std::array<ModelQualityPreference, 3> kAllModelQualityPreferences{
    ModelQualityPreference::automatic, ModelQualityPreference::balanced, ModelQualityPreference::enhanced};

// "auto", "balanced", "enhanced".
std::string_view rawValue(ModelQualityPreference preference);
// Exact raw text only.
std::optional<ModelQualityPreference> modelQualityPreferenceFromRaw(std::string_view raw);
// The stored text, accepting the names of earlier versions ("standard", "enhanced_accuracy");
// nothing or an unknown text is `automatic`.
ModelQualityPreference storedModelQualityPreference(std::optional<std::string_view> stored);

enum class TranscriptionPace { moderate, quick, blitz };

inline constexpr std::array<TranscriptionPace, 3> kAllTranscriptionPaces{
    TranscriptionPace::moderate, TranscriptionPace::quick, TranscriptionPace::blitz};

std::string_view rawValue(TranscriptionPace pace);
std::optional<TranscriptionPace> transcriptionPaceFromRaw(std::string_view raw);
// The settings slider's position is the pace's index.
constexpr int sliderPosition(TranscriptionPace pace) {
  return static_cast<int>(pace);
}
// Nearest whole number, halves away from zero: 0 moderate, 1 quick, anything else blitz.
TranscriptionPace transcriptionPaceFromSlider(double sliderValue);

}  // namespace parly::app
