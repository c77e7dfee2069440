// Speed of the native decoder's group-64 matrix kernels at the decoder's real sizes (width 3072,
// 32 query and 8 key/value heads of 128, feed-forward 9216, vocabulary 131072), dispatched
// through the device as the session does, in bytes of weights per second and as a share of the
// read bandwidth measured here by every core summing a 2 GiB buffer, and per second of CPU time
// spent by the whole process (what the cores pay for those bytes, whatever the machine's load).
// Each iteration reads another copy of the weights, so they come from memory as in a real decode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "device/device.h"
#include "kernels/thread_pool.h"
#include "native_kernels/native_kernels.h"
#include "runtime/dtype.h"

namespace {

using namespace parly::mlxrt::kernels;
namespace nk = parly::native_kernels;

constexpr int64_t kHidden = 3072;
constexpr int64_t kHeadDim = 128;
constexpr int64_t kQRows = 32 * kHeadDim;
constexpr int64_t kKvRows = 8 * kHeadDim;
constexpr int64_t kFfn = 9216;
constexpr int64_t kVocab = 131072;
constexpr size_t kPoolBytes = size_t{384} << 20;  // weights cycled through per benchmark

double g_bandwidth = 0.0;  // bytes per second, from BM_ReadBandwidth

void fill(void* p, size_t bytes, uint32_t seed) {
  parallel_for_range(bytes, size_t{1} << 22, [&](size_t b, size_t e) {
    auto* out = static_cast<uint8_t*>(p);
    uint32_t s = static_cast<uint32_t>(b) * 2654435761u + seed;
    for (size_t i = b; i < e; ++i) {
      s = s * 1664525u + 1013904223u;
      out[i] = static_cast<uint8_t>(s >> 24);
    }
  });
}

device::Buffer make_buffer(size_t bytes) {
  auto b = device::system_default_device().new_buffer(bytes);
  if (!b) std::abort();
  return *b;
}

device::Buffer half_buffer(size_t count, float value) {
  device::Buffer b = make_buffer(count * 2);
  const uint16_t h = parly::mlxrt::f32_to_f16(value);
  auto* p = static_cast<uint16_t*>(b.contents());
  std::fill(p, p + count, h);
  return b;
}

// `copies` copies of one rows x in matrix (packed bytes, half scales and biases) side by side.
struct MatrixPool {
  int64_t rows = 0;
  int64_t in = 0;
  int copies = 1;
  device::Buffer w, scales, biases;

  MatrixPool(int64_t r, int64_t k, size_t pool_bytes) : rows(r), in(k) {
    copies = static_cast<int>(std::max<size_t>(1, pool_bytes / matrix_bytes()));
    w = make_buffer(packed_bytes() * copies);
    fill(w.contents(), packed_bytes() * copies, 7);
    // Small scales keep the sums far from float16's range.
    scales = half_buffer(params() * copies, 1.0f / 1024);
    biases = half_buffer(params() * copies, -1.0f / 2048);
  }
  size_t packed_bytes() const { return static_cast<size_t>(rows * in / 2); }
  size_t params() const { return static_cast<size_t>(rows * in / 64); }
  size_t matrix_bytes() const { return packed_bytes() + params() * 4; }
  void bind(device::ComputeEncoder& e, uint32_t first, int copy) const {
    e.set_buffer(w, packed_bytes() * copy, first);
    e.set_buffer(scales, params() * 2 * copy, first + 1);
    e.set_buffer(biases, params() * 2 * copy, first + 2);
  }
};

device::Kernel kernel(std::string_view name) {
  nk::register_native_kernels();
  auto lib = device::system_default_device().library(nk::kQ4Library);
  auto k = lib->kernel(name);
  if (!k) std::abort();
  return *k;
}

device::CommandQueue& queue() {
  static device::CommandQueue q = *device::system_default_device().new_command_queue();
  return q;
}

// Dispatches per command buffer: a fused decoder layer encodes about this many matrix products
// into one command buffer, so the hand-over to the queue is shared the same way.
constexpr int kDispatchesPerBuffer = 8;

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs kDispatchesPerBuffer dispatches (each on the next copy of the weights) per command
// buffer, and reports weight bytes per second, their share of the measured read bandwidth, and
// bytes per second of the process's CPU time.
template <class Encode>
void run(benchmark::State& state, size_t bytes_per_dispatch, int copies, Encode&& encode) {
  int copy = 0;
  double seconds = 0.0;
  const double cpu_start = process_cpu_seconds();
  const size_t bytes_per_call = bytes_per_dispatch * kDispatchesPerBuffer;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    device::CommandBuffer cb = queue().command_buffer();
    auto e = cb.compute_encoder();
    for (int i = 0; i < kDispatchesPerBuffer; ++i) {
      encode(*e, copy);
      copy = (copy + 1) % copies;
    }
    e->end_encoding();
    cb.commit();
    cb.wait_until_completed();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cb.status() != device::CommandBufferStatus::completed) {
      state.SkipWithError(cb.error().c_str());
      return;
    }
  }
  const double cpu = process_cpu_seconds() - cpu_start;
  const double bytes = static_cast<double>(bytes_per_call) * static_cast<double>(state.iterations());
  const double rate = bytes / std::max(seconds, 1e-12);
  state.SetBytesProcessed(static_cast<int64_t>(bytes_per_call) * state.iterations());
  if (g_bandwidth > 0.0) state.counters["of_bandwidth"] = rate / g_bandwidth;
  state.counters["bytes_per_cpu_second"] = bytes / std::max(cpu, 1e-12);
}

