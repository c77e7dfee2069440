// Held tails: the last word of a live candidate that no later decode confirms, remembered by the
// decode worker and sent on its own when a timer fires and nothing has changed meanwhile. The
// worker owns the state and takes every decision; the timer only posts a message back to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "serve/session/decode_queue.h"
#include "serve/session/session.h"

namespace serve::session {

inline constexpr std::uint64_t kDefaultHeldTailReleaseMs = 700;
inline constexpr std::size_t kMaxHeldTailChars = 16;

struct PendingHeldTail {
  std::string base;
  std::string tail;
  Instant created_at{};
  Instant updated_at{};
  std::uint64_t commit_index = 0;
  std::uint64_t n_decodable_tokens = 0;
};

enum class HeldTailCancelCause { base_changed, normal_delta, final_job };

struct HeldTailState {
  std::optional<PendingHeldTail> pending_held_tail;
  std::optional<std::string> released_tail_base;
  std::uint64_t held_tail_generation = 0;
  std::uint64_t held_tail_pending_count = 0;
  std::uint64_t held_tail_timed_release_count = 0;
  std::uint64_t held_tail_canceled_raw_changed_count = 0;  // no event raises it; reported for symmetry
  std::uint64_t held_tail_canceled_base_changed_count = 0;
  std::uint64_t held_tail_canceled_normal_delta_count = 0;
  std::uint64_t held_tail_canceled_final_count = 0;
  std::uint64_t held_tail_updated_count = 0;
  std::optional<std::uint64_t> held_tail_release_delay_ms;

  // One more, with 0 skipped so a fresh timer never matches the initial generation.
  void advance_generation();
  void cancel(HeldTailCancelCause cause);
  // After a final job or at a reset after a pause boundary: everything back to its start, the
  // generation moved on so that timers still running are ignored.
  void clear_after_segment();
};

// Lower-cased alphanumeric runs of a text.
std::vector<std::string> held_tail_tokens(std::string_view text);

// PARLY_HELD_TAIL_RELEASE_MS as text (nothing when unset); 700 for anything unusable or 0.
std::uint64_t parse_held_tail_release_ms(std::optional<std::string_view> text);
std::uint64_t held_tail_release_ms();

// Sleeps, then posts the release message; a closed channel drops it. Never cancelled: a stale
// timer is recognised by its generation.
void schedule_held_tail_release(boost::asio::any_io_executor executor, std::string base,
                                std::chrono::milliseconds delay, std::uint64_t generation, std::uint64_t commit_index,
                                std::uint64_t n_decodable_tokens, std::shared_ptr<HeldTailChannel> sender);

// What the held-tail step of a non-final job decided.
struct HeldTailDecision {
  bool schedule = false;  // a new tail was held: start its timer
};

struct HeldTailStepInput {
  std::string_view proposal;
  std::string_view candidate;
  std::string_view delta;
  std::uint64_t commit_index = 0;
  std::uint64_t n_decodable_tokens = 0;
  bool batch = false;
  Instant now{};
};

// Runs before the snapshot takes the job's proposal.
HeldTailDecision held_tail_step(HeldTailState& state, const HeldTailStepInput& input);

// The release's delta, when the message still counts and the snapshot still is its base.
struct HeldTailRelease {
  std::string tail;
  std::uint64_t commit_index = 0;
  std::uint64_t n_decodable_tokens = 0;
};

// Step one and two of a release: nothing when the message is stale or the base changed (the
// latter cancels the tail).
std::optional<HeldTailRelease> held_tail_release_candidate(HeldTailState& state, const HeldTailReleaseEvent& event,
                                                           std::string_view stable_snapshot);
// After the release's delta was queued: the snapshot it now shows.
std::string commit_held_tail_release(HeldTailState& state, Instant now);

}  // namespace serve::session
