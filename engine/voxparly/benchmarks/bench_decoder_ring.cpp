// One-token decoder steps against key/value rings of a fixed window on the wide generated model,
// with the caller keeping its rings (each step copies every layer's ring before writing the new
// slot) and with the rings handed over to the step (the slot is written in place), as the
// streaming decode does. The rings are full, so every step overwrites the oldest slot.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "generated_model.h"
#include "tensor/voxparly/model.h"

namespace {

using parly_mlx::Array;
using parly_mlx::Stream;
using voxparly::DecoderKvCache;

constexpr std::uint64_t kDelayTokens = 6;

const voxparly_bench::GeneratedModel& wide_model() {
  static const voxparly_bench::GeneratedModel model("parly-bench-ring-", [] {
    parly_tools::TestModelOptions options;
    options.seed = 3;
    options.dims = parly_tools::DimsPreset::Wide;
    return options;
  }());
  return model;
}

Stream bench_stream() {
  auto stream = Stream::default_for_available_device();
  return stream ? std::move(*stream) : Stream::default_cpu();
}

std::optional<Array> audio_rows(std::int32_t rows, std::int32_t width) {
  std::mt19937 gen(5);
  std::normal_distribution<float> dist(0.0F, 0.5F);
  std::vector<float> values(static_cast<std::size_t>(rows) * static_cast<std::size_t>(width));
  for (float& v : values) v = dist(gen);
  const std::int32_t shape[] = {rows, width};
  auto a = Array::from_f32_slice(values, shape);
  if (!a) return std::nullopt;
  return std::move(*a);
}

// Arg 0: the window; arg 1: 1 to hand the rings over, 0 to keep them.
void BM_DecoderRingStep(benchmark::State& state) {
  const Stream stream = bench_stream();
  auto& model = wide_model();
  if (!model.error().empty()) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  const auto window = static_cast<std::uint64_t>(state.range(0));
  const bool hand_over = state.range(1) != 0;
  auto runtime = model.runtime();
  auto audio = audio_rows(static_cast<std::int32_t>(window) + 1, model.width());
  if (!audio) {
    state.SkipWithError("audio rows");
    return;
  }
  std::vector<Array> prefix;
  for (std::uint64_t i = 0; i < window; ++i) {
    auto row = runtime->decoder_token_embedding_with_audio_row(runtime->stream_state, 32 + static_cast<int>(i % 7),
                                                               *audio, i, stream);
    if (!row) {
      state.SkipWithError(row.error().message().c_str());
      return;
    }
    prefix.push_back(std::move(*row));
  }
  auto rows = Array::concatenate(std::span<const Array>(prefix), 0, stream);
  auto row = runtime->decoder_token_embedding_with_audio_row(runtime->stream_state, 32, *audio, window, stream);
  if (!rows || !row) {
    state.SkipWithError("input rows");
    return;
  }
  auto first = runtime->decoder_layers_logits_from_hidden_with_cache(runtime->stream_state, model.layers(), *rows,
                                                                     nullptr, kDelayTokens, 0, window, false, stream);
  if (!first) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  std::vector<DecoderKvCache> caches = std::move(first->caches);
  std::uint64_t position = window;
  for (auto _ : state) {
    const std::uint64_t offset = position - caches.front().cached_tokens;
    auto out = hand_over ? runtime->decoder_layers_logits_from_hidden_with_cache(runtime->stream_state, model.layers(),
                                                                                 *row, std::move(caches), kDelayTokens,
                                                                                 offset, window, false, stream)
                         : runtime->decoder_layers_logits_from_hidden_with_cache(runtime->stream_state, model.layers(),
                                                                                 *row, &caches, kDelayTokens, offset,
                                                                                 window, false, stream);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->argmax_ids);
    caches = std::move(out->caches);
    ++position;
  }
}
BENCHMARK(BM_DecoderRingStep)
    ->ArgNames({"window", "handed_over"})
    ->Args({384, 0})
    ->Args({384, 1})
    // A long window, where the copy of a kept ring stands out against the weights a step reads.
    ->Args({4096, 0})
    ->Args({4096, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
