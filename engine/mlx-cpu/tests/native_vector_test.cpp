// The native decoder's vector kernels against scalar references: RMS norms and their
// power-of-two trees, element-wise kernels, rotary embedding and cache writes, attention over a
// ring cache and over plain arrays, and the argmax's tie rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "native_support.h"

namespace {

using namespace native_test;
namespace nk = parly::native_kernels;

// Values as a kernel of either float type sees them: rounded through half for float16.
std::vector<float> as_type(std::vector<float> v, bool half) {
  // Inputs pass through here before anything else uses them, so the reference arithmetic starts
  // from the very values the kernel reads. Without it, a float16 case would also count the
  // rounding of its inputs as kernel error.
  if (half) {
    for (auto& e : v) e = round_half(e);
  }
  return v;
}
void bind_values(KernelRun& run, uint32_t index, const std::vector<float>& v, bool half) {
  // For inputs that went through `as_type`, this second conversion loses nothing, since each value
  // is already exactly a half. The flag also fixes the element size in the buffer, so it must
  // agree with the `suffix` used for the kernel name.
  if (half) {
    run.buffer(index, to_half(v));
  } else {
    run.buffer(index, v);
  }
}
std::vector<float> read(const KernelRun& run, uint32_t index, size_t n, bool half) {
  // Widening a half to float is exact, so callers can compare a float16 result with EXPECT_EQ once
  // the expected value is rounded to half.
  return half ? from_half(run.read<uint16_t>(index, n)) : run.read<float>(index, n);
}
std::string suffix(bool half) {
  return half ? "_f16_kernel" : "_f32_kernel";
}

// ---- RMS norm ----

struct NormCase {
  // May be smaller than `threads`: with 3 values and 256 threads, threads 3 to 255 have nothing to
  // add and their partial sums stay 0.
  int hidden;
  int threads;  // power of two, as the single-group geometry gives
  // Selects the kernel that also multiplies by a third input. That input takes buffer 2 and moves
  // the output and the constants up by one index.
  bool mul;
};

// The bool is the float type (true for float16). It is combined with every NormCase, so the five
// cases give ten tests.
class NativeRmsNorm : public ::testing::TestWithParam<std::tuple<bool, NormCase>> {};

// Checks each element twice: against a float replay of the kernel's exact summation order, which
// must match bit for bit, and against a double result that doesn't depend on any order. The first
// catches a changed order, the second an error that kernel and replay might share.
TEST_P(NativeRmsNorm, StridedPartialsFoldedByTree) {
  const auto [half, c] = GetParam();
  const auto x = as_type(random_floats(c.hidden, 1, -3.0f, 3.0f), half);
  const auto w = as_type(random_floats(c.hidden, 2, 0.5f, 1.5f), half);
  const auto m = as_type(random_floats(c.hidden, 3, -2.0f, 2.0f), half);
  const float eps = 1e-5f;
  KernelRun run(nk::kRmsNormLibrary,
                std::string(c.mul ? "mlx_parly_rms_norm_mul" : "mlx_parly_rms_norm") + suffix(half));
  bind_values(run, 0, x, half);
  bind_values(run, 1, w, half);
  // The output index anchors the rest of the layout: hidden size at `out` + 1 and epsilon at `out`
  // + 2. With the multiplier that is 3, 4 and 5, otherwise 2, 3 and 4.
  const uint32_t out = c.mul ? 3 : 2;
  if (c.mul) bind_values(run, 2, m, half);
  bind_values(run, out, std::vector<float>(c.hidden, 0.0f), half);
  run.i32(out + 1, c.hidden);
  run.f32(out + 2, eps);
  // One 4-byte float partial per thread, also for the float16 kernels, as the sums are kept in
  // full precision.
  run.threadgroup(0, static_cast<size_t>(c.threads) * 4);
  ASSERT_TRUE(run.groups(1, c.threads)) << run.error();
  const auto got = read(run, out, c.hidden, half);

  // The exact order: thread t sums x_i^2 for i = t, t + T, ...; then the halving tree.
  std::vector<float> partial(c.threads, 0.0f);
  // Float addition is not associative, so the grouping matters for the exact check. With 1000
  // values and 64 threads, threads 0 to 39 add 16 squares each and threads 40 to 63 add 15.
  for (int t = 0; t < c.threads; ++t) {
    for (int i = t; i < c.hidden; i += c.threads) partial[t] = partial[t] + x[i] * x[i];
  }
  // Each pass adds the upper half of the live partials onto the lower half, until `partial[0]`
  // holds the total. For 4 threads, s = 2 adds 2 into 0 and 3 into 1, then s = 1 adds 1 into 0.
  // The halving reaches every partial just when the count is a power of two; with one thread the
  // loop does not run.
  for (int s = c.threads / 2; s > 0; s /= 2) {
    for (int t = 0; t < s; ++t) partial[t] = partial[t] + partial[t + s];
  }
  // Epsilon goes in after the division by the hidden size and before the root. Moving it would
  // change the last bits and break the EXPECT_EQ below.
  const float inv = 1.0f / std::sqrt(partial[0] / static_cast<float>(c.hidden) + eps);
  double sq = 0.0;
  for (float v : x) sq += static_cast<double>(v) * v;
  const double inv_d = 1.0 / std::sqrt(sq / c.hidden + eps);
  for (int i = 0; i < c.hidden; ++i) {
    // The order is input times weight, then the multiplier, then the inverse norm, all in float.
    // The float16 form rounds just once, at the store, so rounding an intermediate product would
    // give other bits.
    float v = x[i] * w[i];
    if (c.mul) v = v * m[i];
    const float expected = half ? round_half(v * inv) : v * inv;
    EXPECT_EQ(got[i], expected) << i;
    const double ref = static_cast<double>(x[i]) * w[i] * (c.mul ? m[i] : 1.0f) * inv_d;
    // The absolute part of the tolerance keeps elements near zero from needing an unreachable
    // relative accuracy. The relative part is wider for float16 because of the rounding at the
    // store.
    EXPECT_NEAR(got[i], ref, 1e-5 + std::fabs(ref) * (half ? 1e-3 : 1e-5)) << i;
  }
}

// The cases cover more values than threads, fewer values than threads, a count that does not
// divide evenly (1000 over 64), and a single thread, where the tree has no passes.
INSTANTIATE_TEST_SUITE_P(Kernels, NativeRmsNorm,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(NormCase{3072, 256, false}, NormCase{3, 256, false},
                                                              NormCase{1000, 64, true}, NormCase{2048, 256, true},
                                                              NormCase{7, 1, false})));

