// The model's configuration file (`params.json` or `config.json`) read into one summary of
// dimensions, windows, rotary bases, default delay and weight quantisation. Model layouts name and
// nest the same quantities differently; an ordered list of candidate keys per field makes every
// layout yield the same summary.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace voxparly::config {

// A configuration number as written: Unsigned (a non-negative integer), Signed (a negative
// integer), Float (any other number) or Text (a string). Model files write counts in all four.
struct NumberField {
  using Unsigned = std::uint64_t;
  using Signed = std::int64_t;
  using Float = double;
  using Text = std::string;
  std::variant<Unsigned, Signed, Float, Text> value;

  // The form a JSON value takes; nothing for booleans, arrays, objects and null.
  static std::optional<NumberField> from_json(const nlohmann::json& value);

  // The count conversion: non-negative integers as they are, floats truncated toward zero
  // (saturating), texts holding a "+"-optional decimal or a float. Nothing when unusable.
  std::optional<std::uint64_t> as_u64() const;

  // The rotary-base conversion to the nearest float32; nothing for a text that does not parse.
  std::optional<float> as_f32() const;
};

struct ModelConfigSummary {
  std::optional<std::uint64_t> dim;
  std::optional<std::uint64_t> n_layers;
  std::optional<std::uint64_t> n_heads;
  std::optional<std::uint64_t> n_kv_heads;
  std::optional<std::uint64_t> head_dim;
  std::optional<std::uint64_t> hidden_dim;
  std::optional<std::uint64_t> vocab_size;
  std::optional<std::uint64_t> mel_bins;
  std::optional<std::uint64_t> downsample_factor;
  std::optional<std::uint64_t> encoder_sliding_window;
  std::optional<std::uint64_t> decoder_sliding_window;
  std::optional<std::uint64_t> default_delay_tokens;
  std::optional<std::uint64_t> quantization_bits;
  std::optional<std::uint64_t> quantization_group_size;
  std::string source_file = "unknown";
  std::optional<std::string> quantization_mode;  // exactly as written
  std::optional<float> rope_theta;
  std::optional<float> encoder_rope_theta;

  bool operator==(const ModelConfigSummary&) const = default;
};

enum class QuantizationMode { Affine, Mxfp8, Other };

struct QuantizationConfig {
  std::uint64_t group_size = 0;  // never 0 in a derived config
  std::uint8_t bits = 0;         // never 0 in a derived config
  QuantizationMode mode = QuantizationMode::Affine;

  // Nothing unless the summary has usable bits and group size.
  static std::optional<QuantizationConfig> from_model_summary(const ModelConfigSummary& summary);
  static std::optional<QuantizationConfig> from_model_summary(const std::optional<ModelConfigSummary>& summary);

  bool operator==(const QuantizationConfig&) const = default;
};

// Reads and converts one configuration file. Failures: "failed reading model config {path}:
// {error}" and "failed parsing model config {path}: {error}".
std::expected<ModelConfigSummary, parly::common::Error> read_model_config_summary(const std::filesystem::path& path);

// The same conversion over an already parsed document; the error is the text after the colon of
// the parsing failure.
std::expected<ModelConfigSummary, parly::common::Error> model_config_summary_from_json(const nlohmann::json& document);

// The candidate keys of one summary field, first usable wins. Keys are dotted paths from the top
// level; a path starting with "E." is read under the top-level `encoder_args` when that object is
// present, else under `multimodal.whisper_model_args.encoder_args`.
template <class T>
struct CandidateKeys {
  std::string_view field;
  std::optional<T> ModelConfigSummary::*member;
  std::span<const std::string_view> keys;
};

inline constexpr std::string_view kEncoderArgsPrefix = "E.";

// The fourteen count fields and the two rotary bases, in summary order.
std::span<const CandidateKeys<std::uint64_t>> count_field_candidates();
std::span<const CandidateKeys<float>> rope_field_candidates();

}  // namespace voxparly::config
