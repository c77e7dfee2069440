// The engine's error value is the shared one, `parly::common::Error`: a message plus the context
// each layer adds on its way up, and the kind a caller above the engine branches on. Every engine
// module returns std::expected<T, Error>, so a failure deep in the tensor bridge reaches the server
// with the whole story of where it happened. Here: the engine's result type and the helpers that
// add a context to a failed result or lift a bridge failure (an MlxError) into one.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace parly_mlx {

using parly::common::Error;
using parly::common::ErrorKind;

template <typename T>
using Result = std::expected<T, Error>;

// Adds a context to a failed result and passes a successful one through untouched.
template <typename T>
std::expected<T, Error> with_context(std::expected<T, Error> result, std::string_view context) {
  if (!result) {
    result.error() = std::move(result.error()).context(std::string(context));
  }
  return result;
}

// As above, for any result whose error converts to Error (an MlxError, say).
template <typename T, typename E>
std::expected<T, Error> with_context(std::expected<T, E> result, std::string_view context) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(Error(result.error()).context(std::string(context)));
}

// Lifts any result whose error converts to Error into an engine result, without adding context.
template <typename T, typename E>
std::expected<T, Error> into_error(std::expected<T, E> result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(Error(result.error()));
}

}  // namespace parly_mlx
