// Saturating arithmetic for the engine's unsigned counters and microsecond timings: a counter that
// reaches 2^64 - 1 stays there instead of wrapping to a small, misleading number.
#pragma once

#include <cstdint>
#include <limits>

namespace voxparly_backend {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

constexpr void add_saturating(std::uint64_t& total, std::uint64_t amount) {
    total = saturating_add(total, amount);
}

}  // namespace voxparly_backend
