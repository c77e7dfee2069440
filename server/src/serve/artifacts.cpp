// Model folder inspection: reads the configuration, the consolidated file's header and the sharded
// index (never tensor data) and derives hints, readiness and setup issues from what it found.
#include "serve/artifacts.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <system_error>
#include <unordered_set>

#include "common/strict_json.h"
#include "common/text_file.h"
#include "common/try.h"
#include "host/voxparly/safetensors_header_summary.h"
#include "serve/paths.h"

namespace serve {
namespace fs = std::filesystem;

namespace {

// Records what a model folder holds and turns that record into format hints, readiness words and
// issue codes. resolve_model_artifacts_for_paths does the reading once and fills a ModelArtifacts;
// the const methods then work from its fields. The expected layout comes from which configuration
// file was read and the actual one from tensor names, and comparing the two yields a mismatch or a
// need for conversion. runtime_readiness_issue checks the needed files on disk again, and
// setup_issues and unrunnable_issue build their reports on its answer.
constexpr std::array<std::string_view, 3> kReleasePrefixes = {"tok_embeddings.", "layers.0.attention.",
                                                              "whisper_encoder."};
// Names are compared from their first character, so "decoder.layers.0.attention.x" counts as
// converted and is not also taken for the release layout's "layers.0.attention.".
constexpr std::array<std::string_view, 7> kConvertedPrefixes = {
    "language_model.",
    "encoder.conv",
    "adapter.",
    "decoder.tok_embeddings.",
    "decoder.layers.0.attention.",
    "encoder.transformer_layers.0.attention.",
    "encoder.conv_layers_0_conv.",
};
constexpr std::size_t kSampleKeys = 8;

// "Exists" means the file's status can be read (links followed), whatever kind of file it is.
bool path_exists(const fs::path& path) {
  // A missing file and a dangling link both set the error code, so each gives false without an
  // exception.
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// Stricter than path_exists: a directory under the expected name, or a status that cannot be read,
// gives false.
bool regular_file_now(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool has_prefix(std::string_view name, std::span<const std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return name.starts_with(p); });
}

// The header reader reports the layout as 0 (release), 1 (converted) or 2 (mixed or unknown).
std::optional<WeightFormatHint> hint_from_code(std::uint8_t code) {
  if (code == 0) return WeightFormatHint::original_mistral;
  if (code == 1) return WeightFormatHint::converted_voxmlx;
  return std::nullopt;
}

struct ShardedIndex {
  std::vector<std::string> tensor_names;  // sorted
  std::vector<std::string> shard_files;   // distinct, sorted
};

std::string json_type_name(const nlohmann::json& value) {
  return value.type_name();
}

// Accepts an object whose "weight_map" maps tensor names to shard file names. A single entry that
// is not a string fails the whole index, while an empty map is accepted and later surfaces as
// "missing_sharded_weight_files".
std::expected<ShardedIndex, Error> read_sharded_index(const fs::path& path) {
  auto text = parly::common::read_regular_text_file(path);
  if (!text) {
    return std::unexpected(
        Error(fmt::format("failed reading sharded safetensors index {}: {}", path.string(), text.error().message)));
  }
  const auto parse_failure = [&](const std::string& why) {
    return std::unexpected(Error(fmt::format("failed parsing sharded safetensors index {}: {}", path.string(), why)));
  };
  auto doc = parly::common::parse_json_strict(*text);
  if (!doc) return parse_failure(doc.error().message);
  if (!doc->is_object()) {
    return parse_failure(fmt::format("invalid type: {}, expected an object with a weight_map", json_type_name(*doc)));
  }
  const auto map = doc->find("weight_map");
  if (map == doc->end()) return parse_failure("missing field `weight_map`");
  if (!map->is_object()) {
    return parse_failure(fmt::format("invalid type for `weight_map`: {}, expected a map", json_type_name(*map)));
  }
  ShardedIndex index;
  // Many tensors share a shard, so the set reduces the file names to distinct ones.
  std::unordered_set<std::string> shards;
  for (const auto& [tensor, shard] : map->items()) {
    if (!shard.is_string()) {
      return parse_failure(fmt::format("invalid type for `{}`: {}, expected a string", tensor, json_type_name(shard)));
    }
    index.tensor_names.push_back(tensor);
    shards.insert(shard.get<std::string>());
  }
  index.shard_files.assign(shards.begin(), shards.end());
  // The set has no fixed order; sorting makes the first missing shard that gets reported the same
  // on every run.
  std::ranges::sort(index.shard_files);
  std::ranges::sort(index.tensor_names);
  return index;
}

std::vector<std::string> first_samples(const std::vector<std::string>& sorted) {
  // The cap also keeps the end iterator inside a list of fewer than eight names.
  const auto n = std::min(sorted.size(), kSampleKeys);
  return {sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace

std::string_view to_string(WeightFormatHint hint) {
  return hint == WeightFormatHint::original_mistral ? "original_mistral" : "converted_voxmlx";
}

std::string_view hint_name(std::optional<WeightFormatHint> hint) {
  return hint ? to_string(*hint) : "unknown";
}

// Names that match neither list are ignored, so one recognised name is enough to decide as long as
// no name of the other layout appears.
std::optional<WeightFormatHint> classify_weight_format(std::span<const std::string> names) {
  bool release = false;
  bool converted = false;
  for (const auto& name : names) {
    release = release || has_prefix(name, kReleasePrefixes);
    converted = converted || has_prefix(name, kConvertedPrefixes);
  }
  if (release && !converted) return WeightFormatHint::original_mistral;
  if (converted && !release) return WeightFormatHint::converted_voxmlx;
  return std::nullopt;
}

std::optional<WeightFormatHint> ModelArtifacts::expected_format_hint() const {
  if (!config_summary) return std::nullopt;
  // When both configuration files exist, the inspection reads config.json, so the converted layout
  // is expected. Release weights in a folder with both files therefore show up as a mismatch, not
  // as a need for conversion.
  if (config_summary->source_file == "config.json") return WeightFormatHint::converted_voxmlx;
  if (config_summary->source_file == "params.json") return WeightFormatHint::original_mistral;
  return std::nullopt;
}

std::optional<WeightFormatHint> ModelArtifacts::actual_format_hint() const {
  // The index is consulted also when a consolidated file exists but its layout was not recognised.
  return consolidated_format_hint ? consolidated_format_hint : indexed_format_hint;
}

std::string_view ModelArtifacts::weights_source() const {
  if (consolidated_weights_exists) return "consolidated";
  if (sharded_index_exists) return "sharded";
  return "missing";
}

bool ModelArtifacts::minimum_artifacts_present() const {
  return tekken_path.has_value() && (config_exists || params_exists) &&
         (consolidated_weights_exists || sharded_index_exists);
}

bool ModelArtifacts::format_mismatch() const {
  const auto expected = expected_format_hint();
  const auto actual = actual_format_hint();
  // Both sides must be known. An unrecognised layout or an absent configuration is not a mismatch.
  return expected && actual && *expected != *actual;
}

bool ModelArtifacts::needs_conversion() const {
  // A mismatch takes precedence, so a folder is never reported as both. An absent hint compares
  // unequal to the enum value, so unknown layouts pass as not needing conversion.
  return !format_mismatch() && actual_format_hint() == WeightFormatHint::original_mistral;
}

std::string_view ModelArtifacts::inference_readiness() const {
  if (!minimum_artifacts_present()) return "artifacts_incomplete";
  if (format_mismatch()) return "artifacts_mismatch";
  // The engine runs only the converted layout: a release folder is not ready until converted.
  if (needs_conversion()) return "artifacts_incomplete";
  return "artifacts_ready";
}

namespace {

// Shared by setup_issues and runtime_readiness_issue; the text must be identical in both, or the
// duplicate test in setup_issues would let it in twice.
std::string mismatch_text(const ModelArtifacts& a) {
  return fmt::format("weight_format_mismatch: expected={}, actual={}", hint_name(a.expected_format_hint()),
                     hint_name(a.actual_format_hint()));
}

}  // namespace

// Returns the first problem found, or nothing when the folder can be run. Configuration and layout
// are judged from the recorded fields, the tokenizer and weight files by looking at the disk
// again, so a file deleted since the inspection is noticed.
std::optional<std::string> ModelArtifacts::runtime_readiness_issue() const {
  if (!tekken_path || !regular_file_now(*tekken_path)) return "missing_tekken";
  if (!config_exists && !params_exists) return "missing_model_config";
  if (format_mismatch()) return mismatch_text(*this);
  if (needs_conversion()) return std::string(kNeedsConversionIssue);
  // Must stay ahead of the weight checks, which dereference model_dir.
  if (!model_dir) return "missing_model_dir";
  // A recorded consolidated file settles the matter: if it has since vanished the answer is an
  // issue, with no fallback to the shards.
  if (consolidated_weights_exists) {
    if (regular_file_now(*model_dir / "consolidated.safetensors")) return std::nullopt;
    return "missing_consolidated_weights";
  }
  if (sharded_index_exists) {
    if (!regular_file_now(*model_dir / "model.safetensors.index.json")) return "missing_sharded_index";
    if (sharded_weight_filenames.empty()) return "missing_sharded_weight_files";
    for (const auto& shard : sharded_weight_filenames) {
      // Shard names are taken relative to the model folder, and the code carries the name of the
      // first one missing.
      if (!regular_file_now(*model_dir / shard)) return "missing_weight_shard:" + shard;
    }
    return std::nullopt;
  }
  return "missing_weights";
}

std::optional<std::string> ModelArtifacts::unrunnable_issue() const {
  auto issue = runtime_readiness_issue();
  if (!issue) return std::nullopt;
  // This code already names the command to run, so it is passed on without the advice to download
  // again.
  if (*issue == kNeedsConversionIssue) return issue;
  // The files a code names, and what each is for.
  static constexpr struct {
    std::string_view code, file, role;
  } kMissing[] = {
      {"missing_tekken", "tekken.json", "the tokenizer"},
      {"missing_model_config", "config.json", "the model's configuration"},
      {"missing_consolidated_weights", "consolidated.safetensors", "the weights"},
      {"missing_weights", "consolidated.safetensors", "the weights"},
  };
  const std::string folder = model_dir ? path_text(*model_dir) : std::string();
  std::string what =
      model_dir ? fmt::format("the model folder {} is incomplete", folder) : std::string("no model folder was found");
  for (const auto& m : kMissing) {
    // Codes absent from the table keep the general wording. "missing_weight_shard:b.safetensors",
    // for one, matches no row and is reported as an incomplete folder, with the shard's name still
    // visible in the code.
    if (*issue != m.code) continue;
    what = model_dir ? fmt::format("the model folder {} has no {} ({})", folder, m.file, m.role)
                     : fmt::format("no {} ({}) was found", m.file, m.role);
  }
  return fmt::format(
      "{}: {}; download the model again with 'parly-serve model download' (or put the missing file in the folder), "
      "then restart parly-serve",
      *issue, what);
}

// Unlike runtime_readiness_issue, which stops at the first problem, this gathers all those the
// recorded fields show. With no tokenizer and no weights it gives "missing_tekken" and
// "missing_weights"; the runtime check then answers "missing_tekken" again, which is dropped as a
// duplicate.
std::vector<std::string> ModelArtifacts::setup_issues() const {
  std::vector<std::string> issues;
  if (!tekken_path) issues.emplace_back("missing_tekken");
  if (!config_exists && !params_exists) issues.emplace_back("missing_model_config");
  if (!consolidated_weights_exists && !sharded_index_exists) issues.emplace_back("missing_weights");
  if (format_mismatch()) issues.push_back(mismatch_text(*this));
  if (auto issue = runtime_readiness_issue(); issue && std::ranges::find(issues, *issue) == issues.end()) {
    issues.push_back(std::move(*issue));
  }
  return issues;
}

// Follows the same preference as the readiness check: consolidated file first, then shards.
std::optional<fs::path> ModelArtifacts::runtime_weights_path() const {
  if (!model_dir) return std::nullopt;
  if (consolidated_weights_exists) return *model_dir / "consolidated.safetensors";
  if (sharded_index_exists) {
    // An index that names one existing shard is bypassed and that file is returned directly. With
    // several shards, or if the one is gone, the caller gets the index itself.
    if (sharded_weight_filenames.size() == 1 && path_exists(*model_dir / sharded_weight_filenames.front())) {
      return *model_dir / sharded_weight_filenames.front();
    }
    return *model_dir / "model.safetensors.index.json";
  }
  return std::nullopt;
}

std::expected<ModelArtifacts, Error> resolve_model_artifacts_for_paths(std::optional<fs::path> model_dir,
                                                                       std::optional<fs::path> tekken_path) {
  ModelArtifacts out;
  out.model_dir = std::move(model_dir);
  // A tokenizer path given explicitly must exist, or the inspection fails. One merely looked for
  // in the folder may be absent, which leaves tekken_path empty for the readiness rules to report.
  if (tekken_path) {
    if (!path_exists(*tekken_path)) {
      return std::unexpected(Error(fmt::format("tekken path does not exist: {}", tekken_path->string())));
    }
    out.tekken_path = std::move(tekken_path);
  } else if (out.model_dir && path_exists(*out.model_dir / "tekken.json")) {
    out.tekken_path = *out.model_dir / "tekken.json";
  }
  // Having no folder is a valid result, not an error: the flags stay false and the counts zero.
  if (!out.model_dir) return out;
  const fs::path& dir = *out.model_dir;

  out.config_exists = path_exists(dir / "config.json");
  out.params_exists = path_exists(dir / "params.json");
  if (out.config_exists || out.params_exists) {
    auto summary =
        voxparly::config::read_model_config_summary(dir / (out.config_exists ? "config.json" : "params.json"));
    // An absent configuration is recorded, but one that exists and cannot be read ends the
    // inspection.
    if (!summary) return std::unexpected(std::move(summary.error()));
    out.config_summary = std::move(*summary);
  }

  if (const fs::path consolidated = dir / "consolidated.safetensors"; path_exists(consolidated)) {
    out.consolidated_weights_exists = true;
    auto header = voxparly::read_safetensors_header_summary(consolidated);
    if (!header) return std::unexpected(Error(header.error()));
    out.consolidated_tensors = header->tensor_count;
    out.consolidated_sample_keys = std::move(header->sample_keys);
    out.consolidated_format_hint = hint_from_code(header->format_hint);
  }

  // The index is read even when a consolidated file was found, so both sets of fields can be
  // filled.
  if (const fs::path index_path = dir / "model.safetensors.index.json"; path_exists(index_path)) {
    out.sharded_index_exists = true;
    PARLY_TRY(index, read_sharded_index(index_path));
    out.indexed_tensors = index->tensor_names.size();
    // The count is taken before the next line moves the list away.
    out.sharded_weight_files = index->shard_files.size();
    out.sharded_weight_filenames = std::move(index->shard_files);
    out.indexed_format_hint = classify_weight_format(index->tensor_names);
    out.indexed_sample_keys = first_samples(index->tensor_names);
  }
  return out;
}

}  // namespace serve
