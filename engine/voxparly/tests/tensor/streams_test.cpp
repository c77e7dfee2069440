// Streams over one loaded model: recordings interleaved on their own streams decode exactly as
// they do alone, a reset or a drop touches only its own stream, and the prompt and sample
// conversion the streams share.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mlx/c/memory.h"
#include "stream_test_support.h"

namespace voxparly::stream_tests {
namespace {

// The server's prompt for the generated model: 32 left pads, 480 ms of delay.
StreamPrompt prompt_of(const GeneratedModel& model) {
  // The prefix comes to 39 tokens: the bos id, 32 left pads and 6 delay pads. The right pad is
  // audio only and adds nothing to it.
  return StreamPrompt{
      .token_ids = std::pair{static_cast<std::uint32_t>(model.bos()), static_cast<std::uint32_t>(model.pad())},
      .left_pad_tokens = kLeftPadTokens,
      .delay_tokens = kDelayTokens,
      .right_pad_tokens = kRightPadTokens};
}

struct Heard {
  // One entry for each step whose rows exceeded the prompt. A partial may hold no text and is
  // still kept, so comparing two runs also compares when each text appeared.
  std::vector<std::optional<std::string>> partials;
  std::optional<std::string> final_text;
  std::vector<std::int32_t> final_ids;
};

// What one recording's stream gives, decoded step by step; `between` runs after every step, so
// another stream can be driven in the gaps.
class Listener {
 public:
  Listener(TestRuntime& rt, std::vector<std::int16_t> padded)
      : rt_(rt), padded_(std::move(padded)), stream_(rt.open_stream()) {}

  bool done() const { return finished_; }

  // One audio token appended and a partial decode, or the final at the end.
  void step() {
    // The final runs one step after the last audio is appended, so a recording of N tokens takes N
    // + 1 steps.
    if (at_ < padded_.size()) {
      const std::size_t n = std::min(kSamplesPerToken, padded_.size() - at_);
      ASSERT_TRUE(rt_.append_audio(*stream_, std::span(padded_).subspan(at_, n)).has_value());
      at_ += n;
      const auto& shape = stream_->decode_state().audio_embedding_shape;
      // The shape stays empty until the stream has its first embeddings, which counts as zero
      // rows.
      const std::size_t rows = shape.empty() ? 0 : static_cast<std::size_t>(shape[0]);
      const std::size_t prefix = rt_.stream_prompt().prefix_len();
      // The sizes are unsigned, so the subtraction below needs this guard. With a prefix of 39,
      // the first partial comes at row 40 with a budget of 1.
      if (rows > prefix) {
        auto partial = rt_.decode_partial(*stream_, rows - prefix, std::nullopt);
        ASSERT_TRUE(partial.has_value()) << partial.error().chain();
        heard_.partials.push_back(*partial);
      }
      return;
    }
    // This subtraction needs no guard with the padded recordings used here: the pads alone are 32
    // + 17 = 49 tokens, above the prefix of 39.
    auto final_text = rt_.decode_final(*stream_, audio_tokens(padded_) - rt_.stream_prompt().prefix_len());
    ASSERT_TRUE(final_text.has_value()) << final_text.error().chain();
    heard_.final_text = *final_text;
    heard_.final_ids = stream_->decode_state().last_generated_token_ids;
    finished_ = true;
  }

  const Heard& heard() const { return heard_; }
  RealtimeStream& stream() { return *stream_; }
  // Closes the stream but keeps what was heard. Neither step() nor stream() may be called
  // afterwards, as both dereference the pointer.
  void drop() { stream_.reset(); }

 private:
  // Held by reference, so the runtime must outlive the listener.
  TestRuntime& rt_;
  std::vector<std::int16_t> padded_;
  std::unique_ptr<RealtimeStream> stream_;
  std::size_t at_ = 0;
  bool finished_ = false;
  Heard heard_;
};

// Returns a copy of the results. The listener is destroyed on return, which closes its stream
// before the caller opens the next one.
Heard alone(TestRuntime& rt, std::vector<std::int16_t> padded) {
  Listener l(rt, std::move(padded));
  while (!l.done()) l.step();
  return l.heard();
}

// The generated model is shared by the tests, but each test gets its own runtime, so stream counts
// and the prompt set on it start fresh.
class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = model().runtime();
    rt_->set_stream_prompt(prompt_of(model()));
  }
  static const GeneratedModel& model() { return shared_model("streams", ModelSpec{}); }

