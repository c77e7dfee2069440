// Element types with the numeric codes of MLX's C interface; the same codes go to the native shim
// and come out of weights files, so conversions in and out are checked, never cast blindly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace parly_mlx {

enum class DType : int32_t {
  Bool = 0,
  Uint8 = 1,
  Uint16 = 2,
  Uint32 = 3,
  Uint64 = 4,
  Int8 = 5,
  Int16 = 6,
  Int32 = 7,
  Int64 = 8,
  Float16 = 9,
  Float32 = 10,
  Float64 = 11,
  BFloat16 = 12,
  Complex64 = 13,
};

// The MLX code of an element type.
constexpr int32_t dtype_code(DType dtype) {
  return static_cast<int32_t>(dtype);
}

// The element type of an MLX code, or none for a code outside 0 to 13.
constexpr std::optional<DType> dtype_from_code(int64_t code) {
  if (code < 0 || code > 13) {
    return std::nullopt;
  }
  return static_cast<DType>(code);
}

// Bytes per element.
constexpr std::size_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::Bool:
    case DType::Uint8:
    case DType::Int8:
      return 1;
    case DType::Uint16:
    case DType::Int16:
    case DType::Float16:
    case DType::BFloat16:
      return 2;
    case DType::Uint32:
    case DType::Int32:
    case DType::Float32:
      return 4;
    case DType::Uint64:
    case DType::Int64:
    case DType::Float64:
    case DType::Complex64:
      return 8;
  }
  return 0;
}

// The debug form: the variant name ("Float32").
std::string_view dtype_name(DType dtype);

std::ostream& operator<<(std::ostream& out, DType dtype);

}  // namespace parly_mlx
