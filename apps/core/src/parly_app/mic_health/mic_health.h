// The application's side of microphone health: the verdict the client reports (its record, shared
// in common/records, with two states of our own, `unknown` and `stale`), the warnings and icon state the menu and
// Settings show for it, and the per-dictation test of whether a real word has been heard yet.
#pragma once

#include <optional>
#include <string>

#include "common/records/mic_health.h"
#include "parly_app/mic_health/menubar_icon_state.h"

namespace parly::app {

// The client's six verdicts (records::MicHealthState) and two states of the application's own:
// `unknown` (no verdict yet) and `stale` (a new dictation started; the last verdict is old).
enum class MicHealthState { unknown, good, tooQuiet, silent, missingInput, noAudio, clipping, stale };

// The application's state of one of the client's verdicts.
MicHealthState micHealthStateOf(records::MicHealthState verdict);

struct MicHealthStatus {
  MicHealthState state = MicHealthState::unknown;
  // The client's record the state came from; none for `unknown` and `stale`.
  std::optional<records::MicHealth> measured;

  // The status the client's record reports.
  static MicHealthStatus fromRecord(const records::MicHealth& record);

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
