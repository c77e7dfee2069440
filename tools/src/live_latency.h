// The arithmetic of bench-live-latency: words of a transcript, which words of one text another
// holds, when each word of a live transcript was complete, where a word's latency went, and the
// percentiles of the table, and where each word of a spoken sentence ends. Pure functions; the
// program does the I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parly_tools::live {

// The words of a text as the table compares them: ASCII lower-cased, split at anything that is
// not a letter, a digit or an apostrophe.
std::vector<std::string> transcript_words(std::string_view text);

// The pairs (index in `a`, index in `b`) of one longest common subsequence of the two word lists,
// in increasing order.
std::vector<std::pair<std::size_t, std::size_t>> align_words(const std::vector<std::string>& a,
                                                             const std::vector<std::string>& b);

// How many words of `reference` are missing from `heard` (in order).
std::size_t words_lost(const std::vector<std::string>& reference, const std::vector<std::string>& heard);

// The live transcript after each server event that carried text, in arrival order.
struct TranscriptStep {
  double at_ms = 0;  // since the stream started
  std::string text;
};

// For each word of `final_words`, the first step from which on every later step holds that word
// at that place; none when the last step does not hold it.
std::vector<std::optional<std::size_t>> word_completion_steps(const std::vector<TranscriptStep>& steps,
                                                              const std::vector<std::string>& final_words);

// What the stream knows about one commit.
struct CommitRecord {
  std::uint64_t index = 0;
  double sent_at_ms = 0;
  double send_ms = 0;                // the writer's time to write it
  std::uint64_t samples_before = 0;  // audio appended before it
  bool final = false;
};

// The server's answer (response.done) to one commit.
struct ResponseRecord {
  std::uint64_t commit_index = 0;
  double at_ms = 0;
  std::optional<double> queue_wait_ms;   // decodeQueueLagMs (with the server's live metrics)
  std::optional<double> decode_ms;       // decodeWallMs, else engineMs
  std::optional<std::string> candidate;  // rawCandidate: the decode's whole text of the segment
};

// Where one word's time from its end in the audio to the delta that completes it went. Every
// part is measured except `model_delay_ms` (the model's nominal delay) and `other_ms` (the rest:
// transport and the server's work outside the decode).
struct WordParts {
  double total_ms = 0;
  double model_delay_ms = 0;
  std::optional<double> commit_cadence_ms;  // from audio + delay available to the first commit holding it
  std::optional<double> decode_cadence_ms;  // from that commit to the commit whose decode first saw the word
  std::optional<double> queue_wait_ms;
  std::optional<double> decode_ms;
  std::optional<double> writer_ms;      // the client's write of that commit
  std::optional<double> stabiliser_ms;  // from that decode's answer to the later decode's delta that showed it
  std::optional<double> held_tail_ms;   // from that decode's answer to the held-tail release that showed it
  std::optional<double> other_ms;
};

struct WordFacts {
  double end_ms = 0;  // the word's end in the audio
  std::uint64_t end_sample = 0;
  std::size_t position = 0;  // its place in the live transcript's words
  std::string word;
  double completed_at_ms = 0;                      // the step that completed it
  std::optional<std::uint64_t> completing_commit;  // the commit index the completing delta names
  bool completed_by_release = false;               // that commit's answer had already arrived: a held-tail release
};

WordParts word_parts(const WordFacts& word, double model_delay_ms, std::uint64_t delay_samples,
                     const std::vector<CommitRecord>& commits, const std::vector<ResponseRecord>& responses);

// A word event of the synthesiser: the character its word starts at (the text's first is 1) and
// the millisecond of the audio it starts at.
struct WordEvent {
  int text_position = 0;
  int audio_ms = 0;
};

// The sample each word starts at when `words`, joined by single spaces, were spoken as one text
// of `samples` samples at `rate`: the earliest event within the word's characters (a number can
// give two); when that fails but there is one event a word, the events in order. None when
// neither gives every word a start, each no earlier than the one before.
std::optional<std::vector<std::uint64_t>> word_start_samples(const std::vector<std::string>& words,
                                                             const std::vector<WordEvent>& events, std::uint32_t rate,
                                                             std::size_t samples);

// The sample after each word's last sound: between the word's start and the next word's (the
// last word's: the end), the end of the last 10 ms frame that rises above a quiet floor (2% of
// the peak, at least 50). A word with no such frame ends where it starts.
std::vector<std::uint64_t> voiced_word_ends(std::span<const std::int16_t> samples,
                                            const std::vector<std::uint64_t>& starts, std::uint32_t rate);

// The nearest-rank percentile (0 < p <= 100); none for no values.
std::optional<double> percentile(std::vector<double> values, double p);

}  // namespace parly_tools::live
