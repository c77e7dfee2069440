// Speed of the few-row quantised products the streaming encoder runs (a chunk of 4 or 8 encoder
// frames against each layer's weights) and of a longer whole-buffer chunk, at the encoder's real
// sizes: weight bytes read per second, to set beside the bandwidth the decode-step kernels reach.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_fill.h"
#include "kernels/quant.h"

namespace {

using namespace parly::mlxrt::kernels;

using parly_bench::fill;

// Args: activation rows m, reduction width k, output rows n.
void BM_Q4Rows(benchmark::State& state) {
  const int64_t m = state.range(0), k = state.range(1), n = state.range(2), group = 64;
  std::vector<uint32_t> packed(n * k / 8);
  std::vector<uint16_t> scales(n * k / group), biases(n * k / group);
  fill(packed.data(), packed.size() * 4, 1);
  for (auto& s : scales) s = 0x3C00;
  for (auto& b : biases) b = 0xBC00;
  std::vector<float> x(m * k, 0.5f), out(m * n);
  Q4Matrix w{packed.data(), scales.data(), biases.data(), ScaleType::BFloat16, n, k, group};
  for (auto _ : state) {
    q4_matmul_t(x.data(), m, w, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  const int64_t bytes = packed.size() * 4 + (scales.size() + biases.size()) * 2;
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_Fp8Rows(benchmark::State& state) {
  const int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  std::vector<uint8_t> elements(n * k), scales(n * k / 32, 120);
  fill(elements.data(), elements.size(), 2);
  for (auto& e : elements)
    if ((e & 0x7F) == 0x7F) e ^= 1;
  std::vector<float> x(m * k, 0.5f), out(m * n);
  Fp8Matrix w{elements.data(), scales.data(), n, k};
  for (auto _ : state) {
    fp8_matmul_t(x.data(), m, w, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(elements.size() + scales.size()));
}

// The encoder layer's shapes: q/k/v (1280 -> 2048), the output projection (2048 -> 1280), the gate
// and up halves (1280 -> 5120), the down projection (5120 -> 1280), for a streaming chunk of 4 and
// 8 frames, a 64-frame block and the whole buffer of a 30 s recording.
void EncoderSizes(benchmark::internal::Benchmark* b) {
  for (const int64_t m : {4, 8, 64, 1504}) {
    b->Args({m, 1280, 2048})->Args({m, 2048, 1280})->Args({m, 1280, 5120})->Args({m, 5120, 1280});
  }
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// The decoder's q projection (3072 -> 4096) for a prefill of 16 and 64 rows: wide enough, with
// enough rows, for the reduction to run in chunks.
void PrefillSizes(benchmark::internal::Benchmark* b) {
  for (const int64_t m : {16, 64}) b->Args({m, 3072, 4096});
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Q4Rows)->Apply(EncoderSizes);
BENCHMARK(BM_Q4Rows)->Apply(PrefillSizes);
BENCHMARK(BM_Fp8Rows)->Apply(EncoderSizes);

}  // namespace

BENCHMARK_MAIN();