TEST(NativeRmsNormGeometry, RefusesThreadgroupThatIsNotAPowerOfTwo) {
  KernelRun run(nk::kRmsNormLibrary, "mlx_parly_rms_norm_f32_kernel");
  run.buffer(0, std::vector<float>(8, 1.0f));
  run.buffer(1, std::vector<float>(8, 1.0f));
  run.buffer(2, std::vector<float>(8, 0.0f));
  run.i32(3, 8);
  run.f32(4, 1e-5f);
  // The threadgroup memory matches the 96 threads, so the thread count itself is what the kernel
  // has to refuse. The refusal shows up as a command buffer that does not complete, with the
  // reason in its error text.
  run.threadgroup(0, 96 * 4);
  EXPECT_FALSE(run.groups(1, 96));
  EXPECT_NE(run.error().find("power-of-two"), std::string::npos) << run.error();
}

// ---- element-wise ----

TEST(NativeElementwise, EachKernelOnBothTypes) {
  struct Op {
    const char* library;
    const char* name;
    // References work in double, so their own rounding is negligible beside the tolerances. The
    // lambdas capture nothing, which is what lets them convert to plain function pointers.
    double (*ref)(double, double);
  };
  const Op ops[] = {
      {nk::kMulScratchLibrary.data(), "mlx_parly_mul_scratch_array", [](double a, double b) { return a * b; }},
      {nk::kSiluMulLibrary.data(), "mlx_parly_silu_mul",
       [](double g, double u) { return g / (1.0 + std::exp(-g)) * u; }},
      {nk::kResidualLibrary.data(), "mlx_parly_residual", [](double a, double b) { return a + b; }},
  };
  // With the default 256 threads per group, 1000 elements make three full groups and a last one of
  // 232.
  const int n = 1000;  // a grid with a partial last threadgroup
  for (bool half : {false, true}) {
    const auto a = as_type(random_floats(n, 5, -4.0f, 4.0f), half);
    const auto b = as_type(random_floats(n, 6, -4.0f, 4.0f), half);
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(op.name) + (half ? " f16" : " f32"));
      KernelRun run(op.library, std::string(op.name) + suffix(half));
      bind_values(run, 0, a, half);
      bind_values(run, 1, b, half);
      // One element more than the kernel is told about serves as a guard. 123 is exact in float16
      // too, so the guard can be compared for equality in both types.
      bind_values(run, 2, std::vector<float>(n + 1, 123.0f), half);
      run.i32(3, n);
      ASSERT_TRUE(run.grid(n)) << run.error();
      const auto got = read(run, 2, n + 1, half);
      for (int i = 0; i < n; ++i) {
        const double ref = op.ref(a[i], b[i]);
        // The error allowed scales with the result, and the small constant covers results close to
        // zero.
        EXPECT_NEAR(got[i], ref, std::fabs(ref) * (half ? 1e-3 : 1e-6) + 1e-7) << i;
      }
      EXPECT_EQ(got[n], 123.0f);  // nothing past the length
    }
  }
}

