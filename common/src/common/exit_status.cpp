// The tables between failure kinds and exit statuses and names, read both ways.
#include "common/exit_status.h"

#include <array>
#include <utility>

namespace parly::common {
namespace {

// Linear searches over two constant tables turn a failure kind into an exit status or a name, and
// back. A lookup without a match falls back to the plain failure or `general`, so none of them can
// fail. The first matching row wins, so a kind, status or name listed twice in a table would hide
// its later row.
constexpr std::array<std::pair<ErrorKind, int>, 7> kStatuses{{
    {ErrorKind::unreachable, kExitUnreachable},
    {ErrorKind::timed_out, kExitTimedOut},
    {ErrorKind::model_unusable, kExitModelUnusable},
    {ErrorKind::busy, kExitBusy},
    {ErrorKind::input_lost, kExitInputLost},
    {ErrorKind::action_failed, kExitActionFailed},
    {ErrorKind::transcription_failed, kExitTranscriptionFailed},
}};

// The size must equal the number of rows: a spare element would be value-initialised to `general`
// with an empty name. A kind without a row would be written as "general".
constexpr std::array<std::pair<ErrorKind, std::string_view>, 19> kNames{{
    {ErrorKind::general, "general"},
    {ErrorKind::no_audio_tokens, "no_audio_tokens"},
    {ErrorKind::timed_out, "timed_out"},
    {ErrorKind::cancelled, "cancelled"},
    {ErrorKind::unreachable, "unreachable"},
    {ErrorKind::closed, "closed"},
    {ErrorKind::protocol, "protocol"},
    {ErrorKind::too_large, "too_large"},
    {ErrorKind::rejected, "rejected"},
    {ErrorKind::not_found, "not_found"},
    {ErrorKind::unavailable, "unavailable"},
    {ErrorKind::invalid_input, "invalid_input"},
    {ErrorKind::corrupt, "corrupt"},
    {ErrorKind::not_started, "not_started"},
    {ErrorKind::model_unusable, "model_unusable"},
    {ErrorKind::busy, "busy"},
    {ErrorKind::input_lost, "input_lost"},
    {ErrorKind::action_failed, "action_failed"},
    {ErrorKind::transcription_failed, "transcription_failed"},
}};

}  // namespace

int exit_status_for(ErrorKind kind) {
  for (const auto& [known, status] : kStatuses) {
    if (known == kind) return status;
  }
  // Kinds without a row, such as `cancelled` or `corrupt`, share this status, so the way back
  // gives `general` for them.
  return kExitFailed;
}

ErrorKind error_kind_for_exit_status(int status) {
  for (const auto& [kind, known] : kStatuses) {
    if (known == status) return kind;
  }
  return ErrorKind::general;
}

std::string_view error_kind_name(ErrorKind kind) {
  for (const auto& [known, name] : kNames) {
    if (known == kind) return name;
  }
  return "general";
}

ErrorKind error_kind_named(std::string_view name) {
  for (const auto& [kind, known] : kNames) {
    if (known == name) return kind;
  }
  return ErrorKind::general;
}

}  // namespace parly::common
