// The held-tail decisions of the decode worker and the timer that wakes it. Texts are UTF-8; the
// word rules follow the Unicode properties through ICU, like the stabilisation rules.
#include "serve/session/held_tail.h"

#include <cstdlib>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "common/utf8.h"

#include "serve/env.h"
#include "serve/knobs.h"
#include "serve/session/stabilise.h"

namespace serve::session {

using parly::common::is_whitespace_only;

namespace {

// Stops at the largest value instead of wrapping, so a counter never falls back to 0.
void bump(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

bool is_token_char(UChar32 c) {
  // U8_NEXT yields a negative value for malformed bytes. They count as separators here, so they
  // end a word instead of joining it.
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  // Alphabetic does not cover digits, so the three number categories are added. An apostrophe is
  // in neither group: "don't" splits into "don" and "t", which makes two tokens.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Lower-cases the whole piece as one string, not character by character, so mappings that change
// the length or depend on neighbouring letters work.
std::string lower(std::string_view piece) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
  text.toLower();
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Leading Unicode white space removed.
std::string_view trim_start(std::string_view text) {
  const std::string_view both = trim_text(text);
  // For blank text the view from trim_text need not point into the input, so the pointer
  // difference below is not taken; an empty view at the end of the text is returned instead.
  if (both.empty()) return text.substr(text.size());
  // Relies on trim_text returning a view into the same buffer. Only the front is cut: "  ab "
  // gives "ab " with its last space kept.
  return text.substr(static_cast<std::size_t>(both.data() - text.data()));
}

}  // namespace

void HeldTailState::advance_generation() {
  ++held_tail_generation;
  if (held_tail_generation == 0) held_tail_generation = 1;
}

// Drops the tail and moves the generation on, so the timer already running for it finds no match
// when it fires. The cause only picks the counter; released_tail_base stays as it is.
void HeldTailState::cancel(HeldTailCancelCause cause) {
  pending_held_tail.reset();
  advance_generation();
  switch (cause) {
    case HeldTailCancelCause::base_changed:
      bump(held_tail_canceled_base_changed_count);
      break;
    case HeldTailCancelCause::normal_delta:
      bump(held_tail_canceled_normal_delta_count);
      break;
    case HeldTailCancelCause::final_job:
      bump(held_tail_canceled_final_count);
      break;
  }
}

void HeldTailState::clear_after_segment() {
  // The generation has to survive the reset. If it went back to 0, a later tail could get a number
  // that an old timer still carries, and that timer could release it early. With 5 before the call
  // it is 6 afterwards, while the counters return to 0.
  const std::uint64_t generation = held_tail_generation;
  *this = HeldTailState{};
  held_tail_generation = generation;
  advance_generation();
}

// Walks the text by code point and cuts it at each character that is not a letter or number:
// "Hello, World 42" gives "hello", "world", "42". Text with no such characters gives an empty
// list.
std::vector<std::string> held_tail_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int32_t piece_start = -1;
  while (i < length) {
    // U8_NEXT moves i past the character, so its start is kept to mark where a word begins or
    // where the previous one ended.
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (is_token_char(c)) {
      if (piece_start < 0) piece_start = at;
    } else if (piece_start >= 0) {
      tokens.push_back(lower(text.substr(piece_start, at - piece_start)));
      piece_start = -1;
    }
  }
  // A word that runs to the end of the text meets no separator in the loop and is added here.
  if (piece_start >= 0) tokens.push_back(lower(text.substr(piece_start)));
  return tokens;
}

std::uint64_t parse_held_tail_release_ms(std::optional<std::string_view> text) {
  if (!text) return kDefaultHeldTailReleaseMs;
  const auto value = parse_count(trim_text(*text));
  // " 250 " gives 250, while "0" and text that parse_count refuses give the default of 700.
  return value && *value != 0 ? *value : kDefaultHeldTailReleaseMs;
}

std::uint64_t held_tail_release_ms() {
  const char* value = std::getenv(std::string(server_switch("PARLY_HELD_TAIL_RELEASE_MS").name).c_str());
  if (value == nullptr) return kDefaultHeldTailReleaseMs;
  const std::string_view text(value);
  // Text that is not UTF-8 counts as unset.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return kDefaultHeldTailReleaseMs;
  }
  return parse_held_tail_release_ms(text);
}

void schedule_held_tail_release(boost::asio::any_io_executor executor, std::string base,
                                std::chrono::milliseconds delay, std::uint64_t generation, std::uint64_t commit_index,
                                std::uint64_t n_decodable_tokens, std::shared_ptr<HeldTailChannel> sender) {
  // The lambda captures nothing and takes everything as parameters. Those are kept in the
  // coroutine frame, so they outlive this function, and the shared pointer keeps the channel alive
  // until the timer has fired.
  auto task = [](boost::asio::any_io_executor executor, HeldTailReleaseEvent event, std::chrono::milliseconds delay,
                 std::shared_ptr<HeldTailChannel> sender) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(executor, delay);
    boost::system::error_code ec;
    // A wait error lands in ec instead of being thrown, and the message is posted either way; the
    // receiver decides by generation and base whether it counts.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    (void)sender->send(std::move(event));
  };
  HeldTailReleaseEvent event{.base = std::move(base),
                             .generation = generation,
                             .commit_index = commit_index,
                             .n_decodable_tokens = n_decodable_tokens};
  boost::asio::co_spawn(executor, task(executor, std::move(event), delay, std::move(sender)), boost::asio::detached);
}