TEST(NativeElementwise, CopyMovesHalfBitsUnchanged) {
  // NaN payloads and negative zero survive a float16 copy.
  const std::vector<uint16_t> src = {0x7e01, 0x8000, 0x3c00, 0xfbff, 0x0001};
  KernelRun run(nk::kSessionCopyLibrary, "mlx_parly_copy_f16_kernel");
  run.buffer(0, src);
  run.buffer(1, std::vector<uint16_t>(5, 0));
  run.i32(2, 5);
  ASSERT_TRUE(run.grid(5)) << run.error();
  // The comparison is on integers because a NaN is unequal to itself as a float, and negative zero
  // equals positive zero. Only the bit patterns can show that nothing was converted on the way.
  EXPECT_EQ(run.read<uint16_t>(1, 5), src);
}

// ---- rotary embedding and cache writes ----

double angle(int p, int half, int offset, double base, double scale) {
  // `half` here is the number of pairs per head, not the float type. The cast keeps the exponent
  // from being an integer division, which would give 0 for every pair. With base 10000, 4 pairs,
  // offset 17 and scale 1, pair 0 turns by 17 radians and pair 2 by 17 * 10000^-0.5 = 0.17.
  return scale * offset * std::pow(base, -static_cast<double>(p) / half);
}

TEST(NativeRope, RotatesAdjacentPairsInPlace) {
  const int heads = 3, head_dim = 8, offset = 17;
  const float base = 10000.0f, scale = 1.0f;
  for (bool half : {false, true}) {
    const auto x = as_type(random_floats(heads * head_dim, 7), half);
    KernelRun run(nk::kRopeScratchLibrary, "mlx_parly_rope_scratch" + suffix(half));
    bind_values(run, 0, x, half);
    // Index 0 must be bound first, since `alias` looks up the existing entry. Both indices then
    // name one buffer, so the result is read back from index 0 while `x` still holds the unrotated
    // input for the reference.
    run.alias(1, 0);  // the stages rotate in place
    run.i32(2, heads);
    run.i32(3, head_dim);
    run.i32(4, offset);
    run.f32(5, base);
    run.f32(6, scale);
    // One thread per pair, not per value: 3 heads of 8 values make 12 threads.
    ASSERT_TRUE(run.grid(heads * head_dim / 2)) << run.error();
    const auto got = read(run, 0, x.size(), half);
    for (int h = 0; h < heads; ++h) {
      for (int p = 0; p < head_dim / 2; ++p) {
        const double t = angle(p, head_dim / 2, offset, base, scale);
        // Pair p takes the neighbouring elements 2p and 2p + 1 of its head. A layout that pairs p
        // with p + `head_dim` / 2 would fail here.
        const int i = h * head_dim + 2 * p;
        EXPECT_NEAR(got[i], x[i] * std::cos(t) - x[i + 1] * std::sin(t), half ? 2e-3 : 1e-5);
        EXPECT_NEAR(got[i + 1], x[i] * std::sin(t) + x[i + 1] * std::cos(t), half ? 2e-3 : 1e-5);
      }
    }
  }
}

