// Warms the server's realtime decode path before the first dictation: one realtime WebSocket
// session streams 1.5 s of silence in six pieces, a commit after each, waits for each decode and
// closes. It yields nothing; its completion only says that the attempt has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QUrl>

#include "parly_platform/clock.h"

namespace parly::app {

class RealtimeEnginePrewarmTask;

class RealtimeEnginePrewarming {
 public:
  virtual ~RealtimeEnginePrewarming() = default;
  // Replaces any running attempt; `completion` runs exactly once per started attempt.
  virtual void start(const QUrl& baseURL, const std::optional<std::string>& apiKey,
                     std::function<void()> completion) = 0;
  virtual void cancel() = 0;
};

// One attempt at a time, on the main thread: the attempt is a small state machine driven by its
// socket's signals, and every limit goes through the injected scheduler.
class RealtimeEnginePrewarmer final : public RealtimeEnginePrewarming {
 public:
  static constexpr int kTotalSamples = 24000;
  static constexpr int kPieceSamples = 4096;
  static constexpr std::chrono::milliseconds kConnectTimeout{30000};
  static constexpr std::chrono::milliseconds kReceiveTimeout{30000};

  explicit RealtimeEnginePrewarmer(platform::IScheduler& scheduler = platform::mainScheduler());
  ~RealtimeEnginePrewarmer() override;

  void start(const QUrl& baseURL, const std::optional<std::string>& apiKey, std::function<void()> completion) override;
  // The cancelled attempt's completion still runs.
  void cancel() override;

  // The running attempt's serial number (from 1), 0 when idle.
  std::uint64_t activeAttemptId() const;
  // For tests and diagnostics: whether the last attempt to end ran its whole session (none before
  // the first end). Callers are told nothing else.
  std::optional<bool> lastAttemptCompleted() const { return lastAttemptCompleted_; }

  // ws(s)://host:port/<base path>/realtime?model=voxtral-realtime. Pure.
  static QUrl websocketURL(const QUrl& base);

 private:
  platform::IScheduler* scheduler_;
  std::shared_ptr<RealtimeEnginePrewarmTask> activeTask_;
  QObject context_;  // what the task's completion holds
  std::uint64_t lastAttemptId_ = 0;
  std::optional<bool> lastAttemptCompleted_;
};

}  // namespace parly::app
