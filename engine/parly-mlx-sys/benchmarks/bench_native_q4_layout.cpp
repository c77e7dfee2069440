// What the group-64 float16 rows spend laying out their input against what they spend on rows,
// one thread, at the decode step's three input widths. Every pool thread lays the input out once
// per call before its first rows, so the layout is paid once per thread and call while the rows
// are that thread's share of the call: about 192 rows of a 3072-row projection on 16 threads
// (the gate and up projections have 9216 rows, three times that share). Run pinned to one core:
// `taskset -c 14 bench_native_q4_layout`.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_fill.h"
#include "native_kernels/registration.h"
#include "runtime/dtype.h"

namespace {

namespace nkd = parly::native_kernels::detail;

struct Matrices {
  int64_t in_dim;
  int64_t rows;
  int count;  // 2: gate and up read side by side, as the gate/up kernel does
  std::vector<uint8_t> bytes[2];
  std::vector<uint16_t> scales[2], biases[2];
  std::vector<uint16_t> x;

  Matrices(int64_t width, int64_t n, int matrices) : in_dim(width), rows(n), count(matrices) {
    const int64_t groups = width / 64;
    for (int i = 0; i < count; ++i) {
      bytes[i].resize(static_cast<size_t>(n * width / 2));
      parly_bench::fill(bytes[i].data(), bytes[i].size(), 7 + i);
      scales[i].assign(static_cast<size_t>(n * groups), parly::mlxrt::f32_to_f16(1.0f / 1024));
      biases[i].assign(static_cast<size_t>(n * groups), parly::mlxrt::f32_to_f16(-1.0f / 2048));
    }
    x.resize(static_cast<size_t>(width));
    for (int64_t i = 0; i < width; ++i) {
      x[static_cast<size_t>(i)] =
          parly::mlxrt::f32_to_f16(static_cast<float>((i * 37) % 101 - 50) * 0.03125f);
    }
  }
  // Bytes one row of every matrix reads: packed weights, scales and biases.
  int64_t row_bytes() const { return count * (in_dim / 2 + in_dim / 64 * 4); }

  void run(int64_t r0, int64_t r1, uint64_t key, float* out) {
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

// range(0): input width, range(1): matrices. One warm row per call, the layout redone every call
// (Fresh) or kept from the call before (Kept): the difference is the layout's cost.
void BM_LayoutFresh(benchmark::State& state) {
  Matrices m(state.range(0), 1, static_cast<int>(state.range(1)));
  std::vector<float> out(2);
  for (auto _ : state) m.run(0, 1, fresh_key(), out.data());
}

void BM_LayoutKept(benchmark::State& state) {
  Matrices m(state.range(0), 1, static_cast<int>(state.range(1)));
  std::vector<float> out(2);
  for (auto _ : state) m.run(0, 1, 1, out.data());
}

// A thread's share of a 16-thread call, 192 rows, walked through 256 MB of rows so every call
// reads its weights from memory; the layout is kept, so this is the rows alone.
void BM_ShareStreamed(benchmark::State& state) {
  constexpr int64_t kShare = 192;
  const int64_t width = state.range(0);
  const int count = static_cast<int>(state.range(1));
  const int64_t per_row = count * (width / 2 + width / 64 * 4);
  const int64_t total = (int64_t{256} << 20) / per_row / kShare * kShare;
  Matrices m(width, total, count);
  std::vector<float> out(2 * kShare);
  int64_t r = 0;
  for (auto _ : state) {
    m.run(r, r + kShare, 1, out.data());
    r = r + kShare >= total ? 0 : r + kShare;
  }
  state.SetBytesProcessed(state.iterations() * kShare * m.row_bytes());
}

// The same rows over and over, 48 of them, so the weights stay in the core's cache: the
// arithmetic alone, per weight byte, to set beside the streamed rate.
void BM_RowsWarm(benchmark::State& state) {
  constexpr int64_t kRows = 48;
  Matrices m(state.range(0), kRows, static_cast<int>(state.range(1)));
  std::vector<float> out(2 * kRows);
  for (auto _ : state) m.run(0, kRows, 1, out.data());
  state.SetBytesProcessed(state.iterations() * kRows * m.row_bytes());
}

// The decode step's shapes: gate and up over the 3072-wide hidden state, the output projection
// over 4096 attention values, the down projection over the 9216-wide feed-forward.
void Shapes(benchmark::internal::Benchmark* b) {
  b->Args({3072, 2})->Args({4096, 1})->Args({9216, 1})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_LayoutFresh)->Apply(Shapes);
BENCHMARK(BM_LayoutKept)->Apply(Shapes);
BENCHMARK(BM_RowsWarm)->Apply(Shapes);
BENCHMARK(BM_ShareStreamed)->Apply(Shapes);

}  // namespace

BENCHMARK_MAIN();