// The fused kernel rotates queries and keys, stores the rotated keys and the values at the
// cache position, and (float16) keeps the very same halves in the scratch and the cache. The
// table form reads angles that rope_table computed and gives the same results.
TEST(NativeRope, FusedRotateAndCacheWrite) {
  const int heads = 4, kv_heads = 2, head_dim = 8, max_tokens = 5, write_idx = 3, offset = 9;
  const float base = 500000.0f, scale = 1.0f;
  const int half_dim = head_dim / 2;
  for (const char* variant : {"f32", "f16", "f16_table"}) {
    SCOPED_TRACE(variant);
    const bool half = std::string(variant) != "f32";
    const bool table = std::string(variant) == "f16_table";
    const auto q = as_type(random_floats(heads * head_dim, 1), half);
    const auto k = as_type(random_floats(kv_heads * head_dim, 2), half);
    const auto v = as_type(random_floats(kv_heads * head_dim, 3), half);
    // Both caches are laid out as key/value head, then position, then head dimension: 2 * 5 * 8 =
    // 80 values here.
    const int cache = kv_heads * max_tokens * head_dim;
    KernelRun run(nk::kRopeFusedLibrary, std::string("mlx_parly_rope_qk_write_kv_fused_") + variant + "_kernel");
    bind_values(run, 0, q, half);
    bind_values(run, 1, k, half);
    bind_values(run, 2, v, half);
    // The fill lies outside the inputs' range of -1 to 1 and is exact in float16, so a position
    // that was not written can be recognised by equality.
    bind_values(run, 3, std::vector<float>(cache, -5.0f), half);
    bind_values(run, 4, std::vector<float>(cache, -5.0f), half);
    const int ints[] = {heads, kv_heads, head_dim, max_tokens, write_idx};
    for (uint32_t i = 0; i < 5; ++i) run.i32(5 + i, ints[i]);
    if (table) {
      // The tables are computed by a separate run that must finish before its buffers are read.
      // They go through host vectors into indices 10 and 11, cosines first, and stay float32
      // although the rotated data is float16. In this form they replace the offset, base and scale
      // constants.
      KernelRun tables(nk::kRopeFusedLibrary, "mlx_parly_rope_table_f32_kernel");
      tables.buffer(0, std::vector<float>(half_dim, 0.0f));
      tables.buffer(1, std::vector<float>(half_dim, 0.0f));
      tables.i32(2, half_dim);
      tables.i32(3, offset);
      tables.f32(4, base);
      tables.f32(5, scale);
      ASSERT_TRUE(tables.grid(half_dim)) << tables.error();
      run.buffer(10, tables.read<float>(0, half_dim));
      run.buffer(11, tables.read<float>(1, half_dim));
    } else {
      run.i32(10, offset);
      run.f32(11, base);
      run.f32(12, scale);
    }
    // One flat grid covers three kinds of work: a task per query pair, a task per key pair and a
    // task per stored value. Here that is 16 + 8 + 16 = 40 tasks, and the grid is run with 43.
    const int tasks = heads * half_dim + kv_heads * half_dim + kv_heads * head_dim;
    ASSERT_TRUE(run.grid(tasks + 3)) << run.error();  // tasks beyond the last do nothing
    const auto qo = read(run, 0, q.size(), half);
    const auto ko = read(run, 1, k.size(), half);
    const auto kc = read(run, 3, cache, half);
    const auto vc = read(run, 4, cache, half);
    // Queries and keys share the head size and the position, so one check serves both and only the
    // number of heads differs.
    auto check_pairs = [&](const std::vector<float>& in, const std::vector<float>& out, int n) {
      for (int h = 0; h < n; ++h) {
        for (int p = 0; p < half_dim; ++p) {
          const double t = angle(p, half_dim, offset, base, scale);
          const int i = h * head_dim + 2 * p;
          EXPECT_NEAR(out[i], in[i] * std::cos(t) - in[i + 1] * std::sin(t), half ? 3e-3 : 2e-5);
          EXPECT_NEAR(out[i + 1], in[i] * std::sin(t) + in[i + 1] * std::cos(t), half ? 3e-3 : 2e-5);
        }
      }
    };
    check_pairs(q, qo, heads);
    check_pairs(k, ko, kv_heads);
    for (int h = 0; h < kv_heads; ++h) {
      for (int dd = 0; dd < head_dim; ++dd) {
        // For head 1 this is (1 * 5 + 3) * 8 + `dd`, so the head's row starts at element 64.
        const int at = (h * max_tokens + write_idx) * head_dim + dd;
        // Equality, not a tolerance: the cache must hold the same rotated key as the scratch
        // buffer. Values are compared with the input, as they are stored without rotation.
        EXPECT_EQ(kc[at], ko[h * head_dim + dd]);
        EXPECT_EQ(vc[at], v[h * head_dim + dd]);
      }
      // Other positions keep what was there.
      EXPECT_EQ(kc[(h * max_tokens + 0) * head_dim], -5.0f);
      // These two probes lie on both sides of the write position 3: the first element of position
      // 0 in the key cache and the last element of position 4 in the value cache.
      EXPECT_EQ(vc[(h * max_tokens + 4) * head_dim + 7], -5.0f);
    }
  }
}

