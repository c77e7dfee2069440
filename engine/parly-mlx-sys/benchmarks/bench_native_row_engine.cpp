// Speed of the native 4-bit row engine without the device or the pool: the group-64 rows of a
// 3072-wide projection, once with the weights warm in cache (the arithmetic alone) and once
// streamed from memory by one thread and by one thread per core (arithmetic plus what the cores
// can read together). Tells whether a slow projection is short of arithmetic or of memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "native_kernels/registration.h"
#include "runtime/dtype.h"

namespace {

namespace nkd = parly::native_kernels::detail;

constexpr int64_t kIn = 3072;
constexpr int64_t kRowBytes = kIn / 2;
constexpr int64_t kGroups = kIn / 64;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Rows {
  int64_t rows;
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> scales, biases, x;
  std::vector<float> totals;

  explicit Rows(int64_t n)
      : rows(n),
        bytes(static_cast<size_t>(n * kRowBytes)),
        scales(static_cast<size_t>(n * kGroups), parly::mlxrt::f32_to_f16(1.0f / 1024)),
        biases(static_cast<size_t>(n * kGroups), parly::mlxrt::f32_to_f16(-1.0f / 2048)),
        x(static_cast<size_t>(kIn)),
        totals(static_cast<size_t>(n)) {
    uint32_t s = 12345;
    for (auto& b : bytes) {
      s = s * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(s >> 24);
    }
    for (int64_t i = 0; i < kIn; ++i) {
      x[static_cast<size_t>(i)] = parly::mlxrt::f32_to_f16(static_cast<float>(i % 7) * 0.25f - 0.7f);
    }
  }
  size_t weight_bytes(int64_t n) const { return static_cast<size_t>(n * (kRowBytes + kGroups * 4)); }
  void run(int64_t r0, int64_t r1) { run(r0, r1, totals.data()); }
  // Totals into `out` (r1 - r0 values): threads sharing the rows keep their own.
  void run(int64_t r0, int64_t r1, float* out) {
    nkd::Q4RowsRequest rq;
    rq.x = x.data();
    rq.half = true;
    rq.in_dim = kIn;
    rq.group_size = 64;
    rq.chunk = 32;
    rq.m[0] = {bytes.data(), scales.data(), biases.data()};
    rq.row_begin = r0;
    rq.row_end = r1;
    rq.totals[0] = out;
    nkd::q4_rows(rq);
    benchmark::DoNotOptimize(out);
  }
};

// range(0): rows per call. 64 rows (about 400 KB) stay in the core's cache between calls.
void BM_RowEngineWarm(benchmark::State& state) {
  const int64_t n = state.range(0);
  Rows rows(n);
  for (auto _ : state) rows.run(0, n);
  state.SetBytesProcessed(static_cast<int64_t>(rows.weight_bytes(n)) * state.iterations());
}

// 48 rows per call (a pool task's share of a 3072-row projection) walked through 256 MB of rows,
// so every call reads its weights from memory. With a thread per core each starts at its own
// place in the rows, bytes_per_second is their sum per wall-clock second, and
// bytes_per_cpu_second what one thread reads per second of its own CPU time (time the machine
// takes the core away does not count).
void BM_RowEngineStreamed(benchmark::State& state) {
  constexpr int64_t kTask = 48;
  const int64_t total = (int64_t{256} << 20) / (kRowBytes + kGroups * 4) / kTask * kTask;
  static Rows shared(total);  // built once, read by every thread
  thread_local std::vector<float> totals;
  totals.resize(kTask);
  const int64_t tasks = total / kTask;
  int64_t r = (tasks * state.thread_index() / state.threads()) * kTask;
  const double cpu_start = thread_cpu_seconds();
  for (auto _ : state) {
    shared.run(r, r + kTask, totals.data());
    r = r + kTask >= total ? 0 : r + kTask;
  }
  const double cpu = thread_cpu_seconds() - cpu_start;
  const auto bytes = static_cast<int64_t>(shared.weight_bytes(kTask)) * state.iterations();
  state.SetBytesProcessed(bytes);
  state.counters["bytes_per_cpu_second"] = benchmark::Counter(
      static_cast<double>(bytes) / std::max(cpu, 1e-9), benchmark::Counter::kAvgThreads);
}

BENCHMARK(BM_RowEngineWarm)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowEngineStreamed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowEngineStreamed)
    ->Unit(benchmark::kMicrosecond)
    ->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
