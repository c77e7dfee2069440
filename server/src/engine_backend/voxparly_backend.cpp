// VoxparlyBackend: the server's verbs on the engine's streams, each call on the stream its
// caller opened, with the caller's decoder window raised to the floor.
#include "engine_backend/voxparly_backend.h"

#include "engine_backend/startup_checks.h"

#include <fmt/format.h>
#include <limits>

#include "common/saturating.h"
#include "common/try.h"
#include "host/voxparly/switches/engine_switches.h"
#include "mlx/c/parly/cpu_target.h"
#include "tensor/voxparly/mmap_aligned_weights.h"

namespace serve {
namespace {

using parly::common::saturating_add;

// Keeps three outcomes apart: an error, a transcript, and an empty optional for a call that
// succeeded without one.
TranscribeResult transcript_of(voxparly::Result<std::optional<std::string>> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(*result);
}

}  // namespace

// No copy is an empty optional, not an error. The engine's error is passed on whole, with its kind
// and causes.
std::expected<std::optional<std::filesystem::path>, Error> existing_aligned_copy(const std::filesystem::path& weights) {
  auto found = voxparly::existing_mmap_aligned_safetensors_path(weights);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(*found);
}

// The prompt layout is set once for the runtime, before a stream can be opened through this
// backend. The body uses runtime_ because the parameter has been moved from and is null by then.
VoxparlyBackend::VoxparlyBackend(VoxparlySettings settings, std::unique_ptr<voxparly::MlxRealtimeRuntime> runtime)
    : runtime_(std::move(runtime)), transcription_delay_ms_(settings.transcription_delay_ms) {
  runtime_->set_stream_prompt(voxparly::StreamPrompt{.token_ids = settings.prompt_token_ids,
                                                     .left_pad_tokens = settings.left_pad_tokens,
                                                     .delay_tokens = settings.delay_tokens(),
                                                     .right_pad_tokens = kDefaultRightPadTokens});
}

// The streams came from the runtime, so they are destroyed while it still exists. A destructor
// body runs before the members are destroyed, which makes this hold whatever order they are
// declared in.
VoxparlyBackend::~VoxparlyBackend() {
  streams_.clear();
}

// The engine is loaded at once in Force, and in Auto only when a weights path is set and the
// lookup finds a copy. A failed lookup or load fails the creation, so no half-ready backend is
// returned.
std::expected<std::unique_ptr<VoxparlyBackend>, Error> VoxparlyBackend::create(VoxparlySettings settings,
                                                                               const AlignedCopyLookup& aligned) {
  auto runtime = std::make_unique<voxparly::MlxRealtimeRuntime>(settings.weights_path, settings.config_path,
                                                                settings.tokenizer_path, settings.model_config);
  bool load_now = false;
  switch (voxparly::MlxRealtimeRuntime::mmap_weights_mode()) {
    case voxparly::switches::MmapWeightsMode::Force:
      load_now = true;
      break;
    case voxparly::switches::MmapWeightsMode::Auto:
      if (settings.weights_path) {
        PARLY_TRY(copy, aligned(*settings.weights_path));
        load_now = copy->has_value();
      }
      break;
    case voxparly::switches::MmapWeightsMode::Off:
      break;
  }
  if (load_now) {
    if (auto loaded = runtime->load(); !loaded) return std::unexpected(std::move(loaded.error()));
  }
  return std::unique_ptr<VoxparlyBackend>(new VoxparlyBackend(std::move(settings), std::move(runtime)));
}

// The pointer is borrowed: the map keeps ownership, and the pointer is good until close_stream()
// erases the entry or the backend goes away. Opening other streams does not move the object it
// points to.
std::expected<voxparly::RealtimeStream*, Error> VoxparlyBackend::find(StreamId id) const {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return std::unexpected(Error(fmt::format("no open engine stream {}", id)));
  return it->second.get();
}

// The counterpart of find() for the queries, which answer with an empty value instead of an error
// when the id is not open.
const voxparly::RealtimeStream* VoxparlyBackend::stream(StreamId id) const {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// The counter only goes up, so the id of a closed stream is not given to a later one. A late call
// with an old id gets the "no open engine stream" error rather than someone else's audio.
std::expected<StreamId, Error> VoxparlyBackend::open_stream() {
  const StreamId id = ++last_stream_;
  streams_.emplace(id, runtime_->open_stream());
  return id;
}

// Erasing the entry destroys the stream. An unknown or already closed id does nothing, so closing
// twice is harmless.
void VoxparlyBackend::close_stream(StreamId stream) {
  streams_.erase(stream);
}

// There is no way to report an error from here, so an id that is not open is ignored. The stream
// keeps its id and stays open.
void VoxparlyBackend::reset_stream(StreamId stream) {
  if (auto found = find(stream)) runtime_->reset_stream(**found);
}

// Audio goes only to the stream named, and the samples are handed over without a decode. Text
// comes from a later decode_partial() or decode_final() on the same id.
std::expected<void, Error> VoxparlyBackend::append_audio(StreamId stream, std::span<const std::int16_t> pcm) {
  PARLY_TRY(found, find(stream));
  if (auto appended = runtime_->append_audio(**found, pcm); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  return {};
}

TranscribeResult VoxparlyBackend::decode_partial(StreamId stream, std::size_t budget,
                                                 std::optional<std::size_t> window) {
  PARLY_TRY(found, find(stream));
  // The caller's window is first adjusted to the backend's minimum. If no window results, the
  // runtime receives an empty optional; otherwise the value travels as an argument of this one
  // call, so other streams are not affected by it.
  const auto effective = effective_decoder_window(window, min_decoder_window_tokens());
  return transcript_of(
      runtime_->decode_partial(**found, budget, effective ? std::optional<std::uint64_t>(*effective) : std::nullopt));
}

// Takes the window through the same adjustment as decode_partial(). The stream is not closed
// afterwards: its entry stays until close_stream().
TranscribeResult VoxparlyBackend::decode_final(StreamId stream, std::size_t budget, std::optional<std::size_t> window) {
  PARLY_TRY(found, find(stream));
  const auto effective = effective_decoder_window(window, min_decoder_window_tokens());
  return transcript_of(
      runtime_->decode_final(**found, budget, effective ? std::optional<std::uint64_t>(*effective) : std::nullopt));
}

TranscribeResult VoxparlyBackend::transcribe_recording(StreamId stream, std::span<const std::int16_t> pcm,
                                                       std::size_t budget, const CancelFlag* cancel) {
  PARLY_TRY(found, find(stream));
  auto result = runtime_->transcribe_recording(**found, pcm, budget, cancel);
  // The runtime's cancelled error is exchanged for the server's own. This has to happen before
  // transcript_of(), which would pass the runtime's error on unchanged.
  if (!result && result.error().kind() == parly::common::ErrorKind::cancelled) {
    return std::unexpected(engine_cancelled());
  }
  return transcript_of(std::move(result));
}

std::optional<std::pair<std::string, std::string>> VoxparlyBackend::cpu_target() const {
  return std::pair<std::string, std::string>{mlx_parly_cpu_target(), mlx_parly_kernel_instruction_set()};
}

bool VoxparlyBackend::last_decode_ended_between_words(StreamId stream) const {
  // The parameter hides the method of the same name, hence the explicit this. A stream that is not
  // open answers false.
  const auto* open = this->stream(stream);
  return open != nullptr && runtime_->last_decode_ended_between_words(*open);
}

std::optional<std::uint64_t> VoxparlyBackend::realtime_engine_total_us(StreamId stream) const {
  const auto* open = this->stream(stream);
  if (!open) return std::nullopt;
  // The times belong to this one stream. The sum saturates, and zero is reported as no value, just
  // as for a stream that is not open.
  const std::uint64_t total = saturating_add(open->encoder_total_us(), open->decoder_total_us());
  if (total == 0) return std::nullopt;
  return total;
}

std::optional<nlohmann::json> VoxparlyBackend::debug_stats(StreamId stream) const {
  const auto* open = this->stream(stream);
  if (!open) return std::nullopt;
  // The prompt figures are shared by the whole runtime, while the mel counts and the two engine
  // reports below are taken for this stream.
  const auto& prompt = runtime_->stream_prompt();
  nlohmann::json stats = nlohmann::json::object();
  stats["delayTokens"] = prompt.delay_tokens;
  stats["leftPadTokens"] = prompt.left_pad_tokens;
  stats["melFramesLastChunk"] = open->mel_frames_last_chunk();
  stats["melFramesTotal"] = open->mel_frames_total();
  stats["melValuesLastChunk"] = open->mel_values_last_chunk();
  stats["promptPrefixLen"] = prompt.prefix_len();
  stats["runtime"] = runtime_->debug_stats(*open);
  stats["runtimeSummary"] = runtime_->summary_stats(*open);
  return stats;
}

std::expected<std::unique_ptr<RealtimeBackend>, Error> make_voxparly_backend(VoxparlySettings settings) {
  // Each step returns its error at once, so a bad setting is reported before the weights file is
  // opened, and a bad file before an engine exists. The settings are moved only in the last step,
  // after both checks have read them.
  PARLY_TRY_VOID(check_engine_settings(settings));
  if (settings.weights_path) {
    PARLY_TRY_VOID(check_weights_file(*settings.weights_path));
  }
  PARLY_TRY(backend, VoxparlyBackend::create(std::move(settings)));
  return std::unique_ptr<RealtimeBackend>(std::move(*backend));
}

}  // namespace serve
