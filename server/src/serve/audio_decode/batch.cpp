// One whole-recording transcription on the shared backend. The backend keeps a single stream
// state for the process, so the call starts and ends from a clean state whatever happens.
#include <algorithm>

#include "serve/audio_decode/batch.h"

namespace serve::audio_decode {
namespace {

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// Resets the backend's stream state when the scope ends, also on an early return or exception.
class ResetOnExit {
 public:
  explicit ResetOnExit(RealtimeBackend& backend) : backend_(backend) {}
  ~ResetOnExit() { backend_.reset_realtime_state(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  RealtimeBackend& backend_;
};

}  // namespace

std::size_t batch_max_new_tokens(std::size_t left_pad_tokens, std::size_t right_pad_tokens,
                                 std::optional<std::size_t> prompt_prefix_len, std::size_t samples) {
  const std::size_t total = left_pad_tokens + samples / kSamplesPerAudioToken + right_pad_tokens;
  const std::size_t prefix = prompt_prefix_len.value_or(0);
  if (prefix >= 1 && prefix <= total) return total - prefix;
  return 0;
}

std::expected<std::string, Error> transcribe_batch_pcm16(RealtimeBackend& backend, std::span<const std::int16_t> pcm) {
  const std::size_t budget = batch_max_new_tokens(backend.left_pad_tokens(), backend.right_pad_tokens(),
                                                  backend.prompt_prefix_len(), pcm.size());
  backend.reset_realtime_state();
  TranscribeResult result = [&] {
    ResetOnExit reset(backend);
    return backend.transcribe_pcm16(pcm, kBackendSampleRate, true, budget);
  }();
  if (!result) return std::unexpected(std::move(result.error()));
  if (!result->has_value() || is_blank(**result)) return std::string();
  return std::move(**result);
}

}  // namespace serve::audio_decode
