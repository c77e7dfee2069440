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

#include "common/release_widths.h"
#include "serve/error.h"

namespace serve::model {

// The widths of a release, each named by the params.json key it comes from.
using ReleaseDims = parly::common::ReleaseWidths;

inline constexpr std::int64_t kReleaseConvKernel = 3;

// Reads the widths; a missing or non-positive one is named: "params.json has no valid `dim`"
// (of kind `corrupt`: the release folder is not what it should be).
std::expected<ReleaseDims, Error> release_dims_from_params(const nlohmann::json& params);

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
