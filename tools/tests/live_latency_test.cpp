// The arithmetic of bench-live-latency: the words lost against the upload's, the moment each word
// of a live transcript was complete, the split of a word's latency into its parts, and where the
// words of a spoken sentence end.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "live_latency.h"

namespace parly_tools::live {
namespace {

using Words = std::vector<std::string>;

TEST(LiveWords, AreComparedWithoutCaseOrPunctuation) {
  EXPECT_EQ(transcript_words("  We need, more WATER today. "), (Words{"we", "need", "more", "water", "today"}));
  EXPECT_EQ(transcript_words("don't stop"), (Words{"don't", "stop"}));
  EXPECT_TRUE(transcript_words(" \n").empty());
}

TEST(LiveWords, LostAreTheReferenceWordsTheFinalLacksInOrder) {
  struct Case {
    const char* reference;
    const char* heard;
    std::size_t lost;
  };
  const Case cases[] = {
      {"we need more water today", "we need more water today", 0},
      {"we need more water today", "we need more", 2},
      {"we need more water today", "we need", 3},
      {"we need more water today", "", 5},
      // A word heard in another place is no word kept; an extra word loses nothing.
      {"we need more water today", "more we need water today", 1},
      {"we need more water", "we really need more water", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(words_lost(transcript_words(c.reference), transcript_words(c.heard)), c.lost)
        << c.reference << " / " << c.heard;
  }
}

TEST(LiveWords, AWordIsCompleteFromTheStepAfterWhichItStaysInItsPlace) {
  const std::vector<TranscriptStep> steps = {
      {100, "we"},
      {200, "we nee"},
      {300, "we need"},
      {400, "we need more"},
      {500, "we need more wat"},
      {600, "we need more water"},
      {700, "we need more water today"},
  };
  const auto completed = word_completion_steps(steps, transcript_words("we need more water today"));
  ASSERT_EQ(completed.size(), 5u);
  EXPECT_EQ(completed[0], 0u);
  EXPECT_EQ(completed[1], 2u) << "a word's first piece does not complete it";
  EXPECT_EQ(completed[2], 3u);
  EXPECT_EQ(completed[3], 5u);
  EXPECT_EQ(completed[4], 6u);

  // A word taken back counts from the step after which it came back for good; a word the last
  // step lacks is never complete.
  const std::vector<TranscriptStep> revised = {{100, "we need"}, {200, "we knead"}, {300, "we need more"}};
  const auto again = word_completion_steps(revised, transcript_words("we need more today"));
  EXPECT_EQ(again[0], 0u);
  EXPECT_EQ(again[1], 2u);
  EXPECT_EQ(again[2], 2u);
  EXPECT_FALSE(again[3].has_value());
}

TEST(LiveParts, SplitAWordsLatencyAlongItsWay) {
  // The word ends at 1000 ms (sample 16000); with a 480 ms delay its audio is there at 1480 ms.
  const std::vector<CommitRecord> commits = {
      {.index = 1, .sent_at_ms = 1400, .send_ms = 1, .samples_before = 22400},
      {.index = 2, .sent_at_ms = 1600, .send_ms = 1, .samples_before = 25600},  // first with 1480 ms of audio
      {.index = 3, .sent_at_ms = 1800, .send_ms = 2, .samples_before = 28800},
  };
  const std::vector<ResponseRecord> responses = {
      {.commit_index = 1, .at_ms = 1450, .queue_wait_ms = 3, .decode_ms = 20, .candidate = "we"},
      {.commit_index = 2, .at_ms = 1650, .queue_wait_ms = 4, .decode_ms = 20, .candidate = "we"},
      {.commit_index = 3, .at_ms = 1850, .queue_wait_ms = 5, .decode_ms = 30, .candidate = "we need"},
  };
  const WordFacts word{.end_ms = 1000,
                       .end_sample = 16000,
                       .position = 1,
                       .word = "need",
                       .completed_at_ms = 2100,
                       .completing_commit = 4,
                       .completed_by_release = false};
  const WordParts parts = word_parts(word, 480, 7680, commits, responses);
  EXPECT_DOUBLE_EQ(parts.total_ms, 1100);
  EXPECT_DOUBLE_EQ(parts.model_delay_ms, 480);
  EXPECT_EQ(parts.commit_cadence_ms, 120);
  EXPECT_EQ(parts.decode_cadence_ms, 200) << "commit 2's decode did not have the word yet";
  EXPECT_EQ(parts.queue_wait_ms, 5);
  EXPECT_EQ(parts.decode_ms, 30);
  EXPECT_EQ(parts.writer_ms, 2);
  EXPECT_EQ(parts.stabiliser_ms, 250) << "from commit 3's answer to the delta that showed the word";
  EXPECT_EQ(parts.held_tail_ms, 0);
  // 1100 - (480 + 120 + 200 + 5 + 30 + 2 + 250)
  EXPECT_EQ(parts.other_ms, 13);

  WordFacts released = word;
  released.completed_by_release = true;
  const WordParts timer = word_parts(released, 480, 7680, commits, responses);
  EXPECT_EQ(timer.held_tail_ms, 250);
  EXPECT_EQ(timer.stabiliser_ms, 0);

  // Without the server's candidates only the client's own parts are known.
  std::vector<ResponseRecord> bare = responses;
  for (auto& response : bare) response.candidate.reset();
  const WordParts outside = word_parts(word, 480, 7680, commits, bare);
  EXPECT_EQ(outside.commit_cadence_ms, 120);
  EXPECT_FALSE(outside.decode_cadence_ms.has_value());
  EXPECT_FALSE(outside.other_ms.has_value());
}

TEST(LivePercentiles, AreNearestRank) {
  EXPECT_FALSE(percentile({}, 50).has_value());
  EXPECT_EQ(percentile({5}, 90), 5);
  EXPECT_EQ(percentile({4, 1, 3, 2}, 50), 2);
  EXPECT_EQ(percentile({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 90), 9);
  EXPECT_EQ(percentile({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 100), 10);
}

TEST(SpokenWords, StartAtTheirFirstEventAndFailWhenTheEventsDoNotMatch) {
  using Starts = std::optional<std::vector<std::uint64_t>>;
  const Words words{"we", "need", "7", "water"};  // characters 1, 4, 9 and 11
  struct Case {
    const char* what;
    std::vector<WordEvent> events;
    Starts starts;
  };
  const Case cases[] = {
      {"one event a word", {{1, 0}, {4, 250}, {9, 500}, {11, 1000}}, Starts{{0, 4000, 8000, 16000}}},
      // A number spoken as two words gives two events; the earlier counts.
      {"two for the number", {{1, 0}, {4, 250}, {9, 600}, {9, 500}, {11, 1000}}, Starts{{0, 4000, 8000, 16000}}},
      {"an event past the audio", {{1, 0}, {4, 250}, {9, 500}, {11, 9000}}, Starts{{0, 4000, 8000, 20000}}},
      // Positions that do not fit the words, one event a word: taken in order.
      {"misplaced positions", {{1, 0}, {4, 250}, {5, 500}, {11, 1000}}, Starts{{0, 4000, 8000, 16000}}},
      {"a word without an event", {{1, 0}, {4, 250}, {11, 1000}}, std::nullopt},
      {"a start before the one before", {{1, 0}, {4, 600}, {9, 500}, {11, 1000}}, std::nullopt},
      {"misplaced and one too many", {{1, 0}, {4, 250}, {5, 500}, {6, 600}, {11, 1000}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(word_start_samples(words, c.events, 16000, 20000), c.starts) << c.what;
}

TEST(SpokenWords, EndWithTheirLastLoudFrameBeforeTheNextWord) {
  // 16 kHz, frames of 160: a loud first word to 1000, a quiet hiss, a second word 2000-2500 that
  // trails off below the floor (2% of the peak 10000: 200) to 3000, then a silent third word.
  std::vector<std::int16_t> samples(5000, 0);
  for (std::size_t i = 0; i < 1000; ++i) samples[i] = i % 2 == 0 ? 10000 : -10000;
  for (std::size_t i = 1000; i < 2000; ++i) samples[i] = 40;
  for (std::size_t i = 2000; i < 2500; ++i) samples[i] = 3000;
  for (std::size_t i = 2500; i < 3000; ++i) samples[i] = 150;
  const auto ends = voiced_word_ends(samples, {0, 2000, 4000}, 16000);
  ASSERT_EQ(ends.size(), 3u);
  // The first word's frames are counted back from the next start: 2000 - 6 * 160 = 1040 ends the
  // last frame holding a loud sample.
  EXPECT_EQ(ends[0], 1040u);
  EXPECT_EQ(ends[1], 2560u);  // 4000 - 9 * 160
  EXPECT_EQ(ends[2], 4000u);  // nothing loud: it ends where it starts
}

}  // namespace
}  // namespace parly_tools::live
