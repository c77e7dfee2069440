/*
 * Turns texts, event times and samples into the word-level figures of a latency table, keeping no
 * state between calls. Texts pass through transcript_words first, so that words compare equal
 * whatever their case or punctuation. word_completion_steps and word_parts then match a word by
 * its index in the text, while words_lost uses align_words, which tolerates words inserted or
 * dropped in between. On the audio side, word_start_samples yields starts in ascending order, the
 * form in which voiced_word_ends takes them to bound each word by the next.
 */
#include "live_latency.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace parly_tools::live {

std::vector<std::string> transcript_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (const char c : text) {
    // The test is per byte, so each byte of a multi-byte UTF-8 character splits the word, as a
    // space does.
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'';
    if (letter) {
      current.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // collected.
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::vector<std::pair<std::size_t, std::size_t>> align_words(const std::vector<std::string>& a,
                                                             const std::vector<std::string>& b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // lengths[i][j]: the longest common subsequence of a[i..] and b[j..].
  std::vector<std::vector<std::size_t>> lengths(n + 1, std::vector<std::size_t>(m + 1, 0));
  // Each cell needs its neighbours at i + 1 and j + 1, so the table fills from the end; the extra
  // row and column of zeros stand for an exhausted list.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      lengths[i][j] = a[i] == b[j] ? lengths[i + 1][j + 1] + 1 : std::max(lengths[i + 1][j], lengths[i][j + 1]);
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // The walk follows the table forwards, so both indices of the pairs rise. A tie skips a word of
  // `a`: for {x, y} against {y, x} both neighbours hold 1, x is skipped and the pair is (1, 0).
  for (std::size_t i = 0, j = 0; i < n && j < m;) {
    if (a[i] == b[j]) {
      pairs.emplace_back(i++, j++);
    } else if (lengths[i + 1][j] >= lengths[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  return pairs;
}

std::size_t words_lost(const std::vector<std::string>& reference, const std::vector<std::string>& heard) {
  // A reference word appears in at most one pair, so the subtraction cannot wrap. Extra words in
  // `heard` cost nothing: "a b c" heard as "a x c" loses 1.
  return reference.size() - align_words(reference, heard).size();
}

std::vector<std::optional<std::size_t>> word_completion_steps(const std::vector<TranscriptStep>& steps,
                                                              const std::vector<std::string>& final_words) {
  std::vector<std::optional<std::size_t>> completed(final_words.size());
  // Once a word is broken, earlier steps cannot change it. For the final words "live in" and the
  // steps "live", "live in", "leave in", "live in", the result is 3 for "live" and 1 for "in".
  std::vector<bool> broken(final_words.size(), false);
  // Walked from the last step back: a word is complete from the earliest step of the unbroken
  // run of steps that hold it, up to the last one.
  for (std::size_t k = steps.size(); k-- > 0;) {
    const std::vector<std::string> words = transcript_words(steps[k].text);
    for (std::size_t j = 0; j < final_words.size(); ++j) {
      if (broken[j]) continue;
      if (j < words.size() && words[j] == final_words[j]) {
        completed[j] = k;
      } else {
        broken[j] = true;
      }
    }
  }
  return completed;
}

// Each early return leaves the parts not yet found empty, which keeps "unknown" apart from a
// measured 0. `commits` and `responses` are searched front to back, so "first" means first in the
// order given.
WordParts word_parts(const WordFacts& word, double model_delay_ms, std::uint64_t delay_samples,
                     const std::vector<CommitRecord>& commits, const std::vector<ResponseRecord>& responses) {
  WordParts parts;
  parts.total_ms = word.completed_at_ms - word.end_ms;
  parts.model_delay_ms = model_delay_ms;
  const double available_ms = word.end_ms + model_delay_ms;

  const CommitRecord* first = nullptr;
  for (const CommitRecord& commit : commits) {
    // The commit has to cover the word's end plus the model's delay in samples; the final commit
    // does not count as part of the cadence.
    if (!commit.final && commit.samples_before >= word.end_sample + delay_samples) {
      first = &commit;
      break;
    }
  }
  if (first == nullptr) return parts;
  parts.commit_cadence_ms = std::max(0.0, first->sent_at_ms - available_ms);

  // The first decode at or after that commit whose candidate holds the word at its place.
  const ResponseRecord* seen = nullptr;
  for (const ResponseRecord& response : responses) {
    if (response.commit_index < first->index || !response.candidate) continue;
    const std::vector<std::string> words = transcript_words(*response.candidate);
    if (word.position < words.size() && words[word.position] == word.word) {
      seen = &response;
      break;
    }
  }
  if (seen == nullptr) return parts;
  const CommitRecord* decoded = nullptr;
  for (const CommitRecord& commit : commits) {
    if (commit.index == seen->commit_index) decoded = &commit;
  }
  if (decoded == nullptr) return parts;
  parts.decode_cadence_ms = std::max(0.0, decoded->sent_at_ms - first->sent_at_ms);
  parts.writer_ms = decoded->send_ms;
  parts.queue_wait_ms = seen->queue_wait_ms;
  parts.decode_ms = seen->decode_ms;
  // The hold goes to exactly one of the two parts below and the other is set to 0, not left empty.
  const double hold = std::max(0.0, word.completed_at_ms - seen->at_ms);
  if (word.completed_by_release) {
    parts.held_tail_ms = hold;
    parts.stabiliser_ms = 0.0;
  } else {
    parts.stabiliser_ms = hold;
    parts.held_tail_ms = 0.0;
  }
  // Readings that are absent count as 0 here and so end up in other_ms. Example: a word ends at
  // 1000 and completes at 1900, with delay 480, cadences 20 and 80, hold 200, and writer, queue
  // and decode 1, 5 and 60; known is 846 and other_ms 54.
  double known = parts.model_delay_ms + *parts.commit_cadence_ms + *parts.decode_cadence_ms + hold;
  known += parts.writer_ms.value_or(0) + parts.queue_wait_ms.value_or(0) + parts.decode_ms.value_or(0);
  parts.other_ms = parts.total_ms - known;
  return parts;
}

std::optional<double> percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // For 10 values, p = 95 gives ceil(9.5) = 10, the largest, and p = 50 gives rank 5, index 4. The
  // clamp keeps the rank within 1 to the number of values.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::optional<std::vector<std::uint64_t>> word_start_samples(const std::vector<std::string>& words,
                                                             const std::vector<WordEvent>& events, std::uint32_t rate,
                                                             std::size_t samples) {
  auto sample_at = [&](int ms) {
    // Times before 0 or past the audio are clamped to its ends, and the product is taken in 64
    // bits; 250 ms at 16000 Hz is sample 4000.
    return std::min<std::uint64_t>(samples, static_cast<std::uint64_t>(std::max(0, ms)) * rate / 1000);
  };
  auto in_order = [](const std::vector<std::uint64_t>& starts) { return std::is_sorted(starts.begin(), starts.end()); };
  std::vector<std::uint64_t> starts;
  int at = 1;
  for (const std::string& word : words) {
    const int length = static_cast<int>(word.size());
    std::optional<int> first_ms;
    for (const WordEvent& e : events) {
      if (e.text_position >= at && e.text_position < at + length && (!first_ms || e.audio_ms < *first_ms)) {
        first_ms = e.audio_ms;
      }
    }
    // Stopping here leaves `starts` shorter than `words`, which sends control to the fallback
    // below.
    if (!first_ms) break;
    starts.push_back(sample_at(*first_ms));
    // The extra 1 is the joining space: in "live in" the first word covers positions 1 to 4 and
    // the second 6 to 7.
    at += length + 1;
  }
  if (starts.size() == words.size() && in_order(starts)) return starts;
  // The synthesiser can misplace a word's characters ("live in" gives positions 17 and 18): one
  // event a word is then taken in order.
  if (events.size() != words.size()) return std::nullopt;
  starts.clear();
  for (const WordEvent& e : events) starts.push_back(sample_at(e.audio_ms));
  if (!in_order(starts)) return std::nullopt;
  return starts;
}

std::vector<std::uint64_t> voiced_word_ends(std::span<const std::int16_t> samples,
                                            const std::vector<std::uint64_t>& starts, std::uint32_t rate) {
  const std::size_t frame = rate / 100;
  int peak = 0;
  for (const std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  // A peak of 10000 gives a floor of 200; below a peak of 2500 the minimum of 50 applies.
  const double floor = std::max(50.0, 0.02 * peak);
  auto loud = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (std::abs(static_cast<int>(samples[i])) >= floor) return true;
    }
    return false;
  };
  std::vector<std::uint64_t> ends;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t lo = std::min<std::size_t>(starts[i], samples.size());
    std::size_t end = i + 1 < starts.size() ? std::min<std::size_t>(starts[i + 1], samples.size()) : samples.size();
    while (end >= lo + frame && !loud(end - frame, end)) end -= frame;
    // Frames are counted back from the end, so a piece shorter than a frame can remain at the
    // word's start. With 160-sample frames, a silent stretch from 0 to 1000 shrinks to 40, and
    // this check takes it to 0.
    if (end < lo + frame && !loud(lo, end)) end = lo;
    ends.push_back(end);
  }
  return ends;
}

}  // namespace parly_tools::live
