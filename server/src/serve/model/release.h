// The publisher's release layout of the model and how each of its tensors maps to the engine's
// layout: the dimensions read from the release's params.json, and the table of every tensor the
// release holds (its name and shape there, the engine's name, and whether it is quantised, kept
// plain or transposed). Pure: the converter and its tests share it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace serve::model {

// The widths of a release, each named by the params.json key it comes from.
struct ReleaseDims {
  std::int64_t dim = 0;         // dim
  std::int64_t n_layers = 0;    // n_layers
  std::int64_t n_heads = 0;     // n_heads
  std::int64_t n_kv_heads = 0;  // n_kv_heads
  std::int64_t head_dim = 0;    // head_dim
  std::int64_t hidden_dim = 0;  // hidden_dim
  std::int64_t vocab_size = 0;  // vocab_size
  std::int64_t ada_dim = 0;     // ada_rms_norm_t_cond_dim
  // multimodal.whisper_model_args.encoder_args.*
  std::int64_t enc_dim = 0;
  std::int64_t enc_layers = 0;
  std::int64_t enc_heads = 0;
  std::int64_t enc_kv_heads = 0;
  std::int64_t enc_head_dim = 0;
  std::int64_t enc_hidden_dim = 0;
  std::int64_t mel_bins = 0;  // encoder_args.audio_encoding_args.num_mel_bins
  // multimodal.whisper_model_args.downsample_args.downsample_factor
  std::int64_t downsample = 0;
};

inline constexpr std::int64_t kReleaseConvKernel = 3;

// Reads the widths; a missing or non-positive one is named: "params.json has no valid `dim`".
std::expected<ReleaseDims, std::string> release_dims_from_params(const nlohmann::json& params);

enum class ReleaseTensorKind {
  plain,       // copied in its own element type
  quantized,   // a linear weight: becomes `<engine name>.weight`, `.scales` (and `.biases`)
  transposed,  // a convolution weight [out, in, k] stored as [out, k, in]
};

struct ReleaseTensor {
  std::string release_name;
  std::string engine_name;          // the stem of a quantised tensor, the full name otherwise
  std::vector<std::int64_t> shape;  // in the release
  ReleaseTensorKind kind = ReleaseTensorKind::plain;
};

// Every tensor of a release with these widths (711 at the real model's), in a fixed order.
std::vector<ReleaseTensor> release_tensor_table(const ReleaseDims& dims);

// "[1280, 128, 3]".
std::string shape_text(const std::vector<std::int64_t>& shape);

}  // namespace serve::model
