// Saturating arithmetic for the engine's unsigned counters and microsecond timings: a counter that
// reaches 2^64 - 1 stays there instead of wrapping to a small, misleading number.
#pragma once

#include <cstdint>

#include "common/saturating.h"

namespace voxparly {

using parly::common::saturating_add;

constexpr void add_saturating(std::uint64_t& total, std::uint64_t amount) {
  total = saturating_add(total, amount);
}

}  // namespace voxparly
