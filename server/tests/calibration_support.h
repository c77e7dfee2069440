// Helpers for the calibration tests that run whole calibrations: a speech-backend stand-in that
// answers realtime decodes, reports engine time and can hold the engine thread on a latch, and a
// writer of 16 kHz mono 16-bit WAV files.
#pragma once

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "serve/backend.h"

namespace calibration_test {

// Backs whole calibrations with scripted answers in place of a speech engine. The test and each
// backend made by the factory share one Script, so the test can change the text or the engine time
// and read the counters during a run. Both decode calls go through decode(), which counts the
// call, may stop on the latches and returns the scripted text. Engine time is worked out in
// debug_stats from the decodes counted since the last open_stream.
class CalibratingBackend final : public serve::RealtimeBackend {
 public:
  // The mutex guards the other fields while a backend is in use. The latches are borrowed: a test
  // that sets them must keep them alive until the first decode has passed them.
  struct Script {
    std::mutex mutex;
    std::string text = "hello there";
    std::uint64_t engine_us_per_call = 1000;
    std::uint64_t calls_since_reset = 0;
    std::uint64_t calls = 0;
    std::latch* entered = nullptr;  // counted down by the first decode
    std::latch* release = nullptr;  // the first decode waits for it
  };

  explicit CalibratingBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  std::string_view name() const override { return "voxparly"; }
  std::optional<std::uint32_t> transcription_delay_ms() const override { return 480; }
  std::optional<std::size_t> prompt_prefix_len() const override { return 39; }
  bool wants_realtime_ingest() const override { return true; }
  std::expected<serve::StreamId, serve::Error> open_stream() override {
    std::lock_guard lock(script_->mutex);
    // Only the per-stream count restarts; calls runs on, so a second stream does not meet the
    // latches again.
    script_->calls_since_reset = 0;
    return 1;
  }
  std::optional<nlohmann::json> debug_stats(serve::StreamId) const override {
    std::lock_guard lock(script_->mutex);
    // Three decodes at the default 1000 us report 3000 us, all booked as encoder time.
    const std::uint64_t us = script_->calls_since_reset * script_->engine_us_per_call;
    return nlohmann::json{{"runtime", {{"realtime", {{"encoderTotalUs", us}, {"decoderTotalUs", 0}}}}}};
  }
  std::expected<void, serve::Error> append_audio(serve::StreamId, std::span<const std::int16_t>) override { return {}; }
  serve::TranscribeResult decode_partial(serve::StreamId, std::size_t, std::optional<std::size_t>) override {
    return decode();
  }
  serve::TranscribeResult decode_final(serve::StreamId, std::size_t, std::optional<std::size_t>) override {
    return decode();
  }
  serve::TranscribeResult transcribe_recording(serve::StreamId, std::span<const std::int16_t>, std::size_t,
                                               const serve::CancelFlag* = nullptr) override {
    return std::optional<std::string>();
  }

 private:
  serve::TranscribeResult decode() {
    std::latch* entered = nullptr;
    std::latch* release = nullptr;
    std::string text;
    {
      std::lock_guard lock(script_->mutex);
      ++script_->calls_since_reset;
      if (++script_->calls == 1) {
        entered = script_->entered;
        release = script_->release;
      }
      text = script_->text;
    }
    // Both latch steps run after the lock is released; waiting under it would block debug_stats
    // and any test reading the script.
    if (entered) entered->count_down();
    if (release) release->wait();
    return std::optional<std::string>(text);
  }

 private:
  std::shared_ptr<Script> script_;
};

inline serve::VoxparlyFactory calibrating_factory(std::shared_ptr<CalibratingBackend::Script> script) {
  return [script](serve::VoxparlySettings) -> std::expected<std::unique_ptr<serve::RealtimeBackend>, serve::Error> {
    return std::make_unique<CalibratingBackend>(script);
  };
}

// A 16 kHz mono 16-bit WAV file of `samples` samples of a quiet ramp.
inline std::string wav16k(std::size_t samples) {
  // Writes the lowest byte first: 16000 is 0x3E80, so four bytes come out as 80 3E 00 00.
  const auto le = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string out = "RIFF";
  le(out, 36 + samples * 2, 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);
  le(out, 1, 2);
  le(out, 16000, 4);
  le(out, 32000, 4);
  le(out, 2, 2);
  le(out, 16, 2);
  out += "data";
  le(out, samples * 2, 4);
  for (std::size_t i = 0; i < samples; ++i) le(out, i % 500, 2);
  return out;
}

}  // namespace calibration_test
