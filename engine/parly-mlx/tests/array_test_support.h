// Shared helpers of the bridge's array tests: a returning MLX error handler that records what the
// runtime reports, and shorthands that build arrays and read them back.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/array.h"
#include "mlx/c/error.h"

namespace parly_mlx::array_tests {

// Installs a handler that records each report instead of ending the process; restores the
// default handler when dropped.
class RecordingErrorHandler {
 public:
  RecordingErrorHandler() { mlx_set_error_handler(&record, this, nullptr); }
  ~RecordingErrorHandler() { mlx_set_error_handler(nullptr, nullptr, nullptr); }
  RecordingErrorHandler(const RecordingErrorHandler&) = delete;
  RecordingErrorHandler& operator=(const RecordingErrorHandler&) = delete;

  std::vector<std::string> messages;

 private:
  static void record(const char* msg, void* data) {
    static_cast<RecordingErrorHandler*>(data)->messages.emplace_back(msg);
  }
};

class ArrayTest : public ::testing::Test {
 protected:
  Array f32(const std::vector<float>& values, const std::vector<int32_t>& shape) {
    auto a = Array::from_f32_slice(values, shape);
    EXPECT_TRUE(a.has_value()) << a.error();
    return std::move(*a);
  }
  Array i32(const std::vector<int32_t>& values, const std::vector<int32_t>& shape) {
    auto a = Array::from_i32_slice(values, shape);
    EXPECT_TRUE(a.has_value()) << a.error();
    return std::move(*a);
  }
  // The values of a float array of any element type and layout.
  std::vector<float> read(const Array& a) {
    auto f = a.astype(DType::Float32, cpu);
    EXPECT_TRUE(f.has_value()) << f.error();
    if (!f) return {};
    auto c = f->contiguous(false, cpu);
    EXPECT_TRUE(c.has_value()) << c.error();
    if (!c) return {};
    auto out = c->to_vec_f32();
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or(std::vector<float>{});
  }
  std::vector<float> read(const MlxResult<Array>& a) {
    EXPECT_TRUE(a.has_value()) << a.error();
    return a ? read(*a) : std::vector<float>{};
  }
  std::vector<int32_t> read_i32(const MlxResult<Array>& a) {
    EXPECT_TRUE(a.has_value()) << a.error();
    if (!a) return {};
    auto i = a->astype(DType::Int32, cpu);
    EXPECT_TRUE(i.has_value()) << i.error();
    if (!i) return {};
    auto c = i->contiguous(false, cpu);
    EXPECT_TRUE(c.has_value()) << c.error();
    if (!c) return {};
    auto out = c->to_vec_i32();
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or(std::vector<int32_t>{});
  }

  RecordingErrorHandler errors;
  Stream cpu = Stream::default_cpu();
};

}  // namespace parly_mlx::array_tests
