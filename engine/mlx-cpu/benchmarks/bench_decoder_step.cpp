// The matrix-vector side of one decoder step at the real model's size: every projection of every
// layer (query, key, value, output, gate, up, down) and the tied output head, each a one-row
// 4-bit product over its own matrix, back to back as the engine issues them. Next to it, the same
// bytes read plainly, once matrix by matrix (one dispatch each, as the products) and once as a
// single job: the gap between the three is the cost of the kernels and of the dispatches.
// `--busy-core N` repeats the figures while 1..N other processes keep a core busy each, so that
// the quiet and loaded ratios come from one run; `--trace` shows which thread ended each job of
// one step last, and how long its task took against the job's median.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_binding.h"
#include "bench_fill.h"
#include "busy_cores.h"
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

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::vector<float>& input() {
  static std::vector<float> x(static_cast<size_t>(kHidden), 0.25f);
  return x;
}

// Every product of the step, back to back as the engine issues them.
double run_products(const Step& step) {
  static std::vector<float> out(static_cast<size_t>(kVocab));
  const auto t0 = Clock::now();
  for (const auto& m : step.matrices) q4_matmul_t(input().data(), 1, m->q, out.data());
  const double ms = ms_since(t0);
  __asm__ volatile("" : : "r"(out.data()) : "memory");
  return ms;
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
double run_read_per_matrix(const Step& step) {
  static std::vector<uint64_t> sums(64 * 16);
  const auto t0 = Clock::now();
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
  return ms_since(t0);
}

// The same bytes as one job of large tasks: the floor the bandwidth sets.
double run_read_one_job(const Step& step) {
  static std::vector<Words> pieces;
  static std::vector<uint64_t> sums;
  if (pieces.empty()) {
    constexpr size_t kWords = size_t{1} << 20;  // 4 MiB per task
    for (const auto& m : step.matrices)
      for (const Words& w : words_of(*m))
        for (size_t at = 0; at < w.n; at += kWords) pieces.push_back({w.p + at, std::min(kWords, w.n - at)});
    sums.resize(pieces.size());
  }
  const auto t0 = Clock::now();
  parallel_for(pieces.size(), [&](size_t t) { sums[t] = sum_words(pieces[t].p, 0, pieces[t].n); });
  return ms_since(t0);
}

struct Best {
  double products = 1e300, read_one = 1e300, read_each = 1e300;
};

Best measure(const Step& step, int rounds) {
  Best b;
  for (int r = 0; r < rounds; ++r) {
    b.products = std::min(b.products, run_products(step));
    b.read_one = std::min(b.read_one, run_read_one_job(step));
    b.read_each = std::min(b.read_each, run_read_per_matrix(step));
  }
  return b;
}

// One step's products traced job by job: which thread closed each job, and whether its last task
// ran long (descheduled inside the task) or started late (the thread came to the job late).
void print_trace(const Step& step) {
  PoolTrace trace;
  global_pool().trace_into(&trace);
  const double ms = run_products(step);
  global_pool().trace_into(nullptr);
  struct Row {
    size_t job;
    double span_us, last_us, median_us, start_us;
    size_t slot;
  };
  std::vector<std::vector<std::pair<size_t, PoolTrace::Task>>> per_job(trace.jobs.size());
  for (size_t s = 0; s < trace.by_slot.size(); ++s)
    for (const auto& t : trace.by_slot[s]) per_job[t.job].push_back({s, t});
  std::vector<Row> rows;
  std::vector<double> slot_busy(trace.by_slot.size(), 0.0);
  std::vector<size_t> slot_last(trace.by_slot.size(), 0);
  double in_jobs = 0.0, gaps = 0.0, excess = 0.0;
  for (size_t j = 0; j < per_job.size(); ++j) {
    auto& tasks = per_job[j];
    if (tasks.empty()) continue;
    const PoolTrace::Job& job = trace.jobs[j];
    std::vector<double> durations;
    for (const auto& [s, t] : tasks) {
      durations.push_back((t.end_ns - t.start_ns) * 1e-3);
      slot_busy[s] += (t.end_ns - t.start_ns) * 1e-3;
    }
    std::nth_element(durations.begin(), durations.begin() + durations.size() / 2, durations.end());
    const auto last = std::max_element(tasks.begin(), tasks.end(),
                                       [](const auto& a, const auto& b) { return a.second.end_ns < b.second.end_ns; });
    ++slot_last[last->first];
    const double span = (job.close_ns - job.open_ns) * 1e-3;
    in_jobs += span;
    if (j > 0) gaps += (job.open_ns - trace.jobs[j - 1].close_ns) * 1e-3;
    const double median = durations[durations.size() / 2];
    const double last_us = (last->second.end_ns - last->second.start_ns) * 1e-3;
    excess += std::max(0.0, last_us - median);
    rows.push_back({j, span, last_us, median, (last->second.start_ns - job.open_ns) * 1e-3, last->first});
  }
  std::printf("\ntrace of one step's products: %.2f ms, %zu jobs, %.2f ms inside jobs, %.2f ms between them\n", ms,
              trace.jobs.size(), in_jobs * 1e-3, gaps * 1e-3);
  std::printf("  the last task of each job ran %.2f ms longer than its job's median task, summed over jobs\n",
              excess * 1e-3);
  std::printf("  jobs closed last per thread slot (0 = caller):");
  for (size_t s = 0; s < slot_last.size(); ++s) std::printf(" %zu", slot_last[s]);
  std::printf("\n  busy ms per thread slot:");
  for (double b : slot_busy) std::printf(" %.1f", b * 1e-3);
  std::printf(
      "\n  slowest jobs:\n  | job | tasks | job us | last slot | last task us | median task us | last start us |\n");
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.span_us > b.span_us; });
  for (size_t i = 0; i < std::min<size_t>(8, rows.size()); ++i) {
    const Row& r = rows[i];
    std::printf("  | %zu | %u | %.0f | %zu | %.0f | %.0f | %.0f |\n", r.job, trace.jobs[r.job].tasks, r.span_us, r.slot,
                r.last_us, r.median_us, r.start_us);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int busy = 0, rounds = 3, layers = 26, threads = 0;
  bool trace = false, json = false;
  std::optional<std::string> cpu_target;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](int& out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
      }
      out = std::atoi(argv[++i]);
    };
    if (a == "--busy-core") {
      value(busy);
    } else if (a == "--rounds") {
      value(rounds);
    } else if (a == "--layers") {
      value(layers);
    } else if (a == "--trace") {
      trace = true;
    } else if (a == "--threads") {
      value(threads);
    } else if (a == "--json") {
      json = true;
    } else if (a == "--cpu-target" && i + 1 < argc) {
      cpu_target = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench_decoder_step [--busy-core N] [--rounds R] [--layers L] [--trace] [--cpu-target T]\n"
                   "                          [--threads N] [--json]\n"
                   "  the step's products and plain reads of the same bytes, best of R rounds, quiet and while\n"
                   "  1..N other processes keep a core busy each; T caps the kernels' instruction sets (native,\n"
                   "  avx2, scalar), N threads run on N cores\n");
      return 2;
    }
  }
  busy = std::max(0, busy);
  rounds = std::max(1, rounds);
  layers = std::max(1, layers);
  parly_bench::Binding binding;
  if (const auto failed = parly_bench::bind(cpu_target, static_cast<unsigned>(std::max(0, threads)), binding)) {
    std::fprintf(stderr, "bench_decoder_step: %s\n", failed->c_str());
    return 2;
  }
  // With --json the table goes to standard error and standard output carries the rows alone.
  FILE* const table = json ? stderr : stdout;
  const Step& step = step_of(layers);
  std::fprintf(table,
               "bench_decoder_step: %d layers and the head, %.2f GiB of weights, %zu pool threads on cores %s, "
               "kernels %s (cap %s), best of %d, load average %s\n",
               layers, static_cast<double>(step.bytes) / (1ull << 30), global_pool().width(),
               binding.cores_text().c_str(), binding.instruction_set.c_str(), binding.cpu_target.c_str(), rounds,
               parly_bench::load_average().c_str());
  (void)measure(step, 1);  // first touch of every page and the pool's threads
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  std::fprintf(table,
               "\n| busy cores | products ms | one-job read ms | per-matrix read ms | products / one-job read | "
               "products vs quiet | ratio vs quiet | host steal ms |\n|---|---|---|---|---|---|---|---|\n");
  Best quiet;
  for (int b = 0; b <= busy; ++b) {
    parly_bench::BusyCores others(static_cast<unsigned>(b));
    const parly_bench::HostSteal steal;
    const Best m = measure(step, rounds);
    const double stolen = steal.ms();
    if (b == 0) quiet = m;
    const double ratio = m.products / m.read_one, quiet_ratio = quiet.products / quiet.read_one;
    std::fprintf(table, "| %d | %.2f | %.2f | %.2f | x%.2f | x%.2f | x%.2f | %s |\n", b, m.products, m.read_one,
                 m.read_each, ratio, m.products / quiet.products, ratio / quiet_ratio,
                 stolen < 0 ? "-" : std::to_string(static_cast<long>(stolen)).c_str());
    std::fflush(table);
    rows.push_back(
        {{"cpu_target", binding.cpu_target},
         {"instruction_set", binding.instruction_set},
         {"threads", global_pool().width()},
         {"cores", binding.cores_text()},
         {"quant", "q4"},
         {"busy_cores", b},
         {"step_ms", m.products},
         {"step_floor_ms", m.read_one},
         {"step_over_floor", ratio},
         {"per_matrix_read_ms", m.read_each},
         {"streaming_rtf", nullptr},
         {"encoder_ms_per_token", nullptr},
         {"peak_rss_mib", parly_bench::peak_rss_mib()},
         {"host_steal_s", stolen < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(stolen / 1e3)},
         {"load_average", parly_bench::load_average()}});
    if (trace && b == busy) print_trace(step);
  }
  std::fprintf(
      table,
      "\ntargets: products / one-job read at most x1.3; under load, products and the ratio at most x1.25 of "
      "quiet\nhost steal: CPU time of all cores that a virtual machine's host gave elsewhere during the row\n");
  if (json) std::printf("%s\n", nlohmann::ordered_json{{"rows", rows}}.dump().c_str());
  return 0;
}
