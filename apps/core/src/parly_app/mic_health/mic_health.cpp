// Microphone health values and the pure rules over them.
#include "parly_app/mic_health/mic_health.h"

#include <QChar>
#include <QList>
#include <QString>

namespace parly::app {
namespace {

// Maps the client's verdicts to the application's states and derives the warnings and the icon
// from them. warningFor is the single table behind the menu's and the Settings texts, and
// menubarIconState asks that same table whether a warning exists, so the icon and the menu text
// cannot disagree about a status. A state added to the table therefore changes all three. The word
// test at the end is independent of these states and looks only at the text it is given.
std::optional<MicHealthWarning> warningFor(const std::optional<MicHealthStatus>& status, bool forSettings) {
  if (!status) return std::nullopt;
  switch (status->state) {
    case MicHealthState::unknown:
    case MicHealthState::good:
    case MicHealthState::stale:
      return std::nullopt;
    case MicHealthState::tooQuiet:
      // The title is the same in both places; forSettings lengthens only the advice, here and for
      // clipping.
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

MicHealthState micHealthStateOf(records::MicHealthState verdict) {
  switch (verdict) {
    case records::MicHealthState::good:
      return MicHealthState::good;
    case records::MicHealthState::missing_input:
      return MicHealthState::missingInput;
    case records::MicHealthState::no_audio:
      return MicHealthState::noAudio;
    case records::MicHealthState::too_quiet:
      return MicHealthState::tooQuiet;
    case records::MicHealthState::silent:
      return MicHealthState::silent;
    case records::MicHealthState::clipping:
      return MicHealthState::clipping;
  }
  // A verdict outside the listed enumerators ends up as unknown, which raises no warning.
  return MicHealthState::unknown;
}

MicHealthStatus MicHealthStatus::fromRecord(const records::MicHealth& record) {
  // The whole record is kept beside the mapped state, so its measurements stay available to
  // readers of the status. The initialisers must follow the order in which the members are
  // declared.
  return MicHealthStatus{.state = micHealthStateOf(record.state), .measured = record};
}

std::optional<MicHealthWarning> MicHealthPolicy::warning(const std::optional<MicHealthStatus>& status) {
  return warningFor(status, false);
}

std::optional<MicHealthWarning> MicHealthPolicy::settingsWarning(const std::optional<MicHealthStatus>& status) {
  return warningFor(status, true);
}

MenubarIconState MicHealthPolicy::menubarIconState(MenubarIconState base,
                                                   const std::optional<MicHealthStatus>& status) {
  // The warning is tested for presence only, so its kind makes no difference to the icon.
  if (base == MenubarIconState::ready && warning(status)) return MenubarIconState::micWarning;
  return base;
}

bool MicHealthSessionGate::containsTranscribedWord(const std::optional<std::string>& text) {
  // Absent text counts as no word; empty text gives the same answer because the loop below has
  // nothing to visit.
  if (!text) return false;
  // White space is never a letter or a number, so looking at every scalar is the same as looking
  // at every white-space separated piece.
  const QString decoded = QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size()));
  // toUcs4 joins surrogate pairs into whole code points, so a letter outside the basic plane is
  // recognised; its two halves tested singly would not be. "..." gives false, "7." gives true.
  for (const uint scalar : decoded.toUcs4()) {
    if (QChar::isLetterOrNumber(scalar)) return true;
  }
  return false;
}

}  // namespace parly::app
