// Text decoder speed on the wide generated model (1024 wide, random weights, generated once per run
// into a temporary folder): a one-token step against a cache, a prefill of many rows, and one
// speculative verify of a 16-token pad draft, which stands in for up to 15 one-token steps, and a
// running decode whose cache is cut back to a window after every step.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "generated_model.h"
#include "tensor/voxparly/model.h"

namespace {

using parly_mlx::Array;
using parly_mlx::Stream;
using voxparly::DecoderKvCache;
using voxparly::Model;
using voxparly_bench::RuntimeWithState;

constexpr std::uint64_t kDelayTokens = 6;

// The wide model (seed 3), generated on first use.
const voxparly_bench::GeneratedModel& wide_model() {
  static const voxparly_bench::GeneratedModel model("parly-bench-dec-", [] {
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

// The input rows of `count` tokens starting at audio row `first`.
std::optional<Array> rows_for(RuntimeWithState& runtime, std::int32_t count, const Array& audio, std::uint64_t first,
                              const Stream& stream) {
  std::vector<Array> rows;
  for (std::int32_t i = 0; i < count; ++i) {
    auto row =
        runtime.decoder_token_embedding_with_audio_row(runtime.stream_state, 32 + i % 7, audio, first + i, stream);
    if (!row) return std::nullopt;
    rows.push_back(std::move(*row));
  }
  if (rows.size() == 1) return std::move(rows.front());
  auto joined = Array::concatenate(std::span<const Array>(rows), 0, stream);
  if (!joined) return std::nullopt;
  return std::move(*joined);
}

// A runtime with a cache of `context` rows, ready for the benchmarks below.
struct Prepared {
  std::unique_ptr<RuntimeWithState> runtime;
  std::optional<Array> audio;
  std::vector<DecoderKvCache> caches;
};

std::optional<Prepared> prepare(benchmark::State& state, std::int32_t context, const Stream& stream) {
  auto& model = wide_model();
  if (!model.error().empty()) {
    state.SkipWithError(model.error().c_str());
    return std::nullopt;
  }
  Prepared p{model.runtime(), audio_rows(context + 64, model.width()), {}};
  if (!p.audio) {
    state.SkipWithError("audio rows");
    return std::nullopt;
  }
  auto rows = rows_for(*p.runtime, context, *p.audio, 0, stream);
  if (!rows) {
    state.SkipWithError("input rows");
    return std::nullopt;
  }
  auto out = p.runtime->decoder_layers_logits_from_hidden_with_cache(
      p.runtime->stream_state, model.layers(), *rows, nullptr, kDelayTokens, 0, std::nullopt, false, stream);
  if (!out) {
    state.SkipWithError(out.error().message().c_str());
    return std::nullopt;
  }
  p.caches = std::move(out->caches);
  return p;
}

void BM_DecoderOneTokenStep(benchmark::State& state) {
  const Stream stream = bench_stream();
  const auto context = static_cast<std::int32_t>(state.range(0));
  auto p = prepare(state, context, stream);
  if (!p) return;
  auto row = rows_for(*p->runtime, 1, *p->audio, static_cast<std::uint64_t>(context), stream);
  for (auto _ : state) {
    auto out = p->runtime->decoder_layers_logits_from_hidden_with_cache(p->runtime->stream_state, wide_model().layers(),
                                                                        *row, &p->caches, kDelayTokens, 0, std::nullopt,
                                                                        false, stream);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->argmax_ids);
  }
}
BENCHMARK(BM_DecoderOneTokenStep)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_DecoderPrefill(benchmark::State& state) {
  const Stream stream = bench_stream();
  auto& model = wide_model();
  if (!model.error().empty()) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  auto runtime = model.runtime();
  const auto rows_count = static_cast<std::int32_t>(state.range(0));
  auto audio = audio_rows(rows_count, model.width());
  auto rows = rows_for(*runtime, rows_count, *audio, 0, stream);
  for (auto _ : state) {
    auto out = runtime->decoder_layers_logits_from_hidden_with_cache(
        runtime->stream_state, model.layers(), *rows, nullptr, kDelayTokens, 0, std::nullopt, false, stream);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->argmax_ids);
  }
  state.SetItemsProcessed(state.iterations() * rows_count);
}
BENCHMARK(BM_DecoderPrefill)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_SpeculativeVerify(benchmark::State& state) {
  const Stream stream = bench_stream();
  constexpr std::int32_t kContext = 64;
  auto p = prepare(state, kContext, stream);
  if (!p) return;
  auto embedding = p->runtime->load_quantized_embedding();
  if (!embedding) {
    state.SkipWithError(embedding.error().message().c_str());
    return;
  }
  const auto draft = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto out = p->runtime->speculative_pad_verify_step(p->runtime->stream_state, *embedding, 32, 32, draft,
                                                       wide_model().layers(), *p->audio, p->caches, kDelayTokens, 0,
                                                       kContext, stream);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->next_token);
  }
}
BENCHMARK(BM_SpeculativeVerify)->Arg(16)->Unit(benchmark::kMillisecond);

// Steps of a running decode: each step extends the cache the previous one returned and the cache
// is cut back to a fixed window, as the streaming decode does, so the figure includes what one
// token's key/value update costs against a long cache.
void BM_DecoderWindowedRun(benchmark::State& state) {
  const Stream stream = bench_stream();
  const auto window = static_cast<std::int32_t>(state.range(0));
  auto p = prepare(state, window, stream);
  if (!p) return;
  auto row = rows_for(*p->runtime, 1, *p->audio, static_cast<std::uint64_t>(window), stream);
  if (!row) {
    state.SkipWithError("input row");
    return;
  }
  std::uint64_t offset = 0;
  for (auto _ : state) {
    auto out = p->runtime->decoder_layers_logits_from_hidden_with_cache(p->runtime->stream_state, wide_model().layers(),
                                                                        *row, &p->caches, kDelayTokens, offset,
                                                                        std::nullopt, false, stream);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->argmax_ids);
    p->caches = std::move(out->caches);
    ++offset;
    auto cut = Model::left_trim_decoder_caches_to_window(p->caches, static_cast<std::uint64_t>(window), stream);
    if (!cut) {
      state.SkipWithError(cut.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_DecoderWindowedRun)->Arg(64)->Arg(384)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