// At real head sizes the pairs go through the vector loop. Every half the kernel writes must be
// the scalar rotation's, rounded once: the same operations in the same order. The grid is large
// enough that the pool cuts it into two tasks, the second starting in the middle of a key head,
// and the last head of each kind ends in pairs the vector loop leaves to the scalar one.
TEST(NativeRope, FusedTableRotationMatchesTheScalarFormBitForBit) {
  // The counts give 4800 query pairs, 2448 key pairs and 4896 values, 12144 tasks in all. An even
  // cut falls at task 6072, which is key pair 1272, or pair 24 of the 48 in key head 26. Changing
  // any of these sizes can move the cut onto a head boundary and lose that case.
  const int heads = 100, kv_heads = 51, head_dim = 96, max_tokens = 3, write_idx = 2;
  const int half_dim = head_dim / 2;
  // The inputs stay as raw halves throughout, because this test compares bits and not values.
  const auto q = to_half(random_floats(heads * head_dim, 11, -4.0f, 4.0f));
  const auto k = to_half(random_floats(kv_heads * head_dim, 12, -4.0f, 4.0f));
  const auto v = to_half(random_floats(kv_heads * head_dim, 13));
  // The tables are independent random numbers, not the cosine and sine of one angle. The check
  // concerns the arithmetic alone, so a swapped table or a wrong sign shows up for nearly any
  // pair.
  const auto cs = random_floats(half_dim, 14);
  const auto sn = random_floats(half_dim, 15);
  const int cache = kv_heads * max_tokens * head_dim;
  KernelRun run(nk::kRopeFusedLibrary, "mlx_parly_rope_qk_write_kv_fused_f16_table_kernel");
  run.buffer(0, q);
  run.buffer(1, k);
  run.buffer(2, v);
  run.buffer(3, std::vector<uint16_t>(cache, 0x7C00));
  run.buffer(4, std::vector<uint16_t>(cache, 0x7C00));
  const int ints[] = {heads, kv_heads, head_dim, max_tokens, write_idx};
  for (uint32_t i = 0; i < 5; ++i) run.i32(5 + i, ints[i]);
  run.buffer(10, cs);
  run.buffer(11, sn);
  const int tasks = heads * half_dim + kv_heads * half_dim + kv_heads * head_dim;
  ASSERT_TRUE(run.grid(tasks)) << run.error();
  const auto qo = run.read<uint16_t>(0, q.size());
  const auto ko = run.read<uint16_t>(1, k.size());
  const auto kc = run.read<uint16_t>(3, cache);
  const auto vc = run.read<uint16_t>(4, cache);
  auto expect_rotated = [&](const std::vector<uint16_t>& in, const std::vector<uint16_t>& out, int n,
                            const char* what) {
    for (int h = 0; h < n; ++h) {
      for (int p = 0; p < half_dim; ++p) {
        const int i = h * head_dim + 2 * p;
        const float a = from_half(in[i]);
        const float b = from_half(in[i + 1]);
        // The expected value is computed in float and rounded to half once, at the end. ASSERT_EQ
        // returns from this lambda only, so a failure in the queries stops their loop but the keys
        // and caches are still checked.
        ASSERT_EQ(out[i], to_half(a * cs[p] - b * sn[p])) << what << " head " << h << " pair " << p;
        ASSERT_EQ(out[i + 1], to_half(a * sn[p] + b * cs[p])) << what << " head " << h << " pair " << p;
      }
    }
  };
  expect_rotated(q, qo, heads, "query");
  expect_rotated(k, ko, kv_heads, "key");
  for (int h = 0; h < kv_heads; ++h) {
    for (int dd = 0; dd < head_dim; ++dd) {
      const int at = (h * max_tokens + write_idx) * head_dim + dd;
      ASSERT_EQ(kc[at], ko[h * head_dim + dd]) << h << " " << dd;
      ASSERT_EQ(vc[at], v[h * head_dim + dd]) << h << " " << dd;
      // A different untouched position is probed in each cache: 1 for the keys, next to the
      // written position 2, and 0 for the values.
      ASSERT_EQ(kc[(h * max_tokens + 1) * head_dim + dd], 0x7C00);  // other positions untouched
      ASSERT_EQ(vc[(h * max_tokens + 0) * head_dim + dd], 0x7C00);
    }
  }
}

TEST(NativeWriteKv, StoresAtPositionAndRefusesPositionOutsideCache) {
  const int kv_heads = 2, head_dim = 4, max_tokens = 3;
  for (bool half : {false, true}) {
    const auto src = as_type(random_floats(kv_heads * head_dim, 4), half);
    // The first position, the last one, and the first past the end of a cache of 3.
    for (int write_idx : {0, 2, 3}) {
      SCOPED_TRACE(write_idx);
      KernelRun run(nk::kWriteKvLibrary, "mlx_parly_write_kv" + suffix(half));
      bind_values(run, 0, src, half);
      bind_values(run, 1, std::vector<float>(kv_heads * max_tokens * head_dim, 0.0f), half);
      run.i32(2, kv_heads);
      run.i32(3, head_dim);
      run.i32(4, max_tokens);
      run.i32(5, write_idx);
      const bool ok = run.grid(kv_heads * head_dim);
      // The refusal must reach the caller as a failed run. There is no stored data to compare
      // then, so the case ends here.
      if (write_idx >= max_tokens) {
        EXPECT_FALSE(ok);
        continue;
      }
      ASSERT_TRUE(ok) << run.error();
      const auto kv = read(run, 1, kv_heads * max_tokens * head_dim, half);
      for (int h = 0; h < kv_heads; ++h) {
        for (int dd = 0; dd < head_dim; ++dd) {
          EXPECT_EQ(kv[(h * max_tokens + write_idx) * head_dim + dd], src[h * head_dim + dd]);
        }
      }
    }
  }
}

