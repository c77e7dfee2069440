// One input through several quantised matrices: one call per matrix against one call for all of
// them (one pool dispatch, one preparation of the input), at the real model's layer shapes. The
// difference is the joins and preparations saved; weight bytes read per second are reported.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "bench_fill.h"
#include "kernels/quant.h"

namespace {

using namespace parly::mlxrt::kernels;

using parly_bench::fill;

// The layer shapes (input width k; output rows of each matrix that shares the input).
struct Shape {
  int64_t k;
  std::vector<int64_t> rows;
};
const Shape kShapes[] = {
    {1280, {2048, 2048, 2048}},  // encoder q, k, v
    {1280, {5120, 5120}},        // encoder gate, up
    {3072, {4096, 1024, 1024}},  // decoder q, k, v
    {3072, {9216, 9216}},        // decoder gate, up
};

struct Q4Set {
  std::vector<std::vector<uint32_t>> packed;
  std::vector<std::vector<uint16_t>> scales, biases;
  std::vector<Q4Matrix> ws;
  std::vector<std::vector<float>> outs;
  std::vector<float*> out_ptrs;
  int64_t bytes = 0;
  Q4Set(const Shape& shape, int64_t m) {
    const int64_t group = 64, k = shape.k;
    const size_t n = shape.rows.size();
    packed.resize(n), scales.resize(n), biases.resize(n), outs.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const int64_t rows = shape.rows[i];
      packed[i].resize(rows * k / 8);
      fill(packed[i].data(), packed[i].size() * 4, 1 + static_cast<uint32_t>(i));
      scales[i].assign(rows * k / group, 0x3C00);
      biases[i].assign(rows * k / group, 0xBC00);
      ws.push_back({packed[i].data(), scales[i].data(), biases[i].data(), ScaleType::BFloat16, rows, k, group});
      outs[i].resize(m * rows);
      out_ptrs.push_back(outs[i].data());
      bytes += static_cast<int64_t>(packed[i].size() * 4 + (scales[i].size() + biases[i].size()) * 2);
    }
  }
};

struct Fp8Set {
  std::vector<std::vector<uint8_t>> elements, scales;
  std::vector<Fp8Matrix> ws;
  std::vector<std::vector<float>> outs;
  std::vector<float*> out_ptrs;
  int64_t bytes = 0;
  Fp8Set(const Shape& shape, int64_t m) {
    const int64_t k = shape.k;
    const size_t n = shape.rows.size();
    elements.resize(n), scales.resize(n), outs.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const int64_t rows = shape.rows[i];
      elements[i].resize(rows * k);
      fill(elements[i].data(), elements[i].size(), 7 + static_cast<uint32_t>(i));
      for (auto& e : elements[i])
        if ((e & 0x7F) == 0x7F) e ^= 1;
      scales[i].assign(rows * k / 32, 120);
      ws.push_back({elements[i].data(), scales[i].data(), rows, k});
      outs[i].resize(m * rows);
      out_ptrs.push_back(outs[i].data());
      bytes += static_cast<int64_t>(elements[i].size() + scales[i].size());
    }
  }
};

// Args: shape index, activation rows m, together (1) or one call per matrix (0).
void BM_Q4Many(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const int64_t m = state.range(1);
  const bool together = state.range(2) != 0;
  Q4Set set(shape, m);
  std::vector<float> x(m * shape.k, 0.5f);
  for (auto _ : state) {
    if (together) {
      q4_matmul_t_many(x.data(), m, set.ws, set.out_ptrs);
    } else {
      for (size_t i = 0; i < set.ws.size(); ++i) q4_matmul_t(x.data(), m, set.ws[i], set.out_ptrs[i]);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * set.bytes);
}

void BM_Fp8Many(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const int64_t m = state.range(1);
  const bool together = state.range(2) != 0;
  Fp8Set set(shape, m);
  std::vector<float> x(m * shape.k, 0.5f);
  for (auto _ : state) {
    if (together) {
      fp8_matmul_t_many(x.data(), m, set.ws, set.out_ptrs);
    } else {
      for (size_t i = 0; i < set.ws.size(); ++i) fp8_matmul_t(x.data(), m, set.ws[i], set.out_ptrs[i]);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * set.bytes);
}

void Layers(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "m", "together"});
  for (int64_t shape = 0; shape < 4; ++shape) {
    for (const int64_t m : {1, 4}) {
      b->Args({shape, m, 0})->Args({shape, m, 1});
    }
  }
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Q4Many)->Apply(Layers);
BENCHMARK(BM_Fp8Many)->Apply(Layers);

}  // namespace

BENCHMARK_MAIN();
