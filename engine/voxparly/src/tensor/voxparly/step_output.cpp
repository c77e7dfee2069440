// How a successful decode's text becomes a step output (see step_output.h).
#include "tensor/voxparly/step_output.h"

#include <utility>

#include "common/utf8.h"

namespace voxparly {

void apply_decoded_transcript(RuntimeStepOutput& output, std::string text) {
  const bool blank = parly::common::trim_whitespace(text).empty();
  output.decode_ready = !blank;
  output.reason = blank ? "runtime_forward_no_tokens" : "runtime_forward_tokenizer";
  output.transcript = std::move(text);
}

}  // namespace voxparly
