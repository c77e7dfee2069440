// The commit buffer's takes: what each hands out (left pad, real samples in order, alignment and
// right pad), and what it leaves behind (remainder, committed count, flags).

#include "host/voxparly/streaming/commit_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <vector>

namespace {

using voxparly::streaming::AudioChunk;
using voxparly::streaming::pad_audio_for_realtime;
using voxparly::streaming::StreamingCommitState;

// Largest 64-bit count. The saturation case starts its committed count 100 below it, and the pad
// tests divide it by 1280, the samples in one token, to find the token counts whose sample count
// no longer fits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sample i of the test signal: never zero, so pads and real audio are told apart.
std::int16_t signal_at(std::uint64_t i) {
  // The values run from 1 to 30000, inside the int16 range, and then repeat: sample 29999 is 30000
  // and sample 30000 is 1 again. A chunk that is shifted by a few samples, or has a small gap or
  // repeat, fails the comparison by value.
  return static_cast<std::int16_t>(1 + i % 30000);
}

// `first` places the run within the endless signal: signal(3, 5) gives samples 5, 6 and 7, which
// hold 6, 7 and 8. Later pushes and leftover buffers can thus be compared with their true place in
// the stream.
std::vector<std::int16_t> signal(std::uint64_t count, std::uint64_t first = 0) {
  std::vector<std::int16_t> out(count);
  for (std::uint64_t i = 0; i < count; ++i) out[i] = signal_at(first + i);
  return out;
}

// zeros(lead), signal[first .. first + real), zeros(trail).
struct ChunkShape {
  std::uint64_t lead;
  // An index into the signal, not into the chunk: with a lead of 40960 and first 0, element 40960
  // of the chunk holds sample 0.
  std::uint64_t first;
  std::uint64_t real;
  // Alignment zeros and right pad together: 1000 real samples need 280 zeros to fill their token,
  // and 17 right pad tokens add 21760.
  std::uint64_t trail;
};

// A failed ASSERT returns from this helper only, so the caller still goes on to its own checks of
// the state left behind.
void expect_chunk(const std::optional<AudioChunk>& chunk, const std::optional<ChunkShape>& shape,
                  const std::string& label) {
  // No chunk and an empty chunk are different answers: a started stream with nothing buffered and
  // no right pad hands out an empty chunk, a new one hands out none. Stopping here also keeps the
  // code below from dereferencing an empty optional.
  ASSERT_EQ(chunk.has_value(), shape.has_value()) << label;
  if (!shape) return;
  // The size has to be settled first, because the lead and sample loops index the chunk by the
  // lengths in the shape.
  ASSERT_EQ(chunk->size(), shape->lead + shape->real + shape->trail) << label;
  std::uint64_t i = 0;
  for (; i < shape->lead; ++i) ASSERT_EQ((*chunk)[i], 0) << label << " lead " << i;
  for (std::uint64_t k = 0; k < shape->real; ++k, ++i) {
    ASSERT_EQ((*chunk)[i], signal_at(shape->first + k)) << label << " sample " << k;
  }
  for (; i < chunk->size(); ++i) ASSERT_EQ((*chunk)[i], 0) << label << " trail " << i;
}

// Selects the method that run() calls. Final and FinalWithLeftPad part ways on a stream that has
// not started: with audio buffered, the first hands out nothing and keeps it, the second flushes
// it behind the left pad.
enum class Take { Normal, Pause, Final, FinalWithLeftPad };

struct State {
  std::uint64_t pending;  // buffered signal samples, starting at `first_pending`
  std::uint64_t first_pending;
  // The left pad is never counted here. A first-and-final flush counts its alignment zeros, so
  // 1000 samples give 1280, while a final flush of a started stream leaves the count alone.
  std::uint64_t committed;
  bool left_pad_pending;
  bool started;
};

struct Case {
  const char* name;
  State before;
  Take take;
  std::uint64_t left_pad;      // Normal, Pause, FinalWithLeftPad
  std::uint64_t min_or_right;  // Normal: minimum tokens; Final*: right pad tokens
  std::optional<ChunkShape> chunk;
  State after;
};

// Sets the fields directly instead of calling push_audio, so a case can begin in the middle of a
// stream or with a flag pair such as not started and no left pad pending.
StreamingCommitState make_state(const State& s) {
  StreamingCommitState state;
  state.pending_samples = signal(s.pending, s.first_pending);
  state.committed_samples = s.committed;
  state.left_pad_pending = s.left_pad_pending;
  state.started = s.started;
  return state;
}

std::optional<AudioChunk> run(StreamingCommitState& state, const Case& c) {
  switch (c.take) {
    case Take::Normal:
      return state.take_next_token_aligned_chunk_with_min_tokens(c.left_pad, c.min_or_right);
    case Take::Pause:
      return state.take_pause_flush_chunk_with_left_pad_if_needed(c.left_pad);
    case Take::Final:
      return state.take_final_flush_chunk(c.min_or_right);
    case Take::FinalWithLeftPad:
      return state.take_final_flush_chunk_with_left_pad_if_needed(c.left_pad, c.min_or_right);
  }
  // The four enumerators all return above; this only gives the function a value on the remaining
  // path.
  return std::nullopt;
}

// A normal take hands out whole tokens once the minimum is there: 3000 samples give 2560 and keep
// 440, while 3839 are one short of 3 tokens. A minimum of 0 still needs one full token. A pause
// flush empties the buffer without alignment; a final flush also fills the last token and adds the
// right pad.
TEST(StreamingCommitState, TakesHandOutAndKeepTheRightSamples) {
  // State{pending, first pending sample, committed, left pad pending, started}
  const Case cases[] = {
      {"1279 samples, min 0", {1279, 0, 0, false, true}, Take::Normal, 32, 0, std::nullopt, {1279, 0, 0, false, true}},
      {"1279 samples, min 1", {1279, 0, 0, false, true}, Take::Normal, 32, 1, std::nullopt, {1279, 0, 0, false, true}},
      {"1279 samples on a new state",
       {1279, 0, 0, true, false},
       Take::Normal,
       32,
       1,
       std::nullopt,
       {1279, 0, 0, true, false}},
      {"1280 samples",
       {1280, 0, 0, false, true},
       Take::Normal,
       32,
       1,
       ChunkShape{0, 0, 1280, 0},
       {0, 1280, 1280, false, true}},
      {"3000 samples keep 440",
       {3000, 0, 7, false, true},
       Take::Normal,
       32,
       1,
       ChunkShape{0, 0, 2560, 0},
       {440, 2560, 7 + 2560, false, true}},
      {"3839 samples, min 3", {3839, 0, 0, false, true}, Take::Normal, 0, 3, std::nullopt, {3839, 0, 0, false, true}},
      {"3840 samples, min 3",
       {3840, 0, 0, false, true},
       Take::Normal,
       0,
       3,
       ChunkShape{0, 0, 3840, 0},
       {0, 3840, 3840, false, true}},
      {"first take gets the left pad",
       {1280, 0, 0, true, false},
       Take::Normal,
       32,
       1,
       ChunkShape{40960, 0, 1280, 0},
       {0, 1280, 1280, false, true}},
      {"first take with left pad keeps the remainder",
       {2600, 0, 0, true, false},
       Take::Normal,
       2,
       1,
       ChunkShape{2560, 0, 2560, 0},
       {40, 2560, 2560, false, true}},
      {"a left pad of 0 still clears the flag",
       {1280, 0, 0, true, false},
       Take::Normal,
       0,
       0,
       ChunkShape{0, 0, 1280, 0},
       {0, 1280, 1280, false, true}},
      {"committed count saturates",
       {1280, 0, kMax - 100, false, true},
       Take::Normal,
       0,
       1,
       ChunkShape{0, 0, 1280, 0},
       {0, 1280, kMax, false, true}},

      {"pause flush of 500 on a new state",
       {500, 0, 0, true, false},
       Take::Pause,
       32,
       0,
       ChunkShape{40960, 0, 500, 0},
       {0, 500, 500, false, true}},
      {"pause flush is unaligned and unpadded later",
       {700, 300, 1280, false, true},
       Take::Pause,
       32,
       0,
       ChunkShape{0, 300, 700, 0},
       {0, 1000, 1980, false, true}},
      {"pause flush of nothing", {0, 0, 0, true, false}, Take::Pause, 32, 0, std::nullopt, {0, 0, 0, true, false}},

      {"first-and-final flush",
       {1000, 0, 0, true, false},
       Take::FinalWithLeftPad,
       32,
       17,
       ChunkShape{40960, 0, 1000, 280 + 21760},
       {0, 1000, 1280, false, true}},
      {"first-and-final flush ignores the pending flag",
       {1280, 0, 0, false, false},
       Take::FinalWithLeftPad,
       1,
       0,
       ChunkShape{1280, 0, 1280, 0},
       {0, 1280, 1280, false, true}},
      {"first-and-final flush of nothing",
       {0, 0, 0, true, false},
       Take::FinalWithLeftPad,
       32,
       17,
       std::nullopt,
       {0, 0, 0, true, false}},
      {"final flush with left pad of a started stream",
       {100, 2560, 2560, false, true},
       Take::FinalWithLeftPad,
       32,
       1,
       ChunkShape{0, 2560, 100, 1180 + 1280},
       {0, 2660, 2560, false, true}},
      {"final flush of an empty started stream",
       {0, 0, 1280, false, true},
       Take::FinalWithLeftPad,
       32,
       17,
       ChunkShape{0, 0, 0, 21760},
       {0, 0, 1280, false, true}},
      {"final flush with nothing to hand out",
       {0, 0, 1280, false, true},
       Take::FinalWithLeftPad,
       32,
       0,
       ChunkShape{0, 0, 0, 0},
       {0, 0, 1280, false, true}},

      {"plain final flush before start",
       {5000, 0, 0, true, false},
       Take::Final,
       0,
       17,
       std::nullopt,
       {5000, 0, 0, true, false}},
      {"plain final flush before start, empty",
       {0, 0, 0, true, false},
       Take::Final,
       0,
       0,
       std::nullopt,
       {0, 0, 0, true, false}},
      {"plain final flush of a started stream",
       {1281, 40, 40, false, true},
       Take::Final,
       0,
       2,
       ChunkShape{0, 40, 1281, 1279 + 2560},
       {0, 1321, 40, false, true}},
  };
  for (const Case& c : cases) {
    StreamingCommitState state = make_state(c.before);
    const auto chunk = run(state, c);
    expect_chunk(chunk, c.chunk, c.name);
    // When no samples should remain, both sides are empty whatever `first_pending` says, so in
    // those rows it only documents where the stream has got to.
    EXPECT_EQ(state.pending_samples, signal(c.after.pending, c.after.first_pending)) << c.name;
    EXPECT_EQ(state.committed_samples, c.after.committed) << c.name;
    EXPECT_EQ(state.left_pad_pending, c.after.left_pad_pending) << c.name;
    EXPECT_EQ(state.started, c.after.started) << c.name;
  }
}

TEST(StreamingCommitState, StreamOfPiecesHandsOutEverySampleOnce) {
  // Pieces of awkward sizes; every real sample must come out exactly once, in order, with the
  // left pad once at the front and the alignment and right pad at the end.
  StreamingCommitState state;
  // They add up to 10286 samples, which is 8 whole tokens and 46 samples over. The empty piece
  // checks that a take without new audio does not hand out old samples again.
  const std::uint64_t pieces[] = {1, 1279, 333, 2000, 0, 4096, 17, 2560};
  std::uint64_t pushed = 0;
  std::vector<std::int16_t> out;
  for (std::uint64_t n : pieces) {
    state.push_audio(signal(n, pushed));
    pushed += n;
    if (auto chunk = state.take_next_token_aligned_chunk_with_min_tokens(2, 2)) {
      out.insert(out.end(), chunk->begin(), chunk->end());
    }
    // A take leaves less than one token, and a refused take means fewer than the 2 tokens asked
    // for, so the buffer stays below 2560 samples either way.
    EXPECT_LT(state.pending_samples.size(), 2 * 1280u);
  }
  // Read before the final flush, which empties the buffer; the committed count is checked against
  // it at the end.
  const std::uint64_t held_back = state.pending_samples.size();
  auto last = state.take_final_flush_chunk_with_left_pad_if_needed(2, 3);
  ASSERT_TRUE(last.has_value());
  out.insert(out.end(), last->begin(), last->end());

  // The outer remainder turns 1280 into 0 when the stream already ends on a token boundary. Here
  // 10286 % 1280 is 46, so 1234 zeros are needed.
  const std::uint64_t align = (1280 - pushed % 1280) % 1280;
  std::vector<std::int16_t> expected(2 * 1280, 0);
  const auto real = signal(pushed);
  expected.insert(expected.end(), real.begin(), real.end());
  expected.resize(expected.size() + align + 3 * 1280, 0);
  EXPECT_EQ(out, expected);
  // The final flush of a started stream leaves the count of real samples handed out as it was.
  EXPECT_EQ(state.committed_samples, pushed - held_back);
  EXPECT_TRUE(state.pending_samples.empty());
}

TEST(StreamingCommitState, UnrepresentablePadIsMemoryExhaustionAndChangesNothing) {
  // The smallest token count whose sample count overflows 64 bits. Multiplied without a check it
  // would wrap round to 1024 samples and look like a small, valid pad.
  const std::uint64_t huge = kMax / 1280 + 1;
  struct Attempt {
    const char* name;
    Take take;
    std::uint64_t left;
    std::uint64_t right;
  };
  // In the last attempt each pad fits on its own and only their sum overflows, so checking the two
  // products separately would not be enough. The second number is the minimum for the normal take
  // and is unused by the pause flush.
  const Attempt attempts[] = {
      {"normal take", Take::Normal, huge, 1},
      {"pause flush", Take::Pause, huge, 0},
      {"first-and-final flush, left", Take::FinalWithLeftPad, huge, 0},
      {"first-and-final flush, right", Take::FinalWithLeftPad, 0, huge},
      {"first-and-final flush, sum", Take::FinalWithLeftPad, kMax / 1280, kMax / 1280},
  };
  for (const auto& a : attempts) {
    StreamingCommitState state;
    state.push_audio(signal(1300));
    // Only the take and its two numbers matter here; the empty states are placeholders that run()
    // does not look at.
    Case c{a.name, {}, a.take, a.left, a.right, std::nullopt, {}};
    EXPECT_THROW(run(state, c), std::bad_alloc) << a.name;
    // A take that throws must leave buffer, flags and count as they were, so the same audio can
    // still be taken with a smaller pad.
    EXPECT_EQ(state.pending_samples, signal(1300)) << a.name;
    EXPECT_TRUE(state.left_pad_pending) << a.name;
    EXPECT_FALSE(state.started) << a.name;
    EXPECT_EQ(state.committed_samples, 0u) << a.name;
  }

  StreamingCommitState started;
  // Without this flag the plain final flush would return no chunk before it ever worked out the
  // right pad, and nothing would be thrown.
  started.started = true;
  started.push_audio(signal(10));
  EXPECT_THROW(started.take_final_flush_chunk(huge), std::bad_alloc);
  EXPECT_EQ(started.pending_samples, signal(10));
}

TEST(PadAudioForRealtime, PadsLikeAFirstAndFinalFlush) {
  struct PadCase {
    std::uint64_t samples;
    std::uint64_t left;
    std::uint64_t right;
    ChunkShape shape;
  };
  // Without samples the result is pads alone: (32 + 17) * 1280 = 62720 zeros. All of them stand
  // under `trail`, since a lead of zeros could not be told from them.
  const PadCase cases[] = {
      {0, 32, 17, {0, 0, 0, 62720}},
      {1280, 0, 0, {0, 0, 1280, 0}},
      {1, 0, 0, {0, 0, 1, 1279}},
      {1000, 32, 17, {40960, 0, 1000, 280 + 21760}},
      {2561, 1, 1, {1280, 0, 2561, 1279 + 1280}},
  };
  for (const auto& c : cases) {
    const auto input = signal(c.samples);
    const auto padded = pad_audio_for_realtime(input, c.left, c.right);
    expect_chunk(padded, c.shape, "samples " + std::to_string(c.samples));
    EXPECT_EQ(input, signal(c.samples));

    // The same rule as the stream's first-and-final flush, whenever there is audio.
    StreamingCommitState state;
    state.push_audio(input);
    const auto flushed = state.take_final_flush_chunk_with_left_pad_if_needed(c.left, c.right);
    // The two differ for empty input: the stream hands out nothing, while the padding function
    // still returns its pads.
    if (c.samples > 0) {
      ASSERT_TRUE(flushed.has_value());
      EXPECT_EQ(*flushed, padded);
    }
  }
  // The pad size is checked even when there is no audio to pad.
  EXPECT_THROW(pad_audio_for_realtime({}, kMax / 1280 + 1, 0), std::bad_alloc);
}

}  // namespace
