// VoxparlyBackend: streaming ingest through the kept front end, whole-buffer decodes through a
// front end of their own, and realtime-embeddings decodes with the caller's decoder window.
#include "serve/voxparly_backend.h"

#include "serve/startup_checks.h"

#include <fmt/format.h>
#include <limits>
#include <vector>

#include "voxparly_backend/mmap_aligned_weights.h"
#include "voxparly_backend/streaming/commit_state.h"
#include "voxparly_backend/switches/engine_switches.h"

namespace serve {
namespace {

namespace audio = voxparly_backend::audio;

// Priming a fresh front end with this many zeros leaves exactly window - hop zeros as its history.
constexpr std::size_t kPrimingZeros = (audio::kWindowLength - audio::kHopLength) - audio::kLeadingZeros;
// The engine's own leading zeros plus the priming zeros must stay short of one window. Otherwise
// priming would already produce a frame, and the first audio would no longer line up with the
// first frame.
static_assert(audio::kLeadingZeros + kPrimingZeros < audio::kWindowLength);

// The sum stops at the largest value instead of wrapping. The test subtracts first so that it
// cannot overflow itself: with a at max - 1 and b at 2, a is above max - 2 and the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Error sample_rate_error() {
  return Error(fmt::format("voxparly backend expects {}Hz mono PCM16 input", kBackendSampleRate));
}

}  // namespace

// An empty optional means that there is no usable copy and is not a failure. An engine error is
// flattened, with its causes, into one text.
std::expected<std::optional<std::filesystem::path>, Error> existing_aligned_copy(const std::filesystem::path& weights) {
  auto found = voxparly_backend::existing_mmap_aligned_safetensors_path(weights);
  if (!found) return std::unexpected(Error(found.error().chain()));
  return std::move(*found);
}

// The streaming front end is primed here, so the first ingest needs no special case. The runtime
// may still be unloaded at this point, depending on the mode that create() saw.
VoxparlyBackend::VoxparlyBackend(VoxparlySettings settings,
                                 std::unique_ptr<voxparly_backend::MlxRealtimeRuntime> runtime)
    : runtime_(std::move(runtime)),
      preprocessor_(fresh_front_end()),
      left_pad_tokens_(settings.left_pad_tokens),
      delay_tokens_(settings.delay_tokens()),
      prompt_token_ids_(settings.prompt_token_ids),
      transcription_delay_ms_(settings.transcription_delay_ms) {}

