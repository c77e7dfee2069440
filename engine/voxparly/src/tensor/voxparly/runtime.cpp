// The server's runtime: each call hands its stream to the model's stream call of the same name.
#include "tensor/voxparly/runtime.h"

#include <utility>

#include "tensor/voxparly/model.h"

namespace voxparly {

// Puts a thin front over a Model that it owns through a unique_ptr, so users of the runtime need
// not see the model's definition. The constructor moves the paths and the configuration summary
// into the Model, and the calls below pass their arguments and results through unchanged. The
// runtime keeps no state of its own, so order and lifetime rules are those of the Model and of the
// streams opened over it.
MlxRealtimeRuntime::MlxRealtimeRuntime(std::optional<std::filesystem::path> weights_path,
                                       std::optional<std::filesystem::path> config_path,
                                       std::optional<std::filesystem::path> tokenizer_path,
                                       std::optional<ModelConfigSummary> model_config)
    : model_(std::make_unique<Model>(std::move(weights_path), std::move(config_path), std::move(tokenizer_path),
                                     std::move(model_config))) {}

// Defined here because the header only declares Model, and destroying the unique_ptr needs the
// complete type.
MlxRealtimeRuntime::~MlxRealtimeRuntime() = default;

// Static, so it can be asked before any runtime exists.
switches::MmapWeightsMode MlxRealtimeRuntime::mmap_weights_mode() {
  return Model::mmap_weights_mode();
}

// Works on the path it is given, not on one stored in a runtime, so it needs no instance.
Result<std::optional<std::filesystem::path>> MlxRealtimeRuntime::prepare_mmap_weights_artifact(
    const std::filesystem::path& weights_path) {
  return Model::prepare_mmap_weights_artifact(weights_path);
}

Result<void> MlxRealtimeRuntime::load() {
  return model_->load();
}

void MlxRealtimeRuntime::set_stream_prompt(StreamPrompt prompt) {
  model_->set_stream_prompt(std::move(prompt));
}

const StreamPrompt& MlxRealtimeRuntime::stream_prompt() const {
  return model_->stream_prompt();
}

// The stream is tied to the Model behind this runtime, so it must be dropped before the runtime
// is.
std::unique_ptr<RealtimeStream> MlxRealtimeRuntime::open_stream() const {
  return model_->open_stream();
}

std::size_t MlxRealtimeRuntime::open_stream_count() const {
  return model_->open_stream_count();
}

// The const of this method does not reach through the unique_ptr: the compiler would also accept a
// call to a non-const Model method here, so keeping the shared model unchanged rests on which
// method is called.
Result<void> MlxRealtimeRuntime::append_audio(RealtimeStream& stream, std::span<const std::int16_t> pcm) const {
  return model_->append_audio(stream, pcm);
}

Result<std::optional<std::string>> MlxRealtimeRuntime::decode_partial(RealtimeStream& stream, std::size_t budget,
                                                                      std::optional<std::uint64_t> window) const {
  return model_->decode_partial(stream, budget, window);
}

Result<std::optional<std::string>> MlxRealtimeRuntime::decode_final(RealtimeStream& stream, std::size_t budget,
                                                                    std::optional<std::uint64_t> window) const {
  return model_->decode_final(stream, budget, window);
}

// Takes the samples directly and has no window argument, unlike the two decodes above. The flag is
// passed as a pointer, must outlive the call, and null means that the call cannot be cancelled.
Result<std::optional<std::string>> MlxRealtimeRuntime::transcribe_recording(RealtimeStream& stream,
                                                                            std::span<const std::int16_t> pcm,
                                                                            std::size_t budget,
                                                                            const CancelFlag* cancel) const {
  return model_->transcribe_recording(stream, pcm, budget, cancel);
}

bool MlxRealtimeRuntime::last_decode_ended_between_words(const RealtimeStream& stream) const {
  return model_->last_decode_ended_between_words(stream);
}

void MlxRealtimeRuntime::reset_stream(RealtimeStream& stream) const {
  model_->reset_stream(stream);
}

nlohmann::json MlxRealtimeRuntime::debug_stats(const RealtimeStream& stream) const {
  return model_->debug_stats(stream);
}

nlohmann::json MlxRealtimeRuntime::summary_stats(const RealtimeStream& stream) const {
  return model_->summary_stats(stream);
}

}  // namespace voxparly
