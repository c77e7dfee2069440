// Weight accounting, floors, the live decode budget, the bandwidth probe and resident memory for
// bench-realtime. Kept apart from the program so the arithmetic is testable without a model.
#include "bench_figures.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <charconv>
#include <chrono>
#include <cstdio>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "common/process.h"

namespace parly_tools::bench {
namespace {

// The time-conditioning projections are folded into a per-delay multiplier once per model, so a
// step never reads them.
bool read_by_decoder_step(std::string_view name) {
  // For example "decoder.layers.0.attention.wq.weight" counts and
  // "decoder.layers.0.ada_rms_norm_t_cond.0.weight" does not.
  if (name.starts_with("decoder.layers.")) return name.find(".ada_rms_norm_t_cond.") == std::string_view::npos;
  return name.starts_with("decoder.tok_embeddings") || name == "decoder.norm.weight";
}

}  // namespace

// file_tensors sums all tensors, including those in neither group. The two groups cannot overlap,
// since no name starts with both "decoder." and "encoder.".
WeightBytes weight_bytes(std::span<const PlannedTensor> tensors) {
  WeightBytes out;
  for (const PlannedTensor& t : tensors) {
    out.file_tensors += t.byte_size;
    if (read_by_decoder_step(t.name)) out.decoder_step += t.byte_size;
    if (t.name.starts_with("encoder.")) out.encoder_token += t.byte_size;
  }
  return out;
}

// Adds up weight elements times the frames that pass through them. Example: a U32 query weight of
// shape {1280, 160} at 4 bits holds 204,800 * 8 = 1,638,400 values; with downsample 4 that is
// 6,553,600. Its attention adds 2 * 750 * 1280 * 4 = 7,680,000 for a window of 750.
std::uint64_t encoder_multiply_adds(std::span<const PlannedTensor> tensors, unsigned bits, std::uint64_t downsample,
                                    std::uint64_t window) {
  std::uint64_t total = 0;
  for (const PlannedTensor& t : tensors) {
    // Fewer than two dimensions means no matrix product, so one-dimensional weights are left out.
    if (!t.name.starts_with("encoder.") || !t.name.ends_with(".weight") || t.shape.size() < 2) continue;
    std::uint64_t elements = 1;
    // A negative dimension becomes 0, as the cast would otherwise turn it into a huge count.
    for (const std::int64_t d : t.shape) elements *= static_cast<std::uint64_t>(std::max<std::int64_t>(d, 0));
    // Packed words are turned back into values. Multiplying first keeps widths that do not divide
    // 32: three words at 6 bits give 96 / 6 = 16, where 32 / 6 rounded first would give 15. With
    // bits at 0 the shape is taken as it is, which also avoids the division by zero.
    if (bits > 0 && t.dtype == "U32") elements = elements * 32 / bits;
    if (bits > 0 && t.dtype == "U8") elements = elements * 8 / bits;
    // The default is overridden by name: downsample 4 gives 8 frames for the first convolution, 1
    // for the projection and 4 for the rest.
    std::uint64_t frames = downsample;
    if (t.name.starts_with("encoder.conv_layers_0")) frames = 2 * downsample;
    if (t.name.starts_with("encoder.audio_language_projection")) frames = 1;
    total += elements * frames;
    // The attention of the layer this query projection opens: scores and the weighted sum.
    if (t.name.ends_with(".attention.wq.weight")) total += 2 * window * static_cast<std::uint64_t>(t.shape[0]) * frames;
  }
  return total;
}

// Sums the first dimensions of the key and value weights, then multiplies by the window and four
// bytes per float. With 32 layers of 2048-wide keys and values, the width is 131,072 and a window
// of 750 takes 393,216,000 bytes.
std::uint64_t encoder_window_bytes(std::span<const PlannedTensor> tensors, std::uint64_t window) {
  std::uint64_t width = 0;
  for (const PlannedTensor& t : tensors) {
    if (!t.name.starts_with("encoder.") || t.shape.empty()) continue;
    if (t.name.ends_with(".attention.wk.weight") || t.name.ends_with(".attention.wv.weight"))
      width += static_cast<std::uint64_t>(std::max<std::int64_t>(t.shape[0], 0));
  }
  return width * window * sizeof(float);
}

namespace {

// One probe per instruction width, each compiled for its own target so the chains stay in
// registers. Twelve independent accumulators cover the latency of two pipes of four cycles each.
// A round returns the single-precision multiply-adds per second that it reached.
#define PARLY_FMA_PROBE(name, target_text, V, splat, fma, lanes_count)                             \
  __attribute__((target(target_text))) double name() {                                             \
    constexpr int kChains = 12;                                                                    \
    constexpr long kLoops = 1 << 21;                                                               \
    V acc[kChains];                                                                                \
    for (int c = 0; c < kChains; ++c) acc[c] = splat(static_cast<float>(c) * 1e-3f);               \
    const V a = splat(0.999999f), b = splat(1e-7f);                                                \
    const auto t0 = std::chrono::steady_clock::now();                                              \
    for (long i = 0; i < kLoops; ++i) {                                                            \
      for (int c = 0; c < kChains; ++c) acc[c] = fma(acc[c], a, b);                                \
    }                                                                                              \
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); \
    float sink = 0.0f;                                                                             \
    for (int c = 0; c < kChains; ++c) sink += first(acc[c]);                                       \
    __asm__ volatile("" : : "x"(sink));                                                            \
    return static_cast<double>(kLoops) * kChains * (lanes_count) / s;                              \
  }

#if defined(__x86_64__)
// The probe's body calls first(), which is replaced only when the probe is expanded, so the right
// intrinsic must be defined before each use and undefined before the next.
#define first _mm512_cvtss_f32
// One round here is 2,097,152 loops * 12 chains * 16 lanes = 402,653,184 multiply-adds. The empty
// asm statement consumes the sum, so the loop cannot be dropped as unused.
PARLY_FMA_PROBE(fma_round_avx512, "avx512f", __m512, _mm512_set1_ps, _mm512_fmadd_ps, 16)
#undef first
#define first _mm256_cvtss_f32
PARLY_FMA_PROBE(fma_round_avx2, "avx2,fma", __m256, _mm256_set1_ps, _mm256_fmadd_ps, 8)
#undef first
#endif
#undef PARLY_FMA_PROBE

// The widest probe round this CPU runs within `widest_bits`, or none.
double (*fma_round(unsigned widest_bits))() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  // Tried from wide to narrow. A limit of 256 picks the 8-lane probe even on a CPU with AVX-512,
  // and a limit below 256 picks none.
  if (widest_bits >= 512 && __builtin_cpu_supports("avx512f")) return fma_round_avx512;
  if (widest_bits >= 256 && __builtin_cpu_supports("fma")) return fma_round_avx2;
#endif
  (void)widest_bits;
  return nullptr;
}

