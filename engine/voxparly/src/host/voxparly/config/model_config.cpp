// Reading the model configuration: the document is first checked against the record layout
// (every key optional, unknown keys ignored, wrong types refused), then each summary field is
// filled from its candidate keys. Both the layout and the candidates are tables.

#include "host/voxparly/config/model_config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "common/ascii.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "host/voxparly/config/json_shape.h"

namespace voxparly::config {
namespace {

// ---- The record layout -------------------------------------------------------------------

enum class Kind { Number, Text, Record };

struct Record;

struct Field {
  std::string_view key;
  Kind kind;
  const Record* record = nullptr;  // Kind::Record only
};

struct Record {
  std::string_view name;
  std::span<const Field> fields;
};

constexpr Field kRopeParametersFields[] = {{"rope_theta", Kind::Number}};
constexpr Record kRopeParameters{"RopeParametersDoc", kRopeParametersFields};

constexpr Field kAudioEncodingArgsFields[] = {{"num_mel_bins", Kind::Number}};
constexpr Record kAudioEncodingArgs{"AudioEncodingArgsDoc", kAudioEncodingArgsFields};

constexpr Field kEncoderArgsFields[] = {
    {"downsample_factor", Kind::Number},
    {"rope_theta", Kind::Number},
    {"sliding_window", Kind::Number},
    {"audio_encoding_args", Kind::Record, &kAudioEncodingArgs},
};
constexpr Record kEncoderArgs{"EncoderArgsDoc", kEncoderArgsFields};

constexpr Field kDownsampleArgsFields[] = {{"downsample_factor", Kind::Number}};
constexpr Record kDownsampleArgs{"DownsampleArgsDoc", kDownsampleArgsFields};

constexpr Field kWhisperModelArgsFields[] = {
    {"encoder_args", Kind::Record, &kEncoderArgs},
    {"downsample_args", Kind::Record, &kDownsampleArgs},
};
constexpr Record kWhisperModelArgs{"WhisperModelArgsDoc", kWhisperModelArgsFields};

constexpr Field kMultimodalFields[] = {{"whisper_model_args", Kind::Record, &kWhisperModelArgs}};
constexpr Record kMultimodal{"MultimodalDoc", kMultimodalFields};

constexpr Field kDecoderFields[] = {
    {"dim", Kind::Number},        {"n_layers", Kind::Number},   {"n_heads", Kind::Number},
    {"n_kv_heads", Kind::Number}, {"head_dim", Kind::Number},   {"hidden_dim", Kind::Number},
    {"vocab_size", Kind::Number}, {"rope_theta", Kind::Number}, {"sliding_window", Kind::Number},
};
constexpr Record kDecoder{"DecoderDoc", kDecoderFields};

constexpr Field kTextConfigFields[] = {
    {"hidden_size", Kind::Number},
    {"num_hidden_layers", Kind::Number},
    {"num_attention_heads", Kind::Number},
    {"num_key_value_heads", Kind::Number},
    {"head_dim", Kind::Number},
    {"intermediate_size", Kind::Number},
    {"vocab_size", Kind::Number},
    {"sliding_window", Kind::Number},
    {"rope_parameters", Kind::Record, &kRopeParameters},
};
constexpr Record kTextConfig{"TextConfigDoc", kTextConfigFields};

constexpr Field kAudioConfigFields[] = {
    {"num_mel_bins", Kind::Number},
    {"sliding_window", Kind::Number},
    {"rope_theta", Kind::Number},
    {"rope_parameters", Kind::Record, &kRopeParameters},
};
constexpr Record kAudioConfig{"AudioConfigDoc", kAudioConfigFields};

constexpr Field kQuantizationFields[] = {
    {"mode", Kind::Text},
    {"bits", Kind::Number},
    {"group_size", Kind::Number},
};
constexpr Record kQuantization{"QuantizationDoc", kQuantizationFields};

constexpr Field kModelConfigFields[] = {
    {"dim", Kind::Number},
    {"hidden_size", Kind::Number},
    {"n_layers", Kind::Number},
    {"n_heads", Kind::Number},
    {"n_kv_heads", Kind::Number},
    {"head_dim", Kind::Number},
    {"hidden_dim", Kind::Number},
    {"vocab_size", Kind::Number},
    {"rope_theta", Kind::Number},
    {"sliding_window", Kind::Number},
    {"downsample_factor", Kind::Number},
    {"default_num_delay_tokens", Kind::Number},
    {"decoder", Kind::Record, &kDecoder},
    {"text_config", Kind::Record, &kTextConfig},
    {"encoder_args", Kind::Record, &kEncoderArgs},
    {"audio_config", Kind::Record, &kAudioConfig},
    {"multimodal", Kind::Record, &kMultimodal},
    {"quantization", Kind::Record, &kQuantization},
    {"quantization_config", Kind::Record, &kQuantization},
};
constexpr Record kModelConfig{"ModelConfigDoc", kModelConfigFields};

constexpr std::string_view kNumberFieldMismatch = "data did not match any variant of untagged enum NumberField";

// Checks the types of the keys the layout knows; a JSON null anywhere means absent.
std::optional<std::string> check_record(const nlohmann::json& object, const Record& record, const std::string& where) {
  if (!object.is_object()) {
    return detail::invalid_type(object, "struct " + std::string(record.name), where);
  }
  for (const Field& field : record.fields) {
    const auto it = object.find(field.key);
    if (it == object.end() || it->is_null()) continue;
    const std::string inner = detail::member_location(where, field.key);
    switch (field.kind) {
      case Kind::Number:
        if (!NumberField::from_json(*it)) {
          return detail::at_location(std::string(kNumberFieldMismatch), inner);
        }
        break;
      case Kind::Text:
        if (!it->is_string()) return detail::invalid_type(*it, "a string", inner);
        break;
      case Kind::Record:
        if (auto error = check_record(*it, *field.record, inner)) return error;
        break;
    }
  }
  return std::nullopt;
}

// ---- Candidate keys ----------------------------------------------------------------------

constexpr std::string_view kDimKeys[] = {"dim", "hidden_size", "decoder.dim", "text_config.hidden_size"};
constexpr std::string_view kNLayersKeys[] = {"n_layers", "decoder.n_layers", "text_config.num_hidden_layers"};
constexpr std::string_view kNHeadsKeys[] = {"n_heads", "decoder.n_heads", "text_config.num_attention_heads"};
constexpr std::string_view kNKvHeadsKeys[] = {"n_kv_heads", "decoder.n_kv_heads", "text_config.num_key_value_heads"};
constexpr std::string_view kHeadDimKeys[] = {"head_dim", "decoder.head_dim", "text_config.head_dim"};
constexpr std::string_view kHiddenDimKeys[] = {"hidden_dim", "decoder.hidden_dim", "text_config.intermediate_size"};
constexpr std::string_view kVocabSizeKeys[] = {"vocab_size", "decoder.vocab_size", "text_config.vocab_size"};
constexpr std::string_view kMelBinsKeys[] = {
    "multimodal.whisper_model_args.encoder_args.audio_encoding_args.num_mel_bins", "E.audio_encoding_args.num_mel_bins",
    "audio_config.num_mel_bins"};
constexpr std::string_view kDownsampleFactorKeys[] = {"multimodal.whisper_model_args.downsample_args.downsample_factor",
                                                      "E.downsample_factor", "downsample_factor"};
constexpr std::string_view kEncoderSlidingWindowKeys[] = {"multimodal.whisper_model_args.encoder_args.sliding_window",
                                                          "E.sliding_window", "audio_config.sliding_window"};
constexpr std::string_view kDecoderSlidingWindowKeys[] = {"decoder.sliding_window", "text_config.sliding_window",
                                                          "sliding_window"};
constexpr std::string_view kDefaultDelayTokensKeys[] = {"default_num_delay_tokens"};
constexpr std::string_view kQuantizationBitsKeys[] = {"quantization.bits", "quantization_config.bits"};
constexpr std::string_view kQuantizationGroupSizeKeys[] = {"quantization.group_size", "quantization_config.group_size"};
constexpr std::string_view kRopeThetaKeys[] = {"rope_theta", "decoder.rope_theta",
                                               "text_config.rope_parameters.rope_theta"};
constexpr std::string_view kEncoderRopeThetaKeys[] = {"multimodal.whisper_model_args.encoder_args.rope_theta",
                                                      "E.rope_theta", "audio_config.rope_theta",
                                                      "audio_config.rope_parameters.rope_theta"};

using S = ModelConfigSummary;

const CandidateKeys<std::uint64_t> kCountCandidates[] = {
    {"dim", &S::dim, kDimKeys},
    {"n_layers", &S::n_layers, kNLayersKeys},
    {"n_heads", &S::n_heads, kNHeadsKeys},
    {"n_kv_heads", &S::n_kv_heads, kNKvHeadsKeys},
    {"head_dim", &S::head_dim, kHeadDimKeys},
    {"hidden_dim", &S::hidden_dim, kHiddenDimKeys},
    {"vocab_size", &S::vocab_size, kVocabSizeKeys},
    {"mel_bins", &S::mel_bins, kMelBinsKeys},
    {"downsample_factor", &S::downsample_factor, kDownsampleFactorKeys},
    {"encoder_sliding_window", &S::encoder_sliding_window, kEncoderSlidingWindowKeys},
    {"decoder_sliding_window", &S::decoder_sliding_window, kDecoderSlidingWindowKeys},
    {"default_delay_tokens", &S::default_delay_tokens, kDefaultDelayTokensKeys},
    {"quantization_bits", &S::quantization_bits, kQuantizationBitsKeys},
    {"quantization_group_size", &S::quantization_group_size, kQuantizationGroupSizeKeys},
};

const CandidateKeys<float> kRopeCandidates[] = {
    {"rope_theta", &S::rope_theta, kRopeThetaKeys},
    {"encoder_rope_theta", &S::encoder_rope_theta, kEncoderRopeThetaKeys},
};

// Follows a dotted path; nothing when a step is missing or null.
const nlohmann::json* find_path(const nlohmann::json& root, std::string_view path) {
  const nlohmann::json* node = &root;
  while (!path.empty()) {
    const auto dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (!node->is_object()) return nullptr;
    const auto it = node->find(key);
    if (it == node->end() || it->is_null()) return nullptr;
    node = &*it;
  }
  return node;
}

const nlohmann::json* find_candidate(const nlohmann::json& root, std::string_view key) {
  if (key.starts_with(kEncoderArgsPrefix)) {
    // A present top-level `encoder_args` hides the multimodal encoder entirely, even where
    // it lacks the key.
    const nlohmann::json* encoder = find_path(root, "encoder_args");
    if (!encoder) encoder = find_path(root, "multimodal.whisper_model_args.encoder_args");
    if (!encoder) return nullptr;
    return find_path(*encoder, key.substr(kEncoderArgsPrefix.size()));
  }
  return find_path(root, key);
}

template <class T, class Convert>
std::optional<T> first_usable(const nlohmann::json& root, std::span<const std::string_view> keys, Convert convert) {
  for (std::string_view key : keys) {
    const nlohmann::json* value = find_candidate(root, key);
    if (!value) continue;
    const auto field = NumberField::from_json(*value);
    if (!field) continue;
    if (auto converted = convert(*field)) return converted;
  }
  return std::nullopt;
}

std::optional<std::string> text_at(const nlohmann::json& root, std::string_view key) {
  const nlohmann::json* value = find_path(root, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

// ---- Number texts ------------------------------------------------------------------------

// "+"-optional decimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_plain_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// True when a decimal text that overflowed its float type is large rather than tiny: the power of
// ten of its first significant digit, plus the exponent, is not negative.
bool decimal_overflows_upward(std::string_view text) {
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const std::string_view integer_part = mantissa.substr(0, point);
  const std::string_view fraction_part =
      point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);

  long long power = 0;
  if (const auto k = integer_part.find_first_not_of('0'); k != std::string_view::npos) {
    power = static_cast<long long>(integer_part.size() - 1 - k);
  } else if (const auto j = fraction_part.find_first_not_of('0'); j != std::string_view::npos) {
    power = -static_cast<long long>(j + 1);
  }

  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1LL << 40);
    if (negative) exponent = -exponent;
  }
  return power + exponent >= 0;
}

// A decimal float text: optional sign, digits with an optional point and exponent, or the words
// inf, infinity and nan in any case; no surrounding blanks. Out-of-range values become infinite
// or zero, as correctly rounded parsing would give.
template <class T>
std::optional<T> parse_float_text(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  const bool negative = text.starts_with('-');
  const T magnitude = decimal_overflows_upward(text) ? std::numeric_limits<T>::infinity() : T(0);
  return negative ? -magnitude : magnitude;
}

std::optional<std::uint64_t> float_as_u64(double value) {
  if (!(value >= 0.0)) return std::nullopt;  // negative or NaN
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (value >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Last path component when it is a plain file name in UTF-8.
std::string source_file_name(const std::filesystem::path& path) {
  std::string last;
  bool have_name = false;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;  // trailing separators and "." steps
    last = text;
    have_name = text != "/" && text != "..";
  }
  if (!have_name || !parly::common::is_valid_utf8(last)) return "unknown";
  return last;
}

}  // namespace

// ---- NumberField -------------------------------------------------------------------------

std::optional<NumberField> NumberField::from_json(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return NumberField{value.get<Unsigned>()};
  if (value.is_number_integer()) {
    const auto v = value.get<Signed>();
    if (v >= 0) return NumberField{static_cast<Unsigned>(v)};
    return NumberField{v};
  }
  if (value.is_number_float()) return NumberField{value.get<Float>()};
  if (value.is_string()) return NumberField{value.get<Text>()};
  return std::nullopt;
}

std::optional<std::uint64_t> NumberField::as_u64() const {
  return std::visit(
      [](const auto& v) -> std::optional<std::uint64_t> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Unsigned>) {
          return v;
        } else if constexpr (std::is_same_v<V, Signed>) {
          if (v < 0) return std::nullopt;
          return static_cast<std::uint64_t>(v);
        } else if constexpr (std::is_same_v<V, Float>) {
          return float_as_u64(v);
        } else {
          if (auto plain = parse_plain_u64(v)) return plain;
          if (auto parsed = parse_float_text<double>(v)) return float_as_u64(*parsed);
          return std::nullopt;
        }
      },
      value);
}

