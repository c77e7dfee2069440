// The recording timers: their configuration readers, the cancel channel, and the two threads.
#include "daemon/timers.h"

#include <charconv>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "common/utf8.h"

namespace parly::daemon {

namespace {

enum class IntRead { Absent, Value, Invalid };

// An integer, or a string holding one (trimmed, optional sign); signed 64-bit.
IntRead read_integer(const toml::table& config, std::string_view key, std::int64_t& out) {
  const toml::node* node = config.at_path(key).node();
  if (!node) return IntRead::Absent;
  if (const auto* integer = node->as_integer()) {
    out = integer->get();
    return IntRead::Value;
  }
  const auto* text = node->as_string();
  if (!text) return IntRead::Invalid;
  std::string_view digits = common::trim_whitespace(text->get());
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.starts_with('-'))) return IntRead::Invalid;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) return IntRead::Invalid;
  return IntRead::Value;
}

std::uint64_t whole_ms(std::chrono::nanoseconds duration) {
  return duration.count() <= 0 ? 0 : static_cast<std::uint64_t>(duration.count() / 1'000'000);
}

std::uint64_t whole_seconds(std::chrono::nanoseconds duration) {
  return duration.count() <= 0 ? 0 : static_cast<std::uint64_t>(duration.count() / 1'000'000'000);
}

}  // namespace

std::expected<std::optional<std::chrono::seconds>, Error> transcription_inactivity_timeout_from_config(
    const toml::table& config) {
  constexpr std::string_view key = "transcription.inactivity_timeout_seconds";
  std::int64_t value = 0;
  switch (read_integer(config, key, value)) {
    case IntRead::Absent:
      return kDefaultInactivityTimeout;
    case IntRead::Invalid:
      return std::unexpected(Error("transcription.inactivity_timeout_seconds must be an integer"));
    case IntRead::Value:
      break;
  }
  if (value == 0) return std::nullopt;
  if (value < 30 || value > 3600) {
    return std::unexpected(Error("transcription.inactivity_timeout_seconds must be 0 or 30..=3600"));
  }
  return std::chrono::seconds(value);
}

std::expected<std::chrono::seconds, Error> input_pause_timeout_from_config(const toml::table& config) {
  constexpr std::string_view key = "realtime.input_pause.timeout_seconds";
  std::int64_t value = 0;
  switch (read_integer(config, key, value)) {
    case IntRead::Absent:
      return kDefaultInputPauseTimeout;
    case IntRead::Invalid:
      return std::unexpected(Error("realtime.input_pause.timeout_seconds must be an integer"));
    case IntRead::Value:
      break;
  }
  if (value < 0) return std::unexpected(Error("realtime.input_pause.timeout_seconds must be 60..=900"));
  return std::chrono::seconds(std::clamp<std::int64_t>(value, 60, 900));
}

// --- Cancel channel -----------------------------------------------------------------------------

TimerCancelSender& TimerCancelSender::operator=(TimerCancelSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void TimerCancelSender::cancel() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
  }
  release();
}

void TimerCancelSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->changed.notify_all();
  state_.reset();
}

TimerWake TimerCancelReceiver::wait_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(state_->mutex);
  const bool ended = state_->changed.wait_for(lock, timeout, [&] { return state_->cancelled || state_->sender_gone; });
  return ended ? TimerWake::Cancelled : TimerWake::TimedOut;
}

std::pair<TimerCancelSender, TimerCancelReceiver> make_timer_cancel_channel() {
  auto state = std::make_shared<detail::TimerCancelState>();
  return {TimerCancelSender(state), TimerCancelReceiver(state)};
}

// --- Sinks and notices --------------------------------------------------------------------------

TimerSinks daemon_timer_sinks() {
  return TimerSinks{
      .notice = [](std::string_view line) { std::cerr << line << '\n'
                                                      << std::flush; },
      // Undeliverable stops (daemon gone, socket error) are dropped.
      .send_stop = [](DaemonRequest request) { (void)send_request(std::move(request)); },
  };
}

std::string inactivity_notice(std::chrono::seconds timeout, std::uint64_t inactive_ms) {
  return fmt::format("parly daemon: transcribe stop reason=inactivity_timeout timeoutSeconds={} inactiveMs={}",
                     timeout.count(), inactive_ms);
}

std::string input_pause_notice(std::chrono::seconds timeout, std::uint64_t paused_ms) {
  return fmt::format("parly daemon: transcribe stop reason=input_pause_timeout timeoutSeconds={} pausedMs={}",
                     timeout.count(), paused_ms);
}

std::string microphone_lost_notice(std::string_view sound_server_text) {
  return fmt::format("parly daemon: transcribe stop reason=microphone_lost error={}", sound_server_text);
}

// --- Threads ------------------------------------------------------------------------------------

parly::common::ThreadSet& timer_threads() {
  static parly::common::ThreadSet threads;
  return threads;
}

std::optional<std::chrono::nanoseconds> wait_for_inactivity_timeout_or_cancel(recording::SharedProgress& progress,
                                                                              std::chrono::nanoseconds timeout,
                                                                              TimerCancelReceiver& cancel) {
  std::chrono::nanoseconds wait = timeout;
  for (;;) {
    if (cancel.wait_for(wait) == TimerWake::Cancelled) return std::nullopt;
    const std::optional<std::chrono::nanoseconds> inactive =
        recording::progress_inactivity_elapsed(progress, progress.steady_now());
    if (inactive && *inactive >= timeout) return inactive;
    wait = std::max<std::chrono::nanoseconds>(timeout - inactive.value_or(std::chrono::nanoseconds::zero()),
                                              kInactivityMinimumRewait);
  }
}

