// Uploaded audio files turned into what the speech backend accepts: 16 kHz mono signed 16-bit
// PCM. Containers and codecs go through FFmpeg (Opus through libopus); the mixdown, resampling
// and sample conversion are our own arithmetic so their results are exact and testable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/server_defaults.h"
#include "serve/error.h"

namespace serve::audio_decode {

inline constexpr std::uint32_t kTargetSampleRate = parly::common::kSampleRateHz;

// The longest recording one upload may decode to. Checked while decoding, so a small compressed
// file cannot expand into gigabytes of samples before it is refused.
inline constexpr std::uint32_t kMaxUploadSeconds = 10 * 60;

// Track rates above this are refused: the decoded signal is held at the track's own rate until
// it is resampled, so the rate bounds the memory of the longest allowed recording.
inline constexpr std::uint32_t kMaxTrackSampleRate = 384000;

struct DecodeLimits {
  std::uint32_t max_seconds = kMaxUploadSeconds;
};

enum class DecodeErrorKind {
  invalid_audio,  // the bytes are not audio we can decode
  too_long,       // the audio is longer than DecodeLimits::max_seconds
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::invalid_audio;
  Error error;
};

// Appends the mono mix of interleaved samples: each frame of `channels` values (a short last frame
// with the values it has) becomes their mean, clamped to [-1, 1]. One channel or none: each
// sample clamped.
void append_interleaved_raw_mono(std::span<const float> interleaved, unsigned channels, std::vector<float>& mono);

// Linear interpolation to 16 kHz (no anti-alias filter), then 16-bit conversion.
std::vector<std::int16_t> resample_to_pcm16_mono(std::vector<float> mono, std::uint32_t sample_rate);

// The same resampling block by block: only the few source samples later outputs still need are
// held, so a long recording at a high rate never sits in memory at its own rate.
class Pcm16Resampler {
 public:
  explicit Pcm16Resampler(std::uint32_t sample_rate);
  void push(std::span<const float> mono);
  std::uint64_t received() const { return received_; }
  std::vector<std::int16_t> finish();

 private:
  bool direct() const;
  void emit(double p, double floor_p, std::uint64_t k, std::uint64_t n);

  std::uint32_t sample_rate_;
  double ratio_;
  std::vector<float> window_;  // source samples from window_start_ on
  std::uint64_t window_start_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t next_ = 0;  // the next output's index
  std::vector<std::int16_t> out_;
};

// The decoded values (samples across all channels) one upload may produce: ten minutes of 48 kHz
// stereo. Bounds the decoding work of a file whose rate and channels are far above speech.
inline constexpr std::uint64_t kMaxDecodedValues = std::uint64_t{kMaxUploadSeconds} * 48000 * 2;

// Clamp to [-1, 1], scale by 32767, round halves away from zero; NaN gives 0.
std::int16_t float_to_pcm16(float sample);

// The probe's hints: the text after the file name's last "." (trimmed, ASCII lower-cased), and
// the trimmed content type; empty results give no hint.
std::optional<std::string> extension_hint(std::optional<std::string_view> file_name);
std::optional<std::string> mime_hint(std::optional<std::string_view> content_type);

// Whether a demuxer (by FFmpeg's name for it) reads an audio container we accept. Everything else
// FFmpeg could recognise (subtitles, images, text, playlists, video-only formats) is refused
// before it is opened.
bool is_audio_container(std::string_view demuxer_name);

// The whole decode of one upload: probe, default audio track, decode, mixdown, resampling.
std::expected<std::vector<std::int16_t>, DecodeError> decode_upload(std::span<const std::uint8_t> bytes,
                                                                    std::optional<std::string_view> file_name,
                                                                    std::optional<std::string_view> content_type,
                                                                    const DecodeLimits& limits = {});

}  // namespace serve::audio_decode
