// The result of one engine step, as the speech backend receives it. Decode entry points never
// fail: every outcome, including an engine error, is one of these with a fixed reason code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace voxparly {

struct RuntimeStepOutput {
  // Snake-case reason code of the step.
  std::string reason;
  // Present only when a decode ran and succeeded; may be empty.
  std::optional<std::string> transcript;
  // The top-level message of a failed decode or ingest.
  std::optional<std::string> error;
  // Length of the prompt handed to the step; 0 without a prompt.
  std::size_t prompt_tokens_used = 0;
  // The step asked for a decode (false for ingest steps).
  bool attempted_decode = false;
  // A decode succeeded and its transcript is not blank.
  bool decode_ready = false;

  bool operator==(const RuntimeStepOutput&) const = default;
};

// Records a successful decode's text: the transcript as decoded, decode_ready when the text is not
// blank once Unicode white space is trimmed at both ends, and the matching reason
// ("runtime_forward_tokenizer" or "runtime_forward_no_tokens").
void apply_decoded_transcript(RuntimeStepOutput& output, std::string text);

}  // namespace voxparly