std::expected<std::unique_ptr<VoxparlyBackend>, Error> VoxparlyBackend::create(VoxparlySettings settings,
                                                                              const AlignedCopyLookup& aligned) {
  auto runtime = std::make_unique<voxparly_backend::MlxRealtimeRuntime>(
      settings.weights_path, settings.config_path, settings.tokenizer_path, settings.model_config);
  bool load_now = false;
  // Force loads even when no weights path is set, and Auto needs both a path and an existing
  // aligned copy. In Off, nothing is loaded here.
  switch (voxparly_backend::MlxRealtimeRuntime::mmap_weights_mode()) {
    case voxparly_backend::switches::MmapWeightsMode::Force:
      load_now = true;
      break;
    case voxparly_backend::switches::MmapWeightsMode::Auto:
      if (settings.weights_path) {
        auto copy = aligned(*settings.weights_path);
        // A lookup that fails stops creation; only a lookup that finds nothing leaves the weights
        // unloaded.
        if (!copy) return std::unexpected(std::move(copy.error()));
        load_now = copy->has_value();
      }
      break;
    case voxparly_backend::switches::MmapWeightsMode::Off:
      break;
  }
  if (load_now) {
    if (auto loaded = runtime->load(); !loaded) return std::unexpected(Error(loaded.error().chain()));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<VoxparlyBackend>(new VoxparlyBackend(std::move(settings), std::move(runtime)));
}

// The history ends up as window - hop zeros, 240 samples, so the first hop of real audio fills
// exactly one window and yields a frame. A front end used without priming would start from its own
// padding instead.
std::unique_ptr<audio::RealtimeAudioPreprocessor> VoxparlyBackend::fresh_front_end() {
  auto front = std::make_unique<audio::RealtimeAudioPreprocessor>();
  const std::vector<float> zeros(kPrimingZeros, 0.0f);
  (void)front->log_mel_spectrogram_step(zeros);  // too short for a frame: it only sets the history
  return front;
}

// Both the kept streaming front end and the temporary whole-buffer one pass through here, so the
// statistics cover both. The last-chunk values are overwritten even when the samples were too few
// for a frame, while the total only grows.
audio::LogMelChunk VoxparlyBackend::front_end_step(audio::RealtimeAudioPreprocessor& front,
                                                   std::span<const float> samples) {
  audio::LogMelChunk chunk = front.log_mel_spectrogram_step(samples);
  mel_frames_last_chunk_ = chunk.n_frames;
  mel_values_last_chunk_ = chunk.values.size();
  mel_frames_total_ = saturating_add(mel_frames_total_, chunk.n_frames);
  return chunk;
}

// The front end consumes the samples before the engine runs, so the history and the mel counters
// have advanced even when the engine then reports an error. No prompt is passed, and text the step
// produces is dropped.
std::expected<void, Error> VoxparlyBackend::ingest(std::span<const std::int16_t> pcm, std::size_t max_new_tokens) {
  const std::vector<float> samples = pcm16_to_f32(pcm);
  const audio::LogMelChunk chunk = front_end_step(*preprocessor_, samples);
  const auto output = runtime_->decode_step(chunk, false, max_new_tokens, std::nullopt);
  if (output.error) return std::unexpected(Error(fmt::format("voxparly runtime realtime ingest failed: {}", *output.error)));
  return {};
}

TranscribeResult VoxparlyBackend::transcribe_pcm16(std::span<const std::int16_t> pcm, std::uint32_t sample_rate,
                                                   bool is_final, std::size_t max_new_tokens) {
  // The rate is checked before the empty test, so a wrong rate is an error even without samples.
  if (sample_rate != kBackendSampleRate) return std::unexpected(sample_rate_error());
  if (pcm.empty()) return std::nullopt;
  if (!is_final) {
    if (auto ingested = ingest(pcm, max_new_tokens); !ingested) return std::unexpected(std::move(ingested.error()));
    return std::nullopt;  // an ingest step's text, if any, is not a transcript
  }
  // A final call with no token budget ends here, before the engine runs, and leaves the kept front
  // end and its history as they are.
  if (max_new_tokens == 0) return std::nullopt;

  // A final decode takes the whole recording in pcm, not just the part after the last ingest. The
  // padding is added to the PCM itself, with the same left pad count that the prompt below is
  // built from, so the two must change together.
  const auto padded = voxparly_backend::config::pad_audio_for_realtime(pcm, left_pad_tokens_, kDefaultRightPadTokens);
  const std::vector<float> samples = pcm16_to_f32(padded);
  audio::RealtimeAudioPreprocessor whole;  // its own start-up padding, not the streaming history
  const audio::LogMelChunk chunk = front_end_step(whole, samples);
  auto prompt = prompt_token_sequence(prompt_token_ids_, left_pad_tokens_, delay_tokens_);
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  const auto output = runtime_->decode_step(chunk, true, max_new_tokens, std::move(*prompt));
  // This comes before the error test so that a failed decode also drops the streaming history.
  // Otherwise the next utterance would start with the tail of this one.
  replace_front_end();
  if (output.error) return std::unexpected(Error(fmt::format("voxparly runtime decode failed: {}", *output.error)));
  return output.transcript;
}

TranscribeResult VoxparlyBackend::transcribe_pcm16_with_options(std::span<const std::int16_t> pcm,
                                                                std::uint32_t sample_rate, bool is_final,
                                                                std::size_t max_new_tokens,
                                                                const TranscribeOptions& options) {
  // Only a final call that asks for realtime embeddings continues below. Everything else has the
  // plain behaviour, and the decoder window in the options is then ignored.
  if (!is_final || !options.use_realtime_embeddings) {
    return transcribe_pcm16(pcm, sample_rate, is_final, max_new_tokens);
  }
  if (sample_rate != kBackendSampleRate) return std::unexpected(sample_rate_error());
  // Empty input is allowed here, unlike in transcribe_pcm16, because the decode works on audio
  // ingested earlier. New samples go in with a budget of zero, which leaves the text to the decode
  // below.
  if (!pcm.empty()) {
    if (auto ingested = ingest(pcm, 0); !ingested) return std::unexpected(std::move(ingested.error()));
  }
  // With no budget the audio above has still been ingested. The front end is replaced only if the
  // caller ends the utterance, so a later call can otherwise continue from the same history.
  if (max_new_tokens == 0) {
    if (options.final_decode) replace_front_end();
    return std::nullopt;
  }
  auto prompt = prompt_token_sequence(prompt_token_ids_, left_pad_tokens_, delay_tokens_);
  if (!prompt) return std::unexpected(std::move(prompt.error()));

  const auto window = effective_decoder_window(options.decoder_window_tokens, min_decoder_window_tokens());
  // The override is state on the runtime rather than an argument, so it has to be set before the
  // decode and cleared right after it, ahead of the error return. Left in place, it would carry
  // over into later decodes that never asked for a window.
  runtime_->decoder_window_override() =
      window ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*window)) : std::nullopt;
  const auto output =
      runtime_->decode_realtime_audio_embeddings_step(max_new_tokens, std::move(*prompt), options.final_decode);
  runtime_->decoder_window_override().reset();
  if (options.final_decode) replace_front_end();
  if (output.error) return std::unexpected(Error(fmt::format("voxparly runtime decode failed: {}", *output.error)));
  return output.transcript;
}

