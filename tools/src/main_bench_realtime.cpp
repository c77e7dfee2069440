// bench-realtime: the speech engine at the real model's size with random weights (or on a given
// model folder and recording). It measures the machine's read bandwidth, streams a recording
// through MlxRealtimeRuntime the way the server's live sessions drive it, decodes the same
// recording as one buffer, and prints the figures next to the floors the bandwidth sets.
// `--cpu-target` and `--threads N` stand for a narrower machine (the kernels' instruction-set cap,
// a pool of N threads bound to N cores, every probe on those cores); `--json` prints one row per
// run as {"rows": [...]} on standard output and the report on standard error.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_binding.h"
#include "common/server_defaults.h"
#include "bench_figures.h"
#include "busy_cores.h"
#include "host/voxparly/config/model_config.h"
#include "host/voxparly/config/tekken_prompt.h"
#include "host/voxparly/streaming/commit_state.h"
#include "host/voxparly/switches/engine_switches.h"
#include "host/voxparly/types/prompt_tokens.h"
#include "mlx/c/memory.h"
#include "tensor/voxparly/audio/log_mel.h"
#include "tensor/voxparly/model.h"
#include "tensor/voxparly/runtime.h"
#include "test_model.h"

namespace {

namespace fs = std::filesystem;
namespace vb = voxparly;
namespace pt = parly_tools;
namespace bench = parly_tools::bench;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSampleRate = parly::common::kSampleRateHz;
constexpr std::size_t kSamplesPerToken = vb::streaming::kSamplesPerAudioToken;
// The server's defaults: right pad, live decoder window (340, raised to the floor of 384), and the
// audio tokens one commit carries.
constexpr std::uint64_t kRightPadTokens = 17;
constexpr std::uint64_t kLiveWindowTokens = 384;
constexpr std::uint32_t kDefaultDelayMs = 480;
// Marks a generated model folder as complete, so an interrupted generation is never reused.
constexpr const char* kCompleteMarker = "bench-model-complete";

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Options {
  std::optional<fs::path> cache_dir;
  double seconds = 30.0;
  std::vector<std::string> quants{"q4", "mxfp8"};
  bool native = true;
  bool whole = true;
  double bandwidth_gib = 2.0;
  unsigned bandwidth_rounds = 5;
  std::uint64_t commit_tokens = 2;
  std::optional<fs::path> model_dir;
  std::optional<fs::path> wav;
  unsigned busy_cores = 0;
  std::optional<std::string> cpu_target;
  unsigned threads = 0;
  bool json = false;
};

// ---- The model ----------------------------------------------------------------------------

struct Model {
  fs::path dir;
  pt::TestModelOptions options;
  vb::config::ModelConfigSummary summary;
  std::vector<std::int32_t> prompt;
  vb::StreamPrompt stream_prompt;  // what the server gives the engine's streams
  std::uint64_t left_pad_tokens = 32;
  bench::WeightBytes bytes;
  std::uint64_t file_bytes = 0;
  std::uint64_t encoder_multiply_adds = 0;  // per streamed audio token, full attention window
  std::uint64_t encoder_window_bytes = 0;   // keys and values every commit's attention reads
  // What one streamed audio token reads from memory in commits of `commit_tokens`: the encoder's
  // weights and every layer's window of keys and values, each once per commit.
  std::uint64_t streamed_token_bytes(std::uint64_t commit_tokens) const {
    return (bytes.encoder_token + encoder_window_bytes) / std::max<std::uint64_t>(commit_tokens, 1);
  }
};

// The encoder's multiply-adds per audio token, from the weights' shapes and the configuration.
std::uint64_t encoder_work(const Model& m, std::span<const pt::PlannedTensor> tensors) {
  const unsigned bits = m.options.quant == pt::QuantMode::Mxfp8 ? 8 : 4;
  return bench::encoder_multiply_adds(tensors, bits, m.summary.downsample_factor.value_or(4),
                                      m.summary.encoder_sliding_window.value_or(750));
}

// The tensors a weights file's header lists, for the bandwidth floors of a given model folder.
std::expected<std::vector<pt::PlannedTensor>, std::string> header_tensors(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::uint64_t length = 0;
  if (!in.read(reinterpret_cast<char*>(&length), sizeof length) || length > (1u << 28)) {
    return std::unexpected("cannot read the header of " + file.string());
  }
  std::string text(length, '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(length))) {
    return std::unexpected("cannot read the header of " + file.string());
  }
  const auto header = nlohmann::json::parse(text, nullptr, false);
  if (!header.is_object()) return std::unexpected("malformed header in " + file.string());
  std::vector<pt::PlannedTensor> out;
  for (const auto& [name, info] : header.items()) {
    if (name == "__metadata__") continue;
    const auto& offsets = info.at("data_offsets");
    out.push_back({name, info.at("dtype").get<std::string>(), info.at("shape").get<std::vector<std::int64_t>>(),
                   offsets.at(1).get<std::uint64_t>() - offsets.at(0).get<std::uint64_t>()});
  }
  return out;
}

std::expected<void, std::string> read_prompt(Model& m) {
  auto summary = vb::config::read_model_config_summary(m.dir / "config.json");
  if (!summary) return std::unexpected(summary.error().message());
  m.summary = *summary;
  auto info = vb::config::load_tekken_prompt_info(m.dir / "tekken.json");
  if (!info) return std::unexpected(info.error().message());
  if (const auto left = info->streaming_n_left_pad_tokens()) m.left_pad_tokens = *left;
  auto delay =
      vb::config::resolve_transcription_delay_ms(std::nullopt, info->transcription_delay_ms(), kDefaultDelayMs);
  if (!delay) return std::unexpected(delay.error().message());
  m.stream_prompt = vb::StreamPrompt{.token_ids = std::pair{info->bos_id, info->streaming_pad_id},
                                     .left_pad_tokens = m.left_pad_tokens,
                                     .delay_tokens = *delay / 80,
                                     .right_pad_tokens = kRightPadTokens};
  for (const std::uint32_t id :
       vb::types::build_prompt_token_sequence(m.left_pad_tokens, *delay / 80, info->bos_id, info->streaming_pad_id)) {
    m.prompt.push_back(static_cast<std::int32_t>(id));
  }
  return {};
}

// A model folder as it is: its configuration names the weight form.
std::expected<Model, std::string> given_model(const fs::path& dir) {
  Model m;
  m.dir = dir;
  auto tensors = header_tensors(dir / "consolidated.safetensors");
  if (!tensors) return std::unexpected(tensors.error());
  m.bytes = bench::weight_bytes(*tensors);
  std::error_code ec;
  m.file_bytes = fs::file_size(dir / "consolidated.safetensors", ec);
  if (auto read = read_prompt(m); !read) return std::unexpected(read.error());
  const auto q = vb::config::QuantizationConfig::from_model_summary(m.summary);
  m.options.quant = q && q->mode == vb::config::QuantizationMode::Mxfp8 ? pt::QuantMode::Mxfp8 : pt::QuantMode::Q4;
  m.encoder_multiply_adds = encoder_work(m, *tensors);
  m.encoder_window_bytes = bench::encoder_window_bytes(*tensors, m.summary.encoder_sliding_window.value_or(750));
  return m;
}

std::expected<Model, std::string> prepare_model(const fs::path& root, const std::string& quant) {
  Model m;
  m.options.dims = pt::DimsPreset::Real;
  m.options.quant = quant == "mxfp8" ? pt::QuantMode::Mxfp8 : pt::QuantMode::Q4;
  m.options.seed = 1;
  m.dir = root / fmt::format("real-{}", quant);
  if (!fs::exists(m.dir / kCompleteMarker)) {
    std::error_code ignored;
    fs::remove_all(m.dir, ignored);
    fmt::print("generating the real-dimension {} model in {} ...\n", quant, m.dir.string());
    std::fflush(stdout);
    const auto t0 = Clock::now();
    if (auto written = pt::write_test_model(m.dir, m.options); !written)
      return std::unexpected(written.error().chain());
    std::ofstream(m.dir / kCompleteMarker) << "1\n";
    fmt::print("  written in {:.1f} s\n", seconds_since(t0));
  }
  auto planned = pt::plan_test_model_tensors(m.options);
  if (!planned) return std::unexpected(planned.error().chain());
  m.bytes = bench::weight_bytes(*planned);
  std::error_code ec;
  m.file_bytes = fs::file_size(m.dir / "consolidated.safetensors", ec);
  if (auto read = read_prompt(m); !read) return std::unexpected(read.error());
  m.encoder_multiply_adds = encoder_work(m, *planned);
  m.encoder_window_bytes = bench::encoder_window_bytes(*planned, m.summary.encoder_sliding_window.value_or(750));
  return m;
}

// ---- Audio ----------------------------------------------------------------------------------

// Speech-like audio: gliding tones under a syllable-rate envelope. Random weights make the
// content irrelevant to the figures; it only has to differ from frame to frame.
std::vector<std::int16_t> recording(std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 3.0 * t);
    const double tone =
        std::sin(2.0 * M_PI * (220.0 + 40.0 * std::sin(t)) * t) + 0.5 * std::sin(2.0 * M_PI * 1330.0 * t);
    out[i] = static_cast<std::int16_t>(std::lround(9000.0 * envelope * tone));
  }
  return out;
}

