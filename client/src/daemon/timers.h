// The two recording timers: the inactivity timer stops a recording whose transcript has not
// changed for the configured time while input is active, the input-pause timer one whose input
// stayed paused too long. Each is a thread that waits on its cancel channel and, when it fires,
// sends an ordinary transcribe_stop to the daemon's own socket; neither touches the daemon state.
// The threads belong to timer_threads(), which the daemon joins when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "common/error.h"
#include "common/thread_set.h"
#include "daemon/protocol.h"
#include "recording/realtime_progress.h"

namespace parly::daemon {

inline constexpr std::chrono::seconds kDefaultInactivityTimeout{300};
inline constexpr std::chrono::seconds kDefaultInputPauseTimeout{120};
inline constexpr std::chrono::milliseconds kInactivityMinimumRewait{50};

// "transcription.inactivity_timeout_seconds": none when 0 (off), else 30..=3600 seconds.
std::expected<std::optional<std::chrono::seconds>, Error> transcription_inactivity_timeout_from_config(
    const toml::table& config);
// "realtime.input_pause.timeout_seconds", clamped to 60..=900 seconds; negative values fail.
std::expected<std::chrono::seconds, Error> input_pause_timeout_from_config(const toml::table& config);

namespace detail {
struct TimerCancelState {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  bool sender_gone = false;
};
}  // namespace detail

// The recording's end of a timer: cancelling and dropping both end the timer thread.
class TimerCancelSender {
 public:
  explicit TimerCancelSender(std::shared_ptr<detail::TimerCancelState> state) : state_(std::move(state)) {}
  TimerCancelSender(TimerCancelSender&&) noexcept = default;
  TimerCancelSender& operator=(TimerCancelSender&& other) noexcept;
  ~TimerCancelSender() { release(); }
  // Sends the cancel message and drops the sender.
  void cancel();

 private:
  void release();
  std::shared_ptr<detail::TimerCancelState> state_;
};

enum class TimerWake { Cancelled, TimedOut };

// The timer thread's end.
class TimerCancelReceiver {
 public:
  explicit TimerCancelReceiver(std::shared_ptr<detail::TimerCancelState> state) : state_(std::move(state)) {}
  // Cancelled when a message came or the sender is gone, else TimedOut after `timeout`.
  TimerWake wait_for(std::chrono::nanoseconds timeout);

 private:
  std::shared_ptr<detail::TimerCancelState> state_;
};

std::pair<TimerCancelSender, TimerCancelReceiver> make_timer_cancel_channel();

// Where a timer's notice and stop request go; the daemon's are standard error and daemon.sock.
struct TimerSinks {
  std::function<void(std::string_view line)> notice;
  std::function<void(DaemonRequest request)> send_stop;
};
TimerSinks daemon_timer_sinks();

// The notices, each one line without its line feed.
std::string inactivity_notice(std::chrono::seconds timeout, std::uint64_t inactive_ms);
std::string input_pause_notice(std::chrono::seconds timeout, std::uint64_t paused_ms);
std::string microphone_lost_notice(std::string_view sound_server_text);

// Waits for the timeout, then (until cancelled) for the rest of it while there was activity;
// the inactivity that reached the timeout, or none when cancelled. A paused recording never
// reaches it.
std::optional<std::chrono::nanoseconds> wait_for_inactivity_timeout_or_cancel(recording::SharedProgress& progress,
                                                                              std::chrono::nanoseconds timeout,
                                                                              TimerCancelReceiver& cancel);

// The timer threads' bodies (public so tests run them on threads of their own with short times).
void run_inactivity_timer(recording::ProgressHandle progress, std::chrono::nanoseconds timeout,
                          std::optional<std::string> stop_mode, std::uint64_t recording_id, TimerCancelReceiver cancel,
                          const TimerSinks& sinks);
void run_input_pause_timer(std::chrono::nanoseconds timeout, std::uint64_t recording_id, recording::Instant paused_at,
                           TimerCancelReceiver cancel, const TimerSinks& sinks);

// The timers' threads and the microphone-lost stops'. A stop request that fired cannot be joined
// by the recording's cancel (the stop it sent is what cancels the timer), so the set owns them:
// the daemon joins it when it ends, once its recording is gone (which wakes every waiting timer)
// and its socket is closed (which ends a stop request still waiting for its answer).
parly::common::ThreadSet& timer_threads();

// Start a timer thread; "failed to spawn thread" when the system refuses one.
std::expected<TimerCancelSender, Error> spawn_inactivity_timeout_monitor(recording::ProgressHandle progress,
                                                                         std::chrono::seconds timeout,
                                                                         std::optional<std::string> stop_mode,
                                                                         std::uint64_t recording_id,
                                                                         TimerSinks sinks = daemon_timer_sinks());
std::expected<TimerCancelSender, Error> spawn_input_pause_timeout_monitor(std::chrono::seconds timeout,
                                                                          std::uint64_t recording_id,
                                                                          recording::Instant paused_at,
                                                                          TimerSinks sinks = daemon_timer_sinks());

// Cancels the slot's timer and, when the timeout is on, starts a new one in its place.
std::expected<void, Error> restart_inactivity_timeout_monitor(std::optional<TimerCancelSender>& slot,
                                                              recording::ProgressHandle progress,
                                                              std::optional<std::chrono::seconds> timeout,
                                                              std::optional<std::string> stop_mode,
                                                              std::uint64_t recording_id,
                                                              TimerSinks sinks = daemon_timer_sinks());
void cancel_input_pause_timeout_monitor(std::optional<TimerCancelSender> timer);

// The recorder's callback for a microphone lost while it records: a notice, then an ordinary
// transcribe_stop for that recording (reason "microphone_lost"), sent from a thread of
// timer_threads(): the capture thread that calls it is the one that stop ends.
std::function<void(const std::string&)> microphone_lost_stopper(std::uint64_t recording_id,
                                                                std::optional<std::string> stop_mode,
                                                                TimerSinks sinks = daemon_timer_sinks());

}  // namespace parly::daemon
