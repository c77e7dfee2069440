// The 4-bit kernels of the native decoder against a double-precision dequantise-and-multiply
// reference and, bit for bit, against the scalar lane arithmetic; the fused group-64 kernels;
// the embedding kernels; and the refusal of shapes the group-64 kernels cannot read.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <hwy/targets.h>

#include "native_kernels/q4_rows.h"
#include "native_kernels/registration.h"
#include "native_support.h"

namespace {

using namespace native_test;
namespace nk = parly::native_kernels;
namespace nkd = parly::native_kernels::detail;

// What the kernel must produce for row r, by the lane arithmetic, before the output rounding.
float lane_total(const Q4& m, const std::vector<float>& x, int64_t r, int chunk) {
  const int64_t g = m.groups();
  return nkd::q4_row_reference(x.data(), m.bytes.data() + r * m.row_bytes(), m.scales.data() + r * g,
                               m.biases.data() + r * g, m.in, m.group, chunk);
}

void bind_matrix(KernelRun& run, uint32_t first, const Q4& m) {
  run.buffer(first, m.bytes);
  if (m.half) {
    run.buffer(first + 1, to_half(m.scales));
    run.buffer(first + 2, to_half(m.biases));
  } else {
    run.buffer(first + 1, m.scales);
    run.buffer(first + 2, m.biases);
  }
}

// A request for the rows of float16 input x (in_dim values); the caller adds the matrices, the
// rows and where their totals go.
nkd::Q4RowsRequest half_request(const std::vector<uint16_t>& x, int64_t in_dim, int64_t group, int chunk) {
  nkd::Q4RowsRequest rq;
  rq.x = x.data();
  rq.half = true;
  rq.in_dim = in_dim;
  rq.group_size = group;
  rq.chunk = chunk;
  return rq;
}

struct MatvecCase {
  const char* kernel;
  bool half;       // float16 inputs
  bool float_out;  // float32 output (logits)
  int chunk;       // 16 generic, 32 group-64
  int64_t in;
  int64_t rows;
  int64_t group;
};

class NativeQ4Matvec : public ::testing::TestWithParam<MatvecCase> {};

TEST_P(NativeQ4Matvec, MatchesReferenceAndLaneArithmetic) {
  const MatvecCase c = GetParam();
  const Q4 m = make_q4(c.rows, c.in, c.group, c.half, static_cast<uint32_t>(c.in * 7 + c.group));
  std::vector<float> x = random_floats(static_cast<size_t>(c.in), 11);
  if (c.half) {
    for (auto& v : x) v = round_half(v);
  }
  KernelRun run(nk::kQ4Library, c.kernel);
  if (c.half) {
    run.buffer(0, to_half(x));
  } else {
    run.buffer(0, x);
  }
  bind_matrix(run, 1, m);
  const size_t rows = static_cast<size_t>(c.rows);
  if (c.float_out) {
    run.buffer(4, std::vector<float>(rows, -1.0f));
  } else if (c.half) {
    run.buffer(4, std::vector<uint16_t>(rows, 0));
  } else {
    run.buffer(4, std::vector<float>(rows, -1.0f));
  }
  run.i32(5, static_cast<int32_t>(c.in));
  run.i32(6, static_cast<int32_t>(c.rows));
  run.i32(7, static_cast<int32_t>(c.group));
  ASSERT_TRUE(run.rows(static_cast<uint64_t>(c.rows))) << run.error();

  std::vector<float> out;
  if (c.half && !c.float_out) {
    out = from_half(run.read<uint16_t>(4, rows));
  } else {
    out = run.read<float>(4, rows);
  }
  for (int64_t r = 0; r < c.rows; ++r) {
    const float exact = lane_total(m, x, r, c.chunk);
    const float expected = (c.half && !c.float_out) ? round_half(exact) : exact;
    EXPECT_EQ(out[static_cast<size_t>(r)], expected) << "row " << r;
    const RefRow ref = reference_row(m, x, r);
    const double tolerance = 2e-6 * ref.magnitude + ((c.half && !c.float_out) ? std::fabs(ref.value) / 1024.0 : 0.0);
    EXPECT_NEAR(out[static_cast<size_t>(r)], ref.value, tolerance) << "row " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, NativeQ4Matvec,
                         ::testing::Values(
                             // Ragged width: every element is bounds-checked.
                             MatvecCase{"mlx_parly_q4_affine_matvec_f32_kernel", false, false, 16, 1000, 7, 32},
                             // Group 64 and whole 512-element blocks: the unchecked path.
                             MatvecCase{"mlx_parly_q4_affine_matvec_f32_kernel", false, false, 16, 1024, 5, 64},
                             MatvecCase{"mlx_parly_q4_affine_matvec_f32_kernel", false, false, 16, 2048, 9, 128},
                             // An odd width: ceil(in / 2) bytes per row, the last high nibble ignored.
                             MatvecCase{"mlx_parly_q4_affine_matvec_f32_kernel", false, false, 16, 33, 3, 16},
                             MatvecCase{"mlx_parly_q4_affine_matvec_f32_kernel", false, false, 16, 1001, 3, 7},
                             // Group sizes that are not multiples of a lane's 16 elements.
                             MatvecCase{"mlx_parly_q4_affine_matvec_f32_kernel", false, false, 16, 96, 4, 24},
                             MatvecCase{"mlx_parly_q4_affine_matvec_f32_kernel", false, false, 16, 40, 3, 8},
                             // A group size that does not divide the row: the last group is partial.
                             MatvecCase{"mlx_parly_q4_affine_matvec_f32_kernel", false, false, 16, 100, 2, 32},
                             MatvecCase{"mlx_parly_q4_affine_matvec_f16_kernel", true, false, 16, 1024, 5, 64},
                             MatvecCase{"mlx_parly_q4_affine_matvec_f16_kernel", true, false, 16, 1000, 3, 8},
                             MatvecCase{"mlx_parly_q4_affine_matvec_f16_kernel", true, false, 16, 64, 2, 64},
                             MatvecCase{"mlx_parly_q4_affine_logits_f32_kernel", false, true, 16, 512, 4, 32},
                             MatvecCase{"mlx_parly_q4_affine_logits_f16_kernel", true, true, 16, 2048, 6, 64},
                             MatvecCase{"mlx_parly_q4_affine_matvec64_f16_kernel", true, false, 32, 1024, 6, 64},
                             MatvecCase{"mlx_parly_q4_affine_matvec64_f16_kernel", true, false, 32, 2048, 37, 64},
                             MatvecCase{"mlx_parly_q4_affine_logits64_f16_kernel", true, true, 32, 3072, 4, 64}),
                         [](const auto& info) {
                           std::string name = info.param.kernel;
                           name = name.substr(10, name.size() - 17);  // drop "mlx_parly_" and "_kernel"
                           return name + "_" + std::to_string(info.param.in) + "_g" + std::to_string(info.param.group);
                         });

// The vector code and the scalar lane arithmetic give the same bits, whatever the row range.
TEST(NativeQ4Rows, VectorCodeMatchesScalarArithmetic) {
  struct Shape {
    int64_t in, group;
    int chunk;
    bool half;
  };
  for (const Shape s :
       {Shape{1024, 64, 16, false}, Shape{1536, 32, 16, true}, Shape{2048, 64, 32, true}, Shape{1000, 16, 16, false},
        Shape{3072, 64, 32, true}, Shape{2048, 64, 32, false}, Shape{512, 128, 16, true}}) {
    SCOPED_TRACE(std::to_string(s.in) + "/" + std::to_string(s.group));
    const Q4 m = make_q4(23, s.in, s.group, s.half, 5);
    const std::vector<float> x = random_floats(static_cast<size_t>(s.in), 3, -4.0f, 4.0f);
    std::vector<uint16_t> xh = to_half(x);
    std::vector<uint16_t> sh = to_half(m.scales), bh = to_half(m.biases);
    nkd::Q4RowsRequest rq;
    rq.x = s.half ? static_cast<const void*>(xh.data()) : x.data();
    rq.half = s.half;
    rq.in_dim = s.in;
    rq.group_size = s.group;
    rq.chunk = s.chunk;
    rq.m[0] = {m.bytes.data(), s.half ? static_cast<const void*>(sh.data()) : m.scales.data(),
               s.half ? static_cast<const void*>(bh.data()) : m.biases.data()};
    rq.row_begin = 2;
    rq.row_end = 23;
    std::vector<float> fast(21), slow(21);
    rq.totals[0] = fast.data();
    nkd::q4_rows(rq);
    rq.totals[0] = slow.data();
    nkd::q4_rows_scalar(rq);
    for (size_t i = 0; i < fast.size(); ++i) EXPECT_EQ(fast[i], slow[i]) << "row " << i + 2;
  }
}

// The float16 group-64 rows scale the input by powers of two to decode nibbles in place; that
// must stay exact over the whole float16 range, infinities and NaN included, and for the nibble
// that holds a word's sign bit. Rows 0 and 1 have every nibble 15 and 0.
TEST(NativeQ4Rows, Float16InputsOfEveryKindMatchScalarArithmetic) {
  struct Inputs {
    const char* name;
    uint16_t (*make)(uint32_t r);  // one float16 input from a random word
  };
  const Inputs kinds[] = {
      {"subnormals", [](uint32_t r) { return static_cast<uint16_t>((r & 0x83FF) | 1); }},
      {"largest finite", [](uint32_t r) { return static_cast<uint16_t>((r & 0x8003) | 0x7BFC); }},
      {"every finite exponent",
       [](uint32_t r) {
         const auto h = static_cast<uint16_t>(r & 0xFFFF);
         return (h & 0x7C00) == 0x7C00 ? static_cast<uint16_t>(h & 0xBFFF) : h;
       }},
      {"signed zeros", [](uint32_t r) { return static_cast<uint16_t>(r & 0x8000); }},
      {"infinities among finite",
       [](uint32_t r) {
         if (r % 97 == 0) return static_cast<uint16_t>((r & 0x8000) | 0x7C00);
         return static_cast<uint16_t>(r & 0xBBFF);
       }},
      {"a NaN among finite",
       [](uint32_t r) { return r % 1000 == 0 ? uint16_t{0x7E00} : static_cast<uint16_t>(r & 0x3BFF); }},
  };
  constexpr int64_t kIn = 3072;
  constexpr int64_t kRows = 6;
  Q4 m = make_q4(kRows, kIn, 64, true, 41);
  std::fill(m.bytes.begin(), m.bytes.begin() + m.row_bytes(), uint8_t{0xFF});
  std::fill(m.bytes.begin() + m.row_bytes(), m.bytes.begin() + 2 * m.row_bytes(), uint8_t{0});
  const std::vector<uint16_t> sh = to_half(m.scales), bh = to_half(m.biases);
  for (const Inputs& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::vector<uint16_t> x(kIn);
    uint32_t state = 2024;
    for (auto& v : x) {
      state = state * 1664525u + 1013904223u;
      v = kind.make(state >> 8);
    }
    nkd::Q4RowsRequest rq = half_request(x, kIn, 64, 32);
    rq.m[0] = {m.bytes.data(), sh.data(), bh.data()};
    rq.row_begin = 0;
    rq.row_end = kRows;
    std::vector<float> fast(kRows), slow(kRows);
    rq.totals[0] = fast.data();
    nkd::q4_rows(rq);
    rq.totals[0] = slow.data();
    nkd::q4_rows_scalar(rq);
    for (int64_t r = 0; r < kRows; ++r) {
      const float a = fast[static_cast<size_t>(r)], b = slow[static_cast<size_t>(r)];
      if (std::isnan(a) || std::isnan(b)) {
        EXPECT_TRUE(std::isnan(a) && std::isnan(b)) << "row " << r << ": " << a << " vs " << b;
      } else {
        EXPECT_EQ(std::bit_cast<uint32_t>(a), std::bit_cast<uint32_t>(b)) << "row " << r << ": " << a << " vs " << b;
      }
    }
  }
}

// The float16 group-64 rows at the decode step's widths, two matrices side by side as the gate
// and up projections read them, in runs of rows that share one layout of the input as the tasks
// of a dispatch do on one thread: every run gives the scalar form's bits. Each wider input starts
// where the narrower one did, under the same key, and must be laid out afresh.
TEST(NativeQ4Rows, Float16Group64AtDecodeWidthsMatchScalarArithmetic) {
  constexpr int64_t kRows = 9;
  const std::vector<uint16_t> x = to_half(random_floats(9216, 31, -6.0f, 6.0f));
  for (const int64_t in : {int64_t{3072}, int64_t{4096}, int64_t{9216}}) {
    SCOPED_TRACE(std::to_string(in));
    const auto seed = static_cast<uint32_t>(in);
    const Q4 gate = make_q4(kRows, in, 64, true, seed + 1);
    const Q4 up = make_q4(kRows, in, 64, true, seed + 2);
    const std::vector<uint16_t> gs = to_half(gate.scales), gb = to_half(gate.biases);
    const std::vector<uint16_t> us = to_half(up.scales), ub = to_half(up.biases);
    nkd::Q4RowsRequest rq = half_request(x, in, 64, 32);
    rq.matrices = 2;
    rq.m[0] = {gate.bytes.data(), gs.data(), gb.data()};
    rq.m[1] = {up.bytes.data(), us.data(), ub.data()};
    rq.input_key = 4242;
    std::vector<float> fast[2] = {std::vector<float>(kRows), std::vector<float>(kRows)};
    for (const auto& [r0, r1] : {std::pair<int64_t, int64_t>{0, 4}, {4, 5}, {5, kRows}}) {
      rq.row_begin = r0;
      rq.row_end = r1;
      rq.totals[0] = fast[0].data() + r0;
      rq.totals[1] = fast[1].data() + r0;
      nkd::q4_rows(rq);
    }
    std::vector<float> slow[2] = {std::vector<float>(kRows), std::vector<float>(kRows)};
    rq.row_begin = 0;
    rq.row_end = kRows;
    rq.totals[0] = slow[0].data();
    rq.totals[1] = slow[1].data();
    nkd::q4_rows_scalar(rq);
    for (int i = 0; i < 2; ++i) {
      for (int64_t r = 0; r < kRows; ++r) {
        const float a = fast[i][static_cast<size_t>(r)], b = slow[i][static_cast<size_t>(r)];
        EXPECT_EQ(std::bit_cast<uint32_t>(a), std::bit_cast<uint32_t>(b))
            << "matrix " << i << " row " << r << ": " << a << " vs " << b;
      }
    }
  }
}

// Every instruction set the row engine is built for gives the same bits, so a machine without
// AVX-512 (or without its newer extensions) decodes the same tokens.
TEST(NativeQ4Rows, EveryBuiltInstructionSetGivesTheSameBits) {
  struct Shape {
    int64_t in, group;
    int chunk;
  };
  for (const Shape sh : {Shape{3072, 64, 32}, Shape{1024, 32, 16}}) {
    SCOPED_TRACE(std::to_string(sh.in) + "/" + std::to_string(sh.group));
    const Q4 m = make_q4(7, sh.in, sh.group, true, 17);
    const std::vector<uint16_t> x = to_half(random_floats(static_cast<size_t>(sh.in), 8, -3.0f, 3.0f));
    const std::vector<uint16_t> scales = to_half(m.scales), biases = to_half(m.biases);
    auto totals = [&] {
      nkd::Q4RowsRequest rq = half_request(x, sh.in, sh.group, sh.chunk);
      rq.m[0] = {m.bytes.data(), scales.data(), biases.data()};
      rq.row_begin = 0;
      rq.row_end = 7;
      std::vector<float> out(7);
      rq.totals[0] = out.data();
      nkd::q4_rows(rq);
      return out;
    };
    const std::vector<float> best = totals();
    for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
      SCOPED_TRACE(hwy::TargetName(target));
      hwy::SetSupportedTargetsForTest(target);
      const std::vector<float> got = totals();
      hwy::SetSupportedTargetsForTest(0);
      for (size_t r = 0; r < got.size(); ++r) EXPECT_EQ(got[r], best[r]) << "row " << r;
    }
  }
}

// The group-64 kernels read whole 1024-element blocks unchecked, so they refuse every other
// shape by failing their command buffer rather than reading past a row or computing garbage.
TEST(NativeQ4Group64, RefusesShapesItCannotRead) {
  struct Refusal {
    const char* kernel;
    int64_t in, group;
  };
  for (const Refusal r : {Refusal{"mlx_parly_q4_affine_matvec64_f16_kernel", 1000, 64},
                          Refusal{"mlx_parly_q4_affine_matvec64_f16_kernel", 1024, 32},
                          Refusal{"mlx_parly_q4_affine_logits64_f16_kernel", 512, 64},
                          Refusal{"mlx_parly_q4_affine_matvec64_residual_f16_kernel", 1024, 128},
                          Refusal{"mlx_parly_q4_gate_up_silu64_f16_kernel", 1536, 64},
                          Refusal{"mlx_parly_q4_qkv_affine64_f16_kernel", 1024, 32}}) {
    SCOPED_TRACE(std::string(r.kernel) + " " + std::to_string(r.in));
    const Q4 m = make_q4(2, r.in, r.group, true, 1);
    KernelRun run(nk::kQ4Library, r.kernel);
    run.buffer(0, to_half(random_floats(static_cast<size_t>(r.in), 2)));
    for (uint32_t first : {1u, 4u, 7u}) bind_matrix(run, first, m);
    run.buffer(10, std::vector<uint16_t>(16, 0));
    for (uint32_t i = 4; i <= 9; ++i) run.buffer(i, std::vector<uint16_t>(16, 0));
    // Constants for every layout at once: later indices are ignored by the smaller kernels.
    const std::string k = r.kernel;
    if (k.find("qkv") != std::string::npos) {
      for (uint32_t first : {1u, 4u, 7u}) bind_matrix(run, first, m);
      run.i32(11, static_cast<int32_t>(r.in));
      for (uint32_t i = 12; i <= 14; ++i) run.i32(i, 2);
      for (uint32_t i = 15; i <= 17; ++i) run.i32(i, 0);
      run.i32(18, static_cast<int32_t>(r.group));
    } else if (k.find("residual") != std::string::npos) {
      run.i32(6, static_cast<int32_t>(r.in));
      run.i32(7, 2);
      run.i32(8, static_cast<int32_t>(r.group));
    } else if (k.find("gate_up") != std::string::npos) {
      bind_matrix(run, 4, m);
      run.buffer(7, std::vector<uint16_t>(16, 0));
      run.i32(8, static_cast<int32_t>(r.in));
      run.i32(9, 2);
      run.i32(10, static_cast<int32_t>(r.group));
    } else {
      run.buffer(4, std::vector<float>(4, 0.0f));
      run.i32(5, static_cast<int32_t>(r.in));
      run.i32(6, 2);
      run.i32(7, static_cast<int32_t>(r.group));
    }
    EXPECT_FALSE(run.rows(2));
    EXPECT_EQ(run.status(), device::CommandBufferStatus::error);
    EXPECT_NE(run.error().find("multiple of 1024"), std::string::npos) << run.error();
  }
}

TEST(NativeQ4Group64, WidthDecisionSharedWithCallers) {
  EXPECT_TRUE(nk::q4_group64_fits(1024, 64));
  EXPECT_TRUE(nk::q4_group64_fits(3072, 64));
  EXPECT_FALSE(nk::q4_group64_fits(1000, 64));
  EXPECT_FALSE(nk::q4_group64_fits(512, 64));
  EXPECT_FALSE(nk::q4_group64_fits(0, 64));
  EXPECT_FALSE(nk::q4_group64_fits(2048, 32));
}

// A matrix binding shorter than the rows asked for fails the dispatch instead of reading on.
TEST(NativeQ4Bounds, ShortWeightsFailTheDispatch) {
  const Q4 m = make_q4(2, 64, 32, false, 4);
  KernelRun run(nk::kQ4Library, "mlx_parly_q4_affine_matvec_f32_kernel");
  run.buffer(0, random_floats(64, 1));
  bind_matrix(run, 1, m);
  run.buffer(4, std::vector<float>(3, 0.0f));
  run.i32(5, 64);
  run.i32(6, 3);  // one row more than the weights hold
  run.i32(7, 32);
  EXPECT_FALSE(run.rows(3));
  EXPECT_NE(run.error().find("packed weights"), std::string::npos) << run.error();
}

struct FusedFixture {
  static constexpr int64_t kIn = 2048;
  Q4 q = make_q4(8, kIn, 64, true, 21);
  Q4 k = make_q4(4, kIn, 64, true, 22);
  Q4 v = make_q4(4, kIn, 64, true, 23);
  std::vector<float> x = [] {
    auto v = random_floats(kIn, 9);
    for (auto& e : v) e = round_half(e);
    return v;
  }();
};

TEST(NativeQ4Fused, QkvWritesEachProjectionAtItsOffset) {
  FusedFixture f;
  KernelRun run(nk::kQ4Library, "mlx_parly_q4_qkv_affine64_f16_kernel");
  run.buffer(0, to_half(f.x));
  bind_matrix(run, 1, f.q);
  bind_matrix(run, 4, f.k);
  bind_matrix(run, 7, f.v);
  run.buffer(10, std::vector<uint16_t>(64, to_half(-7.0f)));
  run.i32(11, FusedFixture::kIn);
  run.i32(12, 8);
  run.i32(13, 4);
  run.i32(14, 4);
  run.i32(15, 0);
  run.i32(16, 20);
  run.i32(17, 40);
  run.i32(18, 64);
  ASSERT_TRUE(run.rows(16)) << run.error();
  const auto scratch = from_half(run.read<uint16_t>(10, 64));
  for (int64_t r = 0; r < 8; ++r) EXPECT_EQ(scratch[r], round_half(lane_total(f.q, f.x, r, 32)));
  for (int64_t r = 0; r < 4; ++r) {
    EXPECT_EQ(scratch[20 + r], round_half(lane_total(f.k, f.x, r, 32)));
    EXPECT_EQ(scratch[40 + r], round_half(lane_total(f.v, f.x, r, 32)));
  }
  EXPECT_EQ(scratch[8], -7.0f);  // nothing between the regions is touched
  EXPECT_EQ(scratch[44], -7.0f);
}

TEST(NativeQ4Fused, ProjectionPlusResidual) {
  FusedFixture f;
  const std::vector<float> residual = [] {
    auto v = random_floats(8, 4);
    for (auto& e : v) e = round_half(e);
    return v;
  }();
  KernelRun run(nk::kQ4Library, "mlx_parly_q4_affine_matvec64_residual_f16_kernel");
  run.buffer(0, to_half(f.x));
  bind_matrix(run, 1, f.q);
  run.buffer(4, to_half(residual));
  run.buffer(5, std::vector<uint16_t>(8, 0));
  run.i32(6, FusedFixture::kIn);
  run.i32(7, 8);
  run.i32(8, 64);
  ASSERT_TRUE(run.rows(8)) << run.error();
  const auto out = from_half(run.read<uint16_t>(5, 8));
  for (int64_t r = 0; r < 8; ++r) {
    EXPECT_EQ(out[r], round_half(residual[r] + lane_total(f.q, f.x, r, 32)));
  }
}

TEST(NativeQ4Fused, GateUpSilu) {
  FusedFixture f;
  const Q4 up = make_q4(8, FusedFixture::kIn, 64, true, 31);
  KernelRun run(nk::kQ4Library, "mlx_parly_q4_gate_up_silu64_f16_kernel");
  run.buffer(0, to_half(f.x));
  bind_matrix(run, 1, f.q);
  bind_matrix(run, 4, up);
  run.buffer(7, std::vector<uint16_t>(8, 0));
  run.i32(8, FusedFixture::kIn);
  run.i32(9, 8);
  run.i32(10, 64);
  ASSERT_TRUE(run.rows(8)) << run.error();
  const auto out = from_half(run.read<uint16_t>(7, 8));
  for (int64_t r = 0; r < 8; ++r) {
    const float g = lane_total(f.q, f.x, r, 32);
    const float u = lane_total(up, f.x, r, 32);
    EXPECT_EQ(out[r], round_half(g / (1.0f + std::exp(-g)) * u));
    const double gd = reference_row(f.q, f.x, r).value;
    const double ud = reference_row(up, f.x, r).value;
    EXPECT_NEAR(out[r], gd / (1.0 + std::exp(-gd)) * ud, 1e-2 + std::fabs(out[r]) / 256.0);
  }
}

// ---- embedding rows ----

struct EmbeddingCase {
  const char* name;
  int32_t token;
  int32_t decode_pos;  // audio row, added when within [0, audio rows)
  int32_t audio_dim;
  bool expect_zero;  // the from-token kernel's answer to an id outside the table
};

class NativeEmbedding : public ::testing::TestWithParam<std::tuple<bool, EmbeddingCase>> {};

// Table 6 x 64, group 32; audio 3 rows. Expected element i: q x scale + bias (+ audio).
TEST_P(NativeEmbedding, FromConstantAndFromDeviceToken) {
  const auto [half, c] = GetParam();
  const int32_t dim = 64;
  const Q4 m = make_q4(6, dim, 32, half, 8);
  std::vector<float> audio = random_floats(static_cast<size_t>(3 * std::max(c.audio_dim, 1)), 6);
  if (half) {
    for (auto& a : audio) a = round_half(a);
  }
  auto expected = [&](int32_t token, int i) -> float {
    if (c.expect_zero) return 0.0f;
    const size_t g = static_cast<size_t>(token * m.groups() + i / 32);
    float v = static_cast<float>(m.q(token, i)) * m.scales[g];
    v = v + m.biases[g];
    if (c.decode_pos >= 0 && c.decode_pos < 3 && i < c.audio_dim) {
      v = v + audio[static_cast<size_t>(c.decode_pos * c.audio_dim + i)];
    }
    return half ? round_half(v) : v;
  };
  auto bind_common = [&](KernelRun& run, uint32_t w, uint32_t audio_index, uint32_t out) {
    bind_matrix(run, w, m);
    if (half) {
      run.buffer(audio_index, to_half(audio));
      run.buffer(out, std::vector<uint16_t>(dim, to_half(9.0f)));
    } else {
      run.buffer(audio_index, audio);
      run.buffer(out, std::vector<float>(dim, 9.0f));
    }
  };
  auto read = [&](const KernelRun& run, uint32_t out) {
    return half ? from_half(run.read<uint16_t>(out, dim)) : run.read<float>(out, dim);
  };
  const std::string suffix = half ? "f16_kernel" : "f32_kernel";

  // The id as a constant (only ids inside the table: the session checks them first).
  if (!c.expect_zero) {
    KernelRun run(nk::kQ4Library, "mlx_parly_q4_embedding_add_audio_" + suffix);
    bind_common(run, 0, 3, 4);
    const int32_t constants[] = {c.token, dim, 32, 3, c.audio_dim, c.decode_pos};
    for (uint32_t i = 0; i < 6; ++i) run.i32(5 + i, constants[i]);
    ASSERT_TRUE(run.grid(dim)) << run.error();
    const auto out = read(run, 4);
    for (int i = 0; i < dim; ++i) EXPECT_EQ(out[i], expected(c.token, i)) << i;
  }
  // The id in a device buffer, checked against the vocabulary.
  {
    KernelRun run(nk::kQ4Library, "mlx_parly_q4_embedding_add_audio_from_token_" + suffix);
    run.buffer(0, std::vector<int32_t>{c.token, 1});
    bind_common(run, 1, 4, 5);
    const int32_t vocab = c.token >= 65536 ? 65536 : 6;
    const int32_t constants[] = {vocab, dim, 32, 3, c.audio_dim, c.decode_pos};
    for (uint32_t i = 0; i < 6; ++i) run.i32(6 + i, constants[i]);
    ASSERT_TRUE(run.grid(dim, 16)) << run.error();
    const auto out = read(run, 5);
    for (int i = 0; i < dim; ++i) EXPECT_EQ(out[i], expected(c.token, i)) << i;
  }
  // The id in the token history.
  if (!c.expect_zero) {
    KernelRun run(nk::kTokenHistoryLibrary, "mlx_parly_q4_embedding_add_audio_from_token_" + suffix);
    bind_common(run, 0, 3, 5);
    run.buffer(4, std::vector<int32_t>{0, 0, c.token, 0});
    const int32_t constants[] = {2, dim, 32, 3, c.audio_dim, c.decode_pos};
    for (uint32_t i = 0; i < 6; ++i) run.i32(6 + i, constants[i]);
    ASSERT_TRUE(run.grid(dim)) << run.error();
    const auto out = read(run, 5);
    for (int i = 0; i < dim; ++i) EXPECT_EQ(out[i], expected(c.token, i)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, NativeEmbedding,
    ::testing::Combine(::testing::Bool(), ::testing::Values(EmbeddingCase{"audio_row", 3, 1, 64, false},
                                                            EmbeddingCase{"audio_row_past_end", 5, 3, 64, false},
                                                            EmbeddingCase{"no_audio", 0, -1, 64, false},
                                                            // Audio narrower than the row: only its own width is added.
                                                            EmbeddingCase{"narrow_audio", 2, 0, 16, false},
                                                            EmbeddingCase{"negative_token", -1, 1, 64, true},
                                                            EmbeddingCase{"token_past_vocab", 70000, 1, 64, true})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) ? "f16_" : "f32_") + std::get<1>(info.param).name;
    });

// The history variant has no vocabulary bound: an id past the table fails the dispatch.
TEST(NativeEmbeddingHistory, HistoryTokenOutsideTableFails) {
  const Q4 m = make_q4(4, 32, 32, false, 2);
  KernelRun run(nk::kTokenHistoryLibrary, "mlx_parly_q4_embedding_add_audio_from_token_f32_kernel");
  bind_matrix(run, 0, m);
  run.buffer(3, std::vector<float>(32, 0.0f));
  run.buffer(4, std::vector<int32_t>{9});
  run.buffer(5, std::vector<float>(32, 0.0f));
  const int32_t constants[] = {0, 32, 32, 0, 32, -1};
  for (uint32_t i = 0; i < 6; ++i) run.i32(6 + i, constants[i]);
  EXPECT_FALSE(run.grid(32));
  EXPECT_NE(run.error().find("embedding row"), std::string::npos) << run.error();
}

TEST(NativeTokenHistory, StoreAndSeed) {
  KernelRun store(nk::kTokenHistoryLibrary, "mlx_parly_store_token_history_kernel");
  store.buffer(0, std::vector<int32_t>{42, 7});
  store.buffer(1, std::vector<int32_t>(4, -1));
  store.i32(2, 3);
  ASSERT_TRUE(store.grid(1, 1)) << store.error();
  EXPECT_EQ(store.read<int32_t>(1, 4), (std::vector<int32_t>{-1, -1, -1, 42}));

  KernelRun seed(nk::kTokenHistoryLibrary, "mlx_parly_seed_token_history_kernel");
  seed.buffer(0, std::vector<int32_t>(4, -1));
  seed.i32(1, 0);
  seed.i32(2, 1234);
  ASSERT_TRUE(seed.grid(1, 1)) << seed.error();
  EXPECT_EQ(seed.read<int32_t>(0, 4), (std::vector<int32_t>{1234, -1, -1, -1}));

  KernelRun past(nk::kTokenHistoryLibrary, "mlx_parly_seed_token_history_kernel");
  past.buffer(0, std::vector<int32_t>(4, -1));
  past.i32(1, 4);  // one past the history
  past.i32(2, 1);
  EXPECT_FALSE(past.grid(1, 1));
}

}  // namespace