void run_inactivity_timer(recording::ProgressHandle progress, std::chrono::nanoseconds timeout,
                          std::optional<std::string> stop_mode, std::uint64_t recording_id, TimerCancelReceiver cancel,
                          const TimerSinks& sinks) {
  const auto inactive = wait_for_inactivity_timeout_or_cancel(*progress, timeout, cancel);
  if (!inactive) return;
  if (sinks.notice) {
    sinks.notice(inactivity_notice(std::chrono::seconds(whole_seconds(timeout)), whole_ms(*inactive)));
  }
  if (sinks.send_stop) {
    sinks.send_stop(DaemonRequest{.cmd = "transcribe_stop",
                                  .mode = std::move(stop_mode),
                                  .stop_reason = "inactivity_timeout",
                                  .recording_id = recording_id});
  }
}

void run_input_pause_timer(std::chrono::nanoseconds timeout, std::uint64_t recording_id, recording::Instant paused_at,
                           TimerCancelReceiver cancel, const TimerSinks& sinks) {
  if (cancel.wait_for(timeout) == TimerWake::Cancelled) return;
  const auto paused = std::chrono::steady_clock::now() - paused_at;
  if (sinks.notice) {
    sinks.notice(input_pause_notice(std::chrono::seconds(whole_seconds(timeout)),
                                    whole_ms(std::max<std::chrono::nanoseconds>(paused, timeout))));
  }
  if (sinks.send_stop) {
    sinks.send_stop(
        DaemonRequest{.cmd = "transcribe_stop", .stop_reason = "input_pause_timeout", .recording_id = recording_id});
  }
}

namespace {

template <typename Body>
std::expected<TimerCancelSender, Error> spawn_timer(Body body) {
  auto [sender, receiver] = make_timer_cancel_channel();
  try {
    timer_threads().start(
        [body = std::move(body), receiver = std::move(receiver)]() mutable { body(std::move(receiver)); });
  } catch (const std::system_error&) {
    return std::unexpected(Error("failed to spawn thread"));
  }
  return std::move(sender);
}

}  // namespace

std::expected<TimerCancelSender, Error> spawn_inactivity_timeout_monitor(recording::ProgressHandle progress,
                                                                         std::chrono::seconds timeout,
                                                                         std::optional<std::string> stop_mode,
                                                                         std::uint64_t recording_id, TimerSinks sinks) {
  return spawn_timer([progress = std::move(progress), timeout, stop_mode = std::move(stop_mode), recording_id,
                      sinks = std::move(sinks)](TimerCancelReceiver cancel) mutable {
    run_inactivity_timer(std::move(progress), timeout, std::move(stop_mode), recording_id, std::move(cancel), sinks);
  });
}

std::expected<TimerCancelSender, Error> spawn_input_pause_timeout_monitor(std::chrono::seconds timeout,
                                                                          std::uint64_t recording_id,
                                                                          recording::Instant paused_at,
                                                                          TimerSinks sinks) {
  return spawn_timer([timeout, recording_id, paused_at, sinks = std::move(sinks)](TimerCancelReceiver cancel) {
    run_input_pause_timer(timeout, recording_id, paused_at, std::move(cancel), sinks);
  });
}

std::expected<void, Error> restart_inactivity_timeout_monitor(std::optional<TimerCancelSender>& slot,
                                                              recording::ProgressHandle progress,
                                                              std::optional<std::chrono::seconds> timeout,
                                                              std::optional<std::string> stop_mode,
                                                              std::uint64_t recording_id, TimerSinks sinks) {
  if (std::optional<TimerCancelSender> old = std::exchange(slot, std::nullopt)) old->cancel();
  if (!timeout) return {};
  auto started = spawn_inactivity_timeout_monitor(std::move(progress), *timeout, std::move(stop_mode), recording_id,
                                                  std::move(sinks));
  if (!started) return std::unexpected(started.error());
  slot = std::move(*started);
  return {};
}

void cancel_input_pause_timeout_monitor(std::optional<TimerCancelSender> timer) {
  if (timer) timer->cancel();
}

std::function<void(const std::string&)> microphone_lost_stopper(std::uint64_t recording_id,
                                                                std::optional<std::string> stop_mode,
                                                                TimerSinks sinks) {
  return [recording_id, stop_mode = std::move(stop_mode), sinks = std::move(sinks)](const std::string& text) {
    const auto stop = [recording_id, stop_mode, sinks, text] {
      if (sinks.notice) sinks.notice(microphone_lost_notice(text));
      if (sinks.send_stop) {
        sinks.send_stop(DaemonRequest{.cmd = "transcribe_stop",
                                      .mode = stop_mode,
                                      .stop_reason = "microphone_lost",
                                      .recording_id = recording_id});
      }
    };
    try {
      timer_threads().start(stop);
    } catch (const std::system_error&) {
      // No thread to spare: the notice at least; the user's own stop still ends the recording.
      if (sinks.notice) sinks.notice(microphone_lost_notice(text));
    }
  };
}

}  // namespace parly::daemon
