// Model variant inference.
#include "serve/model/variant.h"

#include <fmt/format.h>

#include "common/ascii.h"

namespace serve::model {

// A bit count in the configuration wins over anything the name says; the name is searched only
// when the summary or its count is absent.
std::string infer_model_variant(std::string_view name, const std::optional<ModelConfigSummary>& summary) {
  if (summary && summary->quantization_bits) {
    const auto bits = *summary->quantization_bits;
    // Counts above 8 are reported as full precision: 16 gives "fp", while 6 gives "6bit".
    return bits > 8 ? std::string("fp") : fmt::format("{}bit", bits);
  }
  const std::string lowered = parly::common::ascii_lower(name);
  const auto has = [&](std::string_view part) { return lowered.find(part) != std::string::npos; };
  // These are plain substring tests on the lowered name, and the 4-bit marks come first: a name
  // holding both "q4" and "int8" gives "4bit".
  if (has("4bit") || has("int4") || has("q4")) return "4bit";
  if (has("8bit") || has("int8") || has("q8")) return "8bit";
  return "fp";
}

std::string infer_model_variant(std::string_view name, const ModelArtifacts& artifacts) {
  return infer_model_variant(name, artifacts.config_summary);
}

}  // namespace serve::model