std::optional<float> NumberField::as_f32() const {
  return std::visit(
      [](const auto& v) -> std::optional<float> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Text>) {
          return parse_float_text<float>(v);
        } else {
          return static_cast<float>(v);
        }
      },
      value);
}

// ---- QuantizationConfig ------------------------------------------------------------------

std::optional<QuantizationConfig> QuantizationConfig::from_model_summary(const ModelConfigSummary& summary) {
  if (!summary.quantization_bits || !summary.quantization_group_size) return std::nullopt;
  const auto bits = static_cast<std::uint8_t>(*summary.quantization_bits & 0xFF);
  if (bits == 0 || *summary.quantization_group_size == 0) return std::nullopt;

  QuantizationMode mode = QuantizationMode::Affine;
  if (summary.quantization_mode) {
    const std::string word = parly::common::ascii_lower(parly::common::trim_whitespace(*summary.quantization_mode));
    if (word == "mxfp8") {
      mode = QuantizationMode::Mxfp8;
    } else if (word == "affine" || word.empty()) {
      mode = QuantizationMode::Affine;
    } else {
      mode = QuantizationMode::Other;
    }
  }
  return QuantizationConfig{*summary.quantization_group_size, bits, mode};
}

std::optional<QuantizationConfig> QuantizationConfig::from_model_summary(
    const std::optional<ModelConfigSummary>& summary) {
  if (!summary) return std::nullopt;
  return from_model_summary(*summary);
}