// Encoder and decoder time are added, and a total of zero is reported as no value, so a caller can
// tell "nothing measured" from a real duration.
std::optional<std::uint64_t> VoxparlyBackend::realtime_engine_total_us() const {
  const auto& state = runtime_->decode_state();
  const std::uint64_t total = saturating_add(state.encoder_total_us, state.decoder_total_us);
  if (total == 0) return std::nullopt;
  return total;
}

// Replacing the front end after a final decode leaves the mel counters alone; they go back to zero
// here. Engine state and front end are reset together, because a kept history would join old
// samples to the new audio.
void VoxparlyBackend::reset_realtime_state() {
  runtime_->reset_realtime_state();
  replace_front_end();
  mel_frames_total_ = 0;
  mel_frames_last_chunk_ = 0;
  mel_values_last_chunk_ = 0;
}

std::optional<nlohmann::json> VoxparlyBackend::debug_stats() const {
  nlohmann::json stats = nlohmann::json::object();
  stats["delayTokens"] = delay_tokens_;
  stats["leftPadTokens"] = left_pad_tokens_;
  stats["melFramesLastChunk"] = mel_frames_last_chunk_;
  stats["melFramesTotal"] = mel_frames_total_;
  stats["melValuesLastChunk"] = mel_values_last_chunk_;
  // The same sum as prompt_prefix_len(): 32 left pad tokens and 6 delay tokens give 39.
  stats["promptPrefixLen"] = left_pad_tokens_ + delay_tokens_ + 1;
  stats["runtime"] = runtime_->debug_stats();
  stats["runtimeSummary"] = runtime_->summary_stats();
  return stats;
}

// The settings are checked first, since that reads no weights, then the weights file, and only
// then is the engine created. Both checks must come before the call to create(), which takes the
// settings by move.
std::expected<std::unique_ptr<RealtimeBackend>, Error> make_voxparly_backend(VoxparlySettings settings) {
  if (auto checked = check_engine_settings(settings); !checked) return std::unexpected(std::move(checked.error()));
  if (settings.weights_path) {
    if (auto checked = check_weights_file(*settings.weights_path); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  auto backend = VoxparlyBackend::create(std::move(settings));
  if (!backend) return std::unexpected(std::move(backend.error()));
  return std::unique_ptr<RealtimeBackend>(std::move(*backend));
}

}  // namespace serve
