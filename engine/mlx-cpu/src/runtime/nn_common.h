// What the layer operations (nn_*.cpp) share on top of the array helpers: reading any floating
// array as row-major float32, writing float32 results out in the result's element type, and the
// shape checks they all make.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/array_impl.h"

namespace parly::mlxrt::nn {

// a as row-contiguous float32 (a itself when it already is one).
inline ArrayPtr f32_view(const ArrayPtr& a) {
  return contiguous_as(a, MLX_FLOAT32);
}

// A float32 scratch for a result, or the result itself when its type is float32: compute into
// data(), then finish() gives the array in the requested type.
class F32Result {
 public:
  F32Result(Shape shape, mlx_dtype dtype) : dtype_(dtype) { f32_ = make_array(shape, MLX_FLOAT32); }
  float* data() { return f32_->mutable_data<float>(); }
  ArrayPtr finish() { return dtype_ == MLX_FLOAT32 ? f32_ : astype(f32_, dtype_); }

 private:
  mlx_dtype dtype_;
  ArrayPtr f32_;
};

inline int64_t product(std::span<const int> dims) {
  int64_t n = 1;
  for (int d : dims) n *= d;
  return n;
}

// Fails unless dtype is f16, bf16, f32 or f64, naming op and what the array is.
inline void require_floating(mlx_dtype dtype, const char* op, const char* what) {
  if (!is_floating(dtype)) {
    fail(std::string("[") + op + "] " + what + " must be floating point, got " + dtype_name(dtype) + ".");
  }
}

}  // namespace parly::mlxrt::nn
