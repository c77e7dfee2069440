// Scaled dot-product attention with grouped key/value heads, computed key block by key block
// with a running (online) softmax, so memory stays linear in the sequence lengths.
#pragma once

#include <cstdint>

namespace parly::mlxrt::kernels {

enum class MaskKind : uint8_t {
  None,
  Causal,    // query i sees keys j <= i + lk - lq (aligned to the lower right)
  Keep,      // bool array: true keeps the key
  Additive,  // float array added to the scores
};

struct AttentionArgs {
  // Float32: q row-major [b, hq, lq, d]; out [b, hq, lq, dv] row-major unless out_strides say
  // otherwise; k [b, hkv, lk, d] and v [b, hkv, lk, dv] row-major unless their strides say otherwise.
  const float* q = nullptr;
  const float* k = nullptr;
  const float* v = nullptr;
  float* out = nullptr;
  int64_t b = 1, hq = 1, hkv = 1, lq = 0, lk = 0, d = 0, dv = 0;
  float scale = 1.0f;
  MaskKind mask_kind = MaskKind::None;
  // Keep: uint8 (0 = masked); Additive: float. Element strides over [b, hq, lq, lk], 0 where the
  // mask broadcasts.
  const void* mask = nullptr;
  int64_t mask_strides[4] = {0, 0, 0, 0};
  // Element strides of k and v over [b, hkv, lk] when they are not row-major (a cache that lives
  // in a larger buffer); the last axis is always contiguous. All zero means row-major.
  int64_t k_strides[3] = {0, 0, 0};
  int64_t v_strides[3] = {0, 0, 0};
  // Element strides of out over [b, hq, lq] (rows of dv contiguous floats); all zero means
  // row-major.
  int64_t out_strides[3] = {0, 0, 0};
  // One logit per query head that joins each softmax denominator and adds no value; may be null.
  const float* sinks = nullptr;
};

// A query that sees no key at all (and has no sink) gets a zero output row rather than 0/0.
void attention_f32(const AttentionArgs& args);

}  // namespace parly::mlxrt::kernels
