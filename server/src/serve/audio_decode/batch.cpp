// One whole-recording transcription on the shared backend, on a stream of its own that is opened
// for the call and dropped after it, so a live session beside it keeps its state.
#include <algorithm>

#include "serve/audio_decode/batch.h"

#include "common/ascii.h"
#include "common/try.h"

namespace serve::audio_decode {
namespace {

// Drops the call's own stream when the scope ends, also on an early return or exception.
class CloseOnExit {
 public:
  CloseOnExit(RealtimeBackend& backend, StreamId stream) : backend_(backend), stream_(stream) {}
  ~CloseOnExit() { backend_.close_stream(stream_); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  RealtimeBackend& backend_;
  StreamId stream_;
};

}  // namespace

std::size_t batch_max_new_tokens(std::size_t left_pad_tokens, std::size_t right_pad_tokens,
                                 std::optional<std::size_t> prompt_prefix_len, std::size_t samples) {
  const std::size_t total = left_pad_tokens + samples / kSamplesPerAudioToken + right_pad_tokens;
  const std::size_t prefix = prompt_prefix_len.value_or(0);
  if (prefix >= 1 && prefix <= total) return total - prefix;
  return 0;
}

std::expected<std::string, Error> transcribe_batch_pcm16(RealtimeBackend& backend, std::span<const std::int16_t> pcm,
                                                         const CancelFlag* cancel) {
  const std::size_t budget = batch_max_new_tokens(backend.left_pad_tokens(), backend.right_pad_tokens(),
                                                  backend.prompt_prefix_len(), pcm.size());
  PARLY_TRY(stream, backend.open_stream());
  TranscribeResult result = [&] {
    CloseOnExit close(backend, *stream);
    return backend.transcribe_recording(*stream, pcm, budget, cancel);
  }();
  if (!result) return std::unexpected(std::move(result.error()));
  if (!result->has_value() || parly::common::is_ascii_whitespace_only(**result)) return std::string();
  return std::move(**result);
}

}  // namespace serve::audio_decode