// ---- attention ----

// Reference: per head, logical position p read from stored position (start + p) mod max_tokens.
std::vector<double> attention_ref(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                                  int heads, int kv_heads, int hd, int stride, int seq, int start, float scale) {
  std::vector<double> out(static_cast<size_t>(heads * hd), 0.0);
  // Query heads share key/value heads in equal runs: 32 over 8 gives runs of 4. For 6 over 4 the
  // division gives 1, so heads 0 to 3 take their own and heads 4 and 5 are clamped to the last.
  // The lower bound of 1 avoids a division by zero in h / `per` when there are fewer query heads
  // than key/value heads.
  const int per = std::max(heads / kv_heads, 1);
  for (int h = 0; h < heads; ++h) {
    const int kvh = std::min(h / per, kv_heads - 1);
    std::vector<double> s(seq);
    double mx = -1e300;
    for (int p = 0; p < seq; ++p) {
      // With start 5 and stride 8, p = 2 reads stored position 7 and p = 3 wraps to 0. Plain
      // arrays pass start 0 and a stride equal to `seq`, so the remainder changes nothing for
      // them.
      const int at = (start + p) % stride;
      double dot = 0;
      for (int d = 0; d < hd; ++d) dot += q[h * hd + d] * k[(kvh * stride + at) * hd + d];
      s[p] = dot * scale;
      mx = std::max(mx, s[p]);
    }
    double total = 0;
    // Replaces each score by its exponential while summing. Subtracting the maximum first makes
    // the largest term exactly 1, so the exponentials cannot overflow and the total is at least 1.
    // The division by the total follows in the loop below.
    for (auto& e : s) total += (e = std::exp(e - mx));
    for (int p = 0; p < seq; ++p) {
      const int at = (start + p) % stride;
      for (int d = 0; d < hd; ++d) out[h * hd + d] += s[p] / total * v[(kvh * stride + at) * hd + d];
    }
  }
  return out;
}

struct AttentionCase {
  // Also becomes the last part of the test's name, so it must be unique within the suite and free
  // of spaces and punctuation such as dashes.
  const char* name;
  const char* kernel;  // attention_scratch variants (ring) or decoder_attention
  bool half;
  // Decides the library, the argument layout and whether the output shares the query buffer. Plain
  // cases leave `max_tokens` and `start` at 0, as neither is passed to their kernel.
  bool ring;
  int heads, kv_heads, head_dim, max_tokens, seq_len, start, threads;
};

class NativeAttention : public ::testing::TestWithParam<AttentionCase> {};

