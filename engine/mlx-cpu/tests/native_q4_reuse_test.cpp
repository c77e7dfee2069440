// The group-64 rows lay their input out once per dispatch and thread and reuse it for the next
// run of rows of the same dispatch. A later dispatch over the same input memory must see what is
// there now, whether the memory was rewritten by the host between command buffers or by an
// earlier dispatch of the same command buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "device/device.h"
#include "native_kernels/native_kernels.h"
#include "native_kernels/q4_rows.h"
#include "native_support.h"

namespace {

namespace nk = parly::native_kernels;
namespace nkd = parly::native_kernels::detail;
using native_test::from_half;
using native_test::make_q4;
using native_test::Q4;
using native_test::random_floats;
using native_test::to_half;

constexpr int64_t kIn = 1024;

device::Buffer make_buffer(const void* data, size_t bytes) {
  auto b = device::system_default_device().new_buffer(bytes);
  EXPECT_TRUE(b.has_value());
  if (data != nullptr) std::memcpy(b->contents(), data, bytes);
  return *b;
}

struct Matrix {
  Q4 q;
  device::Buffer w, scales, biases;
  explicit Matrix(int64_t rows, uint32_t seed) : q(make_q4(rows, kIn, 64, true, seed)) {
    const auto s = to_half(q.scales), b = to_half(q.biases);
    w = make_buffer(q.bytes.data(), q.bytes.size());
    scales = make_buffer(s.data(), s.size() * 2);
    biases = make_buffer(b.data(), b.size() * 2);
  }
  // The kernel's result for row r against x (float16 values widened).
  uint16_t expected(const std::vector<float>& x, int64_t r) const {
    const int64_t g = q.groups();
    return to_half(nkd::q4_row_reference(x.data(), q.bytes.data() + r * q.row_bytes(), q.scales.data() + r * g,
                                         q.biases.data() + r * g, kIn, 64, 32));
  }
};

void encode(device::ComputeEncoder& e, const device::Kernel& k, const device::Buffer& x, const Matrix& m,
            const device::Buffer& out, int32_t rows) {
  e.set_kernel(k);
  e.set_buffer(x, 0, 0);
  e.set_buffer(m.w, 0, 1);
  e.set_buffer(m.scales, 0, 2);
  e.set_buffer(m.biases, 0, 3);
  e.set_buffer(out, 0, 4);
  e.set_value<int32_t>(kIn, 5);
  e.set_value<int32_t>(rows, 6);
  e.set_value<int32_t>(64, 7);
  e.dispatch_threadgroups({static_cast<uint64_t>(rows)}, {32});
}

std::vector<float> halves_of(const device::Buffer& b, size_t n) {
  std::vector<uint16_t> h(n);
  std::memcpy(h.data(), b.contents(), n * 2);
  return from_half(h);
}

TEST(NativeQ4InputReuse, LaterDispatchesSeeTheInputAsItIsNow) {
  nk::register_native_kernels();
  auto lib = device::system_default_device().library(nk::kQ4Library);
  ASSERT_TRUE(lib.has_value());
  auto kernel = lib->kernel("mlx_parly_q4_affine_matvec64_f16_kernel");
  ASSERT_TRUE(kernel.has_value());
  auto queue = device::system_default_device().new_command_queue();
  ASSERT_TRUE(queue.has_value());

  const Matrix small(8, 3);
  const Matrix square(kIn, 4);  // rewrites the whole input in place of its output
  const auto x1 = to_half(random_floats(kIn, 5, -2.0f, 2.0f));
  const auto x2 = to_half(random_floats(kIn, 6, -2.0f, 2.0f));
  device::Buffer x = make_buffer(x1.data(), kIn * 2);
  device::Buffer out_a = make_buffer(nullptr, 16), out_b = make_buffer(nullptr, 16);

  auto run = [&](auto&& body) {
    device::CommandBuffer cb = queue->command_buffer();
    auto e = cb.compute_encoder();
    ASSERT_TRUE(e.has_value());
    body(*e);
    e->end_encoding();
    cb.commit();
    cb.wait_until_completed();
    ASSERT_EQ(cb.status(), device::CommandBufferStatus::completed) << cb.error();
  };

  // Host rewrite between command buffers, at the same address.
  run([&](device::ComputeEncoder& e) { encode(e, *kernel, x, small, out_a, 8); });
  std::memcpy(x.contents(), x2.data(), kIn * 2);
  run([&](device::ComputeEncoder& e) { encode(e, *kernel, x, small, out_b, 8); });
  const auto a = halves_of(out_a, 8), b = halves_of(out_b, 8);
  for (int64_t r = 0; r < 8; ++r) {
    EXPECT_EQ(to_half(a[r]), small.expected(from_half(x1), r)) << "row " << r;
    EXPECT_EQ(to_half(b[r]), small.expected(from_half(x2), r)) << "row " << r;
  }

  // Within one command buffer: read x, derive scratch from it, overwrite x from scratch, and
  // read x again.
  const auto x3 = to_half(random_floats(kIn, 7, -0.5f, 0.5f));
  std::memcpy(x.contents(), x3.data(), kIn * 2);
  const Matrix square2(kIn, 8);
  device::Buffer scratch = make_buffer(nullptr, kIn * 2);
  run([&](device::ComputeEncoder& e) {
    encode(e, *kernel, x, small, out_a, 8);
    encode(e, *kernel, x, square, scratch, static_cast<int32_t>(kIn));
    encode(e, *kernel, scratch, square2, x, static_cast<int32_t>(kIn));
    encode(e, *kernel, x, small, out_b, 8);
  });
  const auto mid = halves_of(scratch, kIn), rewritten = halves_of(x, kIn);
  for (int64_t r = 0; r < kIn; ++r) {
    ASSERT_EQ(to_half(mid[r]), square.expected(from_half(x3), r)) << "row " << r;
    ASSERT_EQ(to_half(rewritten[r]), square2.expected(mid, r)) << "row " << r;
  }
  const auto before = halves_of(out_a, 8), after = halves_of(out_b, 8);
  for (int64_t r = 0; r < 8; ++r) {
    EXPECT_EQ(to_half(before[r]), small.expected(from_half(x3), r)) << "row " << r;
    EXPECT_EQ(to_half(after[r]), small.expected(rewritten, r)) << "row " << r;
  }
}

}  // namespace
