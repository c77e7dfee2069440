// The realtime model's fixed prompt: the beginning-of-sequence token, then one streaming-pad token
// for every left-pad token and every 80 ms of transcription delay.
#pragma once

#include <cstdint>
#include <vector>

namespace voxparly::types {

struct PromptTokenCounts {
  std::uint64_t left_pad_tokens = 0;
  std::uint64_t delay_tokens = 0;
};

// bos_id followed by (left pad + delay) copies of pad_id. A count too large to hold is memory
// exhaustion (std::bad_alloc).
std::vector<std::uint32_t> build_prompt_token_sequence(PromptTokenCounts counts, std::uint32_t bos_id,
                                                       std::uint32_t pad_id);

inline std::vector<std::uint32_t> build_prompt_token_sequence(std::uint64_t left_pad_tokens, std::uint64_t delay_tokens,
                                                              std::uint32_t bos_id, std::uint32_t pad_id) {
  return build_prompt_token_sequence(PromptTokenCounts{left_pad_tokens, delay_tokens}, bos_id, pad_id);
}

}  // namespace voxparly::types
