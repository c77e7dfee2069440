// Row loops that the native decoder's single-group kernels (RMS norms, rotary embedding) run on
// one core: each gives, element by element, the bits of the scalar loop it replaces, with the
// same operations in the same order, only several lanes at a time. Float16 is widened and rounded
// by the core's conversions, which agree with the runtime's rules on every value the kernels
// store (widening is exact, and every widened value passes through arithmetic before it is
// stored, so a signalling NaN ends quiet either way).
#pragma once

#include <cstdint>

namespace parly::native_kernels::detail {

// partial[t] = the sum, in order of i, of x_i * x_i over i = t, t + threads, ... below n, for
// t < threads; each partial starts at zero and adds one product at a time.
void square_partials(const float* x, uint64_t n, uint64_t threads, float* partial);
void square_partials(const uint16_t* x, uint64_t n, uint64_t threads, float* partial);

// The halving tree over `threads` (a power of two) partials: partial[t] += partial[t + s] for
// s = threads / 2, ..., 1; the total ends in partial[0].
void halving_tree(float* partial, uint64_t threads);

// out_i = ((x_i * w_i) [* m_i]) * inv, rounded to the element type; m may be null.
void scale_rows(const float* x, const float* w, const float* m, float inv, uint64_t n, float* out);
void scale_rows(const uint16_t* x, const uint16_t* w, const uint16_t* m, float inv, uint64_t n, uint16_t* out);

// `pairs` adjacent pairs (a, b) of src rotated by the angles whose cosines and sines are cs[p]
// and sn[p]: (a c - b s, a s + b c), rounded to the element type and written to dst (which may
// be src) and, unless null, to copy as well.
void rotate_pairs(const float* src, const float* cs, const float* sn, int64_t pairs, float* dst, float* copy);
void rotate_pairs(const uint16_t* src, const float* cs, const float* sn, int64_t pairs, uint16_t* dst, uint16_t* copy);

}  // namespace parly::native_kernels::detail
