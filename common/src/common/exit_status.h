// The kinds of failure as the programs that run ours see them: the exit statuses of parly-cli and
// parly-serve for a command that failed, one for each kind a caller must tell apart (the desktop
// application picks what it tells the user by them), and the kinds' names in the records the
// daemon and parly-cli write (`error_kind`). The "error: " line on standard error and a record's
// `error` keep the words for a person at a terminal.
// The values and names are part of the programs' documented interface (README): never renumber or
// rename one.
#pragma once

#include <string_view>

#include "common/error.h"

namespace parly::common {

// Any failure without a status of its own.
inline constexpr int kExitFailed = 1;
// The command line was not understood (both programs print their usage).
inline constexpr int kExitUsage = 2;
// The speech server (or the client's daemon) accepted no connection.
inline constexpr int kExitUnreachable = 3;
// A deadline passed before the work finished (an upload, a reply).
inline constexpr int kExitTimedOut = 4;
// The speech model is missing or cannot be loaded.
inline constexpr int kExitModelUnusable = 5;
// A recording is already running.
inline constexpr int kExitBusy = 6;
// The microphone went away during the recording.
inline constexpr int kExitInputLost = 7;
// A start or stop action of the user's failed.
inline constexpr int kExitActionFailed = 8;
// The recording could not be transcribed.
inline constexpr int kExitTranscriptionFailed = 9;

// The status a failure of `kind` ends its program with: `kExitFailed` for the kinds above without
// one of their own.
int exit_status_for(ErrorKind kind);

// The kind a program's exit status names; `general` for 1 and every status without its own kind.
ErrorKind error_kind_for_exit_status(int status);

// The kind's name in a record ("timed_out", "busy"; "general" for a failure of no kind).
std::string_view error_kind_name(ErrorKind kind);
// The kind a record's name stands for; `general` for a name this build does not know (a newer
// peer's), so the reader falls back to the words.
ErrorKind error_kind_named(std::string_view name);

}  // namespace parly::common
