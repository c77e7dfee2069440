// Peak resident memory of loading the real-dimension model through its dtype-aligned copy: the
// generated weights file is shifted off its alignment, the copy is written, then the runtime loads
// in force mode and touches every weight once. Mapped pages are shared with the file cache, so the
// peak should stay near the size of the weights file; the array-map load is measured alongside.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/voxparly/config/model_config.h"
#include "lib/safetensors_catalog.h"
#include "mlx/c/mlx.h"
#include "tensor/voxparly/model.h"
#include "test_model.h"

namespace {

namespace fs = std::filesystem;
using voxparly::Model;
using voxparly::switches::EngineSwitchValues;
using voxparly::switches::MmapWeightsMode;
using voxparly::switches::ScopedEngineSwitches;

constexpr double kMiB = 1048576.0;

struct BenchModel {
  fs::path dir;
  fs::path weights;
  fs::path config;
  voxparly::config::ModelConfigSummary summary;
  bool ready = false;
};

BenchModel& bench_model() {
  static BenchModel model;
  return model;
}

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS"); 0 when absent.
std::uint64_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// Starts the peak over from the current resident size (Linux 4.0 and later).
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Rewrites the file with two more blanks after its header, streaming the data area, so that the
// 4-byte tensors lose their alignment and the engine must write the aligned copy.
bool shift_off_alignment(const fs::path& path) {
  const fs::path shifted = path.string() + ".shifted";
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(shifted.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  std::uint64_t header_len = 0;
  std::string header;
  if (ok) {
    unsigned char length[8];
    ok = ::read(in, length, 8) == 8;
    for (int i = 0; i < 8; ++i) header_len |= static_cast<std::uint64_t>(length[i]) << (8 * i);
    header.resize(header_len);
    ok = ok && ::read(in, header.data(), header_len) == static_cast<ssize_t>(header_len);
  }
  if (ok) {
    header += "  ";
    const std::uint64_t n = header.size();
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>((n >> (8 * i)) & 0xFF);
    ok = ::write(out, length, 8) == 8 &&
         ::write(out, header.data(), header.size()) == static_cast<ssize_t>(header.size());
  }
  while (ok) {
    const ssize_t sent = ::sendfile(out, in, nullptr, std::size_t{1} << 30);
    if (sent == 0) break;
    ok = sent > 0;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ok = ::close(out) == 0 && ok;
  std::error_code error;
  if (ok) fs::rename(shifted, path, error);
  return ok && !error;
}

// Builds every quantised weight and projects one row through it, and evaluates every plain
// tensor, so each byte of the weights is read once. Returns false on the first failure.
bool touch_every_weight(Model& rt, const fs::path& weights, std::string& error) {
  auto catalog = parly_mlx::SafetensorsCatalog::load(weights);
  if (!catalog) {
    error = catalog.error().to_string();
    return false;
  }
  const parly_mlx::Stream cpu = parly_mlx::Stream::default_cpu();
  const std::string scales = ".scales";
  for (const auto& tensor : catalog->tensors) {
    const std::string& name = tensor.name;
    if (name.size() > scales.size() && name.ends_with(scales)) {
      const std::string prefix = name.substr(0, name.size() - scales.size());
      auto weight = rt.load_quantized_linear(prefix);
      if (!weight) {
        error = weight.error().message();
        return false;
      }
      std::vector<float> x(static_cast<std::size_t>(weight->in_dim), 0.01f);
      const std::int32_t shape[] = {1, weight->in_dim};
      auto input = parly_mlx::Array::from_f32_slice(x, shape);
      if (!input) {
        error = input.error().to_string();
        return false;
      }
      auto product = weight->project(*input, cpu);
      if (!product || mlx_array_eval(product->raw()) != 0) {
        error = "projection of " + prefix + " failed";
        return false;
      }
      continue;
    }
    if (name.ends_with(".weight") && catalog->find(name.substr(0, name.size() - 7) + ".scales")) {
      continue;  // the packed half of a quantised weight
    }
    if (name.ends_with(".biases") && catalog->find(name.substr(0, name.size() - 7) + ".scales")) {
      continue;
    }
    auto array = rt.load_array(name);
    if (!array || mlx_array_eval(array->raw()) != 0) {
      error = "evaluating " + name + " failed";
      return false;
    }
  }
  return true;
}

void run_load(benchmark::State& state, MmapWeightsMode mode) {
  BenchModel& model = bench_model();
  if (!model.ready) {
    state.SkipWithError("the real-dimension model could not be generated");
    return;
  }
  EngineSwitchValues values;
  values.mmap_weights_mode = mode;
  ScopedEngineSwitches fixed(values);
  for (auto _ : state) {
    const bool reset = reset_peak_rss();
    Model rt(model.weights, model.config, std::nullopt, model.summary);
    auto loaded = rt.load();
    if (!loaded) {
      state.SkipWithError(loaded.error().message().c_str());
      return;
    }
    std::string error;
    if (!touch_every_weight(rt, model.weights, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const fs::path mapped = rt.mmap_weights_path().value_or(model.weights);
    const double file_bytes = static_cast<double>(fs::file_size(mapped));
    const double peak = static_cast<double>(status_bytes("VmHWM"));
    state.counters["peak_rss_mib"] = peak / kMiB;
    state.counters["file_mib"] = file_bytes / kMiB;
    state.counters["peak_over_file"] = peak / file_bytes;
    state.counters["mapped"] = rt.mmap_weights_loaded() ? 1 : 0;
    state.counters["peak_reset"] = reset ? 1 : 0;
  }
}

void BM_PrepareAlignedCopy(benchmark::State& state) {
  BenchModel& model = bench_model();
  if (!model.ready) {
    state.SkipWithError("the real-dimension model could not be generated");
    return;
  }
  for (auto _ : state) {
    const bool reset = reset_peak_rss();
    auto prepared = Model::prepare_mmap_weights_artifact(model.weights);
    if (!prepared || !*prepared) {
      state.SkipWithError(prepared ? "no path to map" : prepared.error().message().c_str());
      return;
    }
    state.counters["peak_rss_mib"] = static_cast<double>(status_bytes("VmHWM")) / kMiB;
    state.counters["copy_mib"] = static_cast<double>(fs::file_size(**prepared)) / kMiB;
    state.counters["peak_reset"] = reset ? 1 : 0;
  }
}

void BM_LoadForceMapped(benchmark::State& state) {
  run_load(state, MmapWeightsMode::Force);
}
void BM_LoadArrayMap(benchmark::State& state) {
  run_load(state, MmapWeightsMode::Off);
}

// The copy is written first, then the mapped load, then the array-map load for comparison.
BENCHMARK(BM_PrepareAlignedCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadForceMapped)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadArrayMap)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  BenchModel& model = bench_model();
  model.dir = fs::temp_directory_path() / ("parly_bench_mmap_" + std::to_string(::getpid()));
  fs::remove_all(model.dir);
  parly_tools::TestModelOptions options;
  options.dims = parly_tools::DimsPreset::Real;
  options.seed = 3;
  auto written = parly_tools::write_test_model(model.dir, options);
  if (!written) {
    std::fprintf(stderr, "generating the model failed: %s\n", written.error().chain().c_str());
  } else {
    model.weights = model.dir / "consolidated.safetensors";
    model.config = model.dir / "config.json";
    auto summary = voxparly::config::read_model_config_summary(model.config);
    model.ready = summary.has_value() && shift_off_alignment(model.weights);
    if (summary) model.summary = *summary;
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(model.dir, ignored);
  return 0;
}
