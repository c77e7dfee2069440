// Stabilisation rules over UTF-8 text. Character properties come from ICU so that the words and
// white space of any script are recognised; a byte that is not well-formed UTF-8 counts as one
// character that is neither white space nor alphanumeric.
#include "serve/session/stabilise.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/utf8.h"

#include "serve/env.h"

namespace serve::session {

using parly::common::is_whitespace_only;

namespace {

// One decoded character as the half-open byte range [begin, end) in the text it came from. The
// offsets are in bytes, so `end` is where the next read starts and `begin` is where a backward
// read goes on.
struct Char {
  std::size_t begin = 0;
  std::size_t end = 0;
  UChar32 code = -1;  // negative for a malformed sequence
};

// Needs `at < text.size()`, because U8_NEXT reads the first byte unchecked. It moves forward by at
// least one byte even on malformed input, so loops that set `at = ch.end` always finish. ICU's
// offsets are 32-bit signed, which bounds the text length that can be walked.
Char next_char(std::string_view text, std::size_t at) {
  Char ch;
  ch.begin = at;
  std::int32_t i = static_cast<std::int32_t>(at);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), ch.code);
  ch.end = static_cast<std::size_t>(i);
  return ch;
}

// The mirror of next_char: needs `end > 0` and returns the character that finishes just before
// `end`.
Char prev_char(std::string_view text, std::size_t end) {
  Char ch;
  ch.end = end;
  std::int32_t i = static_cast<std::int32_t>(end);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  U8_PREV(bytes, 0, i, ch.code);
  ch.begin = static_cast<std::size_t>(i);
  return ch;
}

bool is_white(UChar32 c) {
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// The Alphabetic property does not cover digits, so the three number categories are tested
// separately. Malformed sequences are negative and leave before ICU is asked.
bool is_alnum(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Only these ASCII marks count; punctuation of other scripts is not recognised here.
bool is_sentence_mark(UChar32 c) {
  return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?';
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}

// Per word (runs between white space), how many alphanumeric characters it holds.
std::vector<std::size_t> word_alnum_counts(std::string_view text) {
  std::vector<std::size_t> words;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    const Char ch = next_char(text, at);
    at = ch.end;
    if (is_white(ch.code)) {
      in_word = false;
      continue;
    }
    // A word gets its entry at its first character, whatever that is, so "-- ok" gives {0, 2}:
    // punctuation alone still counts as a word.
    if (!in_word) words.push_back(0);
    in_word = true;
    if (is_alnum(ch.code)) ++words.back();
  }
  return words;
}

// Word and alphanumeric counts of a trimmed text, on which the usable and weak tests below decide.
struct Shape {
  bool empty = true;
  bool first_alnum = false;
  std::size_t alnum = 0;
  std::size_t words = 0;
  std::size_t words_with_two_alnum = 0;
};

Shape shape_of(std::string_view text) {
  Shape shape;
  const std::string_view t = trim_text(text);
  if (t.empty()) return shape;
  shape.empty = false;
  shape.first_alnum = is_alnum(next_char(t, 0).code);
  for (const std::size_t count : word_alnum_counts(t)) {
    shape.alnum += count;
    ++shape.words;
    if (count >= 2) ++shape.words_with_two_alnum;
  }
  return shape;
}

// The last two words of the text are the same.
bool last_word_repeats(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t begin = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    const Char ch = next_char(text, at);
    if (is_white(ch.code)) {
      if (in_word) words.push_back(text.substr(begin, ch.begin - begin));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      begin = ch.begin;
    }
    at = ch.end;
  }
  if (in_word) words.push_back(text.substr(begin));
  // Words are compared byte for byte with their punctuation, so "no no" repeats while "No no" and
  // "no, no" do not.
  return words.size() >= 2 && words[words.size() - 1] == words[words.size() - 2];
}

// Stops at the maximum instead of wrapping, since a wrapped product would look small in the
// regression test.
std::size_t saturating_double(std::size_t n) {
  return n > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : 2 * n;
}

}  // namespace

std::string_view trim_text_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const Char ch = prev_char(text, end);
    if (!is_white(ch.code)) break;
    end = ch.begin;
  }
  return text.substr(0, end);
}