  // Members are destroyed in reverse order, so the error handling and the switches are in place
  // before SetUp builds the runtime and until after it is gone.
  runtime_tests::ReturningMlxErrors errors_;
  switches::ScopedEngineSwitches switches_{default_switch_values()};
  std::unique_ptr<TestRuntime> rt_;
};

TEST_F(StreamsTest, InterleavedRecordingsDecodeAsTheyDoAlone) {
  const auto first = padded_recording(9600);
  std::vector<std::int16_t> second = padded_recording(12800);
  // A sample of 9000 becomes -4500, while the silent pads stay zero.
  for (auto& s : second) s = static_cast<std::int16_t>(-s / 2);  // a different recording

  const Heard first_alone = alone(*rt_, first);
  const Heard second_alone = alone(*rt_, second);
  ASSERT_TRUE(first_alone.final_text.has_value());
  // Without this, two empty decodes would compare equal and prove nothing.
  ASSERT_FALSE(first_alone.final_ids.empty());
  EXPECT_EQ(rt_->open_stream_count(), 0u);

  Listener a(*rt_, first);
  Listener b(*rt_, second);
  EXPECT_EQ(rt_->open_stream_count(), 2u);
  // The recordings differ in length, so the shorter stream finishes first and the longer one goes
  // on alone.
  while (!a.done() || !b.done()) {
    if (!a.done()) a.step();
    if (!b.done()) b.step();
  }
  EXPECT_EQ(a.heard().partials, first_alone.partials);
  EXPECT_EQ(a.heard().final_text, first_alone.final_text);
  EXPECT_EQ(a.heard().final_ids, first_alone.final_ids);
  EXPECT_EQ(b.heard().partials, second_alone.partials);
  EXPECT_EQ(b.heard().final_text, second_alone.final_text);
  EXPECT_EQ(b.heard().final_ids, second_alone.final_ids);
  // A state no stream was handed saw none of it: each call worked on its own stream's state.
  EXPECT_EQ(rt_->state.decode_calls, 0u);
}

TEST_F(StreamsTest, AResetOrARecordingInBetweenLeavesAStreamAlone) {
  const auto recording = padded_recording(9600);
  const Heard expected = alone(*rt_, recording);

  Listener live(*rt_, recording);
  Listener other(*rt_, padded_recording(6400));
  std::size_t steps = 0;
  while (!live.done()) {
    live.step();
    // True once, when the live stream has taken 3 of its 32 left pad tokens, so all its partials
    // come after the disturbance.
    if (++steps == 3) {
      other.step();
      other.step();
      // The reset does not rewind the listener's own position in its recording, so `other` is not
      // stepped again.
      rt_->reset_stream(other.stream());
      EXPECT_EQ(other.stream().decode_state().decode_calls, 0u);
      EXPECT_EQ(other.stream().mel_frames_total(), 0u);
      // This third stream closes at the end of the block, while the other two are still open.
      auto upload = rt_->open_stream();
      auto text = rt_->transcribe_recording(*upload, test_recording(8000), 10);
      ASSERT_TRUE(text.has_value()) << text.error().chain();
    }
  }
  EXPECT_EQ(live.heard().partials, expected.partials);
  EXPECT_EQ(live.heard().final_text, expected.final_text);
  EXPECT_EQ(live.heard().final_ids, expected.final_ids);
}