constexpr int kFmaRounds = 5;

}  // namespace

// Keeps the best of the rounds, since interruptions by other work only lower a round's figure.
double measure_core_fma_rate(unsigned widest_bits) {
  const auto round = fma_round(widest_bits);
  if (!round) return 0.0;  // no probe for this CPU: the floor prints as "-"
  double best = 0.0;
  for (int r = 0; r < kFmaRounds; ++r) best = std::max(best, round());
  return best;
}

double measure_all_cores_fma_rate(unsigned threads, unsigned widest_bits) {
  const auto round = fma_round(widest_bits);
  if (!round) return 0.0;
  // At least one thread, so that the barrier and the table of rates are not empty.
  threads = std::max(1u, threads);
  // Every thread runs each round at once with the others; a round's figure is the sum of what
  // the threads reached in it, and the best round counts.
  std::vector<double> rates(static_cast<std::size_t>(threads) * kFmaRounds, 0.0);
  std::barrier start(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; everything else
    // is shared by reference and stays alive until the joins.
    pool.emplace_back([&, t] {
      for (int r = 0; r < kFmaRounds; ++r) {
        start.arrive_and_wait();
        // Each thread writes only its own slot of each round, so the table needs no lock; the
        // joins make it readable afterwards.
        rates[static_cast<std::size_t>(r) * threads + t] = round();
      }
    });
  }
  for (auto& t : pool) t.join();
  double best = 0.0;
  // Sums within a round before taking the best. If two threads reach 10 and 6, then 7 and 8, the
  // result is 16; adding each thread's own best would claim 18, which was never reached at once.
  for (int r = 0; r < kFmaRounds; ++r) {
    double sum = 0.0;
    for (unsigned t = 0; t < threads; ++t) sum += rates[static_cast<std::size_t>(r) * threads + t];
    best = std::max(best, sum);
  }
  return best;
}

// Time to move the bytes at the given rate: 2e9 bytes at 50 GB/s take 40 ms.
double floor_ms(std::uint64_t bytes, double gb_per_s) {
  // Written as a negation so that NaN ends up here too, along with zero and negative rates.
  if (!(gb_per_s > 0.0)) return 0.0;
  return static_cast<double>(bytes) / (gb_per_s * 1e9) * 1e3;
}