// The result is a view into `text`, so the caller's buffer must outlive it. Blank input gives an
// empty view.
std::string_view trim_text(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Char ch = next_char(text, begin);
    if (!is_white(ch.code)) break;
    begin = ch.end;
  }
  return trim_text_end(text.substr(begin));
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at = next_char(text, at).end) ++count;
  return count;
}

// Compares whole characters, so the cut never falls inside a multi-byte sequence: "é" and "è"
// share their first UTF-8 byte but have an empty common prefix.
std::string longest_common_prefix(std::string_view a, std::string_view b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size()) {
    const Char ca = next_char(a, at);
    const Char cb = next_char(b, at);
    if (ca.end != cb.end || a.substr(at, ca.end - at) != b.substr(at, cb.end - at)) break;
    at = ca.end;
  }
  return std::string(a.substr(0, at));
}

// Holds back the last word unless a sentence mark closes it: "hello wor" gives "hello", and "hello
// world." stays whole. White space at the end does not prove the word finished, because it is
// trimmed first: "hello world " also gives "hello".
std::string trim_trailing_partial_word(std::string_view text) {
  const std::string_view t = trim_text_end(text);
  if (t.empty()) return {};
  if (is_sentence_mark(prev_char(t, t.size()).code)) return std::string(t);
  std::size_t end = t.size();
  while (end > 0) {
    const Char ch = prev_char(t, end);
    if (is_white(ch.code)) return std::string(trim_text_end(t.substr(0, ch.begin)));
    end = ch.begin;
  }
  return {};  // one word, possibly unfinished
}

bool initial_partial_snapshot_looks_usable(std::string_view text) {
  const Shape shape = shape_of(text);
  return !shape.empty && shape.first_alnum && shape.alnum > 2 && shape.words_with_two_alnum >= 1;
}

// Stricter than the usable test: "hello" has five alphanumerics but is weak for having one word,
// while "hello to" is not weak.
bool partial_proposal_is_weak(std::string_view text) {
  const Shape shape = shape_of(text);
  return shape.empty || !shape.first_alnum || shape.alnum < 5 || shape.words_with_two_alnum < 2;
}

// The switch is read only for a live session that is still before its first delta cadence and has
// nothing shown.
bool relaxed_initial_live_partial(bool batch, bool after_first_delta_cadence, std::string_view stable_snapshot) {
  if (batch || after_first_delta_cadence || !trim_text(stable_snapshot).empty()) return false;
  return switch_on(server_switch("PARLY_RELAXED_INITIAL_LIVE_PARTIAL"));
}

