// The application's side of microphone health: the verdict the client reports (with two states of
// our own, `unknown` and `stale`), the warnings and icon state the menu and Settings show for it,
// and the per-dictation test of whether a real word has been heard yet.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "parly_app/mic_health/menubar_icon_state.h"

namespace parly::app {

enum class MicHealthState { unknown, good, tooQuiet, silent, missingInput, noAudio, clipping, stale };

std::string_view rawValue(MicHealthState state);
// Exactly one of the eight raw values ("too_quiet", not "tooQuiet").
std::optional<MicHealthState> micHealthStateFromRaw(std::string_view raw);

struct MicHealthStatus {
  MicHealthState state = MicHealthState::unknown;
  std::optional<std::uint64_t> durationMs;
  std::optional<double> activeRmsDbfs;
  std::optional<double> peakDbfs;
  std::optional<double> silenceRatio;
  std::optional<double> clippingRatio;

  // From an object whose keys are the coding keys ("state", "durationMs", ...); other keys are
  // ignored. `state` is required; a present measurement must have its type (null counts as absent).
  static std::expected<MicHealthStatus, common::Error> fromJson(const nlohmann::json& object);
  // The coding keys; measurements only when present.
  nlohmann::json toJson() const;

  friend bool operator==(const MicHealthStatus&, const MicHealthStatus&) = default;
};

struct MicHealthWarning {
  std::string title;
  std::string subtitle;

  friend bool operator==(const MicHealthWarning&, const MicHealthWarning&) = default;
};

struct MicHealthPolicy {
  // The menu's short warning; none for no status and for unknown, good and stale.
  static std::optional<MicHealthWarning> warning(const std::optional<MicHealthStatus>& status);
  // The Settings banner's longer form of the same warning.
  static std::optional<MicHealthWarning> settingsWarning(const std::optional<MicHealthStatus>& status);
  // A warning shows on the icon only while the engine is ready.
  static MenubarIconState menubarIconState(MenubarIconState base, const std::optional<MicHealthStatus>& status);
};

struct MicHealthSessionGate {
  bool hasTranscribedWord = false;

  // True when some character of the text is a letter or a number; punctuation, symbols and white
  // space alone are no word.
  static bool containsTranscribedWord(const std::optional<std::string>& text);
};

}  // namespace parly::app
