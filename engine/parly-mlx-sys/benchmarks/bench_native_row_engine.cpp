// Speed of the native 4-bit row engine on one core, without the device or the pool: the group-64
// rows of a 3072-wide projection, once with the weights warm in cache (the arithmetic alone) and
// once streamed from memory (arithmetic plus the core's own read rate). Tells whether a slow
// projection is short of arithmetic or of memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "native_kernels/registration.h"
#include "runtime/dtype.h"

namespace {

namespace nkd = parly::native_kernels::detail;

constexpr int64_t kIn = 3072;
constexpr int64_t kRowBytes = kIn / 2;
constexpr int64_t kGroups = kIn / 64;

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
  void run(int64_t r0, int64_t r1) {
    nkd::Q4RowsRequest rq;
    rq.x = x.data();
    rq.half = true;
    rq.in_dim = kIn;
    rq.group_size = 64;
    rq.chunk = 32;
    rq.m[0] = {bytes.data(), scales.data(), biases.data()};
    rq.row_begin = r0;
    rq.row_end = r1;
    rq.totals[0] = totals.data();
    nkd::q4_rows(rq);
    benchmark::DoNotOptimize(totals.data());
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
// so every call reads its weights from memory.
void BM_RowEngineStreamed(benchmark::State& state) {
  constexpr int64_t kTask = 48;
  const int64_t total = (int64_t{256} << 20) / (kRowBytes + kGroups * 4) / kTask * kTask;
  Rows rows(total);
  int64_t r = 0;
  for (auto _ : state) {
    rows.run(r, r + kTask);
    r = r + kTask >= total ? 0 : r + kTask;
  }
  state.SetBytesProcessed(static_cast<int64_t>(rows.weight_bytes(kTask)) * state.iterations());
}

BENCHMARK(BM_RowEngineWarm)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowEngineStreamed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
