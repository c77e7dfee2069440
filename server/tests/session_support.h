// Helpers shared by the realtime session tests: base64 of PCM samples, the JSON of client events,
// and a fake speech backend whose pads, ingest wish and name a test chooses.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "serve/backend.h"

namespace session_test {

// Takes three bytes at a time as one 24-bit number and cuts it into four 6-bit indexes: bytes 1,
// 2, 3 give 0x010203, indexes 0, 16, 8, 3, and so AQID. One or two bytes left at the end are
// padded with =, and empty input gives an empty string.
inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left: its last 2 bits share a character with 4 zero bits, which a strict decoder
  // insists on. The byte 'A', 0x41, becomes QQ==.
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Writes the low byte first whatever the host's byte order: sample 1 becomes 01 00 and -2 becomes
// FE FF.
inline std::string pcm_base64(const std::vector<std::int16_t>& samples) {
  std::string bytes;
  for (const std::int16_t s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    bytes += static_cast<char>(u & 0xff);
    bytes += static_cast<char>(u >> 8);
  }
  return base64(bytes);
}

// Samples 1, 2, 3, ... so a test can tell where each sample went.
inline std::vector<std::int16_t> ramp(std::size_t count, std::int16_t first = 1) {
  std::vector<std::int16_t> samples(count);
  // With first = 1 the values climb to 30000 at index 29999 and start again at 1, so positions
  // 30000 apart look alike. The sum fits 16 bits while first is at most 2768.
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = static_cast<std::int16_t>(first + static_cast<std::int16_t>(i % 30000));
  return samples;
}

inline nlohmann::json append_event(const std::vector<std::int16_t>& samples) {
  return {{"type", "input_audio_buffer.append"}, {"audio", pcm_base64(samples)}};
}

inline nlohmann::json commit_event(nlohmann::json flags = nlohmann::json::object()) {
  // Set last, so it wins over a type the caller put in flags. The caller's own object is
  // untouched, because flags is a copy.
  flags["type"] = "input_audio_buffer.commit";
  return flags;
}

// Records resets (streams opened, reset and dropped); transcription calls return no text.
class SessionFakeBackend final : public serve::RealtimeBackend {
 public:
  // Held through a shared_ptr so that a test can read the counters after handing the backend over.
  // Take the mutex to read them while a session may still be running.
  struct Shared {
    std::mutex mutex;
    int resets = 0;
    int calls = 0;
    serve::StreamId streams = 0;
  };

  SessionFakeBackend(std::shared_ptr<Shared> shared, std::string name, std::size_t left, std::size_t right, bool ingest)
      : shared_(std::move(shared)), name_(std::move(name)), left_(left), right_(right), ingest_(ingest) {}

  std::string_view name() const override { return name_; }
  std::size_t left_pad_tokens() const override { return left_; }
  std::size_t right_pad_tokens() const override { return right_; }
  bool wants_realtime_ingest() const override { return ingest_; }
  std::optional<std::uint32_t> transcription_delay_ms() const override { return 480; }
  // A stream opened or dropped counts as a reset: the engine state starts or ends fresh.
  std::expected<serve::StreamId, serve::Error> open_stream() override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->resets;
    // The counter is also the source of ids: the first stream gets 1, and an id is not given out
    // again after its stream closes.
    return ++shared_->streams;
  }
  void close_stream(serve::StreamId) override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->resets;
  }
  void reset_stream(serve::StreamId) override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->resets;
  }
  std::expected<void, serve::Error> append_audio(serve::StreamId, std::span<const std::int16_t>) override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->calls;
    return {};
  }
  serve::TranscribeResult decode_partial(serve::StreamId, std::size_t, std::optional<std::size_t>) override {
    return counted();
  }
  serve::TranscribeResult decode_final(serve::StreamId, std::size_t, std::optional<std::size_t>) override {
    return counted();
  }
  serve::TranscribeResult transcribe_recording(serve::StreamId, std::span<const std::int16_t>, std::size_t,
                                               const serve::CancelFlag* = nullptr) override {
    return counted();
  }

 private:
  // Shared end of the three decode overrides. It takes the lock itself, so a caller that already
  // held it would deadlock: std::mutex is not recursive.
  serve::TranscribeResult counted() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->calls;
    return std::nullopt;
  }

  std::shared_ptr<Shared> shared_;
  std::string name_;
  std::size_t left_, right_;
  bool ingest_;
};

}  // namespace session_test
