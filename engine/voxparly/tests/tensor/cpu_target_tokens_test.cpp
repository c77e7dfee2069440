// The same tokens whatever instruction sets the kernels may use: the committed small trained
// model, streamed as the server streams it (commits of two audio tokens, a partial decode after
// each, then the final) and decoded as one recording, under every cap PARLY_CPU_TARGET offers,
// with the default switches and with the native decoder's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/voxparly/config/model_config.h"
#include "host/voxparly/config/tekken_prompt.h"
#include "host/voxparly/streaming/commit_state.h"
#include "host/voxparly/switches/engine_switches.h"
#include "mlx/c/parly/cpu_target.h"
#include "tensor/voxparly/audio/log_mel.h"
#include "tensor/voxparly/model.h"
#include "test_runtime.h"

namespace {

namespace fs = std::filesystem;
namespace vb = voxparly;

constexpr std::uint64_t kCommitTokens = 2;
constexpr std::uint64_t kRightPad = 17;
constexpr std::size_t kSamplesPerToken = vb::streaming::kSamplesPerAudioToken;

// Falls back to the working directory, so without PARLY_SOURCE_DIR the test has to be started from
// the source root.
fs::path model_dir() {
  const char* source = std::getenv("PARLY_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / "tools/models/tiny-trained";
}

// Takes the samples to start right after a plain 44-byte WAV header and does not parse it, so the
// recording must have that layout. A file that cannot be opened gives an empty vector, which the
// test checks for.
std::vector<std::int16_t> read_pcm16(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> pcm;
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    // Low byte first. The casts to unsigned char prevent sign extension: bytes 0xFF 0x7F give
    // 0x00FF | 0x7F00 = 0x7FFF, or 32767, while a negative low byte would set all the upper bits.
    // A single byte left at the end is dropped by the loop condition.
    pcm.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return pcm;
}

struct Decoded {
  std::vector<std::int32_t> streamed;
  // Empty when the final decode failed, which compares as different from an empty text.
  std::optional<std::string> streamed_text;
  std::vector<std::int32_t> whole;
};

// The native decoder's whole-token path, or nothing on top of the defaults.
vb::switches::EnvLookup switches(bool native) {
  // The transparent comparator lets find() take the string_view of the lookup without building a
  // string.
  std::map<std::string, std::string, std::less<>> on;
  if (native) {
    for (const char* name : {"NATIVE_DECODER", "NATIVE_DECODER_ATTENTION", "NATIVE_DECODER_LOGITS",
                             "NATIVE_DECODER_LAYER_STEP", "NATIVE_DECODER_LIVE", "NATIVE_DECODER_PREBIND",
                             "NATIVE_DECODER_FUSED_TOKEN", "NATIVE_DECODER_MULTI_TOKEN"}) {
      on[std::string("PARLY_VOXPARLY_") + name] = "1";
    }
  }
  // The map moves into the returned function, which therefore stays valid after this call. It
  // answers from the map alone, so PARLY_VOXPARLY_ variables set in the process do not reach the
  // decode through it.
  return [on = std::move(on)](std::string_view name) -> std::optional<std::string> {
    if (const auto it = on.find(name); it != on.end()) return it->second;
    return std::nullopt;
  };
}

// Builds the runtime, stream and switches anew on each call, so nothing computed under one cap is
// carried into the next.
Decoded decode(bool native, const std::vector<std::int16_t>& pcm) {
  Decoded d;
  const fs::path dir = model_dir();
  vb::switches::ScopedEngineSwitches scoped(switches(native));
  auto summary = vb::config::read_model_config_summary(dir / "config.json");
  auto info = vb::config::load_tekken_prompt_info(dir / "tekken.json");
  if (!summary || !info) {
    ADD_FAILURE() << "cannot read the model's configuration";
    return d;
  }
  const std::uint64_t left_pad = info->streaming_n_left_pad_tokens().value_or(32);
  // One audio token covers 80 ms, so a delay of 480 ms is 6 tokens.
  const std::uint64_t delay = info->transcription_delay_ms().value_or(480) / 80;
  vb::TestRuntime rt(dir / "consolidated.safetensors", dir / "config.json", dir / "tekken.json", *summary);
  rt.set_stream_prompt(vb::StreamPrompt{.token_ids = std::pair{info->bos_id, info->streaming_pad_id},
                                        .left_pad_tokens = left_pad,
                                        .delay_tokens = delay,
                                        .right_pad_tokens = kRightPad});
  const std::uint64_t prefix = rt.stream_prompt().prefix_len();

  auto stream = rt.open_stream();
  vb::streaming::StreamingCommitState commit;
  // Audio tokens given to the stream so far, padding included, since the chunks arrive with it.
  std::uint64_t fed = 0;
  const auto ingest = [&](const std::vector<std::int16_t>& chunk) {
    const auto appended = rt.append_audio(*stream, chunk);
    EXPECT_TRUE(appended.has_value()) << appended.error().chain();
    fed += chunk.size() / kSamplesPerToken;
  };
  for (std::size_t at = 0; at < pcm.size(); at += kCommitTokens * kSamplesPerToken) {
    commit.push_audio(std::span(pcm).subspan(at, std::min(kCommitTokens * kSamplesPerToken, pcm.size() - at)));
    auto chunk = commit.take_next_token_aligned_chunk_with_min_tokens(left_pad, kCommitTokens);
    if (!chunk || chunk->empty()) continue;
    ingest(*chunk);
    // The prefix takes the first `prefix` tokens, and only those after it leave room for generated
    // ones. With a prefix of 39, 41 tokens fed would give a budget of 2. The check also keeps the
    // unsigned subtraction from wrapping.
    if (fed > prefix) {
      const auto partial = rt.decode_partial(*stream, fed - prefix, 384);
      EXPECT_TRUE(partial.has_value()) << partial.error().chain();
    }
  }
  // The flush adds the right padding, and the left padding too if no chunk has carried it yet, as
  // with a very short recording.
  if (auto last = commit.take_final_flush_chunk_with_left_pad_if_needed(left_pad, kRightPad); last && !last->empty()) {
    ingest(*last);
  }
  const auto final_text = rt.decode_final(*stream, fed > prefix ? fed - prefix : 0, 384);
  EXPECT_TRUE(final_text.has_value()) << final_text.error().chain();
  if (final_text) d.streamed_text = *final_text;
  const auto& streamed = stream->decode_state().last_generated_token_ids;
  d.streamed.assign(streamed.begin(), streamed.end());

  // The second way to decode: the whole recording padded at once, one mel and one decode step. It
  // runs on `rt.state`, apart from the state of the stream above.
  const auto padded = vb::streaming::pad_audio_for_realtime(pcm, left_pad, kRightPad);
  vb::audio::RealtimeAudioPreprocessor front;
  const auto mel = front.log_mel_spectrogram_step(vb::pcm16_to_f32(padded));
  auto prompt = rt.stream_prompt().token_sequence();
  if (!prompt) {
    ADD_FAILURE() << "no prompt";
    return d;
  }
  const auto out = rt.decode_step(rt.state, mel, true, padded.size() / kSamplesPerToken - prefix, *prompt);
  EXPECT_FALSE(out.error.has_value()) << out.error.value_or("");
  const auto& whole = rt.state.last_generated_token_ids;
  d.whole.assign(whole.begin(), whole.end());
  return d;
}

TEST(CpuTargetTokens, EveryCapDecodesTheSameTokens) {
  const auto pcm = read_pcm16(model_dir() / "check" / "golden.wav");
  ASSERT_FALSE(pcm.empty());
  // Copied into a string because the cap is changed below and the first value is needed at the
  // end.
  const std::string before = mlx_parly_cpu_target();
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native decoder switches" : "default switches");
    // Set again in each round, as the round before ends on "scalar" and the reference must be
    // decoded without a cap.
    ASSERT_EQ(mlx_parly_set_cpu_target("native"), 0);
    const Decoded reference = decode(native, pcm);
    // Without these checks, decodes that all came out empty would count as equal.
    ASSERT_FALSE(reference.streamed.empty());
    ASSERT_TRUE(reference.streamed_text.has_value() && !reference.streamed_text->empty());
    ASSERT_FALSE(reference.whole.empty());
    for (const char* cap : {"avx2", "scalar"}) {
      SCOPED_TRACE(cap);
      ASSERT_EQ(mlx_parly_set_cpu_target(cap), 0);
      // Confirms that the cap took effect; otherwise the comparison could be of the reference with
      // itself.
      ASSERT_EQ(std::string(mlx_parly_cpu_target()), cap);
      const Decoded d = decode(native, pcm);
      EXPECT_EQ(d.streamed, reference.streamed);
      EXPECT_EQ(d.streamed_text, reference.streamed_text);
      EXPECT_EQ(d.whole, reference.whole);
    }
  }
  ASSERT_EQ(mlx_parly_set_cpu_target(before.c_str()), 0);
}

}  // namespace
