// The speech backend as the server sees it: one interface with default operations, the placeholder
// backend of platforms without an engine, and build_backend, which turns the start options and the
// model folder into the one backend of the process. The real engine backend lives in its own
// library (it needs the tensor runtime) and reaches build_backend through a factory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/server_defaults.h"
#include "serve/artifacts.h"
#include "serve/cli.h"
#include "serve/error.h"

namespace serve {

// Audio at this interface: signed 16-bit PCM, mono, 16 kHz; one audio token is 1280 samples.
inline constexpr std::uint32_t kBackendSampleRate = parly::common::kSampleRateHz;
inline constexpr std::size_t kSamplesPerAudioToken = 1280;
inline constexpr std::size_t kDefaultLeftPadTokens = 32;
inline constexpr std::size_t kDefaultRightPadTokens = 17;
inline constexpr std::uint32_t kDefaultTranscriptionDelayMs = 480;
inline constexpr std::uint32_t kDelayTokenMs = 80;
inline constexpr std::size_t kDefaultMinDecoderWindowTokens = 384;
inline constexpr const char* kMinDecoderWindowVariable =
    "PARLY_VOXPARLY_MIN_DECODER_WINDOW_TOKENS";  // in the switch table

inline constexpr std::string_view kPlaceholderRefusal =
    "burn backend not implemented yet (WIP): planned for non-macOS platform path";

// Set by a caller whose client has gone: a call given it ends at the engine's next step boundary
// with engine_cancelled(): the kind `cancelled` and the message kEngineCancelled.
using CancelFlag = std::atomic<bool>;
inline constexpr std::string_view kEngineCancelled = "cancelled";
inline Error engine_cancelled() {
  return Error(std::string(kEngineCancelled), parly::common::ErrorKind::cancelled);
}
inline bool is_engine_cancelled(const Error& error) {
  return error.kind() == parly::common::ErrorKind::cancelled;
}

// A transcript (possibly absent) or the failure of the call.
using TranscribeResult = std::expected<std::optional<std::string>, Error>;

// One recording's engine state, named by the number its backend gave it when it was opened.
using StreamId = std::uint64_t;

// The backend's fixed answers, read once at start-up.
struct BackendFacts {
  std::string name;
  std::uint64_t left_pad_tokens = 0;
  std::uint64_t right_pad_tokens = 0;
  std::optional<std::size_t> prompt_prefix_len;
  bool wants_realtime_ingest = false;
  // The kernels' instruction-set cap (PARLY_CPU_TARGET: native, avx2 or scalar) and the set they
  // run under it; absent for a backend without kernels.
  std::optional<std::string> cpu_target;
  std::optional<std::string> kernel_instruction_set;
  // Whether the backend runs the model folder's files (the engine does; the placeholder and the
  // tests' scripted backends do not), so a folder the engine cannot run leaves the server not ready.
  bool runs_model_folder = false;
};

// The model is loaded once and shared; every realtime session, upload and calibration run opens
// a stream of its own, so one recording never disturbs another. Not safe for concurrent use:
// every caller holds the server's backend mutex for the whole call.
class RealtimeBackend {
 public:
  virtual ~RealtimeBackend() = default;

  virtual std::string_view name() const = 0;
  virtual std::size_t left_pad_tokens() const { return kDefaultLeftPadTokens; }
  virtual std::size_t right_pad_tokens() const { return kDefaultRightPadTokens; }
  virtual std::optional<std::size_t> prompt_prefix_len() const { return std::nullopt; }
  // The engine statistics of one stream.
  virtual std::optional<nlohmann::json> debug_stats(StreamId) const { return std::nullopt; }
  // Engine time spent on the stream so far; absent when nothing was measured.
  virtual std::optional<std::uint64_t> realtime_engine_total_us(StreamId) const { return std::nullopt; }
  virtual bool wants_realtime_ingest() const { return false; }
  // The kernels' instruction-set cap and the set they run under it (see BackendFacts).
  virtual std::optional<std::pair<std::string, std::string>> cpu_target() const { return std::nullopt; }
  // Whether it runs the model folder's files (see BackendFacts).
  virtual bool runs_model_folder() const { return false; }
  // Whether the stream's last decode ended between words (its last token is the model's pad), so
  // that decode's last word is complete; false when the backend cannot tell.
  virtual bool last_decode_ended_between_words(StreamId) const { return false; }
  // A fresh stream, allocated as its calls need it; closing it frees everything it held.
  virtual std::expected<StreamId, Error> open_stream() { return ++last_stream_; }
  virtual void close_stream(StreamId) {}
  // Forgets everything the stream heard; other streams are left alone.
  virtual void reset_stream(StreamId) {}
  virtual std::optional<std::uint32_t> transcription_delay_ms() const = 0;

