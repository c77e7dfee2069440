// Helpers shared by the runtime tests: owning wrappers for the C handles, array builders and
// readers, and a fixture whose error handler records reports instead of ending the process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "mlx/c/mlx.h"

namespace rt_test {

// Owns one array handle.
class Arr {
 public:
  Arr() = default;
  explicit Arr(mlx_array h) : h_(h) {}
  Arr(const Arr&) = delete;
  Arr& operator=(const Arr&) = delete;
  Arr(Arr&& o) noexcept : h_(std::exchange(o.h_, mlx_array_new())) {}
  Arr& operator=(Arr&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~Arr() { mlx_array_free(h_); }
  mlx_array get() const { return h_; }
  mlx_array* out() { return &h_; }
  bool empty() const { return h_.ctx == nullptr; }
  std::vector<int> shape() const {
    const int* s = mlx_array_shape(h_);
    return std::vector<int>(s, s + mlx_array_ndim(h_));
  }
  mlx_dtype dtype() const { return mlx_array_dtype(h_); }

 private:
  mlx_array h_ = mlx_array_new();
};

class Stream {
 public:
  Stream() : s_(mlx_default_cpu_stream_new()) {}
  ~Stream() { mlx_stream_free(s_); }
  mlx_stream get() const { return s_; }

 private:
  mlx_stream s_;
};

inline Arr f32(const std::vector<float>& values, const std::vector<int>& shape) {
  return Arr(mlx_array_new_data(values.data(), shape.data(), static_cast<int>(shape.size()), MLX_FLOAT32));
}

inline Arr i32(const std::vector<int32_t>& values, const std::vector<int>& shape) {
  return Arr(mlx_array_new_data(values.data(), shape.data(), static_cast<int>(shape.size()), MLX_INT32));
}

// Values given as floats, stored in dtype (through the runtime's own conversion).
inline Arr typed(const std::vector<float>& values, const std::vector<int>& shape, mlx_dtype dtype) {
  Arr src = f32(values, shape);
  if (dtype == MLX_FLOAT32) return src;
  Arr out;
  Stream s;
  EXPECT_EQ(mlx_astype(out.out(), src.get(), dtype, s.get()), 0);
  return out;
}

// The elements in row-major order, converted to double (any element type, any layout).
inline std::vector<double> values(const Arr& a) {
  Stream s;
  Arr d;
  if (mlx_astype(d.out(), a.get(), MLX_FLOAT64, s.get()) != 0) return {};
  Arr c;
  if (mlx_contiguous(c.out(), d.get(), false, s.get()) != 0) return {};
  const double* p = mlx_array_data_float64(c.get());
  if (!p) return {};
  return std::vector<double>(p, p + mlx_array_size(c.get()));
}

// Owns one vector handle holding the given arrays.
class Vec {
 public:
  Vec(std::initializer_list<const Arr*> arrays) : v_(mlx_vector_array_new()) {
    for (const Arr* a : arrays) mlx_vector_array_append_value(v_, a->get());
  }
  Vec(const Vec&) = delete;
  Vec& operator=(const Vec&) = delete;
  ~Vec() { mlx_vector_array_free(v_); }
  mlx_vector_array get() const { return v_; }
  mlx_vector_array* out() { return &v_; }

 private:
  mlx_vector_array v_;
};

// Records reports of the error handler, so failing calls return instead of ending the process.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { mlx_set_error_handler(&record, &errors_, nullptr); }
  void TearDown() override { mlx_set_error_handler(nullptr, nullptr, nullptr); }

  static void record(const char* msg, void* data) { static_cast<std::vector<std::string>*>(data)->push_back(msg); }
  std::string last_error() const { return errors_.empty() ? std::string() : errors_.back(); }

  std::vector<std::string> errors_;
  Stream stream_;
};

// A directory of its own under the test temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "parly-rt-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace rt_test
