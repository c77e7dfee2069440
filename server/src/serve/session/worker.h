// The decode worker of a realtime session: it drives the shared backend for each queued job,
// turns the raw texts into transcript deltas and the final transcript, answers every decoded job
// with response.done, releases held tails and keeps the live metrics of the segment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "serve/session/held_tail.h"
#include "serve/session/metrics.h"
#include "serve/session/session.h"

namespace serve::session {

struct RealtimeDecodeWorkerState {
  std::string stable_snapshot;
  std::string previous_candidate;
  std::uint64_t partial_decode_budget_tokens = 0;
  HeldTailState held;
  RollingLiveMetricsState metrics;
};

struct DecodeWorkerOptions {
  // Monotonic time for every duration the worker measures; also called on the engine thread, so
  // a replacement must be safe to call from there.
  std::function<Instant()> now;
  // Receives each metric line without its newline; standard error by default.
  std::function<void(const std::string&)> log_line;
};

// Hooks over the given clock and line sink (each call keeps its options for the program's life;
// the defaults are shared).
DecodeWorkerHooks decode_worker_hooks(DecodeWorkerOptions options = {});

// A pause flush that carries the right pad: its decode reaches the words before the pause.
bool right_pad_flush(const RealtimeDecodeJob& job);
// The budget of a decode over a flush with the right pad: every audio token of the segment, the
// right pad's included, after the prompt prefix (0 without a prefix).
std::uint64_t flush_decode_budget(std::uint64_t safe_total_tokens, std::uint64_t right_pad_tokens,
                                  std::uint64_t prefix_len);

// The budget rule of a partial decode with a per-decode growth limit.
std::uint64_t partial_decode_budget(std::uint64_t n_decodable, std::uint64_t previous_budget,
                                    std::optional<std::uint64_t> max_new_tokens, bool nothing_decodable);

// "backend transcription error: " and the failure's chain.
std::string backend_transcription_error_message(const Error& error);

}  // namespace serve::session