  // The verbs, on 16 kHz mono PCM. Each fails by default with the placeholder's message.
  // Feeds audio to the stream as it arrives.
  virtual std::expected<void, Error> append_audio(StreamId stream, std::span<const std::int16_t> pcm);
  // A partial transcript of what the stream holds: at most `budget` new tokens, with the given
  // decoder window (none: the engine's default; the backend applies the window floor).
  virtual TranscribeResult decode_partial(StreamId stream, std::size_t budget, std::optional<std::size_t> window);
  // The final transcript of what the stream holds, with a decoder window as for a partial; the
  // stream's decoder starts over afterwards.
  virtual TranscribeResult decode_final(StreamId stream, std::size_t budget, std::optional<std::size_t> window);
  // A whole recording, padded and encoded anew on the stream; cancelled as said above.
  virtual TranscribeResult transcribe_recording(StreamId stream, std::span<const std::int16_t> pcm, std::size_t budget,
                                                const CancelFlag* cancel = nullptr);

 protected:
  // What the default verbs fail with.
  virtual Error unavailable() const;

 private:
  StreamId last_stream_ = 0;
};

// The fixed answers of `backend`.
BackendFacts backend_facts(const RealtimeBackend& backend);

// The backend "burn" names: it stands in where no engine exists yet, reports its delay and refuses
// every transcription.
class PlaceholderBackend final : public RealtimeBackend {
 public:
  explicit PlaceholderBackend(std::uint32_t transcription_delay_ms) : transcription_delay_ms_(transcription_delay_ms) {}

  std::string_view name() const override { return "burn"; }
  std::optional<std::uint32_t> transcription_delay_ms() const override { return transcription_delay_ms_; }

 private:
  std::uint32_t transcription_delay_ms_;
};

// Stands in while the model is still being made ready after the server began to listen (see
// model_preparation.h): it has the name and delay of the backend to come and refuses every call
// with `why` and the preparation's issue text.
class PendingModelBackend final : public RealtimeBackend {
 public:
  PendingModelBackend(std::string name, std::uint32_t transcription_delay_ms, std::function<std::string()> why)
      : name_(std::move(name)), transcription_delay_ms_(transcription_delay_ms), why_(std::move(why)) {}

  std::string_view name() const override { return name_; }
  std::optional<std::uint32_t> transcription_delay_ms() const override { return transcription_delay_ms_; }

 protected:
  // Every verb is refused with the reason the model is not ready.
  Error unavailable() const override;

 private:
  std::string name_;
  std::uint32_t transcription_delay_ms_;
  std::function<std::string()> why_;
};

struct BuiltBackend {
  std::unique_ptr<RealtimeBackend> backend;
  std::uint32_t transcription_delay_ms = kDefaultTranscriptionDelayMs;
};

// What building a backend takes from the start options: the backend named and the delay asked for
// (without one, the tokenizer's delay and then the default apply).
struct BackendSettings {
  BackendChoice backend = BackendChoice::auto_;
  std::optional<std::uint32_t> transcription_delay_ms;
};

// Everything the engine backend needs, resolved from the tokenizer file, the delay settings and
// the model folder before any engine object exists.
struct VoxparlySettings {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> prompt_token_ids;  // (bos, streaming pad)
  std::size_t left_pad_tokens = kDefaultLeftPadTokens;
  std::uint32_t transcription_delay_ms = kDefaultTranscriptionDelayMs;
  std::optional<std::filesystem::path> weights_path;  // the file the engine loads
  std::optional<std::filesystem::path> config_path;   // params.json or config.json
  std::optional<std::filesystem::path> tokenizer_path;
  std::optional<ModelConfigSummary> model_config;

  std::size_t delay_tokens() const { return transcription_delay_ms / kDelayTokenMs; }
};

// Creates the engine backend (and loads it eagerly when the engine's mapping mode says so).
using VoxparlyFactory = std::function<std::expected<std::unique_ptr<RealtimeBackend>, Error>(VoxparlySettings)>;

// Steps of build_backend that need no engine: the tokenizer's prompt facts and the delay.
std::expected<VoxparlySettings, Error> resolve_voxparly_settings(const BackendSettings& options,
                                                                 const ModelArtifacts& artifacts);

// "dedazu" fails, "burn" builds the placeholder, "auto" and "voxparly" go through `voxparly`; an
// empty factory means this program was built without the engine.
std::expected<BuiltBackend, Error> build_backend(const BackendSettings& options, const ModelArtifacts& artifacts,
                                                 const VoxparlyFactory& voxparly);

// What build_backend would build, without building it: the backend's name and delay, checked as
// build_backend checks them (a backend this build lacks is refused the same way).
std::expected<std::pair<std::string, std::uint32_t>, Error> planned_backend(const BackendSettings& options,
                                                                            const ModelArtifacts& artifacts,
                                                                            const VoxparlyFactory& voxparly);

// The floor of a requested streaming decoder window, from PARLY_VOXPARLY_MIN_DECODER_WINDOW_TOKENS
// read on every call: an optional "+" then digits; anything else, or 0, gives 384.
std::size_t min_decoder_window_tokens();
std::size_t parse_min_decoder_window_tokens(std::optional<std::string_view> text);
// The window a realtime-embeddings decode runs with: the request raised to the floor, or none.
std::optional<std::size_t> effective_decoder_window(std::optional<std::size_t> requested, std::size_t minimum);

}  // namespace serve
