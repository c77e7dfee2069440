// Helpers of the native kernel tests: one kernel dispatch on the CPU device with buffers made
// from host vectors, random 4-bit matrices in the layout the kernels read, and float16 helpers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "device/device.h"
#include "native_kernels/native_kernels.h"
#include "runtime/dtype.h"

namespace native_test {

inline uint16_t to_half(float v) {
  return parly::mlxrt::f32_to_f16(v);
}
inline float from_half(uint16_t h) {
  return parly::mlxrt::f16_to_f32(h);
}
inline float round_half(float v) {
  return from_half(to_half(v));
}

inline std::vector<uint16_t> to_half(const std::vector<float>& v) {
  std::vector<uint16_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = to_half(v[i]);
  return out;
}
inline std::vector<float> from_half(const std::vector<uint16_t>& v) {
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = from_half(v[i]);
  return out;
}

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// One dispatch of one catalogue kernel. Buffers are copies of host vectors; constants go in as
// bytes; the result is the command buffer's status and error text.
class KernelRun {
 public:
  KernelRun(std::string_view library, std::string_view kernel) {
    parly::native_kernels::register_native_kernels();
    auto lib = device::system_default_device().library(library);
    EXPECT_TRUE(lib.has_value()) << library;
    if (lib) {
      auto k = lib->kernel(kernel);
      EXPECT_TRUE(k.has_value()) << kernel;
      if (k) kernel_ = *k;
    }
  }

  template <class T>
  void buffer(uint32_t index, const std::vector<T>& data, size_t offset_bytes = 0) {
    const size_t bytes = std::max<size_t>(data.size() * sizeof(T) + offset_bytes, 4);
    auto b = device::system_default_device().new_buffer(bytes);
    ASSERT_TRUE(b.has_value());
    if (!data.empty()) {
      std::memcpy(static_cast<std::byte*>(b->contents()) + offset_bytes, data.data(), data.size() * sizeof(T));
    }
    buffers_[index] = Bound{*b, offset_bytes};
  }
  // Binds the buffer already at `from` to `index` too (the same memory twice).
  void alias(uint32_t index, uint32_t from) { buffers_[index] = buffers_.at(from); }
  void i32(uint32_t index, int32_t v) { constants_[index] = bytes_of(v); }
  void f32(uint32_t index, float v) { constants_[index] = bytes_of(v); }
  void threadgroup(uint32_t index, size_t bytes) { threadgroup_[index] = bytes; }

  // Row geometry: `rows` threadgroups of 32 threads.
  bool rows(uint64_t rows, uint64_t per = 32) { return groups(rows, per); }
  // Grid geometry: exactly n threads in threadgroups of `per`.
  bool grid(uint64_t n, uint64_t per = 256) {
    return run([&](device::ComputeEncoder& e) { e.dispatch_threads({n}, {per}); });
  }
  bool groups(uint64_t n, uint64_t per) {
    return run([&](device::ComputeEncoder& e) { e.dispatch_threadgroups({n}, {per}); });
  }

  template <class T>
  std::vector<T> read(uint32_t index, size_t count) const {
    const Bound& b = buffers_.at(index);
    std::vector<T> out(count);
    std::memcpy(out.data(), static_cast<const std::byte*>(b.buffer.contents()) + b.offset, count * sizeof(T));
    return out;
  }

  device::CommandBufferStatus status() const { return status_; }
  const std::string& error() const { return error_; }

 private:
  struct Bound {
    device::Buffer buffer;
    size_t offset = 0;
  };
  template <class T>
  static std::vector<std::byte> bytes_of(T v) {
    std::vector<std::byte> b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
  }
  template <class F>
  bool run(F&& dispatch) {
    static device::CommandQueue queue = *device::system_default_device().new_command_queue();
    device::CommandBuffer cb = queue.command_buffer();
    auto e = cb.compute_encoder();
    EXPECT_TRUE(e.has_value());
    if (!e) return false;
    e->set_kernel(kernel_);
    for (auto& [i, b] : buffers_) e->set_buffer(b.buffer, b.offset, i);
    for (auto& [i, c] : constants_) e->set_bytes(c.data(), c.size(), i);
    for (auto& [i, n] : threadgroup_) e->set_threadgroup_memory_length(n, i);
    dispatch(*e);
    e->end_encoding();
    cb.commit();
    cb.wait_until_completed();
    status_ = cb.status();
    error_ = cb.error();
    return status_ == device::CommandBufferStatus::completed;
  }

  device::Kernel kernel_;
  std::map<uint32_t, Bound> buffers_;
  std::map<uint32_t, std::vector<std::byte>> constants_;
  std::map<uint32_t, size_t> threadgroup_;
  device::CommandBufferStatus status_ = device::CommandBufferStatus::not_enqueued;
  std::string error_;
};

// A 4-bit matrix in the kernels' layout: ceil(in / 2) bytes per row, low nibble first, and
// ceil(in / group) scales and biases per row. Scales and biases are kept as the values stored
// (rounded to half when `half`). An odd width fills the unused high nibble with 15, which the
// kernels must ignore.
struct Q4 {
  int64_t rows = 0;
  int64_t in = 0;
  int64_t group = 0;
  bool half = false;
  std::vector<uint8_t> bytes;
  std::vector<float> scales;
  std::vector<float> biases;

  int64_t row_bytes() const { return (in + 1) / 2; }
  int64_t groups() const { return (in + group - 1) / group; }
  int q(int64_t r, int64_t k) const {
    const uint8_t b = bytes[static_cast<size_t>(r * row_bytes() + k / 2)];
    return (k & 1) ? b >> 4 : b & 15;
  }
  double value(int64_t r, int64_t k) const {
    const size_t g = static_cast<size_t>(r * groups() + k / group);
    return q(r, k) * static_cast<double>(scales[g]) + static_cast<double>(biases[g]);
  }
  // Words of the packed weight as an array would hold them (the byte image, padded to words).
  std::vector<uint32_t> words() const {
    std::vector<uint32_t> w((bytes.size() + 3) / 4, 0);
    std::memcpy(w.data(), bytes.data(), bytes.size());
    return w;
  }
};

inline Q4 make_q4(int64_t rows, int64_t in, int64_t group, bool half, uint32_t seed) {
  Q4 m{rows, in, group, half, {}, {}, {}};
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> nib(0, 15);
  m.bytes.resize(static_cast<size_t>(rows * m.row_bytes()));
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t b = 0; b < m.row_bytes(); ++b) {
      const int lo = nib(gen);
      const int hi = (2 * b + 1 < in) ? nib(gen) : 15;
      m.bytes[static_cast<size_t>(r * m.row_bytes() + b)] = static_cast<uint8_t>(lo | (hi << 4));
    }
  }
  m.scales = random_floats(static_cast<size_t>(rows * m.groups()), seed + 1, 0.01f, 0.06f);
  m.biases = random_floats(static_cast<size_t>(rows * m.groups()), seed + 2, -0.2f, 0.2f);
  if (half) {
    for (auto& s : m.scales) s = round_half(s);
    for (auto& b : m.biases) b = round_half(b);
  }
  return m;
}

// Row r of the product in double precision, and the sum of |terms| that bounds its rounding.
struct RefRow {
  double value;
  double magnitude;
};
inline RefRow reference_row(const Q4& m, const std::vector<float>& x, int64_t r) {
  RefRow out{0.0, 0.0};
  for (int64_t k = 0; k < m.in; ++k) {
    const double t = static_cast<double>(x[static_cast<size_t>(k)]) * m.value(r, k);
    out.value += t;
    out.magnitude += std::fabs(t);
  }
  return out;
}

}  // namespace native_test
