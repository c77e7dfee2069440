// The commit buffer between a client's audio, which arrives in pieces of any length, and the
// model, which advances in whole audio tokens of 1280 samples; plus the same padding rule applied
// to one whole recording for the batch path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace voxparly::streaming {

// One audio token: 80 ms of 16 kHz mono audio.
inline constexpr std::uint64_t kSamplesPerAudioToken = 1280;

// Zero samples that bring `samples` up to the next whole audio token (none when already whole).
constexpr std::uint64_t alignment_pad_samples(std::uint64_t samples) {
  return (kSamplesPerAudioToken - samples % kSamplesPerAudioToken) % kSamplesPerAudioToken;
}

using AudioChunk = std::vector<std::int16_t>;

// One per audio stream, owned by its caller; not shared between threads. A take that cannot hand
// anything out returns no chunk and leaves the state as it was; a present chunk may be empty.
// Pads so large that the chunk cannot be represented throw std::bad_alloc before the state is
// touched: they are memory exhaustion, not a recoverable error.
struct StreamingCommitState {
  // Audio appended and not yet handed out, oldest first. Callers may append to it directly.
  std::vector<std::int16_t> pending_samples;
  // Real samples handed out so far (pads not counted, except the alignment zeros of a
  // first-and-final flush); saturates at 2^64 - 1.
  std::uint64_t committed_samples = 0;
  // The next chunk of a normal take or pause flush is preceded by the left pad.
  bool left_pad_pending = true;
  // At least one chunk has been handed out.
  bool started = false;

  void push_audio(std::span<const std::int16_t> samples);

  // The whole audio tokens buffered, once at least max(min_tokens, 1) of them are; the rest
  // (fewer than 1280 samples) stays buffered.
  std::optional<AudioChunk> take_next_token_aligned_chunk_with_min_tokens(std::uint64_t left_pad_tokens,
                                                                          std::uint64_t min_tokens);

  // Everything buffered, unaligned, at a pause in the client's audio.
  std::optional<AudioChunk> take_pause_flush_chunk_with_left_pad_if_needed(std::uint64_t left_pad_tokens);

  // The end of a started stream: the rest, aligned, then the right pad. Nothing before the
  // stream has started.
  std::optional<AudioChunk> take_final_flush_chunk(std::uint64_t right_pad_tokens);

  // The end of a stream, started or not: a stream that never handed out a chunk gets its left
  // pad here.
  std::optional<AudioChunk> take_final_flush_chunk_with_left_pad_if_needed(std::uint64_t left_pad_tokens,
                                                                           std::uint64_t right_pad_tokens);
};

// Left pad, the samples, zeros to a whole token, right pad: the streaming rule for one buffer.
std::vector<std::int16_t> pad_audio_for_realtime(std::span<const std::int16_t> samples, std::uint64_t left_pad_tokens,
                                                 std::uint64_t right_pad_tokens);

}  // namespace voxparly::streaming

namespace voxparly::config {
// The batch path reaches the padding rule through the configuration module.
using streaming::pad_audio_for_realtime;
}  // namespace voxparly::config
