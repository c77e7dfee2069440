// Commit-buffer takes. Sizes are checked before any state changes, and the common take without a
// left pad hands the buffer's own storage to the chunk, copying only the sub-token remainder.

#include "host/voxparly/streaming/commit_state.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <new>
#include <utility>

#include "common/saturating.h"

namespace voxparly::streaming {
namespace {

// Cuts buffered audio into chunks for the model and adds the silence around them. Each take works
// out its lengths with pad_samples and chunk_length, builds the chunk through padded_copy or by
// moving the buffer, and only then updates the flags. The left_pad_pending flag lets a normal take
// or pause flush add the left pad, and `started` decides which form the final flush has. Batch
// padding uses the same helpers on a caller's samples without any stream state.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using parly::common::saturating_add;

std::uint64_t pad_samples(std::uint64_t tokens) {
  // Checked by division because the product itself could wrap: 2^56 tokens times 1280 would come
  // out as 0 and look like no pad at all.
  if (tokens > kMax / kSamplesPerAudioToken) throw std::bad_alloc();
  return tokens * kSamplesPerAudioToken;
}

// Total length of a chunk made of these parts, as a size a vector can hold.
std::size_t chunk_length(std::initializer_list<std::uint64_t> parts) {
  std::uint64_t total = 0;
  for (std::uint64_t part : parts) {
    // Compares with the room left, since adding first could wrap past the limit and pass
    // unnoticed.
    if (part > kMax - total) throw std::bad_alloc();
    total += part;
  }
  if (total > AudioChunk().max_size()) throw std::bad_alloc();
  return static_cast<std::size_t>(total);
}

// zeros(lead) + samples + zeros(up to `length`), in fresh storage.
AudioChunk padded_copy(std::span<const std::int16_t> samples, std::uint64_t lead, std::size_t length) {
  // `length` must be at least lead plus the sample count, or the copy below would write past the
  // end. Callers get it from chunk_length with both parts included.
  AudioChunk chunk(length, 0);
  std::copy(samples.begin(), samples.end(), chunk.begin() + static_cast<std::ptrdiff_t>(lead));
  return chunk;
}

// Moves the whole buffer out, grown with zeros to `length`; the buffer is left empty. On
// allocation failure the samples go back where they were.
AudioChunk take_all_padded(std::vector<std::int16_t>& pending, std::size_t length) {
  AudioChunk chunk = std::move(pending);
  pending = {};
  try {
    // A failed resize leaves the chunk's contents as they were, which is what lets the handler
    // restore the buffer. When `length` equals the current size, as in a pause flush, nothing is
    // allocated.
    chunk.resize(length, 0);
  } catch (...) {
    pending = std::move(chunk);
    throw;
  }
  return chunk;
}

}  // namespace

void StreamingCommitState::push_audio(std::span<const std::int16_t> samples) {
  pending_samples.insert(pending_samples.end(), samples.begin(), samples.end());
}

std::optional<AudioChunk> StreamingCommitState::take_next_token_aligned_chunk_with_min_tokens(
    std::uint64_t left_pad_tokens, std::uint64_t min_tokens) {
  const std::uint64_t wanted_tokens = std::max<std::uint64_t>(min_tokens, 1);
  const std::uint64_t count = pending_samples.size();
  // Dividing the count avoids multiplying a caller's min_tokens, which could overflow. With 3000
  // samples there are 2 whole tokens, so a minimum of 3 returns nothing; otherwise 2560 samples
  // leave and 440 stay.
  if (count / kSamplesPerAudioToken < wanted_tokens) return std::nullopt;

  const std::size_t whole = static_cast<std::size_t>(count / kSamplesPerAudioToken * kSamplesPerAudioToken);
  const auto first_whole = pending_samples.begin() + static_cast<std::ptrdiff_t>(whole);
  AudioChunk chunk;
  if (left_pad_pending) {
    const std::uint64_t lead = pad_samples(left_pad_tokens);
    chunk = padded_copy(std::span(pending_samples.data(), whole), lead, chunk_length({lead, whole}));
    // Erased only after the copy has succeeded, so an allocation failure above leaves both the
    // audio and the pending pad in place.
    pending_samples.erase(pending_samples.begin(), first_whole);
    left_pad_pending = false;
  } else {
    // The remainder is copied before the buffer is moved: this is the step that can run out of
    // memory, and the iterator must be used while the buffer still owns the storage.
    std::vector<std::int16_t> rest(first_whole, pending_samples.end());
    chunk = std::move(pending_samples);
    chunk.resize(whole);
    pending_samples = std::move(rest);
  }
  started = true;
  committed_samples = saturating_add(committed_samples, whole);
  return chunk;
}

std::optional<AudioChunk> StreamingCommitState::take_pause_flush_chunk_with_left_pad_if_needed(
    std::uint64_t left_pad_tokens) {
  if (pending_samples.empty()) return std::nullopt;
  const std::uint64_t count = pending_samples.size();
  AudioChunk chunk;
  if (left_pad_pending) {
    const std::uint64_t lead = pad_samples(left_pad_tokens);
    // No alignment is added here: 3000 samples with one left pad token become 4280, not a multiple
    // of 1280.
    chunk = padded_copy(pending_samples, lead, chunk_length({lead, count}));
    pending_samples.clear();
    left_pad_pending = false;
  } else {
    chunk = take_all_padded(pending_samples, static_cast<std::size_t>(count));
  }
  started = true;
  committed_samples = saturating_add(committed_samples, count);
  return chunk;
}

std::optional<AudioChunk> StreamingCommitState::take_final_flush_chunk(std::uint64_t right_pad_tokens) {
  if (!started) return std::nullopt;
  const std::uint64_t count = pending_samples.size();
  // Alignment comes before the right pad so that the pad starts on a token boundary. For 3000
  // samples and 2 pad tokens this is 3000 + 840 + 2560 = 6400, or 5 tokens. An empty buffer with
  // no right pad gives a present but empty chunk.
  const std::size_t length = chunk_length({count, alignment_pad_samples(count), pad_samples(right_pad_tokens)});
  return take_all_padded(pending_samples, length);
}

std::optional<AudioChunk> StreamingCommitState::take_final_flush_chunk_with_left_pad_if_needed(
    std::uint64_t left_pad_tokens, std::uint64_t right_pad_tokens) {
  // A started stream must not receive a left pad in the middle of its audio, so it takes the plain
  // final flush.
  if (started) return take_final_flush_chunk(right_pad_tokens);
  if (pending_samples.empty()) return std::nullopt;

  const std::uint64_t count = pending_samples.size();
  const std::uint64_t align = alignment_pad_samples(count);
  const std::uint64_t lead = pad_samples(left_pad_tokens);
  AudioChunk chunk =
      padded_copy(pending_samples, lead, chunk_length({lead, count, align, pad_samples(right_pad_tokens)}));
  pending_samples.clear();
  left_pad_pending = false;
  started = true;
  // The sum cannot wrap, because chunk_length has already accepted a total that includes both
  // parts. For 3000 samples it adds 3840.
  committed_samples = saturating_add(committed_samples, count + align);
  return chunk;
}

std::vector<std::int16_t> pad_audio_for_realtime(std::span<const std::int16_t> samples, std::uint64_t left_pad_tokens,
                                                 std::uint64_t right_pad_tokens) {
  const std::uint64_t count = samples.size();
  const std::uint64_t lead = pad_samples(left_pad_tokens);
  // Empty input is allowed and produces just the two pads.
  return padded_copy(samples, lead,
                     chunk_length({lead, count, alignment_pad_samples(count), pad_samples(right_pad_tokens)}));
}

}  // namespace voxparly::streaming
