// Device choice, stream start and stop. The sample buffer's lock is held only to append, copy or
// empty, and the stream is released before it is taken at stop, so no callback can be inside it.
#include "recording/recorder.h"

#include <cstdio>
#include <cstring>
#include <fmt/format.h>

namespace parly::recording {
namespace {

// No name, or the name "default", takes the host's default input and never looks at the list.
// Other names need an exact, case-sensitive match, and the first match in the host's order wins
// when two devices share a name.
std::expected<AudioDevice, RecorderError> choose_device(AudioHost& host, const std::optional<std::string>& wanted) {
  if (!wanted || *wanted == "default") {
    auto device = host.default_input_device();
    if (!device) return std::unexpected(RecorderError(Error("no default audio input device available")));
    return *device;
  }
  auto devices = host.devices();
  if (!devices)
    return std::unexpected(RecorderError(Error("failed listing input audio devices", devices.error().chain())));
  for (const auto& device : *devices) {
    // Checked before the name, so an output-only device with the wanted name is passed over and
    // the search goes on.
    if (!host.supports_input(device)) continue;
    auto name = host.device_name(device);
    // A device whose name cannot be read is skipped; it does not fail the search.
    if (name && *name == *wanted) return device;
  }
  return std::unexpected(RecorderError(MissingInputDeviceError{}));
}

// Reads native samples without assuming the layer's buffer is aligned for the type.
template <typename T>
std::vector<T> copy_samples(std::span<const std::byte> bytes) {
  // The division drops a trailing partial sample: 7 bytes read as 16-bit samples give 3, and the
  // last byte is ignored.
  std::vector<T> out(bytes.size() / sizeof(T));
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

void print_stream_error(const std::string& text) {
  const std::string line = "parly recorder stream error: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The stream's error callback: printed once, kept for the stop, and handed to the owner's callback.
AudioErrorCallback stream_error_callback(std::shared_ptr<StreamLoss> loss,
                                         std::function<void(const std::string&)> on_lost) {
  // The callback shares ownership of the loss record with the Recorder, so the record stays valid
  // whichever of them goes first.
  return [loss = std::move(loss), on_lost = std::move(on_lost)](const std::string& text) {
    {
      std::lock_guard lock(loss->mutex);
      // Later errors end here, so the first text is kept and the owner hears of one loss only.
      if (loss->text) return;
      loss->text = text.empty() ? std::string("the audio stream ended") : text;
    }
    // The lock is released by now, so the owner's callback may call Recorder::stream_lost(), which
    // takes the same mutex, without deadlocking.
    print_stream_error(text);
    if (on_lost) on_lost(text);
  };
}

}  // namespace

// Counts whole frames and multiplies before dividing by the rate, so parts of a second survive:
// 48000 stereo samples at 48000 Hz are 24000 frames, thus 500 ms. A zero rate or channel count
// gives 0 instead of a division by zero.
std::uint64_t recorded_duration_ms(std::size_t samples, std::uint32_t sample_rate, std::uint16_t channels) {
  if (sample_rate == 0 || channels == 0) return 0;
  return static_cast<std::uint64_t>(samples) / channels * 1000 / sample_rate;
}

std::expected<PreparedRecorder, RecorderError> Recorder::prepare(RecordingConfig config,
                                                                 std::shared_ptr<AudioHost> host) {
  auto device = choose_device(*host, config.device);
  if (!device) return std::unexpected(device.error());
  auto input = host->default_input_config(*device);
  if (!input)
    return std::unexpected(RecorderError(Error("failed getting default input config", input.error().chain())));
  return PreparedRecorder(std::move(config), std::move(host), std::move(*device), *input);
}

std::expected<PreparedRecorder, RecorderError> Recorder::prepare(RecordingConfig config) {
  return prepare(std::move(config), default_audio_host());
}

// Uses up the prepared recorder: the audio sender, progress and loss callback are moved out of its
// config into the stream's callbacks. Only the plain rate and channel values are read from the
// config after that.
std::expected<Recorder, Error> PreparedRecorder::start() && {
  // The name serves only the error texts, so failing to read it does not stop the recording.
  const std::string name = host_->device_name(device_).value_or("<unknown>");
  auto samples = std::make_shared<SampleBuffer>();
  AudioPipeline pipeline(input_config_.sample_rate, input_config_.channels, config_.sample_rate, config_.channels);

  const SampleFormat format = input_config_.format;
  // Rejecting other formats here is what lets the callback's default branch treat its bytes as
  // F32.
  if (format != SampleFormat::I16 && format != SampleFormat::U16 && format != SampleFormat::F32) {
    return std::unexpected(
        Error(fmt::format("unsupported input sample format from host: {}", sample_format_name(format))));
  }
  // The callback owns its copy of the pipeline and is mutable because each call changes it. The
  // sample buffer is shared with the Recorder, which reads it at stop.
  AudioDataCallback on_data = [pipeline, format, sender = std::move(config_.audio_tx), buffer = samples,
                               progress = std::move(config_.progress)](std::span<const std::byte> bytes) mutable {
    switch (format) {
      case SampleFormat::I16:
        pipeline.push_i16(copy_samples<std::int16_t>(bytes));
        break;
      case SampleFormat::U16:
        pipeline.push_u16(copy_samples<std::uint16_t>(bytes));
        break;
      default:
        pipeline.push_f32(copy_samples<float>(bytes));
        break;
    }
    push_converted(pipeline.drain_resampled(), *buffer, sender, progress);
  };

  const auto describe = [&](const std::string& what, const Error& cause) {
    return Error(
        fmt::format("{} audio input stream for device '{}' using native format {} {} Hz {} ch -> target {} Hz "
                    "{} ch: {}",
                    what, name, sample_format_name(format), input_config_.sample_rate, input_config_.channels,
                    config_.sample_rate, config_.channels, cause.chain()));
  };
  // The stream opens with the device's native rate and channels; the pipeline converts to the
  // configured ones inside the callback.
  const StreamConfig stream_config{
      .channels = input_config_.channels, .sample_rate = input_config_.sample_rate, .buffer_frames = std::nullopt};
  auto loss = std::make_shared<StreamLoss>();
  auto stream = host_->build_input_stream(device_, stream_config, format, std::move(on_data),
                                          stream_error_callback(loss, std::move(config_.on_stream_lost)));
  if (!stream) return std::unexpected(describe("failed building", stream.error()));
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    return std::unexpected(describe("failed starting", played.error()));
  }
  return Recorder(std::move(samples), std::move(loss), std::move(*stream), config_.sample_rate, config_.channels);
}

// Returns a copy made under the lock, as the error callback may be storing the text at that
// moment. Empty until the first stream error.
std::optional<std::string> Recorder::stream_lost() const {
  std::lock_guard lock(loss_->mutex);
  return loss_->text;
}

// A lost stream does not make this fail: what was captured before the loss is still returned, and
// the caller learns of the loss from stream_lost().
std::expected<RecordedAudio, Error> Recorder::stop() && {
  stream_.reset();
  RecordedAudio audio;
  {
    std::lock_guard lock(samples_->mutex);
    if (samples_->broken) return std::unexpected(Error("audio sample buffer lock poisoned"));
    audio.samples = samples_->samples;
  }
  // Derived from the converted samples at the target rate, not from elapsed time, so it matches
  // the audio returned.
  audio.duration_ms = recorded_duration_ms(audio.samples.size(), sample_rate_, channels_);
  audio.sample_rate = sample_rate_;
  audio.channels = channels_;
  return audio;
}

std::expected<void, Error> Recorder::stop_discarding_samples() && {
  stream_.reset();
  std::lock_guard lock(samples_->mutex);
  if (samples_->broken) return std::unexpected(Error("audio sample buffer lock poisoned"));
  samples_->samples.clear();
  return {};
}

// Builds a 16-bit PCM WAV in memory. Up to two channels use the plain 44-byte header; more use the
// extensible one, whose format chunk is 24 bytes longer.
std::expected<std::vector<std::uint8_t>, Error> wav_bytes(const RecordedAudio& audio) {
  if (audio.channels == 0) return std::unexpected(Error("recording channels must be > 0"));
  if (audio.sample_rate == 0) return std::unexpected(Error("recording sample_rate must be > 0"));
  const bool extensible = audio.channels > 2;
  const std::uint64_t header = extensible ? 68 : 44;
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(audio.samples.size()) * 2;
  // The RIFF sizes are 32-bit: a recording past them cannot be described.
  if (header - 8 + data_bytes > 0xFFFFFFFFull) return std::unexpected(Error("failed finalizing wav writer"));

  std::vector<std::uint8_t> out;
  out.reserve(header + data_bytes);
  // Writes the low bytes of a value, least significant first, whatever the machine's byte order:
  // put(0xFFFE, 2) appends FE, then FF.
  auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto tag = [&](const char* text) { out.insert(out.end(), text, text + 4); };
  const std::uint32_t block_align = audio.channels * 2u;
  tag("RIFF");
  // The RIFF size leaves out its own tag and size field, hence the 8: four samples in stereo are 8
  // data bytes, giving 44 here and a file of 52 bytes.
  put(header - 8 + data_bytes, 4);
  tag("WAVE");
  tag("fmt ");
  put(extensible ? 40 : 16, 4);
  put(extensible ? 0xFFFE : 1, 2);
  put(audio.channels, 2);
  put(audio.sample_rate, 4);
  put(static_cast<std::uint64_t>(audio.sample_rate) * block_align, 4);
  put(block_align, 2);
  put(16, 2);
  if (extensible) {
    // Size of the extension that follows: 2 bytes of valid bits, 4 of channel mask and 16 of
    // format identifier.
    put(22, 2);
    put(16, 2);
    // One mask bit for each channel from the lowest up, at most 18: 6 channels give 0x3F, while 20
    // give 0x3FFFF and leave the last two without a position.
    const unsigned mask_bits = std::min<unsigned>(audio.channels, 18);
    put((1ull << mask_bits) - 1, 4);
    static constexpr std::uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    out.insert(out.end(), std::begin(kPcmGuid), std::end(kPcmGuid));
  }
  tag("data");
  // Two bytes a sample keep this size even, so the chunk needs no padding byte.
  put(data_bytes, 4);
  for (const std::int16_t s : audio.samples) put(static_cast<std::uint16_t>(s), 2);
  return out;
}

}  // namespace parly::recording
