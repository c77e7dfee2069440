// The audio layer the recorder, the input-device verbs and the diagnostics probe stand on: a host
// with a default input device, a device list with an input test and a name per device, a device's
// default input configuration, and input streams that hand each device buffer to a data callback
// on the layer's own real-time thread. PulseAudio implements it; an in-memory fake serves tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace parly::recording {

using parly::common::Error;

// Sample formats by the layer's names; only I16, U16 and F32 can be recorded.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

std::string_view sample_format_name(SampleFormat format);

// Bytes per sample of a format (I24 packed in three bytes).
std::size_t sample_format_bytes(SampleFormat format);

struct BufferSizeRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

// A device's own format: what it delivers without the sound server converting rates or layouts.
struct InputConfig {
  SampleFormat format = SampleFormat::I16;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::optional<BufferSizeRange> buffer_size;  // none: the layer does not say
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  // None: the layer's default buffer size.
  std::optional<std::uint32_t> buffer_frames;
};

// A device as the host knows it; `key` is the host's own identifier, never shown to users.
struct AudioDevice {
  std::string key;
};

// Each buffer as interleaved samples of the stream's format, in native byte order.
using AudioDataCallback = std::function<void(std::span<const std::byte> samples)>;
using AudioErrorCallback = std::function<void(const std::string& text)>;

// A built stream. Destroying it releases it: capture stops and no callback runs afterwards.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, Error> play() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  virtual std::optional<AudioDevice> default_input_device() = 0;
  // Every device the host offers, in its own order; not all of them capture input.
  virtual std::expected<std::vector<AudioDevice>, Error> devices() = 0;
  virtual bool supports_input(const AudioDevice& device) = 0;
  virtual std::expected<std::string, Error> device_name(const AudioDevice& device) = 0;
  virtual std::expected<InputConfig, Error> default_input_config(const AudioDevice& device) = 0;
  virtual std::expected<std::unique_ptr<InputStream>, Error> build_input_stream(const AudioDevice& device,
                                                                                const StreamConfig& config,
                                                                                SampleFormat format,
                                                                                AudioDataCallback on_data,
                                                                                AudioErrorCallback on_error) = 0;
};

// The machine's sound server (PulseAudio or PipeWire's pulse server).
std::shared_ptr<AudioHost> default_audio_host();

}  // namespace parly::recording
