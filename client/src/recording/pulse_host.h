// The audio host over libpulse, which speaks to PulseAudio and to PipeWire's pulse server alike.
// Devices are the server's sources in its order, named by their description (what desktop sound
// settings show); monitor sources belong to a sink and never count as input. Each query opens a
// short connection; each stream owns its own connection and threaded mainloop, whose thread runs
// the data callback.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "recording/audio_host.h"

namespace parly::recording {

// What the host keeps of a source between a listing and the questions about its devices.
struct PulseSource {
  std::string name;         // the server's source name: the device key
  std::string description;  // empty when the server gave none
  bool monitor = false;
  InputConfig config;
  std::vector<int> channel_positions;  // the source's own channel map
};

class PulseHost : public AudioHost {
 public:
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
  std::expected<PulseSource, Error> source(const std::string& key);
  std::mutex mutex_;
  std::map<std::string, PulseSource> known_;
};

}  // namespace parly::recording
