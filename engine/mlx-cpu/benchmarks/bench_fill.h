// Reproducible pseudo-random bytes for the benchmarks' generated weights: the same seed gives the
// same bytes on every run and machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace parly_bench {

inline void fill(void* p, std::size_t bytes, std::uint32_t seed) {
  auto* b = static_cast<std::uint8_t*>(p);
  std::uint32_t s = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < bytes; ++i) {
    s = s * 1664525u + 1013904223u;
    b[i] = static_cast<std::uint8_t>(s >> 24);
  }
}

}  // namespace parly_bench
