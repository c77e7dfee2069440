// The error value of every bridge operation: the status of the failing MLX call, or -1 when a
// check of the bridge itself failed before any call, plus the name of that call or check.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.h"

namespace parly_mlx {

struct MlxError {
  int32_t code = -1;
  // Always a static text: the MLX C function's name or the bridge check's name.
  std::string_view context;

  // A failed check of this layer, made before any MLX call.
  static MlxError check(std::string_view context) { return MlxError{-1, context}; }

  // "mlx-c call failed in <context>: code <code>".
  std::string to_string() const;
  // "MlxError { code: <code>, context: \"<context>\" }".
  std::string debug_string() const;
  // Reaching engine code, it becomes the engine's error with its display form as the message.
  operator parly::common::Error() const {  // NOLINT(google-explicit-constructor): lifting is the point
    return parly::common::Error(to_string());
  }

  friend bool operator==(const MlxError&, const MlxError&) = default;
};

std::ostream& operator<<(std::ostream& out, const MlxError& error);

template <typename T>
using MlxResult = std::expected<T, MlxError>;

}  // namespace parly_mlx
