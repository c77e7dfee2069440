// The whole-recording transcription of an upload: one final call on the shared backend over the
// decoded 16 kHz samples, with the generation budget the padded recording allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "serve/backend.h"
#include "serve/error.h"

namespace serve::audio_decode {

// The generation budget of a whole-recording call: every audio token of the padded buffer after
// the prompt prefix; 0 when the prefix is absent, 0 or longer than the buffer.
std::size_t batch_max_new_tokens(std::size_t left_pad_tokens, std::size_t right_pad_tokens,
                                 std::optional<std::size_t> prompt_prefix_len, std::size_t samples);

// One final call over the whole recording on a stream opened for it and dropped after it (also
// when the call fails). A blank transcript, or none, gives "". Once `cancel` is set the call ends
// at the engine's next step with kEngineCancelled.
std::expected<std::string, Error> transcribe_batch_pcm16(RealtimeBackend& backend, std::span<const std::int16_t> pcm,
                                                         const CancelFlag* cancel = nullptr);

}  // namespace serve::audio_decode
