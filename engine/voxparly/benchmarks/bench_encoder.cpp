// Audio encoder speed on a model with the real dimensions (random 4-bit weights, generated once per
// run into a temporary folder): time per audio token of the incremental realtime ingest, one token per
// chunk as a live stream delivers it, and of the whole-buffer encoder over a longer recording.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "generated_model.h"
#include "tensor/voxparly/audio/log_mel.h"
#include "tensor/voxparly/model.h"

namespace {

using voxparly::audio::LogMelChunk;
using voxparly_bench::RuntimeWithState;

constexpr std::size_t kFramesPerToken = 8;

// Each form is generated on first use only: the real-size weights take minutes and gigabytes.
const voxparly_bench::GeneratedModel& real_model(parly_tools::QuantMode quant) {
  const auto options = [quant] {
    parly_tools::TestModelOptions o;
    o.seed = 1;
    o.quant = quant;
    o.dims = parly_tools::DimsPreset::Real;
    if (quant == parly_tools::QuantMode::Mxfp8) o.group_size = 32;
    return o;
  };
  if (quant == parly_tools::QuantMode::Q4) {
    static const voxparly_bench::GeneratedModel q4("parly-bench-enc-", options(), "real-dimension q4");
    return q4;
  }
  static const voxparly_bench::GeneratedModel mxfp8("parly-bench-enc-", options(), "real-dimension mxfp8");
  return mxfp8;
}

LogMelChunk mel_input(std::size_t frames, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.25f, 0.5f);
  LogMelChunk chunk;
  chunk.n_frames = frames;
  chunk.values.resize(chunk.n_mels * frames);
  for (float& v : chunk.values) v = dist(gen);
  return chunk;
}

// Waits for the newest embeddings, so each iteration measures finished work.
bool settle_latest(const RuntimeWithState& runtime) {
  const auto& state = runtime.stream_state;
  if (state.audio_embedding_segments.empty()) return true;
  return parly_mlx::Array::eval_many({std::cref(state.audio_embedding_segments.back())}).has_value();
}

// One runtime per weight form for the whole run: the benchmark library calls each function several
// times, and loading the real-size weights takes seconds.
struct BenchRuntime {
  std::unique_ptr<RuntimeWithState> runtime;
  std::vector<LogMelChunk> chunks;  // one audio token each
  std::size_t next_chunk = 0;
  bool warmed = false;
  std::string error;
};

BenchRuntime& bench_runtime(parly_tools::QuantMode quant) {
  static BenchRuntime q4;
  static BenchRuntime mxfp8;
  BenchRuntime& bench = quant == parly_tools::QuantMode::Q4 ? q4 : mxfp8;
  if (bench.runtime || !bench.error.empty()) return bench;
  auto& model = real_model(quant);
  bench.runtime = model.runtime();
  if (!bench.runtime) {
    bench.error = model.error();
    return bench;
  }
  // A stream long enough to fill the 240-frame sliding window, so the steady cost is measured.
  const auto mel = mel_input(kFramesPerToken * 256, 3);
  for (std::size_t at = 0; at < mel.n_frames; at += kFramesPerToken) {
    LogMelChunk chunk;
    chunk.n_frames = kFramesPerToken;
    const auto first = mel.values.begin() + static_cast<std::ptrdiff_t>(at * chunk.n_mels);
    chunk.values.assign(first, first + static_cast<std::ptrdiff_t>(kFramesPerToken * chunk.n_mels));
    bench.chunks.push_back(std::move(chunk));
  }
  return bench;
}

// Feeds the next token of the stream; past the end the stream simply continues with known audio.
bool ingest_next(BenchRuntime& bench) {
  if (bench.next_chunk == bench.chunks.size()) bench.next_chunk = 64;
  return bench.runtime->ingest_realtime_mel_chunk(bench.runtime->stream_state, bench.chunks[bench.next_chunk++]) &&
         settle_latest(*bench.runtime);
}

void BM_IncrementalIngestPerToken(benchmark::State& state, parly_tools::QuantMode quant) {
  auto& bench = bench_runtime(quant);
  if (!bench.runtime) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  // Warm up once: fill the sliding window (64 tokens = 256 encoder frames) before timing.
  while (!bench.warmed && bench.next_chunk < 64) {
    if (!ingest_next(bench)) {
      state.SkipWithError("ingest failed");
      return;
    }
  }
  bench.warmed = true;
  for (auto _ : state) {
    if (!ingest_next(bench)) {
      state.SkipWithError("ingest failed");
      return;
    }
  }
  // Seconds per audio token (printed with an SI prefix: "105m" is 105 ms).
  state.counters["time_per_token"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WholeBufferPerToken(benchmark::State& state, parly_tools::QuantMode quant) {
  auto& bench = bench_runtime(quant);
  if (!bench.runtime) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  const auto tokens = static_cast<std::size_t>(state.range(0));
  const auto mel = mel_input(tokens * kFramesPerToken, 5);
  auto stream = parly_mlx::Stream::default_for_available_device();
  if (!stream) {
    state.SkipWithError("no stream");
    return;
  }
  for (auto _ : state) {
    auto encoded = bench.runtime->encoder_audio_embeddings_arrays_from_mel_values(mel.values, mel.values.size(),
                                                                                  mel.n_mels, mel.n_frames, 4, *stream);
    if (!encoded || !parly_mlx::Array::eval_many({std::cref(encoded->embeddings)})) {
      state.SkipWithError("encode failed");
      return;
    }
  }
  state.counters["time_per_token"] = benchmark::Counter(static_cast<double>(state.iterations() * tokens),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_IncrementalIngestPerToken, q4, parly_tools::QuantMode::Q4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeBufferPerToken, q4, parly_tools::QuantMode::Q4)
    ->Arg(125)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
