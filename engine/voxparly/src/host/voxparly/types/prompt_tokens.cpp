// Prompt construction: one allocation at the final size.

#include "host/voxparly/types/prompt_tokens.h"

#include <limits>
#include <new>

namespace voxparly::types {

// Fills one vector with pad_id and overwrites its first slot with bos_id, after refusing totals
// that cannot be held.
std::vector<std::uint32_t> build_prompt_token_sequence(PromptTokenCounts counts, std::uint32_t bos_id,
                                                       std::uint32_t pad_id) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The delay is tested first because max - 1 - delay would itself wrap at the maximum; passing
  // both tests means the sum below cannot overflow.
  if (counts.delay_tokens >= max || counts.left_pad_tokens > max - 1 - counts.delay_tokens) {
    throw std::bad_alloc();
  }
  const std::uint64_t total = counts.left_pad_tokens + counts.delay_tokens + 1;
  if (total > std::vector<std::uint32_t>().max_size()) throw std::bad_alloc();

  std::vector<std::uint32_t> ids(static_cast<std::size_t>(total), pad_id);
  ids.front() = bos_id;
  return ids;
}

}  // namespace voxparly::types