// Builds a proposal P from the new candidate, the previous candidate b and the shown snapshot S,
// then tests it for regression and weakness, and last derives the delta and the state for the next
// step. The order matters: each check may put S back in place of P, and the delta must describe
// the P that remains.
PartialStepResult partial_step(const PartialStepInput& input) {
  const std::string_view S = input.stable_snapshot;
  const std::string_view B = input.previous_candidate;
  const std::string_view c = trim_text(input.candidate);
  const std::string_view b = trim_text(B);

  // A decode that ended between words gives its whole text; otherwise its last word may grow. A
  // last word that repeats the one before it waits for a later word, as a held tail does: a
  // streaming decode says a word twice more often than the speaker does.
  const bool complete = input.last_word_complete && !input.batch && !last_word_repeats(c);
  const auto finished_words = [&](std::string_view text) {
    return complete ? std::string(trim_text_end(text)) : trim_trailing_partial_word(text);
  };

  std::string P;
  if (c.empty()) {
    P = std::string(S);
  } else if (!trim_text(S).empty()) {
    // An empty b is a prefix of anything, so it counts as agreement. On disagreement only the
    // common part is proposed, less its last word: "the cat sat" against "the cat ran" share "the
    // cat ", which gives "the".
    P = starts_with(c, b) ? finished_words(c) : trim_trailing_partial_word(longest_common_prefix(b, c));
  } else if (is_sentence_mark(prev_char(c, c.size()).code)) {
    P = std::string(c);
  } else if (!b.empty() && starts_with(c, b)) {
    // With nothing shown yet, two decodes must agree. After "so we", the candidate "so we can"
    // proposes "so we"; after "so" alone, P stays empty unless the last word is complete or the
    // relaxed rule applies.
    if (complete || shape_of(b).words >= 2) {
      P = finished_words(c);
    } else if (input.relaxed) {
      // The first usable option wins, from most to least cautious. With b "hel" and c "hello",
      // trimming leaves nothing, so "hel" is taken.
      for (const std::string& option : {trim_trailing_partial_word(c), std::string(b), std::string(c)}) {
        if (initial_partial_snapshot_looks_usable(option)) {
          P = option;
          break;
        }
      }
    }
  } else if (input.relaxed && initial_partial_snapshot_looks_usable(c)) {
    P = std::string(c);
  }

  PartialStepResult result;
  // A regression means the candidate left b and shares less than half as many characters with it
  // as S holds. With 20 characters in S, a common prefix of 9 counts (18 < 20) and one of 10 does
  // not.
  result.regression = !S.empty() && !c.empty() && !b.empty() && !starts_with(input.candidate, b) &&
                      saturating_double(char_count(longest_common_prefix(b, c))) < char_count(S);

  const bool weak = partial_proposal_is_weak(P);
  if (result.regression && weak) {
    P = std::string(S);
  } else if (!S.empty() && weak && !starts_with(P, S)) {
    // A weak proposal survives only if it extends S. This also turns an empty P into S, so past
    // this point P is empty only when S is.
    P = std::string(S);
  }

  // Weakness is judged on the proposal as made: a weak one was already replaced by S above.
  result.restart = result.regression && !weak;
  // A restart measures the delta from nothing, so the whole proposal is sent. The view refers to
  // the input's snapshot and not to P, so P can be reassigned below.
  std::string_view baseline = result.restart ? std::string_view() : S;

  // A live snapshot only grows: a proposal that drops shown text is not taken.
  if (!input.batch && !P.empty() && !starts_with(P, S)) {
    P = std::string(S);
    // The baseline goes back to S together with P, which makes the delta empty instead of
    // repeating the shown text.
    baseline = S;
  }

  if (P == baseline) {
    result.delta.clear();
  } else if (starts_with(P, baseline)) {
    // The delta keeps its leading space: "the cat" growing to "the cat sat" sends " sat".
    result.delta = P.substr(baseline.size());
  } else {
    // Reached only in batch mode, since a live P that does not extend S was replaced above.
    result.delta = P;
  }

  result.snapshot_after = result.restart ? std::string() : std::string(S);
  // A blank candidate leaves the previous one in place, so the next step still compares with the
  // last real text.
  result.previous_candidate_after = is_whitespace_only(input.candidate) ? std::string(B) : std::string(input.candidate);
  if (!is_whitespace_only(P)) {
    result.snapshot_after = P;
    result.sets_live_delta_seen = true;
  }
  result.proposal = std::move(P);
  return result;
}

bool pad_ends_word() {
  return switch_on(server_switch("PARLY_LIVE_PAD_ENDS_WORD"));
}

// Adds to the shown text without rewording it. Shown "the cat" with candidate "a cat sat" skips
// two words and gives "the cat sat". A candidate with no more words than are shown adds nothing.
std::string extend_shown_text(std::string_view shown, std::string_view candidate) {
  const std::string_view s = trim_text(shown);
  const std::string_view c = trim_text(candidate);
  if (c.empty()) return std::string(shown);
  if (s.empty()) return std::string(candidate);
  // The prefix must end at a word boundary, or "the cat" would grow into "the cats". The size test
  // comes first so that next_char is not called at the end of c.
  if (starts_with(c, s) && (c.size() == s.size() || is_white(next_char(c, s.size()).code))) {
    return std::string(trim_text_end(shown)) + std::string(c.substr(s.size()));
  }
  // The candidate says the shown words otherwise: keep them, and add the words it has past them.
  std::size_t skip = shape_of(s).words;
  std::string out(trim_text_end(shown));
  bool in_word = false;
  std::size_t word_begin = 0;
  const auto add_word = [&](std::size_t end) {
    if (skip > 0) {
      --skip;
      return;
    }
    // Added words are joined by a single space, whatever white space the candidate had between
    // them.
    out += ' ';
    out += c.substr(word_begin, end - word_begin);
  };
  for (std::size_t at = 0; at < c.size();) {
    const Char ch = next_char(c, at);
    if (is_white(ch.code)) {
      if (in_word) add_word(ch.begin);
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      word_begin = ch.begin;
    }
    at = ch.end;
  }
  // The last word has no white space after it, as c is trimmed, so the loop has not added it.
  if (in_word) add_word(c.size());
  return out;
}

