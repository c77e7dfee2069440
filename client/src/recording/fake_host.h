// An in-memory audio host for tests: scripted devices (names that fail, output-only devices,
// formats, configuration errors), scripted listing, build and play failures, and streams that the
// test drives by handing buffers or errors to their callbacks on its own thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/server_defaults.h"
#include "recording/audio_host.h"

namespace parly::recording {

struct FakeDevice {
  std::string key;
  std::optional<std::string> name;  // none: reading the name fails
  bool input = true;
  InputConfig config{.format = SampleFormat::I16,
                     .sample_rate = parly::common::kSampleRateHz,
                     .channels = 1,
                     .buffer_size = std::nullopt};
  std::optional<std::string> config_error;  // set: the default input configuration fails
};

// One stream the fake host built; the test feeds it.
class FakeStream {
 public:
  // Hands one buffer to the data callback, as the layer's thread would; ignored once released
  // or after an error.
  void deliver(std::span<const std::byte> bytes);
  void deliver_i16(const std::vector<std::int16_t>& samples);
  void deliver_u16(const std::vector<std::uint16_t>& samples);
  void deliver_f32(const std::vector<float>& samples);
  // Reports a stream error (a disconnect): the error callback runs, no buffer arrives afterwards.
  void fail(const std::string& text);

  bool playing() const;
  bool released() const;
  const StreamConfig& config() const { return config_; }
  SampleFormat format() const { return format_; }
  std::string device_key() const { return device_key_; }

 private:
  friend class FakeAudioHost;
  friend class FakeInputStream;
  mutable std::mutex mutex_;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  StreamConfig config_;
  SampleFormat format_ = SampleFormat::I16;
  std::string device_key_;
  bool playing_ = false;
  bool released_ = false;
  bool failed_ = false;
};

class FakeAudioHost : public AudioHost {
 public:
  FakeAudioHost() = default;
  // Moves the script; streams stay with the host that built them.
  FakeAudioHost(FakeAudioHost&& other) noexcept
      : devices_list(std::move(other.devices_list)),
        default_key(std::move(other.default_key)),
        list_error(std::move(other.list_error)),
        build_error(std::move(other.build_error)),
        play_error(std::move(other.play_error)) {}

  std::vector<FakeDevice> devices_list;
  std::optional<std::string> default_key;  // none: no default input device
  std::optional<std::string> list_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;

  // The streams built so far, oldest first.
  std::vector<std::shared_ptr<FakeStream>> streams() const;
  std::shared_ptr<FakeStream> last_stream() const;

  std::optional<AudioDevice> default_input_device() override;
  std::expected<std::vector<AudioDevice>, Error> devices() override;
  bool supports_input(const AudioDevice& device) override;
  std::expected<std::string, Error> device_name(const AudioDevice& device) override;
  std::expected<InputConfig, Error> default_input_config(const AudioDevice& device) override;
  std::expected<std::unique_ptr<InputStream>, Error> build_input_stream(const AudioDevice& device,
                                                                        const StreamConfig& config, SampleFormat format,
                                                                        AudioDataCallback on_data,
                                                                        AudioErrorCallback on_error) override;

 private:
  const FakeDevice* find(const AudioDevice& device) const;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
};

}  // namespace parly::recording