double measure_read_bandwidth_gbps(std::size_t bytes, unsigned threads, unsigned rounds) {
  threads = std::max(1u, threads);
  rounds = std::max(1u, rounds);
  const std::size_t words = bytes / sizeof(std::uint64_t);
  if (words == 0) return 0.0;
  // Plain new[] leaves the words unset, so the pages are first touched by the threads below;
  // make_unique would zero them all on this thread.
  std::unique_ptr<std::uint64_t[]> buffer(new std::uint64_t[words]);
  // Rounds up so that no word is left over: 10 words on 4 threads are split 3, 3, 3 and 1.
  const std::size_t per = (words + threads - 1) / threads;

  // One more than the workers, because the timing thread takes part in both barriers.
  std::barrier start(static_cast<std::ptrdiff_t>(threads) + 1);
  std::barrier finish(static_cast<std::ptrdiff_t>(threads) + 1);
  std::atomic<std::uint64_t> sink{0};
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // The clamps give late threads an empty slice when words run out, as with 5 words on 4
      // threads: the last one gets 5 to 5. It still has to reach the barriers, or the others would
      // hang.
      const std::size_t begin = std::min(words, t * per);
      const std::size_t end = std::min(words, begin + per);
      // Each thread touches its own slice first, so the pages are mapped and local.
      for (std::size_t i = begin; i < end; ++i) buffer[i] = i * 0x9E3779B97F4A7C15ull;
      for (unsigned r = 0; r < rounds; ++r) {
        start.arrive_and_wait();
        // Four independent sums keep enough loads in flight; the compiler vectorises them.
        std::uint64_t a = 0, b = 0, c = 0, d = 0;
        std::size_t i = begin;
        for (; i + 4 <= end; i += 4) {
          a += buffer[i];
          b += buffer[i + 1];
          c += buffer[i + 2];
          d += buffer[i + 3];
        }
        for (; i < end; ++i) a += buffer[i];
        // Keeps the sums in use so that the reads are not optimised away. Relaxed order is enough,
        // as nothing reads the total.
        sink.fetch_add(a + b + c + d, std::memory_order_relaxed);
        finish.arrive_and_wait();
      }
    });
  }
  double best = 0.0;
  for (unsigned r = 0; r < rounds; ++r) {
    // The first pass also waits until every slice is filled, so filling stays outside the measured
    // time.
    start.arrive_and_wait();
    const auto t0 = std::chrono::steady_clock::now();
    finish.arrive_and_wait();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (seconds > 0.0) best = std::max(best, static_cast<double>(words * sizeof(std::uint64_t)) / seconds / 1e9);
  }
  for (auto& t : pool) t.join();
  return best;
}

// The comparison comes first because an unsigned difference would wrap: 50 fed and 39 prefix
// tokens give 11, while 39 or fewer give 0.
std::uint64_t partial_decode_budget(std::uint64_t fed_tokens, std::uint64_t prefix_tokens) {
  return fed_tokens > prefix_tokens ? fed_tokens - prefix_tokens : 0;
}

// Finds the line of one field and returns its value in bytes: "VmHWM:\t  2048 kB" gives 2,097,152.
// A number without the kB unit is returned unchanged.
std::optional<std::uint64_t> status_field_bytes(std::string_view status_text, std::string_view name) {
  std::size_t at = 0;
  while (at < status_text.size()) {
    const std::size_t eol = std::min(status_text.find('\n', at), status_text.size());
    const std::string_view line = status_text.substr(at, eol - at);
    at = eol + 1;
    // Requiring the colon right after the name stops a shorter name from matching a longer field.
    // The size check has to come before the index.
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    std::string_view rest = line.substr(name.size() + 1);
    const std::size_t first = rest.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(first);
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // Covers text that is not a number as well as one too large for 64 bits.
    if (ec != std::errc()) return std::nullopt;
    const std::string_view unit = rest.substr(static_cast<std::size_t>(ptr - rest.data()));
    if (unit.find("kB") == std::string_view::npos) return value;
    return value * 1024;
  }
  return std::nullopt;
}

// An unreadable status file and a missing field both give no value.
std::optional<std::uint64_t> own_status_bytes(std::string_view name) {
  const auto text = parly::common::read_proc_file("/proc/self/status");
  if (!text) return std::nullopt;
  return status_field_bytes(*text, name);
}

// VmHWM is the kernel's high-water mark of resident memory, so it covers the whole run unless
// reset_peak_resident() succeeded beforehand.
std::optional<std::uint64_t> peak_resident_bytes() {
  return own_status_bytes("VmHWM");
}

bool reset_peak_resident() {
  // "5" resets the peak resident figure to the current one.
  std::ofstream out("/proc/self/clear_refs");
  if (!out) return false;
  out << "5";
  // The text is only buffered until now, so the kernel's refusal shows up in the stream state only
  // after the flush.
  out.flush();
  return static_cast<bool>(out);
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A divisor that is zero, negative or NaN prints as "-", which suits the 0.0 that the probes
// return when they have no figure.
std::string ratio_text(double value, double divisor, int decimals) {
  if (!(divisor > 0.0)) return "-";
  return fixed(value / divisor, decimals);
}

}  // namespace parly_tools::bench
