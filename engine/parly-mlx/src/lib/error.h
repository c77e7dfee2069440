// The engine's general error value: one message plus the context each layer adds on its way up.
// Every engine module returns std::expected<T, parly_mlx::Error>, so a failure deep in the tensor
// bridge reaches the server with the whole story of where it happened. Its kind is the shared
// one, so a caller above the engine can tell the few failures that matter apart.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"

namespace parly_mlx {

using parly::common::ErrorKind;

struct MlxError;

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}
  // An MlxError reaching engine code becomes an Error whose message is its display form.
  Error(const MlxError& error);  // NOLINT(google-explicit-constructor): wrapping is the point

  // The outermost text: the last context added, or the root message when none was.
  const std::string& message() const { return contexts_.empty() ? message_ : contexts_.back(); }
  // The text the failure started with, before any context.
  const std::string& root_message() const { return message_; }
  // Contexts in the order they were added (innermost first).
  const std::vector<std::string>& contexts() const { return contexts_; }
  ErrorKind kind() const { return kind_; }
  // Outermost first, each layer separated by ": ", ending with the root message.
  std::string chain() const;
  // The shared error with the same chain (outermost message, then each cause) and kind.
  parly::common::Error to_common() const;

  Error& add_context(std::string context) & {
    contexts_.push_back(std::move(context));
    return *this;
  }
  Error&& add_context(std::string context) && {
    contexts_.push_back(std::move(context));
    return std::move(*this);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> contexts_;
  ErrorKind kind_ = ErrorKind::general;
};

template <typename T>
using Result = std::expected<T, Error>;

// Adds a context to a failed result and passes a successful one through untouched.
template <typename T>
std::expected<T, Error> with_context(std::expected<T, Error> result, std::string_view context) {
  if (!result) {
    result.error().add_context(std::string(context));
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
  Error error(result.error());
  error.add_context(std::string(context));
  return std::unexpected(std::move(error));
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
