// Element type tables: sizes, names, categories and the promotion rules of binary operations.
#include "runtime/dtype.h"

namespace parly::mlxrt {
namespace {

// Answers questions about an element type code with a table lookup or with range and equality
// tests on the code, so it rests on the numeric order of the codes. The promotion rules use these
// answers in turn: equal types, bool and complex are settled first, then floats, and two integers
// come last.
struct DTypeInfo {
  size_t size;
  const char* name;
};

// The code is the index, so the rows must keep the order of the codes; a row out of place would
// give wrong sizes and names.
constexpr DTypeInfo kInfo[] = {
    {1, "bool"},  {1, "uint8"}, {2, "uint16"},  {4, "uint32"},  {8, "uint64"},  {1, "int8"},     {2, "int16"},
    {4, "int32"}, {8, "int64"}, {2, "float16"}, {4, "float32"}, {8, "float64"}, {2, "bfloat16"}, {8, "complex64"},
};

bool is_unsigned(mlx_dtype d) {
  return d >= MLX_UINT8 && d <= MLX_UINT64;
}
bool is_signed_int(mlx_dtype d) {
  return d >= MLX_INT8 && d <= MLX_INT64;
}

// Any size other than 1, 2 or 4 gives int64.
mlx_dtype signed_of_size(size_t bytes) {
  switch (bytes) {
    case 1:
      return MLX_INT8;
    case 2:
      return MLX_INT16;
    case 4:
      return MLX_INT32;
    default:
      return MLX_INT64;
  }
}

}  // namespace

bool is_valid_dtype(int code) {
  return code >= MLX_BOOL && code <= MLX_COMPLEX64;
}

size_t dtype_size(mlx_dtype dtype) {
  return is_valid_dtype(dtype) ? kInfo[dtype].size : 0;
}

const char* dtype_name(mlx_dtype dtype) {
  return is_valid_dtype(dtype) ? kInfo[dtype].name : "invalid";
}

bool is_floating(mlx_dtype d) {
  return d == MLX_FLOAT16 || d == MLX_FLOAT32 || d == MLX_FLOAT64 || d == MLX_BFLOAT16;
}

bool is_integral(mlx_dtype d) {
  return is_unsigned(d) || is_signed_int(d);
}

bool is_inexact(mlx_dtype d) {
  return is_floating(d) || d == MLX_COMPLEX64;
}

mlx_dtype promote_types(mlx_dtype a, mlx_dtype b) {
  if (a == b) return a;
  if (a == MLX_BOOL) return b;
  if (b == MLX_BOOL) return a;
  if (a == MLX_COMPLEX64 || b == MLX_COMPLEX64) return MLX_COMPLEX64;
  if (is_floating(a) && is_floating(b)) {
    const bool a_half = a == MLX_FLOAT16 || a == MLX_BFLOAT16;
    const bool b_half = b == MLX_FLOAT16 || b == MLX_BFLOAT16;
    if (a_half && b_half) return MLX_FLOAT32;  // f16 with bf16: neither holds the other
    // Two different floats that are not both halves differ in size, so the wider one wins: f16
    // with f64 gives f64.
    return dtype_size(a) >= dtype_size(b) ? a : b;
  }
  if (is_floating(a)) return a;
  if (is_floating(b)) return b;
  // Two integers.
  if (is_unsigned(a) == is_unsigned(b)) return dtype_size(a) >= dtype_size(b) ? a : b;
  const mlx_dtype u = is_unsigned(a) ? a : b;
  const mlx_dtype s = is_unsigned(a) ? b : a;
  if (dtype_size(s) > dtype_size(u)) return s;
  if (u == MLX_UINT64) return MLX_FLOAT32;
  // With uint8 and int8 the signed type is no wider, so 1 * 2 bytes gives int16, which holds both
  // ranges; uint8 with int32 has already returned int32.
  return signed_of_size(dtype_size(u) * 2);
}

mlx_dtype at_least_float(mlx_dtype dtype) {
  return is_inexact(dtype) ? dtype : MLX_FLOAT32;
}

}  // namespace parly::mlxrt
