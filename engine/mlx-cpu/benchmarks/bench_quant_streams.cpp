// The quantised products as the model meets them: each call reads a different matrix out of a
// set far larger than the last-level cache, as a decoder step or an encoder chunk does, with the
// row counts of a one-token step (1), an encoder chunk (8), a prefill (39) and a long batch. Also
// the cost of one dispatch on the thread pool, empty or with tasks of a known length, which every
// operation pays.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench_fill.h"
#include "kernels/quant.h"
#include "kernels/thread_pool.h"

namespace {

using namespace parly::mlxrt::kernels;

using parly_bench::fill;

constexpr size_t kSetBytes = size_t{768} << 20;  // well past the last-level cache

struct Q4Set {
  std::vector<std::vector<uint32_t>> packed;
  std::vector<std::vector<uint16_t>> scales, biases;
  std::vector<Q4Matrix> mats;
  int64_t bytes_each = 0;
};

const Q4Set& q4_set(int64_t k, int64_t n) {
  static std::vector<std::pair<std::pair<int64_t, int64_t>, std::unique_ptr<Q4Set>>> sets;
  for (auto& [key, set] : sets)
    if (key == std::pair{k, n}) return *set;
  auto set = std::make_unique<Q4Set>();
  const int64_t group = 64;
  set->bytes_each = n * k / 2 + 2 * (n * k / group) * 2;
  const size_t count = std::max<size_t>(2, kSetBytes / static_cast<size_t>(set->bytes_each));
  for (size_t i = 0; i < count; ++i) {
    set->packed.emplace_back(n * k / 8);
    set->scales.emplace_back(n * k / group, uint16_t{0x3C00});
    set->biases.emplace_back(n * k / group, uint16_t{0xBC00});
    fill(set->packed.back().data(), set->packed.back().size() * 4, static_cast<uint32_t>(i + 1));
  }
  for (size_t i = 0; i < count; ++i) {
    set->mats.push_back(Q4Matrix{set->packed[i].data(), set->scales[i].data(), set->biases[i].data(),
                                 ScaleType::BFloat16, n, k, group});
  }
  sets.emplace_back(std::pair{k, n}, std::move(set));
  return *sets.back().second;
}

struct Fp8Set {
  std::vector<std::vector<uint8_t>> elements, scales;
  std::vector<Fp8Matrix> mats;
  int64_t bytes_each = 0;
};

const Fp8Set& fp8_set(int64_t k, int64_t n) {
  static std::vector<std::pair<std::pair<int64_t, int64_t>, std::unique_ptr<Fp8Set>>> sets;
  for (auto& [key, set] : sets)
    if (key == std::pair{k, n}) return *set;
  auto set = std::make_unique<Fp8Set>();
  set->bytes_each = n * k + n * k / 32;
  const size_t count = std::max<size_t>(2, kSetBytes / static_cast<size_t>(set->bytes_each));
  for (size_t i = 0; i < count; ++i) {
    set->elements.emplace_back(n * k);
    set->scales.emplace_back(n * k / 32, uint8_t{120});
    fill(set->elements.back().data(), set->elements.back().size(), static_cast<uint32_t>(i + 7));
    for (auto& e : set->elements.back())
      if ((e & 0x7F) == 0x7F) e ^= 1;
  }
  for (size_t i = 0; i < count; ++i) {
    set->mats.push_back(Fp8Matrix{set->elements[i].data(), set->scales[i].data(), n, k});
  }
  sets.emplace_back(std::pair{k, n}, std::move(set));
  return *sets.back().second;
}

// Args: k, n, m.
void BM_Q4Streamed(benchmark::State& state) {
  const int64_t k = state.range(0), n = state.range(1), m = state.range(2);
  const Q4Set& set = q4_set(k, n);
  std::vector<float> x(static_cast<size_t>(m * k), 0.25f), out(static_cast<size_t>(m * n));
  size_t i = 0;
  for (auto _ : state) {
    q4_matmul_t(x.data(), m, set.mats[i], out.data());
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) % set.mats.size();
  }
  state.SetBytesProcessed(state.iterations() * set.bytes_each);
  state.counters["GFLOPS"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2.0 * m * n * k * 1e-9, benchmark::Counter::kIsRate);
}

void BM_Fp8Streamed(benchmark::State& state) {
  const int64_t k = state.range(0), n = state.range(1), m = state.range(2);
  const Fp8Set& set = fp8_set(k, n);
  std::vector<float> x(static_cast<size_t>(m * k), 0.25f), out(static_cast<size_t>(m * n));
  size_t i = 0;
  for (auto _ : state) {
    fp8_matmul_t(x.data(), m, set.mats[i], out.data());
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) % set.mats.size();
  }
  state.SetBytesProcessed(state.iterations() * set.bytes_each);
  state.counters["GFLOPS"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2.0 * m * n * k * 1e-9, benchmark::Counter::kIsRate);
}

// Jobs whose tasks each take a known time (args: tasks, nanoseconds per task): what a dispatch adds
// beyond the work when the tasks are real, wake-up, a late thread's share taken over and the end
// of the job included.
void BM_TimedDispatch(benchmark::State& state) {
  const size_t tasks = static_cast<size_t>(state.range(0));
  const auto each = std::chrono::nanoseconds(state.range(1));
  for (auto _ : state) {
    parallel_for(tasks, [&](size_t) {
      const auto until = std::chrono::steady_clock::now() + each;
      while (std::chrono::steady_clock::now() < until) {
      }
    });
  }
  const double width = static_cast<double>(global_pool().width());
  state.counters["ideal_us"] =
      std::ceil(static_cast<double>(tasks) / width) * static_cast<double>(state.range(1)) * 1e-3;
}

void BM_EmptyDispatch(benchmark::State& state) {
  const size_t tasks = static_cast<size_t>(state.range(0));
  std::vector<uint64_t> sink(tasks * 8);
  for (auto _ : state) {
    parallel_for(tasks, [&](size_t t) { sink[t * 8] += 1; });
  }
  benchmark::DoNotOptimize(sink.data());
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (int64_t m : {1, 8, 16, 39, 512}) {
    b->Args({3072, 9216, m})->Args({9216, 3072, m})->Args({1280, 5120, m})->Args({5120, 1280, m});
  }
  b->Args({3072, 131072, 1});
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Q4Streamed)->Apply(Shapes);
BENCHMARK(BM_Fp8Streamed)->Apply(Shapes);
BENCHMARK(BM_TimedDispatch)
    ->Args({16, 10000})
    ->Args({64, 2500})
    ->Args({96, 2500})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyDispatch)->Arg(16)->Arg(96)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
