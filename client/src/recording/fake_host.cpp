// The fake's streams keep their callbacks until released, like a real layer: releasing drops the
// data callback (and with it the recording's chunk sender) at once.
#include "recording/fake_host.h"

#include <cstring>

namespace parly::recording {

class FakeInputStream : public InputStream {
 public:
  FakeInputStream(std::shared_ptr<FakeStream> stream, std::optional<std::string> play_error)
      : stream_(std::move(stream)), play_error_(std::move(play_error)) {}
  ~FakeInputStream() override {
    AudioDataCallback data;
    AudioErrorCallback error;
    {
      std::lock_guard lock(stream_->mutex_);
      stream_->released_ = true;
      stream_->playing_ = false;
      data = std::move(stream_->on_data_);
      error = std::move(stream_->on_error_);
      stream_->on_data_ = nullptr;
      stream_->on_error_ = nullptr;
    }
  }
  std::expected<void, Error> play() override {
    if (play_error_) return std::unexpected(Error(*play_error_));
    std::lock_guard lock(stream_->mutex_);
    stream_->playing_ = true;
    return {};
  }

 private:
  std::shared_ptr<FakeStream> stream_;
  std::optional<std::string> play_error_;
};

void FakeStream::deliver(std::span<const std::byte> bytes) {
  std::lock_guard lock(mutex_);
  if (released_ || failed_ || !on_data_) return;
  on_data_(bytes);
}

void FakeStream::deliver_i16(const std::vector<std::int16_t>& samples) {
  deliver(std::as_bytes(std::span(samples)));
}

void FakeStream::deliver_u16(const std::vector<std::uint16_t>& samples) {
  deliver(std::as_bytes(std::span(samples)));
}

void FakeStream::deliver_f32(const std::vector<float>& samples) {
  deliver(std::as_bytes(std::span(samples)));
}

void FakeStream::fail(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (released_ || failed_) return;
  failed_ = true;
  if (on_error_) on_error_(text);
}

bool FakeStream::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

bool FakeStream::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

std::vector<std::shared_ptr<FakeStream>> FakeAudioHost::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<FakeStream> FakeAudioHost::last_stream() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

const FakeDevice* FakeAudioHost::find(const AudioDevice& device) const {
  for (const auto& d : devices_list) {
    if (d.key == device.key) return &d;
  }
  return nullptr;
}

std::optional<AudioDevice> FakeAudioHost::default_input_device() {
  if (!default_key) return std::nullopt;
  return AudioDevice{*default_key};
}

std::expected<std::vector<AudioDevice>, Error> FakeAudioHost::devices() {
  if (list_error) return std::unexpected(Error(*list_error));
  std::vector<AudioDevice> out;
  for (const auto& d : devices_list) out.push_back(AudioDevice{d.key});
  return out;
}

bool FakeAudioHost::supports_input(const AudioDevice& device) {
  const auto* d = find(device);
  return d != nullptr && d->input;
}

std::expected<std::string, Error> FakeAudioHost::device_name(const AudioDevice& device) {
  const auto* d = find(device);
  if (d == nullptr || !d->name) return std::unexpected(Error("device name unavailable"));
  return *d->name;
}

std::expected<InputConfig, Error> FakeAudioHost::default_input_config(const AudioDevice& device) {
  const auto* d = find(device);
  if (d == nullptr) return std::unexpected(Error("device not available"));
  if (d->config_error) return std::unexpected(Error(*d->config_error));
  return d->config;
}

std::expected<std::unique_ptr<InputStream>, Error> FakeAudioHost::build_input_stream(const AudioDevice& device,
                                                                                     const StreamConfig& config,
                                                                                     SampleFormat format,
                                                                                     AudioDataCallback on_data,
                                                                                     AudioErrorCallback on_error) {
  if (build_error) return std::unexpected(Error(*build_error));
  auto stream = std::make_shared<FakeStream>();
  stream->on_data_ = std::move(on_data);
  stream->on_error_ = std::move(on_error);
  stream->config_ = config;
  stream->format_ = format;
  stream->device_key_ = device.key;
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
  }
  return std::make_unique<FakeInputStream>(stream, play_error);
}

}  // namespace parly::recording
