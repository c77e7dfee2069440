// Propagating a failed std::expected to the caller in one line, so code that chains many fallible
// steps reads as the steps. Both return the failure unchanged (converted to the caller's error
// type as a plain return would); neither adds context.
#pragma once

#include <expected>
#include <utility>

// Declares `var` as the result of the expression and returns its error when it failed; after it
// `var` holds a value, read with * or -> as before. Use it as a statement of its own in a block.
#define PARLY_TRY(var, ...) \
  auto var = (__VA_ARGS__); \
  if (!var) return std::unexpected(std::move(var.error()))

// Runs the expression and returns its error when it failed; a value it holds is dropped.
#define PARLY_TRY_VOID(...)                                           \
  do {                                                                \
    if (auto parly_try_result_ = (__VA_ARGS__); !parly_try_result_) { \
      return std::unexpected(std::move(parly_try_result_.error()));   \
    }                                                                 \
  } while (false)
