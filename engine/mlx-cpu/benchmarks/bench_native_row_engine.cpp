// Speed of the native 4-bit row engine without the device or the pool: the group-64 float16 rows
// at the decode step's input widths, with the weights warm in cache (the arithmetic alone) and
// streamed from memory by one thread and by one thread per core (arithmetic plus what the cores
// can read together), and what laying out the input costs. Tells whether a slow projection is
// short of arithmetic or of memory. Run the one-thread figures pinned to a core:
// `taskset -c 14 bench_native_row_engine`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "native_kernels/registration.h"
#include "runtime/dtype.h"

namespace {

namespace nkd = parly::native_kernels::detail;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Bytes one row of `count` matrices of width `in_dim` reads: packed weights, scales and biases.
int64_t row_bytes(int64_t in_dim, int count) {
  return count * (in_dim / 2 + in_dim / 64 * 4);
}

// `count` matrices of `rows` rows read side by side (2: gate and up, as the gate/up kernel reads
// them), and the input.
struct Rows {
  int64_t in_dim;
  int64_t rows;
  int count;
  std::vector<uint8_t> bytes[2];
  std::vector<uint16_t> scales[2], biases[2];
  std::vector<uint16_t> x;

  Rows(int64_t width, int64_t n, int matrices) : in_dim(width), rows(n), count(matrices) {
    const int64_t groups = width / 64;
    uint32_t s = 12345;
    for (int i = 0; i < count; ++i) {
      bytes[i].resize(static_cast<size_t>(n * width / 2));
      for (auto& b : bytes[i]) {
        s = s * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(s >> 24);
      }
      scales[i].assign(static_cast<size_t>(n * groups), parly::mlxrt::f32_to_f16(1.0f / 1024));
      biases[i].assign(static_cast<size_t>(n * groups), parly::mlxrt::f32_to_f16(-1.0f / 2048));
    }
    x.resize(static_cast<size_t>(width));
    for (int64_t i = 0; i < width; ++i) {
      x[static_cast<size_t>(i)] = parly::mlxrt::f32_to_f16(static_cast<float>(i % 7) * 0.25f - 0.7f);
    }
  }
  int64_t weight_bytes(int64_t n) const { return n * row_bytes(in_dim, count); }

  // Rows [r0, r1) of every matrix, totals into `out` (count x (r1 - r0) values: threads sharing
  // the rows keep their own); calls of one key reuse the input's layout.
  void run(int64_t r0, int64_t r1, uint64_t key, float* out) const {
    nkd::Q4RowsRequest rq;
    rq.x = x.data();
    rq.half = true;
    rq.in_dim = in_dim;
    rq.group_size = 64;
    rq.chunk = 32;
    rq.matrices = count;
    for (int i = 0; i < count; ++i) {
      rq.m[i] = {bytes[i].data(), scales[i].data(), biases[i].data()};
      rq.totals[i] = out + i * (r1 - r0);
    }
    rq.row_begin = r0;
    rq.row_end = r1;
    rq.input_key = key;
    nkd::q4_rows(rq);
    benchmark::DoNotOptimize(out);
  }
};

// Keys of calls that must lay the input out afresh; 1 is the key of the calls that reuse it.
uint64_t fresh_key() {
  static uint64_t key = uint64_t{1} << 40;
  return ++key;
}

// range(0): input width, range(1): matrices, range(2): rows per call. A few dozen rows stay in
// the core's cache between calls.
void BM_RowEngineWarm(benchmark::State& state) {
  const int64_t n = state.range(2);
  const Rows rows(state.range(0), n, static_cast<int>(state.range(1)));
  std::vector<float> out(static_cast<size_t>(2 * n));
  for (auto _ : state) rows.run(0, n, 1, out.data());
  state.SetBytesProcessed(rows.weight_bytes(n) * state.iterations());
}

// range(0): input width, range(1): matrices. One warm row per call, the layout redone every call
// (Fresh) or kept from the call before (Kept): the difference is the layout's cost, which every
// pool thread pays once per call before its share of the rows.
void BM_LayoutFresh(benchmark::State& state) {
  const Rows rows(state.range(0), 1, static_cast<int>(state.range(1)));
  std::vector<float> out(2);
  for (auto _ : state) rows.run(0, 1, fresh_key(), out.data());
}

void BM_LayoutKept(benchmark::State& state) {
  const Rows rows(state.range(0), 1, static_cast<int>(state.range(1)));
  std::vector<float> out(2);
  for (auto _ : state) rows.run(0, 1, 1, out.data());
}

// range(0): input width, range(1): matrices, range(2): rows per call (48: a pool task's share of
// a 3072-row projection; 192: a thread's share of one call on 16 threads), walked through 256 MB
// of rows so every call reads its weights from memory. With a thread per core each starts at its
// own place in the rows, bytes_per_second is their sum per wall-clock second, and
// bytes_per_cpu_second what one thread reads per second of its own CPU time (time the machine
// takes the core away does not count).
void BM_RowEngineStreamed(benchmark::State& state) {
  const int64_t width = state.range(0);
  const int count = static_cast<int>(state.range(1));
  const int64_t share = state.range(2);
  const int64_t total = (int64_t{256} << 20) / row_bytes(width, count) / share * share;
  // Built once per shape, read by every thread.
  static std::vector<std::unique_ptr<Rows>> built;
  static std::mutex building;
  const Rows* shared = nullptr;
  {
    std::lock_guard lock(building);
    for (const auto& r : built) {
      if (r->in_dim == width && r->count == count && r->rows == total) shared = r.get();
    }
    if (shared == nullptr) {
      shared = built.emplace_back(std::make_unique<Rows>(width, total, count)).get();
    }
  }
  thread_local std::vector<float> totals;
  totals.resize(static_cast<size_t>(2 * share));
  const int64_t tasks = total / share;
  int64_t r = (tasks * state.thread_index() / state.threads()) * share;
  const double cpu_start = thread_cpu_seconds();
  for (auto _ : state) {
    shared->run(r, r + share, 1, totals.data());
    r = r + share >= total ? 0 : r + share;
  }
  const double cpu = thread_cpu_seconds() - cpu_start;
  const int64_t bytes = shared->weight_bytes(share) * state.iterations();
  state.SetBytesProcessed(bytes);
  state.counters["bytes_per_cpu_second"] =
      benchmark::Counter(static_cast<double>(bytes) / std::max(cpu, 1e-9), benchmark::Counter::kAvgThreads);
}

// The decode step's shapes: gate and up over the 3072-wide hidden state, the output projection
// over 4096 attention values, the down projection over the 9216-wide feed-forward.
void Shapes(benchmark::internal::Benchmark* b) {
  b->Args({3072, 2})->Args({4096, 1})->Args({9216, 1})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_RowEngineWarm)
    ->Args({3072, 1, 64})
    ->Args({3072, 2, 48})
    ->Args({4096, 1, 48})
    ->Args({9216, 1, 48})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayoutFresh)->Apply(Shapes);
BENCHMARK(BM_LayoutKept)->Apply(Shapes);
BENCHMARK(BM_RowEngineStreamed)
    ->Args({3072, 1, 48})
    ->Args({3072, 2, 192})
    ->Args({4096, 1, 192})
    ->Args({9216, 1, 192})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowEngineStreamed)
    ->Args({3072, 1, 48})
    ->Unit(benchmark::kMicrosecond)
    ->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
