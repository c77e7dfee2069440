// The header of one safetensors weights file: every tensor's name, element type, shape and byte
// range, read and validated without touching tensor data. The mapped weights, the quantised
// weight loaders and the dtype-aligned copy all start from this catalog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dtype.h"
#include "mlx_error.h"

namespace parly_mlx {

struct SafetensorsTensorInfo {
  std::string name;
  // The header's element type name exactly as written; checked only by dtype_mlx.
  std::string dtype;
  std::vector<int64_t> shape;
  // Relative to the first byte after the header, as the header gives them.
  std::pair<uint64_t, uint64_t> data_offsets{0, 0};
  // The same range as absolute file offsets.
  std::pair<uint64_t, uint64_t> file_range{0, 0};

  uint64_t byte_len() const { return file_range.second - file_range.first; }

  // The element type of the header name ("U32" -> Uint32, "BF16" -> BFloat16, ...); any other
  // name, 8-bit float and complex names included, fails with "SafetensorsTensorInfo::dtype_mlx".
  MlxResult<DType> dtype_mlx() const;
  // The shape as MLX's 32-bit dimensions; "SafetensorsTensorInfo::shape_i32" when one does not fit.
  MlxResult<std::vector<int32_t>> shape_i32() const;

  friend bool operator==(const SafetensorsTensorInfo&, const SafetensorsTensorInfo&) = default;
};

// A 4-bit affine matrix as laid out in the file (prefix + ".weight", ".scales", ".biases").
struct SafetensorsQ4TensorInfo {
  std::string prefix;
  SafetensorsTensorInfo weight;
  SafetensorsTensorInfo scales;
  SafetensorsTensorInfo biases;
  uint64_t out_dim = 0;
  uint64_t in_dim = 0;
  uint64_t group_size = 0;
  uint64_t bits = 4;
};

// An MXFP8 matrix as laid out in the file (prefix + ".weight", ".scales").
struct SafetensorsMxfp8TensorInfo {
  std::string prefix;
  SafetensorsTensorInfo weight;
  SafetensorsTensorInfo scales;
  uint64_t out_dim = 0;
  uint64_t in_dim = 0;
  uint64_t group_size = 32;
  uint64_t bits = 8;
};

struct SafetensorsCatalog {
  std::filesystem::path path;
  // Ordered by name, bytewise.
  std::vector<SafetensorsTensorInfo> tensors;
  uint64_t file_len = 0;
  uint64_t header_len = 0;
  uint64_t data_start = 0;
  std::map<std::string, std::size_t, std::less<>> index;

  // Reads the 8-byte length and the JSON header of the file at `path`. Every failure is an
  // MlxError with code -1 whose context names the failed check ("SafetensorsCatalog::load ...").
  static MlxResult<SafetensorsCatalog> load(const std::filesystem::path& path);

  // A copy of the named tensor's record, or none.
  std::optional<SafetensorsTensorInfo> tensor(std::string_view name) const;
  // The record itself, valid while the catalog lives; null when absent.
  const SafetensorsTensorInfo* find(std::string_view name) const;

  // Checks the tensors of a 4-bit affine matrix ("U32" weight (out, in / 8), "BF16" scales and
  // biases (out, in / group_size), byte lengths that match) and returns copies of their records.
  MlxResult<SafetensorsQ4TensorInfo> q4_tensor(std::string_view prefix, uint64_t group_size) const;
  // The same for an MXFP8 matrix ("U32" weight (out, in / 4), "U8" scales (out, in / 32)).
  MlxResult<SafetensorsMxfp8TensorInfo> mxfp8_tensor(std::string_view prefix, uint64_t group_size, uint64_t bits) const;
};

}  // namespace parly_mlx
