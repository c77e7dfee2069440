// Turns the successive raw texts of a re-decoded utterance into a transcript the client can grow
// by appending deltas: agreement between decodes, a held-back last word, refusal of implausible
// rewrites, and the choice of the final text. Pure text rules; the decode worker applies them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace serve::session {

// Unicode-aware helpers (White_Space, Alphabetic and the numeric categories, through ICU).
std::string_view trim_text(std::string_view text);
std::string_view trim_text_end(std::string_view text);
std::size_t char_count(std::string_view text);

// Longest common prefix of whole Unicode scalar values.
std::string longest_common_prefix(std::string_view a, std::string_view b);
// The text without a last word that may still be growing.
std::string trim_trailing_partial_word(std::string_view text);
// Whether a first partial text is worth showing before a second decode confirms it.
bool initial_partial_snapshot_looks_usable(std::string_view text);
// Whether a proposed snapshot is too thin to replace or extend what is shown.
bool partial_proposal_is_weak(std::string_view text);

struct PartialStepInput {
  std::string_view candidate;           // this decode's raw text (empty when none or blank)
  std::string_view stable_snapshot;     // S: what has been sent for the utterance
  std::string_view previous_candidate;  // B: the last non-blank raw text
  bool batch = false;
  bool relaxed = false;  // see relaxed_initial_live_partial
  // The decode ended on the model's pad (see pad_ends_word): its last word is complete and needs
  // no later decode to show it, and the first words need no second word to be shown.
  bool last_word_complete = false;
};

struct PartialStepResult {
  std::string proposal;  // P after every rule
  std::string delta;     // text the client appends
  bool restart = false;  // the snapshot is replaced rather than extended
  bool regression = false;
  // What the snapshot, the previous candidate and the live-delta flag become once the held-tail
  // step has looked at the proposal.
  std::string snapshot_after;
  std::string previous_candidate_after;
  bool sets_live_delta_seen = false;
};

PartialStepResult partial_step(const PartialStepInput& input);

// The relaxed start applies to a live utterance with nothing shown and before the first delta;
// only then is PARLY_RELAXED_INITIAL_LIVE_PARTIAL read.
bool relaxed_initial_live_partial(bool batch, bool after_first_delta_cadence, std::string_view stable_snapshot);

// Whether a live decode that ended on the model's pad completes its last word
// (PARLY_LIVE_PAD_ENDS_WORD, on by default); off, a word is shown only once a later word starts
// after it or its held-tail timer fires, and nothing before two words agree.
bool pad_ends_word();

// The shown text grown by what a decode that reached the end of the audio adds: the candidate
// when it continues the shown text at a word boundary, otherwise the shown text followed by the
// candidate's words past as many words as the shown text holds. Nothing shown is ever dropped.
std::string extend_shown_text(std::string_view shown, std::string_view candidate);

// The text step of a live pause flush that carried the right pad: the decode reached past the
// last word before the pause, so the snapshot grows by every word it adds (extend_shown_text).
PartialStepResult flush_step(std::string_view candidate, std::string_view stable_snapshot,
                             std::string_view previous_candidate);

// {"previousCandidate","rawCandidate","stableSnapshot"} of a partial step.
nlohmann::json partial_step_debug(std::string_view candidate, std::string_view previous_candidate_before,
                                  std::string_view snapshot_after);

struct FinalStepInput {
  std::string_view candidate;
  std::string_view stable_snapshot;
  std::string_view previous_candidate;
  std::optional<std::string_view> released_tail_base;
  bool batch = false;
  bool live_final_recompute = false;
};

// The final transcript, as stored (untrimmed).
std::string final_transcript(const FinalStepInput& input);

struct FinalDebugFacts {
  std::uint64_t raw_audio_buffered_samples = 0;
  std::uint64_t full_audio_buffered_samples = 0;
  std::uint64_t audio_samples_total = 0;
};

nlohmann::json final_step_debug(const FinalStepInput& input, std::string_view transcript, const FinalDebugFacts& facts);

}  // namespace serve::session
