// Log-mel front end: the spectrum is two products against precomputed cosine and sine matrices
// and one against the mel matrix, run through the array runtime; a host loop with per-term sine
// and cosine is the fallback when any array operation fails.
#include "tensor/voxparly/audio/log_mel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>

namespace voxparly::audio {
namespace {

// Turns streamed samples into scaled log-mel frames. The constructor builds the filter bank and
// window, then the matrices for the array runtime. Each log_mel_spectrogram_step joins the kept
// tail to the new samples, counts the complete windows, tries frames_on_device and, if that yields
// nothing, runs log_mel_frames_on_host on the same input. Both paths apply the same floor, clamp
// and scaling and return the same layout, so the caller need not know which one ran. The tail is
// the state carried between steps, so pieces must arrive in stream order.
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kMelTop = 45.24564f;      // Slaney mel value of 8000 Hz
constexpr float kLogStep = 0.068751775f;  // ln(6.4) / 27
constexpr float kLogFloor = 1e-10f;
constexpr float kClampLow = -6.5f;

// Linear below 15 mel and exponential above; the halves meet at 15 * 200 / 3 = 1000 Hz, and
// kMelTop comes out at 8000 Hz.
float mel_to_hz(float mel) {
  if (mel < 15.0f) {
    return mel * 200.0f / 3.0f;
  }
  return 1000.0f * std::exp((mel - 15.0f) * kLogStep);
}

// The DFT angle of sample n for bin k, in single precision as the model was trained with.
float dft_theta(std::size_t k, std::size_t n) {
  // Shared by the matrices and the host loop so that both use identical angles. Bin 1 at sample
  // 100 gives a quarter turn, -pi/2.
  return static_cast<float>(k) * (-kTwoPi) * static_cast<float>(n) / 400.0f;
}

// Failure here ends the process with `what` on stderr, unlike a failed operation in a later step,
// which falls back to the host.
parly_mlx::Array make_matrix_or_die(const std::vector<float>& values, int32_t rows, int32_t cols, const char* what) {
  const int32_t shape[] = {rows, cols};
  auto array = parly_mlx::Array::from_f32_slice(values, shape);
  if (!array) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  return std::move(*array);
}

// One row per sample and one column per bin, so that frames (n x 400) times this matrix gives n x
// 201.
std::vector<float> dft_matrix(bool imaginary) {
  std::vector<float> m(kWindowLength * kFrequencyBins);
  for (std::size_t n = 0; n < kWindowLength; ++n) {
    for (std::size_t k = 0; k < kFrequencyBins; ++k) {
      const float theta = dft_theta(k, n);
      m[n * kFrequencyBins + k] = imaginary ? std::sin(theta) : std::cos(theta);
    }
  }
  return m;
}

}  // namespace

std::vector<float> mel_filter_bank() {
  std::vector<float> bin_hz(kFrequencyBins);
  for (std::size_t k = 0; k + 1 < kFrequencyBins; ++k) {
    bin_hz[k] = static_cast<float>(k) * 8000.0f / 200.0f;
  }
  bin_hz[kFrequencyBins - 1] = 8000.0f;

  // Neighbouring triangles share edges, so 128 bands need 130 points: band b rises from point b,
  // peaks at b + 1 and ends at b + 2.
  constexpr std::size_t kPoints = kMelBands + 2;
  std::vector<float> edge_hz(kPoints);
  for (std::size_t j = 0; j < kPoints; ++j) {
    const float mel = j + 1 == kPoints ? kMelTop : static_cast<float>(j) * kMelTop / static_cast<float>(kPoints - 1);
    edge_hz[j] = mel_to_hz(mel);
  }

  std::vector<float> bank(kMelBands * kFrequencyBins, 0.0f);
  for (std::size_t band = 0; band < kMelBands; ++band) {
    const float lo = edge_hz[band];
    const float mid = edge_hz[band + 1];
    const float hi = edge_hz[band + 2];
    // Scales each triangle to unit area, so wide high bands do not outweigh narrow low ones.
    const float enorm = hi > lo ? 2.0f / (hi - lo) : 1.0f;
    for (std::size_t k = 0; k < kFrequencyBins; ++k) {
      const float f = bin_hz[k];
      const float rise = mid > lo ? (f - lo) / (mid - lo) : 0.0f;
      const float fall = hi > mid ? (hi - f) / (hi - mid) : 0.0f;
      // The smaller slope forms the triangle, and outside it that slope is negative and cut to 0.
      // Band 0 has edges near 0, 23.4 and 46.8 Hz, so bin 1 at 40 Hz gets about 0.289 * 0.0428 =
      // 0.0124.
      bank[band * kFrequencyBins + k] = std::max(0.0f, std::min(rise, fall)) * enorm;
    }
  }
  return bank;
}

std::vector<float> hann_window() {
  std::vector<float> window(kWindowLength);
  for (std::size_t n = 0; n < kWindowLength; ++n) {
    // Dividing by 400 rather than 399 makes the window periodic: it is 0 at n = 0 and 1 at n =
    // 200, and the closing 0 would fall on n = 400.
    window[n] = 0.5f - 0.5f * std::cos(static_cast<float>(n) * kTwoPi / 400.0f);
  }
  return window;
}

std::vector<float> log_mel_frames_on_host(std::span<const float> mel_filters, std::span<const float> window,
                                          std::span<const float> working, std::size_t n_frames) {
  std::vector<float> out(n_frames * kMelBands);
  std::vector<float> power(kFrequencyBins);
  for (std::size_t t = 0; t < n_frames; ++t) {
    // The caller must supply at least (n_frames - 1) * 160 + 400 samples; nothing here checks it.
    const float* x = working.data() + t * kHopLength;
    for (std::size_t k = 0; k < kFrequencyBins; ++k) {
      float re = 0.0f;
      float im = 0.0f;
      for (std::size_t n = 0; n < kWindowLength; ++n) {
        const float theta = dft_theta(k, n);
        re += std::cos(theta) * x[n] * window[n];
        im += std::sin(theta) * x[n] * window[n];
      }
      power[k] = re * re + im * im;
    }
    for (std::size_t b = 0; b < kMelBands; ++b) {
      float s = 0.0f;
      for (std::size_t k = 0; k < kFrequencyBins; ++k) {
        s += power[k] * mel_filters[b * kFrequencyBins + k];
      }
      // The inner floor keeps log10 away from zero. Silence gives -10, is raised to -6.5 and
      // leaves as (-6.5 + 4) / 4 = -0.625.
      const float value = std::max(std::log10(std::max(s, kLogFloor)), kClampLow);
      out[t * kMelBands + b] = (value + 4.0f) * 0.25f;
    }
  }
  return out;
}

// Members are initialised in the order the class declares them, so mel_filters_ must stay declared
// before mel_matrix_, whose initialiser reads it.
RealtimeAudioPreprocessor::RealtimeAudioPreprocessor()
    : mel_filters_(mel_filter_bank()),
      window_(hann_window()),
      mel_matrix_([&] {
        std::vector<float> transposed(kFrequencyBins * kMelBands);
        for (std::size_t b = 0; b < kMelBands; ++b) {
          for (std::size_t k = 0; k < kFrequencyBins; ++k) {
            // The bank is stored band by bin, but the power spectrum (n x 201) needs a 201 x 128
            // matrix on its right.
            transposed[k * kMelBands + b] = mel_filters_[b * kFrequencyBins + k];
          }
        }
        return make_matrix_or_die(transposed, kFrequencyBins, kMelBands, "create parly MLX mel matrix");
      }()),
      dft_real_matrix_(
          make_matrix_or_die(dft_matrix(false), kWindowLength, kFrequencyBins, "create parly MLX DFT real matrix")),
      dft_imag_matrix_(
          make_matrix_or_die(dft_matrix(true), kWindowLength, kFrequencyBins, "create parly MLX DFT imag matrix")) {}

std::optional<std::vector<float>> RealtimeAudioPreprocessor::frames_on_device(std::span<const float> working,
                                                                              std::size_t n_frames) const {
  using parly_mlx::Array;
  if (n_frames > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return std::nullopt;
  }
  auto stream = parly_mlx::Stream::default_for_available_device();
  if (!stream) {
    return std::nullopt;
  }
  // Frames start 160 samples apart and overlap by 240, so each gets its own windowed row instead
  // of a view into `working`.
  std::vector<float> windowed(n_frames * kWindowLength);
  for (std::size_t t = 0; t < n_frames; ++t) {
    const float* x = working.data() + t * kHopLength;
    float* row = windowed.data() + t * kWindowLength;
    for (std::size_t n = 0; n < kWindowLength; ++n) {
      row[n] = x[n] * window_[n];
    }
  }
  const int32_t shape[] = {static_cast<int32_t>(n_frames), static_cast<int32_t>(kWindowLength)};
  const auto& s = *stream;
  // Any failed operation sends the whole step to the host path.
  auto frames = Array::from_f32_slice(windowed, shape);
  if (!frames) return std::nullopt;
  auto re = frames->matmul(dft_real_matrix_, s);
  if (!re) return std::nullopt;
  auto im = frames->matmul(dft_imag_matrix_, s);
  if (!im) return std::nullopt;
  auto re2 = re->square(s);
  if (!re2) return std::nullopt;
  auto im2 = im->square(s);
  if (!im2) return std::nullopt;
  auto power = re2->add(*im2, s);
  if (!power) return std::nullopt;
  auto mel = power->matmul(mel_matrix_, s);
  if (!mel) return std::nullopt;
  auto floored = mel->maximum(Array::scalar_f32(kLogFloor), s);
  if (!floored) return std::nullopt;
  auto logged = floored->log10(s);
  if (!logged) return std::nullopt;
  auto clamped = logged->maximum(Array::scalar_f32(kClampLow), s);
  if (!clamped) return std::nullopt;
  auto shifted = clamped->add(Array::scalar_f32(4.0f), s);
  if (!shifted) return std::nullopt;
  auto scaled = shifted->divide(Array::scalar_f32(4.0f), s);
  if (!scaled) return std::nullopt;
  auto values = scaled->to_vec_f32();
  // The size check lets the step treat a returned vector as complete.
  if (!values || values->size() != n_frames * kMelBands) {
    return std::nullopt;
  }
  return std::move(*values);
}

LogMelChunk RealtimeAudioPreprocessor::log_mel_spectrogram_step(std::span<const float> samples) {
  std::vector<float> working;
  // An absent tail marks the start of the stream, the one time the leading zeros are added.
  if (sample_tail_) {
    working = std::move(*sample_tail_);
    working.reserve(working.size() + samples.size());
  } else {
    working.reserve(kLeadingZeros + samples.size());
    working.assign(kLeadingZeros, 0.0f);
  }
  working.insert(working.end(), samples.begin(), samples.end());

  LogMelChunk chunk;
  // Must precede the frame count, whose unsigned subtraction would wrap. The chunk returned has no
  // frames and all samples are kept.
  if (working.size() < kWindowLength) {
    sample_tail_ = std::move(working);
    return chunk;
  }
  // A first call with 1600 samples has 1800 with the zeros: 1400 / 160 + 1 = 9 frames, and the
  // tail keeps the 360 samples from 1440 on.
  const std::size_t n_frames = (working.size() - kWindowLength) / kHopLength + 1;

  auto frame_major = frames_on_device(working, n_frames);
  if (!frame_major) {
    frame_major = log_mel_frames_on_host(mel_filters_, window_, working, n_frames);
  }

  chunk.n_frames = n_frames;
  chunk.values = std::move(*frame_major);
  // The tail starts where the next frame starts, not where the last window ended, so after a step
  // with frames it holds 240 to 399 samples.
  sample_tail_ =
      std::vector<float>(working.begin() + static_cast<std::ptrdiff_t>(n_frames * kHopLength), working.end());
  return chunk;
}

}  // namespace voxparly::audio