// ---- Reading -----------------------------------------------------------------------------

std::span<const CandidateKeys<std::uint64_t>> count_field_candidates() {
  return kCountCandidates;
}

std::span<const CandidateKeys<float>> rope_field_candidates() {
  return kRopeCandidates;
}

std::expected<ModelConfigSummary, parly::common::Error> model_config_summary_from_json(const nlohmann::json& document) {
  if (auto error = check_record(document, kModelConfig, ""))
    return std::unexpected(parly::common::Error(std::move(*error)));

  ModelConfigSummary summary;
  for (const auto& candidates : kCountCandidates) {
    summary.*candidates.member =
        first_usable<std::uint64_t>(document, candidates.keys, [](const NumberField& f) { return f.as_u64(); });
  }
  for (const auto& candidates : kRopeCandidates) {
    summary.*candidates.member =
        first_usable<float>(document, candidates.keys, [](const NumberField& f) { return f.as_f32(); });
  }
  summary.quantization_mode = text_at(document, "quantization.mode");
  if (!summary.quantization_mode) {
    summary.quantization_mode = text_at(document, "quantization_config.mode");
  }
  return summary;
}

std::expected<ModelConfigSummary, parly::common::Error> read_model_config_summary(const std::filesystem::path& path) {
  auto document = parly::common::read_json_file_strict(path);
  if (!document) {
    const char* what =
        document.error().is_unreadable() ? "failed reading model config " : "failed parsing model config ";
    return std::unexpected(parly::common::Error{what + path.string() + ": " + document.error().message});
  }
  auto summary = model_config_summary_from_json(*document);
  if (!summary) {
    return std::unexpected(
        parly::common::Error{"failed parsing model config " + path.string() + ": " + summary.error().chain()});
  }
  summary->source_file = source_file_name(path);
  return std::move(*summary);
}

}  // namespace voxparly::config
