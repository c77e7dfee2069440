// The matrix-vector side of one decoder step at the real model's size: every projection of every
// layer (query, key, value, output, gate, up, down) and the tied output head, each a one-row
// 4-bit product over its own matrix, back to back as the engine issues them. Next to it, the same
// bytes read plainly, once matrix by matrix (one dispatch each, as the products) and once as a
// single job: the gap between the three is the cost of the kernels and of the dispatches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench_fill.h"
#include "kernels/quant.h"
#include "kernels/thread_pool.h"

namespace {

using namespace parly::mlxrt::kernels;

constexpr int64_t kDim = 3072;
constexpr int64_t kHidden = 9216;
constexpr int64_t kQueryDim = 4096;  // 32 heads of 128
constexpr int64_t kKvDim = 1024;     // 8 heads of 128
constexpr int64_t kVocab = 131072;
constexpr int64_t kGroup = 64;

using parly_bench::fill;

struct Matrix {
  std::vector<uint32_t> packed;
  std::vector<uint16_t> scales, biases;  // bf16
  Q4Matrix q;
  int64_t bytes() const { return static_cast<int64_t>(packed.size() * 4 + (scales.size() + biases.size()) * 2); }
};

// The step's matrices in the order one step reads them; built once per layer count.
struct Step {
  std::vector<std::unique_ptr<Matrix>> matrices;
  int64_t bytes = 0;
};

const Step& step_of(int64_t layers) {
  static std::vector<std::pair<int64_t, std::unique_ptr<Step>>> built;
  for (auto& [n, step] : built)
    if (n == layers) return *step;
  auto step = std::make_unique<Step>();
  const std::pair<int64_t, int64_t> shapes[] = {{kDim, kQueryDim}, {kDim, kKvDim},  {kDim, kKvDim}, {kQueryDim, kDim},
                                                {kDim, kHidden},   {kDim, kHidden}, {kHidden, kDim}};
  uint32_t seed = 1;
  auto add = [&](int64_t k, int64_t n) {
    auto m = std::make_unique<Matrix>();
    m->packed.resize(static_cast<size_t>(n * k / 8));
    m->scales.assign(static_cast<size_t>(n * k / kGroup), uint16_t{0x3C00});  // small values: finite sums
    m->biases.assign(static_cast<size_t>(n * k / kGroup), uint16_t{0xBC00});
    fill(m->packed.data(), m->packed.size() * 4, seed++);
    m->q = Q4Matrix{m->packed.data(), m->scales.data(), m->biases.data(), ScaleType::BFloat16, n, k, kGroup};
    step->bytes += m->bytes();
    step->matrices.push_back(std::move(m));
  };
  for (int64_t l = 0; l < layers; ++l)
    for (auto [k, n] : shapes) add(k, n);
  add(kDim, kVocab);
  built.emplace_back(layers, std::move(step));
  return *built.back().second;
}

// Arg: decoder layers (26 in the real model; fewer for a quick look).
void BM_DecoderStepProducts(benchmark::State& state) {
  const Step& step = step_of(state.range(0));
  std::vector<float> x(static_cast<size_t>(kHidden), 0.25f), out(static_cast<size_t>(kVocab));
  for (auto _ : state) {
    for (const auto& m : step.matrices) q4_matmul_t(x.data(), 1, m->q, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * step.bytes);
}

uint64_t sum_words(const uint32_t* p, size_t begin, size_t end) {
  uint64_t a = 0, b = 0, c = 0, d = 0;
  size_t i = begin;
  for (; i + 4 <= end; i += 4) {
    a += p[i];
    b += p[i + 1];
    c += p[i + 2];
    d += p[i + 3];
  }
  for (; i < end; ++i) a += p[i];
  return a + b + c + d;
}

// A matrix's three arrays as 32-bit words (scale and bias counts are even for these shapes).
struct Words {
  const uint32_t* p;
  size_t n;
};
std::vector<Words> words_of(const Matrix& m) {
  return {{m.packed.data(), m.packed.size()},
          {reinterpret_cast<const uint32_t*>(m.scales.data()), m.scales.size() / 2},
          {reinterpret_cast<const uint32_t*>(m.biases.data()), m.biases.size() / 2}};
}

// Every byte of every matrix read plainly, one dispatch per matrix.
void BM_DecoderStepReadPerMatrix(benchmark::State& state) {
  const Step& step = step_of(state.range(0));
  std::vector<uint64_t> sums(64 * 16);
  for (auto _ : state) {
    for (const auto& m : step.matrices) {
      const std::vector<Words> parts = words_of(*m);
      const size_t total = parts[0].n + parts[1].n + parts[2].n;
      parallel_for_range(total, 4096, [&](size_t b, size_t e) {
        uint64_t s = 0;
        size_t base = 0;
        for (const Words& w : parts) {
          const size_t lo = std::max(b, base), hi = std::min(e, base + w.n);
          if (lo < hi) s += sum_words(w.p, lo - base, hi - base);
          base += w.n;
        }
        __atomic_fetch_add(&sums[(b % 16) * 64], s, __ATOMIC_RELAXED);
      });
    }
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetBytesProcessed(state.iterations() * step.bytes);
}

// The same bytes as one job of large tasks: the floor the bandwidth sets.
void BM_DecoderStepReadOneJob(benchmark::State& state) {
  const Step& step = step_of(state.range(0));
  std::vector<Words> pieces;
  constexpr size_t kWords = size_t{1} << 20;  // 4 MiB per task
  for (const auto& m : step.matrices)
    for (const Words& w : words_of(*m))
      for (size_t at = 0; at < w.n; at += kWords) pieces.push_back({w.p + at, std::min(kWords, w.n - at)});
  std::vector<uint64_t> sums(pieces.size());
  for (auto _ : state) {
    parallel_for(pieces.size(), [&](size_t t) { sums[t] = sum_words(pieces[t].p, 0, pieces[t].n); });
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetBytesProcessed(state.iterations() * step.bytes);
}

BENCHMARK(BM_DecoderStepProducts)->Arg(26)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderStepReadPerMatrix)->Arg(26)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderStepReadOneJob)->Arg(26)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
