// What the user is shown about capture: nothing running, transcribing, paused, or closing. Reported
// by the shortcut dispatcher for standard recordings and by the live dictation.
#pragma once

#include <string_view>

namespace parly::app {

enum class TranscriptionCaptureState { inactive, transcribing, paused, closing };

inline std::string_view rawValue(TranscriptionCaptureState state) {
  switch (state) {
    case TranscriptionCaptureState::inactive:
      return "inactive";
    case TranscriptionCaptureState::transcribing:
      return "transcribing";
    case TranscriptionCaptureState::paused:
      return "paused";
    case TranscriptionCaptureState::closing:
      return "closing";
  }
  return "inactive";
}

}  // namespace parly::app
