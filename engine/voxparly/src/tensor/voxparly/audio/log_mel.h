// Streaming log-mel front end: turns 16 kHz mono samples, arriving in pieces of any length, into
// the 128-band log-mel frames the audio encoder reads. Samples that do not yet fill a whole
// analysis window are kept and continued on the next call, so chunked and whole-stream input agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/server_defaults.h"
#include "lib/array.h"

namespace voxparly::audio {

inline constexpr std::size_t kSampleRate = parly::common::kSampleRateHz;
inline constexpr std::size_t kWindowLength = 400;
inline constexpr std::size_t kHopLength = 160;
inline constexpr std::size_t kFrequencyBins = kWindowLength / 2 + 1;  // 201
inline constexpr std::size_t kMelBands = 128;
// The first frame is centred on the stream's first sample: half a window of zeros leads in.
inline constexpr std::size_t kLeadingZeros = kWindowLength / 2;

// One step's frames, time-major as the encoder reads them: band b of frame t is
// values[t * n_mels + b].
struct LogMelChunk {
  std::vector<float> values;
  std::size_t n_mels = kMelBands;
  std::size_t n_frames = 0;
};

// The 128 x 201 Slaney-scaled, Slaney-normalised triangular filter bank, row-major by mel band.
std::vector<float> mel_filter_bank();

// The 400-sample periodic Hann window.
std::vector<float> hann_window();

// The log-mel values of n_frames frames of `working` (frame t starts at sample 160 t), computed on
// the host with sine and cosine per term. Frame-major: band b of frame t is at t * 128 + b. This is
// the fallback when the array runtime cannot run a step.
std::vector<float> log_mel_frames_on_host(std::span<const float> mel_filters, std::span<const float> window,
                                          std::span<const float> working, std::size_t n_frames);

class RealtimeAudioPreprocessor {
 public:
  RealtimeAudioPreprocessor();

  // Appends `samples` to the stream and returns every frame whose window is now complete.
  LogMelChunk log_mel_spectrogram_step(std::span<const float> samples);

  // Absent until the first step; afterwards the fewer than 400 samples kept for the next step.
  const std::optional<std::vector<float>>& sample_tail() const { return sample_tail_; }
  const std::vector<float>& mel_filters() const { return mel_filters_; }
  const std::vector<float>& window() const { return window_; }

 private:
  // Frame-major values through the array runtime, or nothing when any operation fails.
  std::optional<std::vector<float>> frames_on_device(std::span<const float> working, std::size_t n_frames) const;

  std::vector<float> mel_filters_;
  std::vector<float> window_;
  std::optional<std::vector<float>> sample_tail_;
  parly_mlx::Array mel_matrix_;
  parly_mlx::Array dft_real_matrix_;
  parly_mlx::Array dft_imag_matrix_;
};

}  // namespace voxparly::audio