TEST_P(NativeAttention, MatchesReference) {
  const AttentionCase c = GetParam();
  // Distance in positions between two key/value heads. A ring reserves its full capacity per head
  // even when fewer positions are in use, as in the case with 3 of 10.
  const int stride = c.ring ? c.max_tokens : c.seq_len;
  const auto q = as_type(random_floats(c.heads * c.head_dim, 1, -2.0f, 2.0f), c.half);
  const auto k = as_type(random_floats(c.kv_heads * stride * c.head_dim, 2, -2.0f, 2.0f), c.half);
  const auto v = as_type(random_floats(c.kv_heads * stride * c.head_dim, 3), c.half);
  const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
  const bool parallel = std::string(c.kernel).find("parallel") != std::string::npos;
  KernelRun run(c.ring ? nk::kAttentionScratchLibrary
                       : (c.half ? nk::kDecoderAttentionF16Library : nk::kDecoderAttentionF32Library),
                c.kernel);
  bind_values(run, 0, q, c.half);
  bind_values(run, 1, k, c.half);
  bind_values(run, 2, v, c.half);
  if (c.ring) {
    // The host copy `q` is unaffected by the overwrite, so the reference can still be computed
    // from it after the run.
    run.alias(3, 0);  // the stages write the output over the queries
    const int ints[] = {c.heads, c.kv_heads, c.head_dim, c.max_tokens, c.seq_len};
    for (uint32_t i = 0; i < 5; ++i) run.i32(4 + i, ints[i]);
    run.f32(9, scale);
    run.i32(10, c.start);
  } else {
    // The plain kernels take no capacity, so the sequence length sits at index 7 and the scale at
    // 8, where the ring form has the capacity at 7 and the scale at 9.
    bind_values(run, 3, std::vector<float>(q.size(), 0.0f), c.half);
    const int ints[] = {c.heads, c.kv_heads, c.head_dim, c.seq_len};
    for (uint32_t i = 0; i < 4; ++i) run.i32(4 + i, ints[i]);
    run.f32(8, scale);
  }
  // One float per position for the scores, and for the parallel softmax one more per thread. The
  // long case therefore needs (300 + 128) * 4 = 1712 bytes.
  run.threadgroup(0, static_cast<size_t>(c.seq_len + (parallel ? c.threads : 0)) * 4);
  // One threadgroup handles one query head, and `threads` is the size of that group.
  ASSERT_TRUE(run.groups(c.heads, c.threads)) << run.error();
  const auto got = read(run, 3, q.size(), c.half);
  const auto ref =
      attention_ref(q, k, v, c.heads, c.kv_heads, c.head_dim, stride, c.seq_len, c.ring ? c.start : 0, scale);
  for (size_t i = 0; i < ref.size(); ++i) {
    EXPECT_NEAR(got[i], ref[i], c.half ? 3e-3 : 2e-6) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, NativeAttention,
    ::testing::Values(
        // A full ring from stored position 5: logical 0-7 are stored 5, 6, 7, 0, 1, 2, 3, 4.
        AttentionCase{"ring_f32", "mlx_parly_attention_scratch_f32_kernel", false, true, 4, 2, 16, 8, 8, 5, 16},
        AttentionCase{"ring_f16", "mlx_parly_attention_scratch_f16_kernel", true, true, 4, 2, 16, 8, 8, 5, 16},
        AttentionCase{"ring_f16_parallel", "mlx_parly_attention_scratch_f16_parallel_softmax_kernel", true, true, 4, 2,
                      16, 8, 8, 5, 16},
        AttentionCase{"partial_f32", "mlx_parly_attention_scratch_f32_kernel", false, true, 3, 3, 8, 10, 3, 0, 8},
        // 32 query heads over 8 key/value heads, and 6 over 4 (one query head per kv head, the
        // rest on the last).
        AttentionCase{"grouped_32_8", "mlx_parly_decoder_attention_f32_kernel", false, false, 32, 8, 8, 0, 5, 0, 8},
        AttentionCase{"grouped_6_4", "mlx_parly_decoder_attention_f32_kernel", false, false, 6, 4, 8, 0, 5, 0, 8},
        AttentionCase{"long_parallel", "mlx_parly_attention_scratch_f16_parallel_softmax_kernel", true, true, 2, 1, 128,
                      300, 300, 0, 128},
        AttentionCase{"decoder_f16", "mlx_parly_decoder_attention_f16_kernel", true, false, 8, 2, 32, 0, 7, 0, 32}),
    [](const auto& info) { return std::string(info.param.name); });

// One position: every query head gets the value row of its key/value head; equal scores give
// equal weights.
TEST(NativeAttentionCases, SinglePositionAndEqualScores) {
  const int heads = 8, kv_heads = 2, hd = 4;
  const auto v = random_floats(kv_heads * hd, 5);
  KernelRun one(nk::kDecoderAttentionF32Library, "mlx_parly_decoder_attention_f32_kernel");
  one.buffer(0, random_floats(heads * hd, 6));
  one.buffer(1, random_floats(kv_heads * hd, 7));
  one.buffer(2, v);
  one.buffer(3, std::vector<float>(heads * hd, 0.0f));
  const int ints[] = {heads, kv_heads, hd, 1};
  for (uint32_t i = 0; i < 4; ++i) one.i32(4 + i, ints[i]);
  // Any finite scale would do: the softmax of a single score is 1, which is why the output below
  // can be compared exactly with the value row.
  one.f32(8, 0.5f);
  one.threadgroup(0, 4);
  ASSERT_TRUE(one.groups(heads, hd)) << one.error();
  const auto out = one.read<float>(3, heads * hd);
  for (int h = 0; h < heads; ++h) {
    // 8 query heads over 2 key/value heads gives h / 4: heads 0 to 3 read row 0 and heads 4 to 7
    // read row 1.
    for (int d = 0; d < hd; ++d) EXPECT_EQ(out[h * hd + d], v[(h / 4) * hd + d]);
  }

  // Zero queries: all scores equal, weights 1/seq_len, the output the mean of the values.
  const int seq = 4;
  const auto vs = random_floats(seq * hd, 8);
  KernelRun eq(nk::kDecoderAttentionF32Library, "mlx_parly_decoder_attention_f32_kernel");
  eq.buffer(0, std::vector<float>(hd, 0.0f));
  // The keys are random on purpose, since a zero query makes every dot product 0 whatever they
  // hold.
  eq.buffer(1, random_floats(seq * hd, 9));
  eq.buffer(2, vs);
  eq.buffer(3, std::vector<float>(hd, 0.0f));
  const int ints2[] = {1, 1, hd, seq};
  for (uint32_t i = 0; i < 4; ++i) eq.i32(4 + i, ints2[i]);
  eq.f32(8, 1.0f);
  eq.threadgroup(0, seq * 4);
  ASSERT_TRUE(eq.groups(1, hd)) << eq.error();
  const auto mean = eq.read<float>(3, hd);
  for (int d = 0; d < hd; ++d) {
    double m = 0;
    for (int p = 0; p < seq; ++p) m += vs[p * hd + d];
    EXPECT_NEAR(mean[d], m / seq, 1e-6);
  }
}

TEST(NativeAttentionCases, RingStartOutsideCacheFails) {
  KernelRun run(nk::kAttentionScratchLibrary, "mlx_parly_attention_scratch_f32_kernel");
  run.buffer(0, std::vector<float>(4, 1.0f));
  run.buffer(1, std::vector<float>(16, 1.0f));
  run.buffer(2, std::vector<float>(16, 1.0f));
  run.buffer(3, std::vector<float>(4, 1.0f));
  // The cache has 4 positions and the start passed at index 10 is also 4, one past the last valid
  // value of 3.
  const int ints[] = {1, 1, 4, 4, 4};
  for (uint32_t i = 0; i < 5; ++i) run.i32(4 + i, ints[i]);
  run.f32(9, 1.0f);
  run.i32(10, 4);
  run.threadgroup(0, 16);
  EXPECT_FALSE(run.groups(1, 4));
}

// ---- argmax ----

struct ArgmaxCase {
  const char* name;
  std::vector<float> logits;
  int threads;
  int32_t index;
  float value;
};

class NativeArgmax : public ::testing::TestWithParam<ArgmaxCase> {};

TEST_P(NativeArgmax, TieRuleOfTheTree) {
  const ArgmaxCase& c = GetParam();
  KernelRun run(nk::kArgmaxLibrary, "mlx_parly_logits_argmax_f32_kernel");
  run.buffer(0, c.logits);
  // Starting from -1 makes a written index 0 distinguishable from a kernel that stored nothing,
  // which matters for the case whose expected index is 0.
  run.buffer(1, std::vector<int32_t>{-1});
  run.buffer(2, std::vector<float>{0.0f});
  run.i32(3, static_cast<int32_t>(c.logits.size()));
  // Two scratch areas with one 4-byte entry per thread, so that index and value can travel through
  // the tree together.
  run.threadgroup(0, c.threads * 4);
  run.threadgroup(1, c.threads * 4);
  ASSERT_TRUE(run.groups(1, c.threads)) << run.error();
  EXPECT_EQ(run.read<int32_t>(1, 1)[0], c.index);
  // The maximum is selected, not computed, so it must match exactly.
  EXPECT_EQ(run.read<float>(2, 1)[0], c.value);
}

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// In the case without a usable logit, a NaN fails every comparison and negative infinity is not
// above the lowest finite float. The result is then index 0 with that lowest float as the value,
// not one of the logits.
INSTANTIATE_TEST_SUITE_P(Kernels, NativeArgmax,
                         ::testing::Values(
                             // One thread scans in order and keeps the first maximum.
                             ArgmaxCase{"one_thread_first", {1.0f, 3.0f, 3.0f}, 1, 1, 3.0f},
                             // 256 threads: the tree keeps thread 2's entry over thread 1's on equal values.
                             ArgmaxCase{"tree_tie", {1.0f, 3.0f, 3.0f, 2.0f}, 256, 2, 3.0f},
                             ArgmaxCase{"nothing_above_lowest", {kNan, -kInf, kNan}, 4, 0, -3.402823466e+38f},
                             ArgmaxCase{"strided",
                                        [] {
                                          std::vector<float> v(131072, 0.0f);
                                          // 100000 = 390 * 256 + 160, so in a strided scan by 256
                                          // threads it falls to thread 160 after 390 earlier
                                          // steps. The smaller peak at 7 is the first element of
                                          // thread 7, so the larger one has to win in the tree and
                                          // bring its own index along.
                                          v[100000] = 5.0f;
                                          v[7] = 4.0f;
                                          return v;
                                        }(),
                                        256, 100000, 5.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
