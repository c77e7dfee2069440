// The one thread that talks to the speech engine. The server's I/O thread never waits for the
// engine: it queues a call here and the coroutine that wants the result awaits it, while health,
// status and other sessions keep being answered. Calls run one at a time, in the order queued,
// each under the backend mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "serve/error.h"
#include "serve/state.h"

namespace serve {

inline constexpr const char* kCallerGone = "the client went away before its turn";

class EngineThread {
 public:
  explicit EngineThread(std::shared_ptr<BackendMutex> backend);
  ~EngineThread();
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  // Runs `call` with the backend on the engine thread and completes `token` with
  // std::expected<R, Error> on the token's executor (else `io`). The error is the engine side's
  // own: a poisoned backend mutex, or an exception that escaped the call (which poisons it).
  template <typename R, typename Executor, typename CompletionToken>
  auto async_call(const Executor& io, std::move_only_function<R(RealtimeBackend&)> call, CompletionToken&& token) {
    using Result = std::expected<R, Error>;
    return boost::asio::async_initiate<CompletionToken, void(Result)>(
        [this, io](auto handler, std::move_only_function<R(RealtimeBackend&)> call) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler, io));
          enqueue([this, handler = std::move(handler), work = std::move(work), call = std::move(call)]() mutable {
            Result result = run_locked<R>(call);
            auto executor = work.get_executor();
            boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          });
        },
        token, std::move(call));
  }

  // The same for a caller that may go away while the call waits its turn: when `cancelled` is
  // set by then, the call does not run and completes with kCallerGone.
  template <typename R, typename Executor, typename CompletionToken>
  auto async_call_unless(const Executor& io, std::shared_ptr<const std::atomic<bool>> cancelled,
                         std::move_only_function<R(RealtimeBackend&)> call, CompletionToken&& token) {
    using Result = std::expected<R, Error>;
    return boost::asio::async_initiate<CompletionToken, void(Result)>(
        [this, io, cancelled = std::move(cancelled)](auto handler, std::move_only_function<R(RealtimeBackend&)> call) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler, io));
          enqueue([this, cancelled, handler = std::move(handler), work = std::move(work),
                   call = std::move(call)]() mutable {
            Result result = cancelled && cancelled->load()
                                ? Result(std::unexpected(Error(kCallerGone, parly::common::ErrorKind::cancelled)))
                                : run_locked<R>(call);
            auto executor = work.get_executor();
            boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          });
        },
        token, std::move(call));
  }

  // Finishes the call in progress, drops the queued ones and joins the thread. Idempotent; must
  // run before the I/O context that queued calls is destroyed.
  void stop();

 private:
  using Job = std::move_only_function<void()>;

  template <typename R>
  std::expected<R, Error> run_locked(std::move_only_function<R(RealtimeBackend&)>& call) {
    std::expected<R, Error> result = std::unexpected(Error("engine call did not run"));
    try {
      auto locked = backend_->with_backend([&](RealtimeBackend& backend) {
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
    } catch (...) {
      result = std::unexpected(Error("engine call failed", "unknown failure"));
    }
    return result;
  }

  void enqueue(Job job);
  void loop();

  std::shared_ptr<BackendMutex> backend_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// The one way a route or session coroutine calls the engine: the call is queued on the server's
// engine thread and awaited, so the I/O thread goes on serving. With `cancelled` set by the time
// the call's turn comes, it does not run and completes with kCallerGone. A state without an
// engine thread has no backend to call and gets kBackendLockPoisoned.
template <typename R>
boost::asio::awaitable<std::expected<R, Error>> engine_call(const AppState& state,
                                                            std::move_only_function<R(RealtimeBackend&)> call,
                                                            std::shared_ptr<const std::atomic<bool>> cancelled = {}) {
  if (!state.engine) co_return std::unexpected(Error(kBackendLockPoisoned, parly::common::ErrorKind::unavailable));
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await state.engine->template async_call_unless<R>(executor, std::move(cancelled), std::move(call),
                                                                 boost::asio::use_awaitable);
}

}  // namespace serve