// The samples of a 16 kHz mono 16-bit PCM WAV file (the chunks before "data" are skipped).
std::expected<std::vector<std::int16_t>, std::string> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return std::unexpected(path.string() + " is not a WAV file");
  }
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
  };
  bool format_ok = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt " && body + 16 <= bytes.size()) {
      format_ok = (u32(body) & 0xFFFF) == 1 && (u32(body) >> 16) == 1 && u32(body + 4) == kSampleRate &&
                  (u32(body + 12) >> 16) == 16;
    } else if (id == "data") {
      if (!format_ok) return std::unexpected(path.string() + ": only 16 kHz mono 16-bit PCM is read");
      std::vector<std::int16_t> pcm;
      for (std::size_t i = body; i + 1 < std::min<std::size_t>(bytes.size(), body + size); i += 2) {
        pcm.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8)));
      }
      return pcm;
    }
    at = body + size + (size & 1);
  }
  return std::unexpected(path.string() + " has no data chunk");
}

// ---- Runs ---------------------------------------------------------------------------------

struct DecodeTally {
  double loop_s = 0.0;
  std::uint64_t steps = 0;
  double prefill_s = 0.0;
  std::map<std::string, std::uint64_t> events;  // the decoder cache's event per call

  // Adds one decode call's token loop. A call that continued the kept decoder state (the hit
  // counter moved) decoded only the tokens past `before`; any other call started over.
  void add(const vb::RuntimeDecodeState& s, std::size_t before, std::uint64_t hits_before) {
    const std::size_t after = s.last_generated_token_ids.size();
    const bool continued = s.decoder_cache_hits > hits_before;
    const std::size_t from = continued && before <= after ? before : 0;
    steps += after - from;
    loop_s += static_cast<double>(s.decoder_token_loop_last_us) * 1e-6;
    prefill_s += static_cast<double>(s.decoder_prefill_last_us) * 1e-6;
    ++events[s.decoder_cache_last_event.empty() ? std::string("none") : s.decoder_cache_last_event];
  }
  std::string events_text() const {
    std::string text;
    for (const auto& [event, count] : events) text += fmt::format("{}{} x{}", text.empty() ? "" : ", ", event, count);
    return text;
  }
  double ms_per_step() const { return steps ? loop_s * 1e3 / static_cast<double>(steps) : 0.0; }
};

