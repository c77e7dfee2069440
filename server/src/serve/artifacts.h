// ModelArtifacts: the server's inspection of one model folder (tokenizer, configuration, weights
// and the layout their tensor names reveal) and the readiness rules derived from it. Built once at
// start-up and for every folder the model search tests; a plain value after that.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/voxparly/config/model_config.h"
#include "serve/error.h"

namespace serve {

using voxparly::config::ModelConfigSummary;

// Weight layout shown by tensor names: Mistral's release layout or the converted one.
enum class WeightFormatHint { original_mistral, converted_voxmlx };

std::string_view to_string(WeightFormatHint hint);
// "unknown" for an absent hint.
std::string_view hint_name(std::optional<WeightFormatHint> hint);

// Release-layout names alone give original_mistral, converted-layout names alone converted_voxmlx;
// both kinds, or neither, give nothing.
std::optional<WeightFormatHint> classify_weight_format(std::span<const std::string> names);

inline constexpr std::string_view kNeedsConversionIssue =
    "release_layout_needs_conversion: run parly-serve model convert <folder> (parly-serve start converts it too)";

struct ModelArtifacts {
  std::optional<std::filesystem::path> model_dir;
  std::optional<std::filesystem::path> tekken_path;
  bool config_exists = false;
  bool params_exists = false;
  std::optional<ModelConfigSummary> config_summary;
  bool consolidated_weights_exists = false;
  std::uint64_t consolidated_tensors = 0;
  std::optional<WeightFormatHint> consolidated_format_hint;
  std::vector<std::string> consolidated_sample_keys;
  bool sharded_index_exists = false;
  std::uint64_t sharded_weight_files = 0;
  std::vector<std::string> sharded_weight_filenames;
  std::uint64_t indexed_tensors = 0;
  std::optional<WeightFormatHint> indexed_format_hint;
  std::vector<std::string> indexed_sample_keys;

  // Derived values; the first five use the recorded fields only.
  std::optional<WeightFormatHint> expected_format_hint() const;
  std::optional<WeightFormatHint> actual_format_hint() const;
  std::string_view weights_source() const;  // "consolidated", "sharded" or "missing"
  bool minimum_artifacts_present() const;
  bool format_mismatch() const;
  // Release-layout weights: the engine cannot run them before `parly-serve model convert` (or a
  // start, which converts them into the cache).
  bool needs_conversion() const;
  std::string_view inference_readiness() const;  // "artifacts_ready" / "_incomplete" / "_mismatch"

  // These look at the file system on every call, so they follow later changes to the folder.
  std::vector<std::string> setup_issues() const;
  std::optional<std::string> runtime_readiness_issue() const;
  // The runtime readiness issue as a sentence for a server whose engine cannot run this folder:
  // the issue's code, then what is missing and what to do, e.g. "missing_tekken: the model folder
  // /m has no tekken.json (the tokenizer); ...". Nothing when the folder is complete.
  std::optional<std::string> unrunnable_issue() const;
  std::optional<std::filesystem::path> runtime_weights_path() const;
};

// Inspects `model_dir` (optional) with an optional explicit tokenizer path.
std::expected<ModelArtifacts, Error> resolve_model_artifacts_for_paths(
    std::optional<std::filesystem::path> model_dir, std::optional<std::filesystem::path> tekken_path);

}  // namespace serve
