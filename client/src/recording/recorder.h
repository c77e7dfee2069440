// One dictation's microphone capture: choose the device (configured name or the default), open it
// in its own format, convert every buffer to 16-bit PCM at the target rate and channel count, and
// stop keeping or discarding the samples. `wav_bytes` encodes a recording for the batch upload.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/server_defaults.h"
#include "recording/audio_host.h"
#include "recording/chunk_channel.h"
#include "recording/pipeline.h"

namespace parly::recording {

using parly::common::Error;

struct RecordingConfig {
  std::optional<ChunkSender> audio_tx;
  std::optional<std::string> device;  // none or "default": the system default input device
  CaptureProgress progress;           // empty: no progress reports
  // Called once, on the capture thread, when the stream fails while it records (the device went
  // away, the sound server stopped), with the sound server's text. It must not wait for the
  // recorder: the recorder's stop waits for that thread.
  std::function<void(const std::string& text)> on_stream_lost;
  std::uint32_t sample_rate = parly::common::kSampleRateHz;
  std::uint16_t channels = 1;
};

struct RecordedAudio {
  std::vector<std::int16_t> samples;
  std::uint64_t duration_ms = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// (samples / channels) * 1000 / rate in integer steps; 0 when the rate or channel count is 0.
std::uint64_t recorded_duration_ms(std::size_t samples, std::uint32_t sample_rate, std::uint16_t channels);

// The configured device is not among the input devices. Callers tell it apart by kind.
struct MissingInputDeviceError {
  static constexpr const char* display_text =
      "requested input device not found. Run `parly-cli input list` then `parly-cli input set <id>` (or `parly-cli "
      "input set "
      "default`)";
  static constexpr const char* debug_text = "MissingInputDeviceError";
};

// What preparing a recording can fail with: a missing configured device, or a plain error.
class RecorderError {
 public:
  RecorderError(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose
  RecorderError(MissingInputDeviceError) : error_(MissingInputDeviceError::display_text), missing_input_(true) {}

  bool is_missing_input_device() const { return missing_input_; }
  // The error as every other failure prints it (the display text for a missing device).
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool missing_input_ = false;
};

class Recorder;

// Why the stream stopped delivering, once it has; shared by the capture thread and the recorder.
struct StreamLoss {
  mutable std::mutex mutex;
  std::optional<std::string> text;
};

class PreparedRecorder {
 public:
  // Builds and starts the input stream; consumes the prepared recorder.
  std::expected<Recorder, Error> start() &&;

  const AudioDevice& device() const { return device_; }
  const InputConfig& input_config() const { return input_config_; }
  const RecordingConfig& config() const { return config_; }

 private:
  friend class Recorder;
  PreparedRecorder(RecordingConfig config, std::shared_ptr<AudioHost> host, AudioDevice device, InputConfig input)
      : config_(std::move(config)), host_(std::move(host)), device_(std::move(device)), input_config_(input) {}

  RecordingConfig config_;
  std::shared_ptr<AudioHost> host_;
  AudioDevice device_;
  InputConfig input_config_;
};

class Recorder {
 public:
  // Chooses the device and reads its default input configuration.
  static std::expected<PreparedRecorder, RecorderError> prepare(RecordingConfig config,
                                                                std::shared_ptr<AudioHost> host);
  static std::expected<PreparedRecorder, RecorderError> prepare(RecordingConfig config);

  // Stops capture and returns what it captured.
  std::expected<RecordedAudio, Error> stop() &&;
  // Stops capture and throws the samples away (an input pause).
  std::expected<void, Error> stop_discarding_samples() &&;

  // The sound server's text when the stream failed while recording (the microphone was lost):
  // nothing was captured after it. None while the stream delivers.
  std::optional<std::string> stream_lost() const;

  // The buffer the callback appends to; tests use it to observe and to break it.
  const std::shared_ptr<SampleBuffer>& sample_buffer() const { return samples_; }

  Recorder(Recorder&&) noexcept = default;
  Recorder& operator=(Recorder&&) noexcept = default;
  ~Recorder() = default;

 private:
  friend class PreparedRecorder;
  Recorder(std::shared_ptr<SampleBuffer> samples, std::shared_ptr<StreamLoss> loss, std::unique_ptr<InputStream> stream,
           std::uint32_t rate, std::uint16_t channels)
      : samples_(std::move(samples)),
        loss_(std::move(loss)),
        stream_(std::move(stream)),
        sample_rate_(rate),
        channels_(channels) {}

  // Declared before the stream so the stream (and its callbacks) goes first.
  std::shared_ptr<SampleBuffer> samples_;
  std::shared_ptr<StreamLoss> loss_;
  std::unique_ptr<InputStream> stream_;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
};

// A complete RIFF/WAVE file of 16-bit PCM: the 44-byte header for one or two channels, the
// 68-byte extensible header for more.
std::expected<std::vector<std::uint8_t>, Error> wav_bytes(const RecordedAudio& audio);

}  // namespace parly::recording
