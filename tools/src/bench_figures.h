// The arithmetic and machine measurements behind the bench-realtime program: which weights one
// decoder step and one audio token read, the floors that follow from the measured read bandwidth,
// the partial-decode budget a live session asks for, and the process's resident memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "test_model.h"

namespace parly_tools::bench {

// Weight bytes read by the two halves of the model: one decoder step reads every decoder layer
// and the tied output head (the token embedding); one audio token runs every encoder layer, the
// convolution stem and the audio-to-text adapter once.
struct WeightBytes {
  std::uint64_t decoder_step = 0;
  std::uint64_t encoder_token = 0;
  std::uint64_t file_tensors = 0;  // every tensor of the file
};
WeightBytes weight_bytes(std::span<const PlannedTensor> tensors);

// Multiply-adds one streamed audio token costs the encoder: every encoder matrix times the frames
// it runs on per token (the convolution stem and the layers at `downsample` frames, the stem's
// first convolution at twice that, the adapter once), and each layer's attention over a full
// window of `window` frames (query times key, weight times value). Packed weights are unpacked at
// `bits` per element.
std::uint64_t encoder_multiply_adds(std::span<const PlannedTensor> tensors, unsigned bits, std::uint64_t downsample,
                                    std::uint64_t window);

// Bytes of keys and values the streaming encoder's attention reads per commit: every layer's full
// window of `window` frames, as float32, of the widths its key and value projections give.
std::uint64_t encoder_window_bytes(std::span<const PlannedTensor> tensors, std::uint64_t window);

// Single-precision multiply-adds one core completes per second at most: independent chains of
// the widest fused multiply-add this CPU has within `widest_bits` (256 for a machine capped at
// AVX2; none below that, giving 0), best of a few rounds.
double measure_core_fma_rate(unsigned widest_bits = 512);
// The same probe on `threads` threads at once, their rates added up (best of a few rounds): what
// the cores really give together where they share a physical core or a virtual machine's host
// lets them run only part of the time.
double measure_all_cores_fma_rate(unsigned threads, unsigned widest_bits = 512);

// Milliseconds to stream `bytes` at `gb_per_s` (10^9 bytes per second); 0 for no bandwidth.
double floor_ms(std::uint64_t bytes, double gb_per_s);

// Measures the read bandwidth of all `threads` cores over one buffer of `bytes`: the buffer is
// touched first, then read `rounds` times; the best round counts. GB/s (10^9 bytes per second).
double measure_read_bandwidth_gbps(std::size_t bytes, unsigned threads, unsigned rounds);

// The budget of a partial decode when the audio fed so far holds `fed_tokens` audio tokens (left
// pad included) and the prompt `prefix_tokens`: every token past the prompt, none before.
std::uint64_t partial_decode_budget(std::uint64_t fed_tokens, std::uint64_t prefix_tokens);

// The value of one "Name:   123 kB" line of /proc/self/status text, in bytes.
std::optional<std::uint64_t> status_field_bytes(std::string_view status_text, std::string_view name);
// Peak resident memory of this process (VmHWM), in bytes, and its reset (so that each part of a
// run reports its own peak). Both are best effort: no value or false where the system refuses.
std::optional<std::uint64_t> peak_resident_bytes();
bool reset_peak_resident();
// The named field of /proc/self/status in bytes (e.g. "RssAnon", "RssFile"), best effort.
std::optional<std::uint64_t> own_status_bytes(std::string_view name);

// "1.23" style fixed-point text, and a ratio that prints as "-" when the divisor is 0.
std::string fixed(double value, int decimals = 2);
std::string ratio_text(double value, double divisor, int decimals = 2);

}  // namespace parly_tools::bench