// Decides whether the last word of the candidate is held. A real delta ends any held tail; a blank
// one may start a tail, refresh it, leave it or cancel it. The caller starts the timer when
// schedule is set, using the generation as it stands after this call.
HeldTailDecision held_tail_step(HeldTailState& state, const HeldTailStepInput& input) {
  const bool delta_blank = is_whitespace_only(input.delta);
  // After a timed release no new tail is held until a delta with text arrives. This reset has to
  // come before the check below, or the marker would never clear within a segment.
  if (!delta_blank) state.released_tail_base.reset();
  if (input.batch || state.released_tail_base) return {};
  if (!delta_blank) {
    if (state.pending_held_tail) state.cancel(HeldTailCancelCause::normal_delta);
    return {};
  }

  const std::string_view base = trim_start(input.proposal);
  const std::string_view c = trim_start(input.candidate);
  // The candidate must continue the proposal exactly. With "we went" and "we went home" the rest
  // is " home"; its leading space is kept so that base plus tail gives the full text again.
  if (!is_whitespace_only(base) && !is_whitespace_only(c) && c.starts_with(base)) {
    const std::string_view t = c.substr(base.size());
    if (!is_whitespace_only(t)) {
      const auto tokens = held_tail_tokens(t);
      const auto base_tokens = held_tail_tokens(base);
      // A tail that only repeats the last word is not held: base "oh no" with candidate "oh no
      // No." gives the token "no" on both sides.
      const bool repeat = tokens.size() == 1 && !base_tokens.empty() && base_tokens.back() == tokens.front();
      if (tokens.size() == 1 && char_count(trim_text(t)) <= kMaxHeldTailChars && !repeat) {
        // Same base: the tail and its commit data are replaced, but created_at and the generation
        // stay. The timer already running then releases the newest tail, and the delay still
        // counts from the first hold.
        if (state.pending_held_tail && state.pending_held_tail->base == base) {
          auto& pending = *state.pending_held_tail;
          pending.tail = std::string(t);
          pending.updated_at = input.now;
          pending.commit_index = input.commit_index;
          pending.n_decodable_tokens = input.n_decodable_tokens;
          bump(state.held_tail_updated_count);
          return {};
        }
        // The cancel advances the generation and the next line does so again, for example 4 to 5
        // to 6. Gaps do no harm, since the numbers are only compared for equality.
        if (state.pending_held_tail) state.cancel(HeldTailCancelCause::base_changed);
        state.advance_generation();
        bump(state.held_tail_pending_count);
        state.pending_held_tail = PendingHeldTail{.base = std::string(base),
                                                  .tail = std::string(t),
                                                  .created_at = input.now,
                                                  .updated_at = input.now,
                                                  .commit_index = input.commit_index,
                                                  .n_decodable_tokens = input.n_decodable_tokens};
        return {.schedule = true};
      }
    }
  }
  // Reached when no tail qualifies. A pending tail on the same base is kept for its timer; one on
  // another base can no longer be appended and is cancelled.
  if (state.pending_held_tail && state.pending_held_tail->base != base) {
    state.cancel(HeldTailCancelCause::base_changed);
  }
  return {};
}

std::optional<HeldTailRelease> held_tail_release_candidate(HeldTailState& state, const HeldTailReleaseEvent& event,
                                                           std::string_view stable_snapshot) {
  // A stale message changes nothing, because a newer tail may be pending with its own timer.
  if (!state.pending_held_tail || event.generation != state.held_tail_generation ||
      event.base != state.pending_held_tail->base) {
    return std::nullopt;
  }
  if (stable_snapshot != state.pending_held_tail->base) {
    state.cancel(HeldTailCancelCause::base_changed);
    return std::nullopt;
  }
  // Copies the pending values, which may be newer than those in the event, and leaves the state
  // alone. The tail stays pending until commit_held_tail_release is called.
  return HeldTailRelease{.tail = state.pending_held_tail->tail,
                         .commit_index = state.pending_held_tail->commit_index,
                         .n_decodable_tokens = state.pending_held_tail->n_decodable_tokens};
}

std::string commit_held_tail_release(HeldTailState& state, Instant now) {
  // A tail must be pending: the optional is read without a check, so call this only after
  // held_tail_release_candidate returned a value and before anything cancels the tail.
  const PendingHeldTail pending = std::move(*state.pending_held_tail);
  state.pending_held_tail.reset();
  // Stops held_tail_step from holding another tail on top of the released one until a delta with
  // text arrives.
  state.released_tail_base = pending.base;
  bump(state.held_tail_timed_release_count);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - pending.created_at).count();
  state.held_tail_release_delay_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  state.advance_generation();
  return pending.base + pending.tail;
}

}  // namespace serve::session
