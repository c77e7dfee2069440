// The server's shared state: the one speech backend behind its mutex, and AppState, the value
// every request handler receives a copy of (texts, facts and artifacts copied, the shared handles
// shared).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "serve/artifacts.h"
#include "serve/backend.h"
#include "serve/cli.h"
#include "serve/error.h"
#include "serve/lifecycle.h"
#include "serve/model_preparation.h"

namespace boost::asio {
class thread_pool;
}

namespace serve {

namespace calibration {
class LiveCalibrationState;  // calibration/status.h
}  // namespace calibration

class EngineThread;

inline constexpr const char* kBackendLockPoisoned = "backend lock poisoned";

// The backend and the mutex every engine call takes first. A call that ends by an exception while
// holding it leaves the backend in an unknown state: the mutex is then poisoned and every later
// taker gets "backend lock poisoned" instead of the backend.
class BackendMutex {
 public:
  explicit BackendMutex(std::unique_ptr<RealtimeBackend> backend) : backend_(std::move(backend)) {}

  std::expected<void, Error> with_backend(const std::function<void(RealtimeBackend&)>& call);
  // Puts the model loaded after the start in place of the stand-in, between two engine calls.
  void replace(std::unique_ptr<RealtimeBackend> backend);
  bool poisoned() const;
  // Why the backend can no longer work (what ended the call that poisoned it); nothing while it
  // is usable. Health, status and the routes report it instead of failing request by request.
  std::optional<std::string> broken_reason() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<RealtimeBackend> backend_;
  bool poisoned_ = false;
  // Apart from `mutex_`, which an engine call holds for its whole length: health reads this at once.
  mutable std::mutex reason_mutex_;
  std::optional<std::string> broken_reason_;
};

// At most this many realtime sessions are open at once, each with an engine stream of its own.
inline constexpr std::size_t kMaxRealtimeStreams = 4;

// The count of open realtime sessions against the limit.
class RealtimeStreamSlots {
 public:
  explicit RealtimeStreamSlots(std::size_t limit = kMaxRealtimeStreams) : limit_(limit) {}

  // Takes a slot, or says no when all are taken.
  bool try_acquire() {
    std::size_t open = open_.load();
    while (open < limit_) {
      if (open_.compare_exchange_weak(open, open + 1)) return true;
    }
    return false;
  }
  void release() { open_.fetch_sub(1); }
  std::size_t open() const { return open_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> open_{0};
};

struct AppState {
  std::string model;
  std::string backend_name;
  std::optional<std::string> api_key;
  ModelArtifacts artifacts;
  std::uint32_t transcription_delay_ms = 0;
  std::uint16_t port = 0;
  ServeMode mode = ServeMode::live;
  std::shared_ptr<BackendMutex> backend;
  // The backend's fixed answers, read once when it was built.
  BackendFacts backend_facts;
  // Open realtime sessions; none in states built by hand, which then take no slot.
  std::shared_ptr<RealtimeStreamSlots> realtime_slots;
  std::shared_ptr<calibration::LiveCalibrationState> calibration;
  // Runs engine calls one at a time, off the I/O thread (see engine_thread.h).
  std::shared_ptr<EngineThread> engine;
  // Uploads are decoded here, off the I/O thread (absent in states built by hand: decoded in place).
  std::shared_ptr<boost::asio::thread_pool> decode_pool;
  // Connection limits and the stop notice (absent in states built by hand).
  std::shared_ptr<ServerLifecycle> lifecycle;
  // The model still being made ready (a release folder converted after the start); absent when
  // the model was ready at the start.
  std::shared_ptr<ModelPreparation> preparation;
  // Why the engine cannot run the model folder it was started on (a file missing), decided at
  // the start; uploads, realtime sessions and calibration are refused with it as with a model
  // still being made ready.
  std::optional<std::string> unrunnable_model;
};

}  // namespace serve
