// One engine call from a session task: through the engine thread when the server has one, else
// on the calling thread under the backend mutex (states built by hand in tests).
#pragma once

#include <expected>
#include <functional>
#include <exception>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "serve/engine_thread.h"
#include "serve/error.h"
#include "serve/state.h"

namespace serve::session {

template <typename R>
boost::asio::awaitable<std::expected<R, Error>> engine_call(const AppState& state,
                                                            std::move_only_function<R(RealtimeBackend&)> call) {
  if (state.engine) {
    auto executor = co_await boost::asio::this_coro::executor;
    co_return co_await state.engine->template async_call<R>(executor, std::move(call), boost::asio::use_awaitable);
  }
  // Without an engine thread the call runs here, still under the backend mutex.
  std::expected<R, Error> result = std::unexpected(Error(kBackendLockPoisoned));
  if (!state.backend) co_return result;
  try {
    auto locked = state.backend->with_backend([&](RealtimeBackend& backend) {
      if constexpr (std::is_void_v<R>) {
        call(backend);
        result = {};
      } else {
        result = call(backend);
      }
    });
    if (!locked) result = std::unexpected(std::move(locked.error()));
  } catch (const std::exception& e) {
    result = std::unexpected(Error("engine call failed", e.what()));
  }
  co_return result;
}

}  // namespace serve::session