struct StreamFigures {
  double wall_s = 0.0;
  double encoder_s = 0.0;
  std::uint64_t audio_tokens = 0;
  std::uint64_t partials = 0;
  DecodeTally decode;
  std::string final_reason;
  std::size_t final_tokens = 0;
  std::uint64_t final_fingerprint = 0;
  std::uint64_t spec_verify_calls = 0;
  std::uint64_t spec_accepted_tokens = 0;
  // Array runtime bytes the open stream held after its last partial, over those before it
  // opened (the model's weights and caches are in both), and what stayed once it was dropped.
  std::int64_t stream_bytes = 0;
  std::int64_t bytes_after_drop = 0;
  double host_steal_ms = -1.0;  // CPU time the virtual machine's host gave elsewhere meanwhile
  std::optional<std::string> transcript;
  std::optional<std::string> error;
};

std::int64_t active_bytes() {
  std::size_t active = 0;
  (void)mlx_get_active_memory(&active);
  return static_cast<std::int64_t>(active);
}

// FNV-1a over the token ids: equal fingerprints across builds mean the same tokens were decoded.
std::uint64_t fingerprint(const std::vector<std::int32_t>& ids) {
  std::uint64_t h = 1469598103934665603ull;
  for (const std::int32_t id : ids) {
    for (int b = 0; b < 4; ++b) {
      h ^= (static_cast<std::uint32_t>(id) >> (8 * b)) & 0xFFu;
      h *= 1099511628211ull;
    }
  }
  return h;
}

// One recording on a stream of its own, through the verbs the server calls.
StreamFigures stream_once(const vb::MlxRealtimeRuntime& rt, const Model& model, std::span<const std::int16_t> audio,
                          std::uint64_t commit_tokens) {
  StreamFigures f;
  const parly_bench::HostSteal steal;
  const std::int64_t before_open = active_bytes();
  auto stream = rt.open_stream();
  const vb::RuntimeDecodeState& state = stream->decode_state();
  vb::streaming::StreamingCommitState commit;
  const std::uint64_t prefix = model.prompt.size();
  std::uint64_t fed = 0;

  const auto ingest = [&](const std::vector<std::int16_t>& chunk) {
    const auto t0 = Clock::now();
    const auto appended = rt.append_audio(*stream, chunk);
    f.encoder_s += seconds_since(t0);
    if (!appended && !f.error) f.error = appended.error().chain();
    fed += chunk.size() / kSamplesPerToken;
  };
  const auto decode = [&](bool is_final) {
    const std::uint64_t budget = bench::partial_decode_budget(fed, prefix);
    if (budget == 0) return;
    // The kept decoder state of whichever decoder ran the previous call.
    const auto& kept = state.realtime_decoder_cache;
    const auto& native_kept = state.native_decoder_cache;
    const std::size_t before = kept          ? kept->generated_token_ids.size()
                               : native_kept ? native_kept->generated_token_ids.size()
                                             : 0;
    const std::uint64_t hits = state.decoder_cache_hits;
    const auto out = is_final ? rt.decode_final(*stream, budget, kLiveWindowTokens)
                              : rt.decode_partial(*stream, budget, kLiveWindowTokens);
    if (!out && !f.error) f.error = out.error().chain();
    f.decode.add(state, before, hits);
    if (is_final) {
      f.final_reason = state.last_step_output.reason;
      f.final_tokens = state.last_generated_token_ids.size();
      f.final_fingerprint = fingerprint(state.last_generated_token_ids);
      if (out && *out) f.transcript = **out;
    } else {
      ++f.partials;
    }
  };

  const auto t0 = Clock::now();
  const std::size_t step = commit_tokens * kSamplesPerToken;
  for (std::size_t at = 0; at < audio.size(); at += step) {
    commit.push_audio(audio.subspan(at, std::min(step, audio.size() - at)));
    auto chunk = commit.take_next_token_aligned_chunk_with_min_tokens(model.left_pad_tokens, commit_tokens);
    if (!chunk || chunk->empty()) continue;
    ingest(*chunk);
    decode(false);
  }
  if (auto last = commit.take_final_flush_chunk_with_left_pad_if_needed(model.left_pad_tokens, kRightPadTokens);
      last && !last->empty()) {
    ingest(*last);
  }
  f.stream_bytes = active_bytes() - before_open;
  decode(true);
  f.wall_s = seconds_since(t0);
  f.host_steal_ms = steal.ms();
  f.audio_tokens = fed;
  f.spec_verify_calls = state.spec_verify_calls;
  f.spec_accepted_tokens = state.spec_accepted_tokens;
  stream.reset();
  f.bytes_after_drop = active_bytes() - before_open;
  return f;
}

