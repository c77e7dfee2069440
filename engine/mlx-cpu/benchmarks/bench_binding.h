// What a bench needs to stand for a narrower machine: the kernels' instruction-set cap, the pool's
// width, and the cores the process may run on (the first N of those it was given, so `taskset`
// around a bench picks the cores and `--threads N` the count). Shared by the engine's benches
// and bench-realtime; the JSON rows of both carry the same fields.
#pragma once

#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "mlx/c/parly/cpu_target.h"

namespace parly_bench {

struct Binding {
  std::string cpu_target;       // the cap in force
  std::string instruction_set;  // what the kernels run under it
  unsigned threads = 0;         // the pool's width asked for (0: the pool's default)
  std::vector<int> cores;       // the cores the process runs on
  std::string cores_text() const {
    std::string text;
    for (std::size_t i = 0; i < cores.size();) {
      std::size_t j = i;
      while (j + 1 < cores.size() && cores[j + 1] == cores[j] + 1) ++j;
      if (!text.empty()) text += ',';
      text += std::to_string(cores[i]);
      if (j > i) {
        text += '-';
        text += std::to_string(cores[j]);
      }
      i = j + 1;
    }
    return text;
  }
};

// Applies the cap (nothing keeps the start's), sets the pool's width through PARLY_MLX_THREADS
// and binds the process to `threads` cores. Call before anything runs a kernel: the pool is made
// with the width and the affinity of its first use. Returns an error text, or nothing.
inline std::optional<std::string> bind(const std::optional<std::string>& cpu_target, unsigned threads, Binding& out) {
  if (cpu_target && mlx_parly_set_cpu_target(cpu_target->c_str()) != 0) {
    return "--cpu-target takes native, avx2 or scalar, not \"" + *cpu_target + "\"";
  }
  cpu_set_t given;
  CPU_ZERO(&given);
  if (::sched_getaffinity(0, sizeof given, &given) != 0) return std::string("cannot read the process's cores");
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &given)) cores.push_back(c);
  if (threads > 0) {
    if (threads > cores.size()) {
      return "--threads " + std::to_string(threads) + " needs as many cores; the process has " +
             std::to_string(cores.size());
    }
    cores.resize(threads);
    cpu_set_t mine;
    CPU_ZERO(&mine);
    for (const int c : cores) CPU_SET(c, &mine);
    if (::sched_setaffinity(0, sizeof mine, &mine) != 0) return std::string("cannot bind the process to its cores");
    ::setenv("PARLY_MLX_THREADS", std::to_string(threads).c_str(), 1);
  }
  out.cpu_target = mlx_parly_cpu_target();
  out.instruction_set = mlx_parly_kernel_instruction_set();
  out.threads = threads;
  out.cores = std::move(cores);
  return std::nullopt;
}

// The load average's three figures as they stand.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a.empty() ? std::string("?") : a + " " + b + " " + c;
}

// Peak resident memory of this process (VmHWM) in MiB, or a negative value where unknown.
inline double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1.0;
}

}  // namespace parly_bench
