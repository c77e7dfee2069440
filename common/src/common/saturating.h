// Saturating arithmetic for unsigned counters, sizes and microsecond timings: a figure that reaches
// 2^64 - 1 stays there instead of wrapping round to a small, misleading number.
#pragma once

#include <cstdint>
#include <limits>

namespace parly::common {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) ? std::numeric_limits<std::uint64_t>::max()
                                                                       : a * b;
}

}  // namespace parly::common