struct WholeFigures {
  double wall_s = 0.0;
  double encoder_s = 0.0;  // the same buffer encoded on its own
  std::uint64_t audio_tokens = 0;
  std::string reason;
  std::size_t tokens = 0;
  std::uint64_t token_fingerprint = 0;
  std::optional<std::string> error;
  // The decode's share: the whole call less the encoder, per decoded token (prefill included).
  double decoder_ms_per_token() const {
    return tokens ? std::max(0.0, wall_s - encoder_s) * 1e3 / static_cast<double>(tokens) : 0.0;
  }
};

// The whole recording decodes with `state`, which starts afresh.
WholeFigures whole_once(const vb::Model& rt, vb::RuntimeDecodeState& state, const Model& model,
                        std::span<const std::int16_t> audio) {
  WholeFigures f;
  vb::Model::reset_realtime_state(state);
  const auto padded = vb::streaming::pad_audio_for_realtime(audio, model.left_pad_tokens, kRightPadTokens);
  f.audio_tokens = padded.size() / kSamplesPerToken;
  const std::uint64_t budget = bench::partial_decode_budget(f.audio_tokens, model.prompt.size());
  vb::audio::RealtimeAudioPreprocessor front;
  const auto mel = front.log_mel_spectrogram_step(vb::pcm16_to_f32(padded));
  {
    // The whole-buffer path keeps no encoder timing of its own: time the encoder alone once.
    const auto t0 = Clock::now();
    auto stream = parly_mlx::Stream::default_for_available_device();
    if (stream) {
      auto encoded = rt.encoder_audio_embeddings_arrays_from_mel_values(mel.values, mel.values.size(), mel.n_mels,
                                                                        mel.n_frames, 4, *stream);
      if (encoded) (void)parly_mlx::Array::eval_many({std::cref(encoded->embeddings)});
    }
    f.encoder_s = seconds_since(t0);
  }
  const auto t0 = Clock::now();
  const auto out = rt.decode_step(state, mel, true, budget, model.prompt);
  f.wall_s = seconds_since(t0);
  f.reason = out.reason;
  f.tokens = state.last_generated_token_ids.size();
  f.token_fingerprint = fingerprint(state.last_generated_token_ids);
  if (out.error) f.error = *out.error;
  return f;
}

// ---- Switch sets --------------------------------------------------------------------------

// The process environment with the bench's own values on top: the aligned copy is always mapped
// (the memory target assumes it), and the native set turns the native decoder's switches on.
vb::switches::EnvLookup overlay_environment(bool native) {
  std::map<std::string, std::string, std::less<>> extra{{"PARLY_VOXPARLY_MMAP_WEIGHTS", "1"}};
  if (native) {
    // The whole-token path: bound weights, every layer and the head in one call per token, and
    // several tokens per call.
    for (const char* name : {"NATIVE_DECODER", "NATIVE_DECODER_ATTENTION", "NATIVE_DECODER_LOGITS",
                             "NATIVE_DECODER_LAYER_STEP", "NATIVE_DECODER_LIVE", "NATIVE_DECODER_PREBIND",
                             "NATIVE_DECODER_FUSED_TOKEN", "NATIVE_DECODER_MULTI_TOKEN"}) {
      extra[std::string("PARLY_VOXPARLY_") + name] = "1";
    }
  }
  const auto& process = vb::switches::process_environment();
  return [extra = std::move(extra), &process](std::string_view name) -> std::optional<std::string> {
    if (const auto it = extra.find(name); it != extra.end()) return it->second;
    return process(name);
  };
}

