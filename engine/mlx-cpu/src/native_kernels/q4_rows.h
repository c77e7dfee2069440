// The arithmetic of one 4-bit row product, written out lane by lane. The vector code of the
// matrix kernels reproduces it bit for bit; this scalar form serves CPUs without wide vectors,
// ragged row ends, odd group sizes, and the tests that hold the vector code to it.
//
// A row is read by 32 lanes. Blocks of 32 x C elements follow each other; in each block lane l
// takes the C consecutive elements from block + C l (C = 16 for the generic kernels, 32 for the
// group-64 ones). For its chunk a lane forms, over the pairs j of (even, odd) elements,
//   p_j = q_even x_even + q_odd x_odd      s_j = x_even + x_odd
// sums each list with a halving tree (v[j] += v[j + h] for h = n/2, ..., 1) into qacc and xsum,
// and adds qacc scale + xsum bias of the chunk's group to its accumulator. The row total is the
// halving tree over the 32 lanes. No step fuses a multiply with an add.
#pragma once

#include <cstdint>

namespace parly::native_kernels::detail {

inline constexpr int kLanes = 32;

// Halving-tree sum of n values (n a power of two); v is overwritten.
inline float tree_sum(float* v, int n) {
  for (int h = n / 2; h >= 1; h /= 2) {
    for (int j = 0; j < h; ++j) v[j] = v[j] + v[j + h];
  }
  return v[0];
}

struct ChunkSums {
  float q;
  float x;
};

// qacc and xsum of the C-element chunk starting at element e of a row (C even, at most 32);
// elements at or beyond in_dim count as zero.
inline ChunkSums chunk_sums(const float* x, const uint8_t* row, int64_t e, int c, int64_t in_dim) {
  float p[16] = {};
  float s[16] = {};
  for (int j = 0; j < c / 2; ++j) {
    const int64_t k0 = e + 2 * j;
    const int64_t k1 = k0 + 1;
    const uint8_t byte = k0 < in_dim ? row[k0 / 2] : 0;
    const float x0 = k0 < in_dim ? x[k0] : 0.0f;
    const float x1 = k1 < in_dim ? x[k1] : 0.0f;
    const float q0 = static_cast<float>(byte & 15u);
    const float q1 = k1 < in_dim ? static_cast<float>(byte >> 4) : 0.0f;
    const float a = q0 * x0;
    const float b = q1 * x1;
    p[j] = a + b;
    s[j] = x0 + x1;
  }
  const float q = tree_sum(p, c / 2);
  return {q, tree_sum(s, c / 2)};
}

inline float lane_update(float acc, ChunkSums sums, float scale, float bias) {
  const float a = sums.q * scale;
  const float b = sums.x * bias;
  return acc + (a + b);
}

// Adds the chunk of lane `lane` in the block starting at element `block` to lanes[lane]. When a
// chunk spans several groups (a group size that is not a multiple of C) each group's part is
// summed on its own, element by element, and added with that group's scale and bias.
inline void add_chunk(float* lanes, int lane, const float* x, const uint8_t* row, const float* scales,
                      const float* biases, int64_t block, int c, int64_t in_dim, int64_t group_size) {
  const int64_t e = block + static_cast<int64_t>(c) * lane;
  if (e >= in_dim) return;
  if (group_size % c == 0) {
    const int64_t g = e / group_size;
    lanes[lane] = lane_update(lanes[lane], chunk_sums(x, row, e, c, in_dim), scales[g], biases[g]);
    return;
  }
  const int64_t end = e + c < in_dim ? e + c : in_dim;
  for (int64_t a = e; a < end;) {
    const int64_t g = a / group_size;
    const int64_t group_end = (g + 1) * group_size;
    const int64_t stop = group_end < end ? group_end : end;
    float q = 0.0f;
    float xs = 0.0f;
    for (int64_t k = a; k < stop; ++k) {
      const uint8_t byte = row[k / 2];
      const float qk = static_cast<float>((k & 1) ? (byte >> 4) : (byte & 15u));
      q = q + qk * x[k];
      xs = xs + x[k];
    }
    lanes[lane] = lane_update(lanes[lane], ChunkSums{q, xs}, scales[g], biases[g]);
    a = stop;
  }
}

// Adds the block starting at element `block` to the 32 lane accumulators.
inline void add_block(float* lanes, const float* x, const uint8_t* row, const float* scales, const float* biases,
                      int64_t block, int c, int64_t in_dim, int64_t group_size) {
  for (int l = 0; l < kLanes; ++l) {
    add_chunk(lanes, l, x, row, scales, biases, block, c, in_dim, group_size);
  }
}

// The whole row: x has in_dim values, row holds ceil(in_dim / 2) bytes, scales and biases the
// row's ceil(in_dim / group_size) values (already widened to float).
inline float q4_row_reference(const float* x, const uint8_t* row, const float* scales, const float* biases,
                              int64_t in_dim, int64_t group_size, int c) {
  float lanes[kLanes] = {};
  const int64_t block = static_cast<int64_t>(kLanes) * c;
  for (int64_t b = 0; b < in_dim; b += block) {
    add_block(lanes, x, row, scales, biases, b, c, in_dim, group_size);
  }
  return tree_sum(lanes, kLanes);
}

}  // namespace parly::native_kernels::detail
