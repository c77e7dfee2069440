// What one dispatch costs the device layer itself: command buffers of 18 dispatches (a decoder
// layer's count) of a kernel that does next to nothing, once as single-group dispatches (norms,
// rope, residual adds: run on the queue's thread) and once spread over the pool (the shape of a
// matrix product). Reported per dispatch.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "device/device.h"

namespace {

constexpr int kDispatches = 18;
std::atomic<uint64_t> g_touched{0};

device::Kernel noop_kernel() {
  static const device::Kernel kernel = [] {
    device::KernelOptions o;
    o.max_threads_per_threadgroup = 1024;
    o.min_threads_per_task = 32 * 4;
    (void)device::register_range_kernel(
        "bench_device_dispatch", "noop",
        [](const device::Dispatch& d, device::GroupRange g) {
          auto x = d.buffer<float>(0);
          if (g.begin < x.size()) x[g.begin] = 1.0f;
          g_touched.fetch_add(1, std::memory_order_relaxed);
        },
        o);
    auto lib = device::system_default_device().library("bench_device_dispatch");
    if (!lib) std::abort();
    auto k = lib->kernel("noop");
    if (!k) std::abort();
    return *k;
  }();
  return kernel;
}

// range(0): threadgroups of 32 threads per dispatch (1: runs inline; 3072: a projection's rows).
void BM_DispatchCost(benchmark::State& state) {
  const uint64_t groups = static_cast<uint64_t>(state.range(0));
  const device::Kernel k = noop_kernel();
  static device::CommandQueue queue = *device::system_default_device().new_command_queue();
  auto buffer = device::system_default_device().new_buffer(4 * 4096);
  if (!buffer) std::abort();
  for (auto _ : state) {
    device::CommandBuffer cb = queue.command_buffer();
    auto e = cb.compute_encoder();
    for (int i = 0; i < kDispatches; ++i) {
      e->set_kernel(k);
      e->set_buffer(*buffer, 0, 0);
      e->set_value<int32_t>(i, 1);
      e->dispatch_threadgroups({groups}, {32});
    }
    e->end_encoding();
    cb.commit();
    cb.wait_until_completed();
  }
  state.SetItemsProcessed(state.iterations() * kDispatches);
  state.counters["us_per_dispatch"] = benchmark::Counter(static_cast<double>(state.iterations()) * kDispatches * 1e-6,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_DispatchCost)->Arg(1)->Arg(3072)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