// The fused kernel variants are read by the native kernels from the process environment on
// every call, not through the engine's switches: set them for the native run only and put the
// previous values back after it.
class KernelVariantEnvironment {
 public:
  explicit KernelVariantEnvironment(bool native) {
    if (!native) return;
    for (const char* name :
         {"PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_QKV", "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_RESIDUAL",
          "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_Q4_GATE_UP", "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_FFN_RMS_ADA",
          "PARLY_VOXPARLY_NATIVE_DECODER_FUSED_ROPE_KV"}) {
      const char* before = std::getenv(name);
      saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      ::setenv(name, "1", 1);
    }
  }
  ~KernelVariantEnvironment() {
    for (const auto& [name, before] : saved_) {
      if (before)
        ::setenv(name.c_str(), before->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  KernelVariantEnvironment(const KernelVariantEnvironment&) = delete;
  KernelVariantEnvironment& operator=(const KernelVariantEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---- Report -------------------------------------------------------------------------------

struct Machine {
  double gbps = 0.0;
  unsigned cores = 1;
  double core_fma_rate = 0.0;   // multiply-adds per second of one core
  double joint_fma_rate = 0.0;  // ... of all cores running at once
  // What every core at its peak needs for `multiply_adds`, in milliseconds; 0 without a probe.
  double arithmetic_floor_ms(std::uint64_t multiply_adds) const {
    return core_fma_rate > 0.0 ? static_cast<double>(multiply_adds) / (cores * core_fma_rate) * 1e3 : 0.0;
  }
  // The same at the rate the cores reached together.
  double joint_floor_ms(std::uint64_t multiply_adds) const {
    return joint_fma_rate > 0.0 ? static_cast<double>(multiply_adds) / joint_fma_rate * 1e3 : 0.0;
  }
};

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a.empty() ? std::string("?") : fmt::format("{} {} {}", a, b, c);
}

std::string gib(std::uint64_t bytes) {
  return bench::fixed(static_cast<double>(bytes) / (1ull << 30), 2) + " GiB";
}

// One row of --json: the figures a user's machine is judged by, and what the run stood for.
struct Row {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
};

Row run_configuration(const Model& model, std::span<const std::int16_t> audio, const Options& o, const Machine& machine,
                      bool native, const parly_bench::Binding& binding) {
  Row row;
  const char* label = native ? "native decoder switches" : "default switches";
  fmt::print("\n== {} model, {} ==\n", model.options.quant == pt::QuantMode::Q4 ? "4-bit (group 64)" : "MXFP8", label);
  vb::switches::ScopedEngineSwitches switches(overlay_environment(native));
  const KernelVariantEnvironment kernel_variants(native);
  bench::reset_peak_resident();
  mlx_reset_peak_memory();

  auto rt = std::make_unique<vb::MlxRealtimeRuntime>(model.dir / "consolidated.safetensors", model.dir / "config.json",
                                                     model.dir / "tekken.json", model.summary);
  rt->set_stream_prompt(model.stream_prompt);
  const auto t_load = Clock::now();
  if (auto loaded = rt->load(); !loaded) {
    fmt::print("  load failed: {}\n", loaded.error().chain());
    row.fields["error"] = loaded.error().chain();
    return row;
  }
  fmt::print("  load: {:.2f} s (aligned copy mapped: {})\n", seconds_since(t_load),
             rt->model().mmap_weights_loaded() ? "yes" : "no");

  const double audio_s = static_cast<double>(audio.size()) / kSampleRate;
  const double dec_floor = bench::floor_ms(model.bytes.decoder_step, machine.gbps);
  const double enc_floor = bench::floor_ms(model.bytes.encoder_token, machine.gbps);

  // A short warm-up stream: first-use costs (weight caches, buffers) stay out of the figures.
  (void)stream_once(*rt, model, audio.first(std::min<std::size_t>(audio.size(), 2 * kSampleRate)), o.commit_tokens);

  const std::string load_before = load_text();
  fmt::print("  load average before streaming: {}\n", load_before);
  const StreamFigures s = stream_once(*rt, model, audio, o.commit_tokens);
  const double enc_ms = s.audio_tokens ? s.encoder_s * 1e3 / static_cast<double>(s.audio_tokens) : 0.0;
  fmt::print("  streaming: {} audio tokens, {} partial decodes + final ({}; {} tokens, ids {:016x}), {:.2f} s\n",
             s.audio_tokens, s.partials, s.final_reason, s.final_tokens, s.final_fingerprint, s.wall_s);
  fmt::print("    speculative pad verifies: {} ({} tokens accepted)\n", s.spec_verify_calls, s.spec_accepted_tokens);
  if (o.model_dir && s.transcript) fmt::print("    final transcript: \"{}\"\n", *s.transcript);
  if (s.error) fmt::print("  streaming error: {}\n", *s.error);
  const double enc_memory = bench::floor_ms(model.streamed_token_bytes(o.commit_tokens), machine.gbps);
  fmt::print(
      "    encoder ms per audio token: {}  (read floor {}, x{}; arithmetic floor {}, x{}; at the cores' joint rate "
      "{}, x{}; memory floor in commits of {} {}, x{})\n",
      bench::fixed(enc_ms), bench::fixed(enc_floor), bench::ratio_text(enc_ms, enc_floor),
      bench::fixed(machine.arithmetic_floor_ms(model.encoder_multiply_adds)),
      bench::ratio_text(enc_ms, machine.arithmetic_floor_ms(model.encoder_multiply_adds)),
      bench::fixed(machine.joint_floor_ms(model.encoder_multiply_adds)),
      bench::ratio_text(enc_ms, machine.joint_floor_ms(model.encoder_multiply_adds)), o.commit_tokens,
      bench::fixed(enc_memory), bench::ratio_text(enc_ms, enc_memory));
  fmt::print("    decoder ms per step:        {}  (floor {}, x{}; {} steps, prefill {:.0f} ms)\n",
             bench::fixed(s.decode.ms_per_step()), bench::fixed(dec_floor),
             bench::ratio_text(s.decode.ms_per_step(), dec_floor), s.decode.steps, s.decode.prefill_s * 1e3);
  fmt::print("    decoder cache per decode call: {}\n", s.decode.events_text());
  fmt::print("    real-time factor (streaming): {}\n", bench::ratio_text(s.wall_s, audio_s, 3));
  if (s.host_steal_ms >= 0) {
    fmt::print("    host steal meanwhile: {:.0f} ms of CPU time (of {:.0f} ms on {} cores)\n", s.host_steal_ms,
               s.wall_s * 1e3 * machine.cores, machine.cores);
  }
  const double enc_arith = machine.arithmetic_floor_ms(model.encoder_multiply_adds);
  if (o.busy_cores > 0) {
    // The same stream again while other processes keep cores busy: one table, the quiet run first.
    fmt::print(
        "\n  | busy cores | encoder ms / audio token (x arithmetic floor, x memory floor) | decoder ms / step (x read "
        "floor) | "
        "real-time factor | vs quiet | ids | host steal ms |\n  |---|---|---|---|---|---|---|\n");
    const auto busy_row = [&](unsigned busy, const StreamFigures& f) {
      const double e = f.audio_tokens ? f.encoder_s * 1e3 / static_cast<double>(f.audio_tokens) : 0.0;
      fmt::print("  | {} | {} (x{}, x{}) | {} (x{}) | {} | x{} | {:016x} | {} |\n", busy, bench::fixed(e),
                 bench::ratio_text(e, enc_arith), bench::ratio_text(e, enc_memory),
                 bench::fixed(f.decode.ms_per_step()), bench::ratio_text(f.decode.ms_per_step(), dec_floor),
                 bench::ratio_text(f.wall_s, audio_s, 3), bench::ratio_text(f.wall_s, s.wall_s), f.final_fingerprint,
                 f.host_steal_ms < 0 ? std::string("-") : fmt::format("{:.0f}", f.host_steal_ms));
      std::fflush(stdout);
    };
    busy_row(0, s);
    for (unsigned busy = 1; busy <= o.busy_cores; ++busy) {
      parly_bench::BusyCores others(busy);
      busy_row(busy, stream_once(*rt, model, audio, o.commit_tokens));
    }
    fmt::print("\n");
  }
  fmt::print("    bytes one stream holds: {} ({} MiB) after its last partial; {} once dropped\n", s.stream_bytes,
             bench::fixed(static_cast<double>(s.stream_bytes) / (1 << 20), 1), s.bytes_after_drop);

  std::optional<WholeFigures> whole;
  vb::RuntimeDecodeState whole_state;
  if (o.whole) {
    fmt::print("  load average before the whole recording: {}\n", load_text());
    const WholeFigures& w = whole.emplace(whole_once(rt->model(), whole_state, model, audio));
    if (w.error) fmt::print("  whole-recording error: {}\n", *w.error);
    fmt::print("  whole recording: {} audio tokens, {} ({} tokens, ids {:016x}), {:.2f} s\n", w.audio_tokens, w.reason,
               w.tokens, w.token_fingerprint, w.wall_s);
    fmt::print("    encoder (whole buffer): {:.2f} s, {} ms per audio token\n", w.encoder_s,
               bench::fixed(w.audio_tokens ? w.encoder_s * 1e3 / static_cast<double>(w.audio_tokens) : 0.0));
    fmt::print("    decoder ms per token (prefill included): {}  (x{} of the step floor)\n",
               bench::fixed(w.decoder_ms_per_token()), bench::ratio_text(w.decoder_ms_per_token(), dec_floor));
    fmt::print("    real-time factor (whole recording): {}\n", bench::ratio_text(w.wall_s, audio_s, 3));
  }

  if (native) {
    const bool used = rt->model().native_decoder_plan().has_value() || whole_state.native_decoder_cache.has_value();
    if (!used) fmt::print("  native decoder: not available yet (these switches ran the default path)\n");
  }
  const auto peak = bench::peak_resident_bytes();
  std::size_t runtime_peak = 0;
  mlx_get_peak_memory(&runtime_peak);
  fmt::print("  peak resident memory: {} (x{} of the weights file {}); array runtime peak {}\n",
             peak ? gib(*peak) : std::string("?"),
             peak ? bench::ratio_text(static_cast<double>(*peak), static_cast<double>(model.file_bytes)) : "-",
             gib(model.file_bytes), gib(runtime_peak));
  const auto anon = bench::own_status_bytes("RssAnon");
  const auto file = bench::own_status_bytes("RssFile");
  if (anon && file) fmt::print("  resident now: {} anonymous, {} file pages\n", gib(*anon), gib(*file));
  std::fflush(stdout);

  using J = nlohmann::ordered_json;
  const auto or_null = [](bool known, double v) { return known ? J(v) : J(nullptr); };
  J& r = row.fields;
  r["cpu_target"] = binding.cpu_target;
  r["instruction_set"] = binding.instruction_set;
  // Without --threads the pool takes its own width (PARLY_MLX_THREADS or its default).
  r["threads"] = binding.threads ? J(binding.threads) : J(nullptr);
  r["cores"] = binding.cores_text();
  r["quant"] = model.options.quant == pt::QuantMode::Q4 ? "q4" : "mxfp8";
  r["switches"] = native ? "native" : "default";
  r["step_ms"] = s.decode.ms_per_step();
  r["step_floor_ms"] = dec_floor;
  r["streaming_rtf"] = s.wall_s / audio_s;
  r["encoder_ms_per_token"] = enc_ms;
  r["encoder_memory_floor_ms"] = enc_memory;
  r["encoder_arithmetic_floor_ms"] = enc_arith;
  r["peak_rss_mib"] = or_null(peak.has_value(), peak ? static_cast<double>(*peak) / (1 << 20) : 0.0);
  r["host_steal_s"] = or_null(s.host_steal_ms >= 0, s.host_steal_ms / 1e3);
  r["load_average"] = load_before;
  r["read_gbps"] = machine.gbps;
  r["audio_s"] = audio_s;
  r["commit_tokens"] = o.commit_tokens;
  r["fingerprint"] = fmt::format("{:016x}", s.final_fingerprint);
  r["tokens"] = s.final_tokens;
  if (whole) {
    r["whole_rtf"] = whole->wall_s / audio_s;
    r["whole_fingerprint"] = fmt::format("{:016x}", whole->token_fingerprint);
  }
  if (s.error) r["error"] = *s.error;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Engine speed at the real model's size: bandwidth floors, streaming and whole-recording figures"};
  std::string cache_dir;
  app.add_option("--cache-dir", cache_dir,
                 "folder that keeps the generated models between runs (default: a temporary folder removed at exit)");
  app.add_option("--seconds", o.seconds, "length of the recording")->check(CLI::Range(1.0, 600.0));
  app.add_option("--quant", o.quants, "weight forms to run: q4, mxfp8")
      ->check(CLI::IsMember({"q4", "mxfp8"}))
      ->delimiter(',');
  app.add_flag("!--no-native", o.native, "skip the run with the native decoder switches on");
  app.add_flag("!--no-whole", o.whole, "skip the whole-recording decode");
  app.add_option("--bandwidth-gib", o.bandwidth_gib, "buffer of the bandwidth probe")->check(CLI::Range(0.0625, 64.0));
  app.add_option("--commit-tokens", o.commit_tokens, "audio tokens per commit")->check(CLI::Range(1, 64));
  app.add_option("--model-dir", o.model_dir, "run this model folder instead of the generated ones")
      ->check(CLI::ExistingDirectory);
  app.add_option("--wav", o.wav, "stream this recording (16 kHz mono 16-bit PCM WAV) instead of the tones")
      ->check(CLI::ExistingFile);
  app.add_option("--busy-core", o.busy_cores,
                 "stream again while 1..N other processes keep a core busy each, and print the figures side by side")
      ->check(CLI::Range(0, 64));
  app.add_option("--cpu-target", o.cpu_target,
                 "cap the kernels' instruction sets: native, avx2 or scalar (default: PARLY_CPU_TARGET)")
      ->check(CLI::IsMember({"native", "avx2", "scalar"}));
  app.add_option("--threads", o.threads, "a pool of N threads bound to N cores (default: the pool's own width)")
      ->check(CLI::Range(1, 1024));
  app.add_flag("--json", o.json, "print one row per run as {\"rows\": [...]}; the report goes to standard error");
  CLI11_PARSE(app, argc, argv);

  parly_bench::Binding binding;
  if (const auto failed = parly_bench::bind(o.cpu_target, o.threads, binding)) {
    fmt::print(stderr, "bench-realtime: {}\n", *failed);
    return 2;
  }
  // With --json the report goes to standard error: standard output carries the rows alone.
  int json_fd = -1;
  if (o.json) {
    std::fflush(stdout);
    json_fd = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }

  fs::path root;
  bool temporary = false;
  if (!cache_dir.empty()) {
    root = cache_dir;
  } else {
    root = fs::temp_directory_path() / fmt::format("parly-bench-realtime-{}", ::getpid());
    temporary = true;
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    fmt::print(stderr, "cannot create {}: {}\n", root.string(), ec.message());
    return 1;
  }

  // Every probe runs on the cores the process is bound to.
  const unsigned threads = std::max<unsigned>(1, static_cast<unsigned>(binding.cores.size()));
  fmt::print("bench-realtime: {} cores ({}), kernels {} (cap {}), load average {}\n", threads, binding.cores_text(),
             binding.instruction_set, binding.cpu_target, load_text());
  Machine machine;
  machine.gbps = bench::measure_read_bandwidth_gbps(
      static_cast<std::size_t>(o.bandwidth_gib * static_cast<double>(1ull << 30)), threads, o.bandwidth_rounds);
  fmt::print("memory read bandwidth ({} cores, {} GiB buffer): {} GB/s\n", threads, bench::fixed(o.bandwidth_gib, 2),
             bench::fixed(machine.gbps, 1));
  machine.cores = threads;
  // The widest multiply-add the kernels may use under the cap.
  const unsigned widest_bits = binding.cpu_target == "native" ? 512 : binding.cpu_target == "avx2" ? 256 : 0;
  machine.core_fma_rate = bench::measure_core_fma_rate(widest_bits);
  fmt::print("multiply-adds of one core (independent chains): {} billion per second\n",
             bench::fixed(machine.core_fma_rate * 1e-9, 1));
  machine.joint_fma_rate = bench::measure_all_cores_fma_rate(threads, widest_bits);
  fmt::print("multiply-adds of all {} cores at once: {} billion per second (x{} of one core's)\n", threads,
             bench::fixed(machine.joint_fma_rate * 1e-9, 1),
             bench::ratio_text(machine.joint_fma_rate, machine.core_fma_rate));

  std::vector<std::int16_t> audio;
  if (o.wav) {
    auto read = read_wav(*o.wav);
    if (!read) {
      fmt::print(stderr, "{}\n", read.error());
      return 1;
    }
    audio = std::move(*read);
  } else {
    audio = recording(static_cast<std::size_t>(o.seconds * kSampleRate));
  }
  int status = 0;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  const std::vector<std::string> given{"given"};
  for (const std::string& quant : o.model_dir ? given : o.quants) {
    auto model = o.model_dir ? given_model(*o.model_dir) : prepare_model(root, quant);
    if (!model) {
      fmt::print(stderr, "model {}: {}\n", quant, model.error());
      status = 1;
      continue;
    }
    fmt::print(
        "\n{} model: weights file {}; one decoder step reads {} (floor {} ms), one audio token reads {} of "
        "encoder weights (floor {} ms) and costs {} billion encoder multiply-adds (floor {} ms on {} cores)\n",
        quant, gib(model->file_bytes), gib(model->bytes.decoder_step),
        bench::fixed(bench::floor_ms(model->bytes.decoder_step, machine.gbps)), gib(model->bytes.encoder_token),
        bench::fixed(bench::floor_ms(model->bytes.encoder_token, machine.gbps)),
        bench::fixed(static_cast<double>(model->encoder_multiply_adds) * 1e-9),
        bench::fixed(machine.arithmetic_floor_ms(model->encoder_multiply_adds)), machine.cores);
    fmt::print(
        "  streamed in commits of {} audio tokens, each commit reads the encoder weights and {} of keys and values "
        "once: {} a token (memory floor {} ms)\n",
        o.commit_tokens, gib(model->encoder_window_bytes), gib(model->streamed_token_bytes(o.commit_tokens)),
        bench::fixed(bench::floor_ms(model->streamed_token_bytes(o.commit_tokens), machine.gbps)));
    rows.push_back(run_configuration(*model, audio, o, machine, false, binding).fields);
    // The native decoder runs 4-bit affine weights only; other forms fail every decode.
    // Below AVX-512 the native decoder is several times slower than the default path (its AVX2
    // rows reduce one chunk at a time, the scalar cap runs its scalar form): that run is left out.
    if (o.native && model->options.quant == pt::QuantMode::Q4 && binding.instruction_set.starts_with("AVX3")) {
      rows.push_back(run_configuration(*model, audio, o, machine, true, binding).fields);
    } else if (o.native && model->options.quant == pt::QuantMode::Q4) {
      fmt::print("\n(no native decoder run: below AVX-512 it is several times slower than the default path)\n");
    } else if (o.native) {
      fmt::print("\n(no native decoder run: the native decoder takes 4-bit affine weights only)\n");
    }
  }
  if (temporary) fs::remove_all(root, ec);
  if (json_fd >= 0) {
    std::fflush(stdout);
    const std::string text = nlohmann::ordered_json{{"rows", rows}}.dump() + "\n";
    if (::write(json_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) status = 1;
    ::close(json_fd);
  }
  return status;
}
