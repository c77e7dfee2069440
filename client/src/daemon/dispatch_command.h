// The daemon's handler of one control request, chosen by the request's command name, and the
// recording commands behind it: start, status, input pause and resume, and stop with its final
// transcript. Handlers run one at a time on the daemon's request thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "daemon/daemon_state.h"
#include "daemon/protocol.h"

namespace parly::daemon {

std::expected<DaemonResponse, Error> dispatch_command(DaemonRequest request, std::uint32_t pid, bool& shutdown,
                                                      DaemonState& state, const DaemonServices& services);

std::expected<DaemonResponse, Error> handle_transcribe_start(const DaemonRequest& request, std::uint32_t pid,
                                                             DaemonState& state, const DaemonServices& services);
std::expected<DaemonResponse, Error> handle_transcribe_stop(std::uint32_t pid, DaemonState& state,
                                                            const DaemonServices& services,
                                                            const std::optional<std::string>& mode,
                                                            const std::optional<std::string>& stop_reason,
                                                            std::optional<std::uint64_t> recording_id);
std::expected<DaemonResponse, Error> handle_transcribe_pause(std::uint32_t pid, DaemonState& state,
                                                             const DaemonServices& services);
std::expected<DaemonResponse, Error> handle_transcribe_resume(std::uint32_t pid, DaemonState& state,
                                                              const DaemonServices& services);

// --- The final transcript -----------------------------------------------------------------------

enum class TranscriptSource { Realtime, Progress, Batch, EmptyNoAudio, Empty, Synthetic };
std::string_view transcript_source_name(TranscriptSource source);

struct StopTranscriptResolution {
  std::string text;
  TranscriptSource source = TranscriptSource::Empty;
  bool fallback_attempted = false;
  bool fallback_used = false;
  std::optional<std::string> fallback_error;
  // The whole error chain of an upload that failed (none when it worked, even without words).
  std::optional<std::string> fallback_failure;

  friend bool operator==(const StopTranscriptResolution&, const StopTranscriptResolution&) = default;
};

// What a realtime stop knows when it chooses the final text.
struct StopTranscriptFacts {
  bool capture_running = false;                  // a capture was running at the stop
  std::optional<std::size_t> captured_samples;   // of that capture; none without one
  std::uint64_t recording_samples_captured = 0;  // the whole recording's, over every capture
  std::string worker_final;                      // the worker's final transcript
  bool worker_final_missed_join = false;         // the join gave up: `worker_final` is the progress's
  std::optional<std::string> progress_raw;       // the best raw transcript of the progress
  bool worker_failed = false;                    // the live stream ended in an error
};

// The first rule that applies: no audio in the whole recording, the worker's final, the
// progress's transcript, nothing captured now, then the upload (called at most once). An upload
// that runs out of its bound (an error of kind timed_out) gives the progress text, source
// "progress". After a failed live stream the live text is cut short: the recorded audio is
// uploaded whenever there is some, and the progress text stands in only when that gives nothing.
StopTranscriptResolution resolve_stop_transcript(const StopTranscriptFacts& facts,
                                                 const std::function<std::string(std::string_view)>& rules,
                                                 const std::function<std::expected<std::string, Error>()>& upload);

// The bound of a stop's fallback upload: the recording's length at the server's speed (a server
// that keeps up with live audio transcribes it in real time) plus a 30 s margin, at most 600 s. A
// count of milliseconds in PARLY_STOP_FALLBACK_TIMEOUT_MS (`override_ms`, trimmed) lowers it. Pure.
inline constexpr std::chrono::milliseconds kStopFallbackMargin{30'000};
inline constexpr std::chrono::milliseconds kStopFallbackMaximum{600'000};
std::chrono::milliseconds stop_fallback_bound(std::uint64_t audio_ms, std::optional<std::string_view> override_ms);

// What the stop reports after its words, or nothing: a live stream that failed (and the upload
// too, if it did), or, when no words came of the recording, the server's last error event or the
// failed upload. An upload that only found no words is no failure. Pure.
std::optional<std::string> stop_failure_text(const std::optional<Error>& worker_error,
                                             const StopTranscriptResolution& resolution,
                                             const records::RealtimeDebugInfo& record);

// The kind of that failure: the live stream's own when it names the server, a deadline or the
// model (unreachable, timed out, model unusable), else `transcription_failed`. Pure.
parly::common::ErrorKind stop_failure_kind(const std::optional<Error>& worker_error);

// The error of a recording whose microphone went away, with the sound server's words for it.
std::string microphone_lost_text(std::string_view sound_server_text);

// "recording stopped (...)" for the request's mode and stop reason.
std::string stop_reply_message(const std::optional<std::string>& mode, const std::optional<std::string>& stop_reason,
                               TranscriptSource source, bool fallback_used);

}  // namespace parly::daemon
