// Small helpers shared by the text decoder's source files: error plumbing for the long chains of
// array operations, the shape text of error messages and a microsecond stopwatch for profiling.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "lib/array.h"
#include "lib/error.h"
#include "tensor/voxparly/counters.h"

namespace voxparly::decoder_support {

inline std::unexpected<parly::common::Error> fail(std::string message) {
  return std::unexpected(parly::common::Error(std::move(message)));
}

// "[1, 4096]": shapes as the error messages print them.
inline std::string shape_text(const std::vector<std::int32_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  std::uint64_t elapsed_us() const {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
    return us.count() < 0 ? 0 : static_cast<std::uint64_t>(us.count());
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Adds a duration to a per-layer list, growing it with zeros up to the layer.
inline void add_per_layer(std::vector<std::uint64_t>& list, std::uint64_t layer, std::uint64_t us) {
  if (list.size() <= layer) list.resize(layer + 1, 0);
  add_saturating(list[layer], us);
}

// One profiled stage of one layer, by the statistics' recorder rule: the last value (for stages
// that keep one), the saturating total and the layer's entry of the per-layer totals. The decoder
// records its stages itself so it depends on nothing but the counters.
inline void record_stage(std::uint64_t* last, std::uint64_t& total, std::vector<std::uint64_t>& per_layer,
                         std::uint64_t layer, std::uint64_t us) {
  if (last != nullptr) *last = us;
  add_saturating(total, us);
  add_per_layer(per_layer, layer, us);
}

}  // namespace voxparly::decoder_support

// Evaluates a bridge or engine result; on failure returns its error (as an engine Error) from the
// enclosing function, else binds the value to `var`.
#define DECODER_TRY(var, expr)                                                        \
  auto var##_result_ = (expr);                                                        \
  if (!var##_result_) {                                                               \
    return std::unexpected(::parly::common::Error(std::move(var##_result_.error()))); \
  }                                                                                   \
  auto var = std::move(*var##_result_)

// The same for results without a value.
#define DECODER_CHECK(expr)                                                             \
  do {                                                                                  \
    auto check_result_ = (expr);                                                        \
    if (!check_result_) {                                                               \
      return std::unexpected(::parly::common::Error(std::move(check_result_.error()))); \
    }                                                                                   \
  } while (false)
