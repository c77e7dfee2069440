// Speed of the decode-step kernels at the decoder's real sizes: the 4-bit and MXFP8
// matrix-vector products (bytes of weights read per second) next to what the memory can deliver
// when every core reads a 2 GiB buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_fill.h"
#include "kernels/quant.h"
#include "kernels/thread_pool.h"

namespace {

using namespace parly::mlxrt::kernels;

using parly_bench::fill;

void BM_Q4Matvec(benchmark::State& state) {
  const int64_t k = state.range(0), n = state.range(1), group = 64;
  std::vector<uint32_t> packed(n * k / 8);
  std::vector<uint16_t> scales(n * k / group), biases(n * k / group);
  fill(packed.data(), packed.size() * 4, 1);
  for (auto& s : scales) s = 0x3C00;  // small bf16 values keep the sums finite
  for (auto& b : biases) b = 0xBC00;
  std::vector<float> x(k, 0.5f), out(n);
  Q4Matrix w{packed.data(), scales.data(), biases.data(), ScaleType::BFloat16, n, k, group};
  for (auto _ : state) {
    q4_matmul_t(x.data(), 1, w, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  const int64_t bytes = packed.size() * 4 + (scales.size() + biases.size()) * 2;
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_Fp8Matvec(benchmark::State& state) {
  const int64_t k = state.range(0), n = state.range(1);
  std::vector<uint8_t> elements(n * k), scales(n * k / 32, 120);
  fill(elements.data(), elements.size(), 2);
  for (auto& e : elements)
    if ((e & 0x7F) == 0x7F) e ^= 1;
  std::vector<float> x(k, 0.5f), out(n);
  Fp8Matrix w{elements.data(), scales.data(), n, k};
  for (auto _ : state) {
    fp8_matmul_t(x.data(), 1, w, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(elements.size() + scales.size()));
}

// All cores of the runtime's pool summing a 2 GiB buffer: the ceiling for the products above.
void BM_ReadBandwidth(benchmark::State& state) {
  const size_t bytes = size_t{2} << 30;
  const size_t words = bytes / 8;
  std::vector<uint64_t> buf(words);
  parallel_for_range(words, 1 << 20, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) buf[i] = i * 0x9E3779B97F4A7C15ull;
  });
  constexpr size_t kChunk = size_t{1} << 21;  // words per task (16 MiB)
  const size_t tasks = (words + kChunk - 1) / kChunk;
  std::vector<uint64_t> sums(tasks);
  for (auto _ : state) {
    parallel_for(tasks, [&](size_t t) {
      const uint64_t* p = buf.data() + t * kChunk;
      const size_t n = std::min(kChunk, words - t * kChunk);
      uint64_t a = 0, b = 0, c = 0, d = 0;
      for (size_t i = 0; i + 4 <= n; i += 4) {
        a += p[i];
        b += p[i + 1];
        c += p[i + 2];
        d += p[i + 3];
      }
      sums[t] = a + b + c + d;
    });
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void DecoderSizes(benchmark::internal::Benchmark* b) {
  b->Args({3072, 9216})->Args({9216, 3072})->Args({3072, 131072})->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Q4Matvec)->Apply(DecoderSizes);
BENCHMARK(BM_Fp8Matvec)->Apply(DecoderSizes);
BENCHMARK(BM_ReadBandwidth)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
