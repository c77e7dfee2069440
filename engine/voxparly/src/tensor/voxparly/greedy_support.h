// What the batch and the streaming greedy decodes share: the time condition taken from the
// configuration or the prompt, the prefix rows (prompt tokens plus their aligned audio rows) and
// the record of a finished decode. Kept apart so both decodes apply exactly the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tensor/voxparly/model.h"

namespace voxparly::greedy {

// The prompt is "<s>", left pads and delay pads; without a configured delay the pads beyond the
// 32 left pads and the "<s>" are the delay.
inline constexpr std::uint64_t kPromptTokensBeforeDelay = 33;

std::uint64_t delay_tokens_for(const std::optional<ModelConfigSummary>& summary, std::size_t prompt_length);

// Rows and width of a 2-D audio-embedding array ("audio embeddings shape mismatch: [..]"
// otherwise); a negative row count reads as 0.
struct AudioDims {
  std::uint64_t rows = 0;
  std::int32_t width = 0;
};
Result<AudioDims> audio_dims(const Array& audio);

// Prompt rows [0, P) plus audio rows [0, P), contiguous: the decoder input of the prefill.
Result<Array> prefix_rows(const Model& runtime, std::span<const std::int32_t> prompt, const Array& audio,
                          std::uint64_t prefix_tokens, const Stream& stream);

// The stream the decodes queue their work on: the default GPU stream when Metal is available,
// else the default CPU stream; a failed query names "mlx_metal_is_available".
Result<Stream> decode_stream();

// Turns the probe's ids into text and records the decode as the runtime's last forward decode.
Result<std::pair<std::string, CachedGreedyDecodeProbe>> finish_greedy_decode(const Model& runtime,
                                                                             RuntimeDecodeState& state,
                                                                             CachedGreedyDecodeProbe probe,
                                                                             std::size_t max_steps);

// The stop reason a finished decode reports: fewer tokens than the budget means the
// end-of-sequence token ended it.
const char* stop_reason_for(std::size_t generated, std::size_t max_steps);

}  // namespace voxparly::greedy
