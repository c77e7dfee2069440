// The runtime's tokenizer methods: thin forwards to its tokenizer slot, which loads tekken.json on
// first need, plus the two switch-driven choices (speculative pad id, token histogram).
#include <mutex>
#include <utility>

#include "tensor/voxparly/model.h"

namespace voxparly {

Result<const TekkenTokenizer*> Model::ensure_tokenizer_loaded() const {
  const std::lock_guard lock(tokenizer_mutex_);
  return tokenizer_.ensure_tokenizer_loaded();
}

Result<std::optional<std::int32_t>> Model::tokenizer_eos_id() const {
  const std::lock_guard lock(tokenizer_mutex_);
  return tokenizer_.tokenizer_eos_id();
}

Result<std::string> Model::decode_generated_token_ids(std::span<const std::int32_t> ids) const {
  const std::lock_guard lock(tokenizer_mutex_);
  return tokenizer_.decode_generated_token_ids(ids);
}

std::optional<std::int32_t> Model::spec_pad_token_id() const {
  return voxparly::spec_pad_token_id(speculative_pad_token_id_override(), config_.model_config);
}

void Model::maybe_log_generated_token_histogram(const RuntimeDecodeState& state, std::span<const std::int32_t> ids) {
  const SpeculationCounters counters{state.spec_verify_calls, state.spec_drafted_tokens, state.spec_accepted_tokens};
  voxparly::maybe_log_generated_token_histogram(ids, counters, switches::log_token_histogram());
}

}  // namespace voxparly
