// Streams over the one loaded model: each recording's state lives in its own RealtimeStream and is
// handed to every piece of a call, so the model's weights, caches and plan are shared while no
// recording ever sees another's encoder or decoder state.
#include <fmt/format.h>

#include <limits>
#include <utility>

#include "common/try.h"
#include "host/voxparly/streaming/commit_state.h"
#include "host/voxparly/types/prompt_tokens.h"
#include "mlx/c/mlx.h"
#include "tensor/voxparly/model.h"
#include "tensor/voxparly/runtime.h"

namespace voxparly {
namespace {

// Priming a fresh front end with this many zeros leaves exactly window - hop zeros as its
// history, in place of its own start-up padding.
constexpr std::size_t kPrimingZeros = (audio::kWindowLength - audio::kHopLength) - audio::kLeadingZeros;
static_assert(audio::kLeadingZeros + kPrimingZeros < audio::kWindowLength);

Error step_error(const char* what, const std::optional<std::string>& text) {
  return Error(fmt::format("{}: {}", what, text.value_or(std::string())));
}

constexpr const char* kIngestFailed = "voxparly runtime realtime ingest failed";
constexpr const char* kDecodeFailed = "voxparly runtime decode failed";

}  // namespace

std::vector<float> pcm16_to_f32(std::span<const std::int16_t> pcm) {
  std::vector<float> out;
  out.reserve(pcm.size());
  for (const std::int16_t s : pcm) out.push_back(static_cast<float>(s) / 32767.0F);
  return out;
}

Result<std::vector<std::int32_t>> StreamPrompt::token_sequence() const {
  if (!token_ids) return std::unexpected(Error("voxparly backend requires prompt token ids"));
  const auto sequence =
      types::build_prompt_token_sequence(left_pad_tokens, delay_tokens, token_ids->first, token_ids->second);
  std::vector<std::int32_t> out;
  out.reserve(sequence.size());
  for (const std::uint32_t id : sequence) {
    if (id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::unexpected(Error(fmt::format("voxparly prompt token id out of range: {}", id)));
    }
    out.push_back(static_cast<std::int32_t>(id));
  }
  return out;
}

RealtimeStream::RealtimeStream(const Model& model) : model_(&model), state_(std::make_unique<RuntimeDecodeState>()) {}

std::uint64_t RealtimeStream::encoder_total_us() const {
  return state_->encoder_total_us;
}

std::uint64_t RealtimeStream::decoder_total_us() const {
  return state_->decoder_total_us;
}

RealtimeStream::~RealtimeStream() {
  release();
  front_end_.reset();
  model_->stream_closed();
}

void RealtimeStream::release() {
  // Queued work may still read the stream's arrays: wait for it before releasing them. A failed
  // query or wait is no reason to keep a stale stream.
  bool metal = false;
  if (mlx_metal_is_available(&metal) == 0) {
    const Stream stream = metal ? Stream::default_gpu() : Stream::default_cpu();
    (void)stream.synchronize();
  }
  Model::release_native_decoder_cache(state_->native_decoder_cache);
  *state_ = RuntimeDecodeState{};
}

audio::RealtimeAudioPreprocessor& RealtimeStream::front_end() {
  if (!front_end_) {
    front_end_ = std::make_unique<audio::RealtimeAudioPreprocessor>();
    const std::vector<float> zeros(kPrimingZeros, 0.0F);
    (void)front_end_->log_mel_spectrogram_step(zeros);  // too short for a frame
  }
  return *front_end_;
}

audio::LogMelChunk RealtimeStream::front_end_step(audio::RealtimeAudioPreprocessor& front,
                                                  std::span<const float> samples) {
  audio::LogMelChunk chunk = front.log_mel_spectrogram_step(samples);
  mel_frames_last_chunk_ = chunk.n_frames;
  mel_values_last_chunk_ = chunk.values.size();
  add_saturating(mel_frames_total_, chunk.n_frames);
  return chunk;
}

std::unique_ptr<RealtimeStream> Model::open_stream() const {
  open_streams_.fetch_add(1);
  return std::unique_ptr<RealtimeStream>(new RealtimeStream(*this));
}

void Model::stream_closed() const {
  // The last stream's blocks are of its sizes, not the next one's: they go back to the system
  // instead of staying cached while the engine idles.
  if (open_streams_.fetch_sub(1) == 1) mlx_clear_cache();
}

Result<void> Model::append_audio(RealtimeStream& stream, std::span<const std::int16_t> pcm) const {
  if (pcm.empty()) return {};
  const std::vector<float> samples = pcm16_to_f32(pcm);
  const audio::LogMelChunk chunk = stream.front_end_step(stream.front_end(), samples);
  const RuntimeStepOutput output = decode_step(*stream.state_, chunk, false, 0, std::nullopt);
  if (output.error) return std::unexpected(step_error(kIngestFailed, output.error));
  return {};
}

Result<std::optional<std::string>> Model::decode_partial(RealtimeStream& stream, std::size_t budget,
                                                         std::optional<std::uint64_t> window) const {
  if (budget == 0) return std::nullopt;
  PARLY_TRY(prompt, stream_prompt_.token_sequence());
  stream.state_->decoder_window_override = window;
  const RuntimeStepOutput output =
      decode_realtime_audio_embeddings_step(*stream.state_, budget, std::move(*prompt), false);
  stream.state_->decoder_window_override.reset();
  if (output.error) return std::unexpected(step_error(kDecodeFailed, output.error));
  return output.transcript;
}

Result<std::optional<std::string>> Model::decode_final(RealtimeStream& stream, std::size_t budget,
                                                       std::optional<std::uint64_t> window) const {
  if (budget == 0) {
    stream.front_end_.reset();
    return std::nullopt;
  }
  PARLY_TRY(prompt, stream_prompt_.token_sequence());
  stream.state_->decoder_window_override = window;
  const RuntimeStepOutput output =
      decode_realtime_audio_embeddings_step(*stream.state_, budget, std::move(*prompt), true);
  stream.state_->decoder_window_override.reset();
  stream.front_end_.reset();
  if (output.error) return std::unexpected(step_error(kDecodeFailed, output.error));
  return output.transcript;
}

Result<std::optional<std::string>> Model::transcribe_recording(RealtimeStream& stream,
                                                               std::span<const std::int16_t> pcm, std::size_t budget,
                                                               const CancelFlag* cancel) const {
  if (pcm.empty() || budget == 0) return std::nullopt;
  if (cancel_requested(cancel)) return std::unexpected(Error(kCancelled, ErrorKind::cancelled));
  const auto padded =
      config::pad_audio_for_realtime(pcm, stream_prompt_.left_pad_tokens, stream_prompt_.right_pad_tokens);
  const std::vector<float> samples = pcm16_to_f32(padded);
  audio::RealtimeAudioPreprocessor whole;  // its own start-up padding, not a stream's history
  const audio::LogMelChunk chunk = stream.front_end_step(whole, samples);
  PARLY_TRY(prompt, stream_prompt_.token_sequence());
  const RuntimeStepOutput output = decode_step(*stream.state_, chunk, true, budget, std::move(*prompt), cancel);
  stream.front_end_.reset();
  if (output.reason == kCancelled) return std::unexpected(Error(kCancelled, ErrorKind::cancelled));
  if (output.error) return std::unexpected(step_error(kDecodeFailed, output.error));
  return output.transcript;
}

bool Model::last_decode_ended_between_words(const RealtimeStream& stream) const {
  const auto& ids = stream.state_->last_generated_token_ids;
  if (ids.empty()) return false;
  // The end of the sequence before the budget ran out: the model holds the text complete.
  if (stream.state_->last_stop_reason == "lm_l0_eos") return true;
  if (!stream_prompt_.token_ids) return false;
  const std::uint32_t pad = stream_prompt_.token_ids->second;
  return ids.back() >= 0 && static_cast<std::uint32_t>(ids.back()) == pad;
}

void Model::reset_stream(RealtimeStream& stream) const {
  stream.release();
  stream.front_end_.reset();
  stream.mel_frames_total_ = 0;
  stream.mel_frames_last_chunk_ = 0;
  stream.mel_values_last_chunk_ = 0;
  // Alone on the engine, a restarting stream is where a session started before: its blocks
  // are of the old sizes. With others open, their blocks stay cached for them.
  if (open_streams_.load() == 1) mlx_clear_cache();
}

nlohmann::json Model::debug_stats(const RealtimeStream& stream) const {
  return debug_stats(*stream.state_);
}

nlohmann::json Model::summary_stats(const RealtimeStream& stream) const {
  return summary_stats(*stream.state_);
}

}  // namespace voxparly
