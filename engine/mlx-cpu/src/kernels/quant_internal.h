// Scalar pieces shared by the quantised kernels of every instruction set: reading one scale of
// any of the three types, the E8M0 table, and adding a projection's bias to finished outputs.
#pragma once

#include <atomic>
#include <bit>
#include <new>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include "kernels/quant.h"
#include "kernels/silu.h"

namespace parly::mlxrt::kernels::detail {

// A short input without the activation is prepared by every pool thread for itself, on its first
// task of the call: rearranging a few thousand elements costs a core a few microseconds, less
// than the pool job of a shared preparation, and each core has to bring the input into its cache
// either way.
inline constexpr int64_t kOwnPrepareElems = 16 * 1024;

// A number for each product call, so that a thread can tell whether the input it prepared for
// itself is this call's.
inline uint64_t next_call() {
  static std::atomic<uint64_t> calls{0};
  return calls.fetch_add(1, std::memory_order_relaxed) + 1;
}

// An allocator of whole cache lines for the rearranged activations: a vector load from a buffer
// aligned only to 16 bytes straddles two lines, and the products' inner loops load activations
// nearly as fast as the core can.
template <class T>
struct LineAlignedAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  LineAlignedAllocator() = default;
  template <class U>
  LineAlignedAllocator(const LineAlignedAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, std::size_t n) { ::operator delete(p, n * sizeof(T), kAlign); }
  template <class U>
  bool operator==(const LineAlignedAllocator<U>&) const {
    return true;
  }
};
template <class T>
using LineAlignedVector = std::vector<T, LineAlignedAllocator<T>>;

inline float half_bits_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  if (exp == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (mant << 13));
  if (exp != 0) return std::bit_cast<float>(sign | ((exp + 112u) << 23) | (mant << 13));
  if (mant == 0) return std::bit_cast<float>(sign);
  // Subnormal half: exact as a float, mant * 2^-24.
  const float v = static_cast<float>(mant) * 0x1p-24f;
  return sign ? -v : v;
}

inline float scale_at(const void* base, ScaleType type, int64_t i) {
  switch (type) {
    case ScaleType::Float16: {
      uint16_t h;
      std::memcpy(&h, static_cast<const uint16_t*>(base) + i, 2);
      return half_bits_to_f32(h);
    }
    case ScaleType::BFloat16: {
      uint16_t h;
      std::memcpy(&h, static_cast<const uint16_t*>(base) + i, 2);
      return std::bit_cast<float>(static_cast<uint32_t>(h) << 16);
    }
    case ScaleType::Float32:
    default: {
      float f;
      std::memcpy(&f, static_cast<const float*>(base) + i, 4);
      return f;
    }
  }
}

// Bytes of one stored scale or bias.
inline int64_t scale_bytes(ScaleType type) {
  return type == ScaleType::Float32 ? 4 : 2;
}

// 2^(code - 127) for every code; 0 gives the float subnormal 2^-127, 0xFF gives NaN.
struct E8m0Table {
  float value[256];
  constexpr E8m0Table() : value() {
    for (int c = 0; c < 256; ++c) {
      uint32_t bits;
      if (c == 255)
        bits = 0x7FC00000u;
      else if (c == 0)
        bits = 0x00400000u;
      else
        bits = static_cast<uint32_t>(c) << 23;
      value[c] = std::bit_cast<float>(bits);
    }
  }
};
inline constexpr E8m0Table kE8m0{};

// Adds addend[r] to the outputs of weight rows [r0, r1) in all m activation rows of out (row
// stride n): the projection's own bias, added by the task that just reduced those outputs while
// they are still in its cache. One float addition per output, as a separate add would do it.
// A null addend adds nothing.
inline void add_to_rows(const float* addend, int64_t m, int64_t n, int64_t r0, int64_t r1, float* out) {
  if (addend == nullptr) return;
  for (int64_t i = 0; i < m; ++i) {
    float* o = out + i * n;
    for (int64_t r = r0; r < r1; ++r) o[r] = o[r] + addend[r];
  }
}

// The addend of matrix i from a list that is either empty (none at all) or one entry per matrix.
inline const float* addend_at(std::span<const float* const> addends, std::size_t i) {
  return i < addends.size() ? addends[i] : nullptr;
}

// Elements per task where a preparation applies the feed-forward's activation: an exp each, so a
// few thousand are already worth a thread (the element-wise operation's own grain).
inline constexpr std::size_t kActivationGrain = 1024;

// For the paths that read their input directly instead of preparing it: with `up`, the n
// activations silu(x) * up computed once into `keep`, and `up` cleared; otherwise x itself.
inline const float* activated_input(const float* x, const float*& up, int64_t n, std::vector<float>& keep) {
  if (up == nullptr) return x;
  keep.resize(static_cast<std::size_t>(n));
  silu_multiply_f32(x, up, n, keep.data());
  up = nullptr;
  return keep.data();
}

}  // namespace parly::mlxrt::kernels::detail