// All cores of the runtime's pool summing a 2 GiB buffer: the ceiling for the kernels below.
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
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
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
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(sums.data());
  }
  g_bandwidth = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// q4_affine_matvec64_f16 for rows x in (the output projection 3072 x 3072, the down projection
// 3072 x 9216).
void BM_Matvec64(benchmark::State& state) {
  const int64_t in = state.range(0), rows = state.range(1);
  const MatrixPool m(rows, in, kPoolBytes);
  const device::Buffer x = half_buffer(static_cast<size_t>(in), 0.5f);
  const device::Buffer out = make_buffer(static_cast<size_t>(rows) * 2);
  const device::Kernel k = kernel("mlx_parly_q4_affine_matvec64_f16_kernel");
  run(state, m.matrix_bytes(), m.copies, [&](device::ComputeEncoder& e, int copy) {
    e.set_kernel(k);
    e.set_buffer(x, 0, 0);
    m.bind(e, 1, copy);
    e.set_buffer(out, 0, 4);
    e.set_value<int32_t>(static_cast<int32_t>(in), 5);
    e.set_value<int32_t>(static_cast<int32_t>(rows), 6);
    e.set_value<int32_t>(64, 7);
    e.dispatch_threadgroups({static_cast<uint64_t>(rows)}, {32});
  });
}

// q4_affine_logits64_f16: the vocabulary projection 131072 x 3072, float32 logits.
void BM_Logits64(benchmark::State& state) {
  const MatrixPool m(kVocab, kHidden, 0);
  const device::Buffer x = half_buffer(kHidden, 0.5f);
  const device::Buffer out = make_buffer(kVocab * 4);
  const device::Kernel k = kernel("mlx_parly_q4_affine_logits64_f16_kernel");
  run(state, m.matrix_bytes(), m.copies, [&](device::ComputeEncoder& e, int copy) {
    e.set_kernel(k);
    e.set_buffer(x, 0, 0);
    m.bind(e, 1, copy);
    e.set_buffer(out, 0, 4);
    e.set_value<int32_t>(kHidden, 5);
    e.set_value<int32_t>(kVocab, 6);
    e.set_value<int32_t>(64, 7);
    e.dispatch_threadgroups({kVocab}, {32});
  });
}

// q4_qkv_affine64_f16: 4096 query, 1024 key and 1024 value rows over a 3072 input.
void BM_Qkv64(benchmark::State& state) {
  const MatrixPool q(kQRows, kHidden, kPoolBytes * 2 / 3);
  const MatrixPool kk(kKvRows, kHidden, kPoolBytes / 6);
  const MatrixPool v(kKvRows, kHidden, kPoolBytes / 6);
  const int copies = std::min({q.copies, kk.copies, v.copies});
  const device::Buffer x = half_buffer(kHidden, 0.5f);
  const device::Buffer scratch = make_buffer((kQRows + 2 * kKvRows) * 2);
  const device::Kernel k = kernel("mlx_parly_q4_qkv_affine64_f16_kernel");
  run(state, q.matrix_bytes() + kk.matrix_bytes() + v.matrix_bytes(), copies, [&](device::ComputeEncoder& e, int copy) {
    e.set_kernel(k);
    e.set_buffer(x, 0, 0);
    q.bind(e, 1, copy);
    kk.bind(e, 4, copy);
    v.bind(e, 7, copy);
    e.set_buffer(scratch, 0, 10);
    const int32_t c[] = {kHidden, kQRows, kKvRows, kKvRows, 0, kQRows, kQRows + kKvRows, 64};
    for (uint32_t i = 0; i < 8; ++i) e.set_value<int32_t>(c[i], 11 + i);
    e.dispatch_threadgroups({kQRows + 2 * kKvRows}, {32});
  });
}

// q4_gate_up_silu64_f16: gate and up, 9216 x 3072 each, in one pass.
void BM_GateUpSilu64(benchmark::State& state) {
  const MatrixPool gate(kFfn, kHidden, kPoolBytes / 2);
  const MatrixPool up(kFfn, kHidden, kPoolBytes / 2);
  const int copies = std::min(gate.copies, up.copies);
  const device::Buffer x = half_buffer(kHidden, 0.5f);
  const device::Buffer out = make_buffer(kFfn * 2);
  const device::Kernel k = kernel("mlx_parly_q4_gate_up_silu64_f16_kernel");
  run(state, gate.matrix_bytes() + up.matrix_bytes(), copies, [&](device::ComputeEncoder& e, int copy) {
    e.set_kernel(k);
    e.set_buffer(x, 0, 0);
    gate.bind(e, 1, copy);
    up.bind(e, 4, copy);
    e.set_buffer(out, 0, 7);
    e.set_value<int32_t>(kHidden, 8);
    e.set_value<int32_t>(kFfn, 9);
    e.set_value<int32_t>(64, 10);
    e.dispatch_threadgroups({kFfn}, {32});
  });
}

BENCHMARK(BM_ReadBandwidth)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Matvec64)
    ->Args({kHidden, kHidden})
    ->Args({kFfn, kHidden})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
BENCHMARK(BM_GateUpSilu64)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Qkv64)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Logits64)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
