// Element types of the runtime: storage types for every code, half-precision conversions that
// round to nearest even, value conversion between any two types, and the type promotion rules
// that binary operations follow.
#pragma once

#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "mlx/c/array.h"

namespace parly::mlxrt {

// IEEE half precision <-> float. Conversions to half round to nearest, ties to even; NaN stays
// NaN, overflow becomes infinity.
inline float f16_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112u) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise into a float.
    int e = -1;
    do {
      ++e;
      mant <<= 1;
    } while ((mant & 0x400u) == 0);
    bits = sign | (static_cast<uint32_t>(112 - e) << 23) | ((mant & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

inline uint16_t f32_to_f16(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t abs = x & 0x7FFFFFFFu;
  if (abs > 0x7F800000u) return static_cast<uint16_t>(sign | 0x7E00u | ((abs >> 13) & 0x3FFu));
  if (abs >= 0x47800000u) {
    // At or above 65536 everything rounds to infinity; between 65520 and 65536 too.
    return static_cast<uint16_t>(sign | 0x7C00u);
  }
  if (abs >= 0x38800000u) {
    // Normal half range: drop 13 mantissa bits with round to nearest even; a carry into the
    // exponent (up to infinity) is the right result.
    const uint32_t rounded = abs + 0xFFFu + ((abs >> 13) & 1u);
    return static_cast<uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
  }
  if (abs < 0x33000000u) return sign;  // below half the smallest subnormal: zero
  // Subnormal half: shift the full mantissa into place, rounding to nearest even.
  const uint32_t exp = abs >> 23;
  const uint32_t mant = (abs & 0x7FFFFFu) | 0x800000u;
  const uint32_t shift = 126u - exp;  // 14..24
  const uint32_t half = 1u << (shift - 1);
  const uint32_t rest = mant & ((1u << shift) - 1u);
  uint32_t value = mant >> shift;
  if (rest > half || (rest == half && (value & 1u))) ++value;
  return static_cast<uint16_t>(sign | value);
}

inline float bf16_to_f32(uint16_t h) {
  return std::bit_cast<float>(static_cast<uint32_t>(h) << 16);
}

inline uint16_t f32_to_bf16(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((x >> 16) | 0x40u);
  return static_cast<uint16_t>((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}

// Storage types of the two 16-bit float codes: the raw bits, converted through float.
struct Float16 {
  uint16_t bits = 0;
  Float16() = default;
  explicit Float16(float f) : bits(f32_to_f16(f)) {}
  static Float16 from_bits(uint16_t b) {
    Float16 h;
    h.bits = b;
    return h;
  }
  explicit operator float() const { return f16_to_f32(bits); }
};

struct BFloat16 {
  uint16_t bits = 0;
  BFloat16() = default;
  explicit BFloat16(float f) : bits(f32_to_bf16(f)) {}
  static BFloat16 from_bits(uint16_t b) {
    BFloat16 h;
    h.bits = b;
    return h;
  }
  explicit operator float() const { return bf16_to_f32(bits); }
};

using Complex64 = std::complex<float>;

// Bytes per element; 0 for a code outside 0-13.
size_t dtype_size(mlx_dtype dtype);
bool is_valid_dtype(int code);
bool is_floating(mlx_dtype dtype);        // f16, f32, f64, bf16 (not complex)
bool is_integral(mlx_dtype dtype);        // signed and unsigned integers (not bool)
bool is_inexact(mlx_dtype dtype);         // floating or complex
const char* dtype_name(mlx_dtype dtype);  // "float32", ...

// The common type of a binary operation: bool < integers < floats < complex; f16 with bf16 gives
// f32; an unsigned and a signed integer meet in the next wider signed type (u64 with a signed
// type gives f32); an integer with a float gives that float.
mlx_dtype promote_types(mlx_dtype a, mlx_dtype b);
// Integer and bool types become f32; floating types stay.
mlx_dtype at_least_float(mlx_dtype dtype);

// Storage type of a code, and the type arithmetic on it is done in (float for the halves).
template <mlx_dtype D>
struct DTypeTraits;
#define PARLY_MLXRT_TRAIT(code, storage_t, compute_t) \
  template <>                                         \
  struct DTypeTraits<code> {                          \
    using storage = storage_t;                        \
    using compute = compute_t;                        \
  };
PARLY_MLXRT_TRAIT(MLX_BOOL, bool, bool)
PARLY_MLXRT_TRAIT(MLX_UINT8, uint8_t, uint8_t)
PARLY_MLXRT_TRAIT(MLX_UINT16, uint16_t, uint16_t)
PARLY_MLXRT_TRAIT(MLX_UINT32, uint32_t, uint32_t)
PARLY_MLXRT_TRAIT(MLX_UINT64, uint64_t, uint64_t)
PARLY_MLXRT_TRAIT(MLX_INT8, int8_t, int8_t)
PARLY_MLXRT_TRAIT(MLX_INT16, int16_t, int16_t)
PARLY_MLXRT_TRAIT(MLX_INT32, int32_t, int32_t)
PARLY_MLXRT_TRAIT(MLX_INT64, int64_t, int64_t)
PARLY_MLXRT_TRAIT(MLX_FLOAT16, Float16, float)
PARLY_MLXRT_TRAIT(MLX_FLOAT32, float, float)
PARLY_MLXRT_TRAIT(MLX_FLOAT64, double, double)
PARLY_MLXRT_TRAIT(MLX_BFLOAT16, BFloat16, float)
PARLY_MLXRT_TRAIT(MLX_COMPLEX64, Complex64, Complex64)
#undef PARLY_MLXRT_TRAIT

template <class T>
struct ComputeOf {
  using type = T;
};
template <>
struct ComputeOf<Float16> {
  using type = float;
};
template <>
struct ComputeOf<BFloat16> {
  using type = float;
};
template <class T>
using compute_t = typename ComputeOf<T>::type;

// Calls f.template operator()<Storage>() for the storage type of dtype, e.g.
//   visit_dtype(MLX_FLOAT16, [&]<class T>() { ... T is Float16 ... });
// The dtype must be valid (see is_valid_dtype).
template <class F>
decltype(auto) visit_dtype(mlx_dtype dtype, F&& f) {
  switch (dtype) {
    case MLX_BOOL:
      return f.template operator()<bool>();
    case MLX_UINT8:
      return f.template operator()<uint8_t>();
    case MLX_UINT16:
      return f.template operator()<uint16_t>();
    case MLX_UINT32:
      return f.template operator()<uint32_t>();
    case MLX_UINT64:
      return f.template operator()<uint64_t>();
    case MLX_INT8:
      return f.template operator()<int8_t>();
    case MLX_INT16:
      return f.template operator()<int16_t>();
    case MLX_INT32:
      return f.template operator()<int32_t>();
    case MLX_INT64:
      return f.template operator()<int64_t>();
    case MLX_FLOAT16:
      return f.template operator()<Float16>();
    case MLX_FLOAT64:
      return f.template operator()<double>();
    case MLX_BFLOAT16:
      return f.template operator()<BFloat16>();
    case MLX_COMPLEX64:
      return f.template operator()<Complex64>();
    case MLX_FLOAT32:
    default:
      return f.template operator()<float>();
  }
}

namespace detail {
template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};

// Float to integer without undefined behaviour: truncation toward zero, NaN gives 0, values out
// of range saturate.
template <class I, class F>
I float_to_int(F v) {
  if (std::isnan(v)) return I{0};
  if (v <= static_cast<F>(std::numeric_limits<I>::lowest())) return std::numeric_limits<I>::lowest();
  if (v >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}
}  // namespace detail

// Converts a value between any two storage or compute types: halves round to nearest even,
// bool is "not zero", complex to real keeps the real part, float to integer as float_to_int.
template <class To, class From>
inline To convert(From v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (std::is_same_v<From, Float16> || std::is_same_v<From, BFloat16>) {
    return convert<To>(static_cast<float>(v));
  } else if constexpr (std::is_same_v<To, Float16> || std::is_same_v<To, BFloat16>) {
    // A double rounds twice (to float, then to half); it differs from one rounding only on
    // exact ties, and doubles meet halves nowhere on the engine's paths.
    return To(convert<float>(v));
  } else if constexpr (detail::IsComplex<From>::value) {
    if constexpr (detail::IsComplex<To>::value) {
      return To(v);
    } else if constexpr (std::is_same_v<To, bool>) {
      return v != From(0);
    } else {
      return convert<To>(v.real());
    }
  } else if constexpr (detail::IsComplex<To>::value) {
    return To(static_cast<typename To::value_type>(v), 0);
  } else if constexpr (std::is_same_v<To, bool>) {
    return v != From(0);
  } else if constexpr (std::is_integral_v<To> && std::is_floating_point_v<From>) {
    return detail::float_to_int<To>(v);
  } else {
    return static_cast<To>(v);
  }
}

}  // namespace parly::mlxrt