// Unlike partial_step, this holds back no last word and applies no weakness or regression test;
// the candidate can only extend what is shown.
PartialStepResult flush_step(std::string_view candidate, std::string_view stable_snapshot,
                             std::string_view previous_candidate) {
  const std::string_view S = stable_snapshot;
  PartialStepResult result;
  std::string P = extend_shown_text(S, trim_text(candidate));
  // extend_shown_text trims the end of S, so P may lack white space that S ends with. Going back
  // to S keeps the delta a pure addition and the substr below in range.
  if (!starts_with(P, S)) P = std::string(S);
  result.delta = P.substr(S.size());
  result.previous_candidate_after =
      is_whitespace_only(candidate) ? std::string(previous_candidate) : std::string(candidate);
  result.snapshot_after = std::string(S);
  if (!is_whitespace_only(P)) {
    result.snapshot_after = P;
    result.sets_live_delta_seen = true;
  }
  result.proposal = std::move(P);
  return result;
}

nlohmann::json partial_step_debug(std::string_view candidate, std::string_view previous_candidate_before,
                                  std::string_view snapshot_after) {
  return nlohmann::json{{"rawCandidate", candidate},
                        {"previousCandidate", previous_candidate_before},
                        {"stableSnapshot", snapshot_after}};
}

// Picks the text to close with. Blankness is judged on trimmed views, but the strings returned
// keep their own white space.
std::string final_transcript(const FinalStepInput& input) {
  if (input.batch) return std::string(input.candidate);
  const std::string_view s = trim_text(input.stable_snapshot);
  const std::string_view b = trim_text(input.previous_candidate);
  const std::string_view c = trim_text(input.candidate);

  if (input.released_tail_base && input.live_final_recompute) {
    const std::string_view r = trim_text(*input.released_tail_base);
    if (!r.empty() && !c.empty()) {
      const bool keeps_release = starts_with(c, r);
      const bool lengths_agree = c.size() >= s.size() ? (keeps_release || starts_with(c, s)) : keeps_release;
      if (input.live_final_recompute || s.empty() || lengths_agree) return std::string(input.candidate);
      return std::string(input.stable_snapshot);
    }
  }
  if (!c.empty()) {
    // The final decode went on from the stream's state over the last audio and the right pad:
    // the shown text grows by what it adds, and nothing shown is taken back.
    if (!input.live_final_recompute) return extend_shown_text(input.stable_snapshot, input.candidate);
    // A recomputed final replaces the shown text outright, even where its words differ.
    return std::string(input.candidate);
  }
  // With a blank final decode the shown text stands, then the previous candidate; the blank
  // candidate itself is returned only when both are blank.
  if (!s.empty()) return std::string(input.stable_snapshot);
  if (!b.empty()) return std::string(input.previous_candidate);
  return std::string(input.candidate);
}

// The `stableSnapshot` key carries the final transcript passed in, not `input.stable_snapshot`.
nlohmann::json final_step_debug(const FinalStepInput& input, std::string_view transcript,
                                const FinalDebugFacts& facts) {
  return nlohmann::json{{"mode", input.batch ? "batch" : "live"},
                        {"rawCandidate", input.candidate},
                        {"previousCandidate", input.previous_candidate},
                        {"stableSnapshot", transcript},
                        {"liveFinalRecompute", input.live_final_recompute},
                        {"rawAudioBufferedSamples", facts.raw_audio_buffered_samples},
                        {"fullAudioBufferedSamples", facts.full_audio_buffered_samples},
                        {"audioSamplesTotal", facts.audio_samples_total}};
}

}  // namespace serve::session
