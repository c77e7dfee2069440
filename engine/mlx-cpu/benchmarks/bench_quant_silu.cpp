// The feed-forward's down projection: the activation silu(gate) * up as a pass of its own (over
// the pool, as the element-wise operation runs it) followed by the product, against the product
// that applies the activation while it prepares its input. The difference is one pool dispatch
// and one array written and read again per layer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_fill.h"
#include "kernels/quant.h"
#include "kernels/silu.h"
#include "kernels/thread_pool.h"

namespace {

using namespace parly::mlxrt::kernels;

using parly_bench::fill;

struct Shape {
  int64_t k;     // the feed-forward's hidden width
  int64_t rows;  // the model width
};
const Shape kShapes[] = {
    {5120, 1280},  // encoder w2
    {9216, 3072},  // decoder w2
};

constexpr std::size_t kActivationGrain = 1024;  // the element-wise operation's grain

struct Inputs {
  std::vector<uint32_t> packed;
  std::vector<uint16_t> scales, biases;
  std::vector<uint8_t> elements, e8m0;
  std::vector<float> gate, up, activated, out;
  Q4Matrix q4;
  Fp8Matrix fp8;
  Inputs(const Shape& s, int64_t m) {
    const int64_t group = 64;
    packed.resize(s.rows * s.k / 8);
    fill(packed.data(), packed.size() * 4, 3);
    scales.assign(s.rows * s.k / group, 0x3C00);
    biases.assign(s.rows * s.k / group, 0xBC00);
    q4 = {packed.data(), scales.data(), biases.data(), ScaleType::BFloat16, s.rows, s.k, group};
    elements.resize(s.rows * s.k);
    fill(elements.data(), elements.size(), 5);
    for (auto& e : elements)
      if ((e & 0x7F) == 0x7F) e ^= 1;
    e8m0.assign(s.rows * s.k / 32, 120);
    fp8 = {elements.data(), e8m0.data(), s.rows, s.k};
    gate.resize(m * s.k);
    up.resize(m * s.k);
    for (int64_t i = 0; i < m * s.k; ++i) {
      gate[i] = static_cast<float>(i % 97) * 0.05f - 2.0f;
      up[i] = static_cast<float>(i % 89) * 0.01f - 0.4f;
    }
    activated.resize(m * s.k);
    out.resize(m * s.rows);
  }
  void activate() {
    parallel_for_range(gate.size(), kActivationGrain, [&](std::size_t b, std::size_t e) {
      silu_multiply_f32(gate.data() + b, up.data() + b, static_cast<int64_t>(e - b), activated.data() + b);
    });
  }
};

// Args: shape index, activation rows m, activation inside the product (1) or a pass first (0).
void BM_Q4Silu(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const int64_t m = state.range(1);
  Inputs in(shape, m);
  for (auto _ : state) {
    if (state.range(2) != 0) {
      q4_matmul_t_silu(in.gate.data(), in.up.data(), m, in.q4, nullptr, in.out.data());
    } else {
      in.activate();
      q4_matmul_t(in.activated.data(), m, in.q4, in.out.data());
    }
    benchmark::ClobberMemory();
  }
}

void BM_Fp8Silu(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const int64_t m = state.range(1);
  Inputs in(shape, m);
  for (auto _ : state) {
    if (state.range(2) != 0) {
      fp8_matmul_t_silu(in.gate.data(), in.up.data(), m, in.fp8, nullptr, in.out.data());
    } else {
      in.activate();
      fp8_matmul_t(in.activated.data(), m, in.fp8, in.out.data());
    }
    benchmark::ClobberMemory();
  }
}

void Layers(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "m", "inside"});
  for (int64_t shape = 0; shape < 2; ++shape) {
    for (const int64_t m : {1, 8, 32}) b->Args({shape, m, 0})->Args({shape, m, 1});
  }
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Q4Silu)->Apply(Layers);
BENCHMARK(BM_Fp8Silu)->Apply(Layers);

}  // namespace

BENCHMARK_MAIN();