TEST_F(StreamsTest, DroppingTheLastStreamGivesItsMemoryBack) {
  Listener l(*rt_, padded_recording(9600));
  for (int i = 0; i < 12; ++i) l.step();  // weights and their caches are loaded by now
  // The embeddings may be held as one array or as segments. Either will do, but the stream must
  // hold something for the drop to free.
  ASSERT_TRUE(l.stream().decode_state().audio_embeddings ||
              !l.stream().decode_state().audio_embedding_segments.empty());
  std::size_t holding = 0;
  ASSERT_EQ(mlx_get_active_memory(&holding), 0);
  // The runtime stays alive and keeps its weights, so active memory is expected to fall, not to
  // reach zero.
  l.drop();
  EXPECT_EQ(rt_->open_stream_count(), 0u);
  std::size_t after = 0;
  std::size_t cache = 0;
  ASSERT_EQ(mlx_get_active_memory(&after), 0);
  ASSERT_EQ(mlx_get_cache_memory(&cache), 0);
  EXPECT_LT(after, holding) << "the stream's arrays are freed";
  EXPECT_EQ(cache, 0u) << "the block cache is emptied with the last stream";
}

TEST_F(StreamsTest, CallsWithoutPromptIdsFail) {
  StreamPrompt without = prompt_of(model());
  without.token_ids.reset();
  rt_->set_stream_prompt(without);
  auto stream = rt_->open_stream();
  // Appending audio needs no prompt ids; only the calls that decode do.
  ASSERT_TRUE(rt_->append_audio(*stream, padded_recording(3200)).has_value());
  // The braces run all three calls, in order, before the loop body checks the first result.
  for (const auto& result : {rt_->decode_partial(*stream, 4, std::nullopt), rt_->decode_final(*stream, 4),
                             rt_->transcribe_recording(*stream, test_recording(3200), 4)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain(), "voxparly backend requires prompt token ids");
  }
  // No budget, no decode and no failure.
  EXPECT_EQ(rt_->decode_partial(*stream, 0, std::nullopt).value(), std::nullopt);
}

TEST(StreamPromptTokens, SequenceAndItsLimits) {
  StreamPrompt p{.token_ids = std::pair<std::uint32_t, std::uint32_t>{1, 32}, .left_pad_tokens = 32, .delay_tokens = 6};
  auto prompt = p.token_sequence();
  ASSERT_TRUE(prompt.has_value());
  // 1 + 32 + 6. The 32 expected at the back is the pad id, which here happens to equal the left
  // pad count.
  ASSERT_EQ(prompt->size(), 39u);
  EXPECT_EQ(p.prefix_len(), 39u);
  EXPECT_EQ(prompt->front(), 1);
  EXPECT_EQ(prompt->back(), 32);

  p.token_ids.reset();
  ASSERT_FALSE(p.token_sequence().has_value());
  EXPECT_EQ(p.token_sequence().error().chain(), "voxparly backend requires prompt token ids");

  // Ids arrive unsigned but the sequence is signed 32-bit, so 2147483648 is the first value that
  // does not fit.
  StreamPrompt too_big{
      .token_ids = std::pair<std::uint32_t, std::uint32_t>{1, 2147483648u}, .left_pad_tokens = 1, .delay_tokens = 0};
  ASSERT_FALSE(too_big.token_sequence().has_value());
  EXPECT_EQ(too_big.token_sequence().error().chain(), "voxparly prompt token id out of range: 2147483648");
  // The largest id that fits, with no pads, so the sequence is that single token.
  StreamPrompt largest{
      .token_ids = std::pair<std::uint32_t, std::uint32_t>{2147483647u, 5}, .left_pad_tokens = 0, .delay_tokens = 0};
  EXPECT_TRUE(largest.token_sequence().has_value());
}

TEST(StreamSamples, BecomeFloatsWithoutClamping) {
  const std::vector<std::int16_t> pcm = {0, 32767, -32767, -32768, 1};
  const auto f = pcm16_to_f32(pcm);
  EXPECT_EQ(f[0], 0.0F);
  EXPECT_EQ(f[1], 1.0F);
  EXPECT_EQ(f[2], -1.0F);
  // The divisor is 32767, so -32768 gives about -1.00003.
  EXPECT_LT(f[3], -1.0F);
  EXPECT_EQ(f[4], 1.0F / 32767.0F);
}

}  // namespace
}  // namespace voxparly::stream_tests
