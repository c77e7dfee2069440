// The stop notice and the counters of the server's connections.
#include "serve/lifecycle.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace serve {

ServerLifecycle::Subscription ServerLifecycle::on_stop(std::function<void()> on_stop) {
  if (stopping_) {
    on_stop();
    // Real ids start at 1, so passing this 0 to forget() later erases nothing.
    return 0;
  }
  const Subscription id = next_++;
  listeners_.emplace(id, std::move(on_stop));
  return id;
}

void ServerLifecycle::forget(Subscription subscription) {
  // Both maps draw ids from the one next_ counter, so an id matches an entry in at most one of
  // them. Idle entries are removed through not_idle() instead.
  listeners_.erase(subscription);
  give_up_listeners_.erase(subscription);
}

void ServerLifecycle::stop() {
  if (stopping_) return;
  // Set before the listeners run: a callback registered from inside one of them then runs at once
  // instead of landing in a map that is not run again, and a nested stop() returns early.
  stopping_ = true;
  // A listener may forget others (a connection ending): run from a copy.
  auto listeners = std::exchange(listeners_, {});
  for (auto& [id, listener] : listeners) listener();
}

ServerLifecycle::Subscription ServerLifecycle::on_give_up(std::function<void()> on_give_up) {
  if (gave_up_) {
    on_give_up();
    return 0;
  }
  const Subscription id = next_++;
  give_up_listeners_.emplace(id, std::move(on_give_up));
  return id;
}

void ServerLifecycle::give_up() {
  if (gave_up_) return;
  gave_up_ = true;
  auto listeners = std::exchange(give_up_listeners_, {});
  for (auto& [id, listener] : listeners) listener();
}

ServerLifecycle::Subscription ServerLifecycle::on_idle(std::function<bool()> close_now) {
  const Subscription id = next_++;
  idle_.emplace(id, std::move(close_now));
  return id;
}

Admission ServerLifecycle::admit() {
  // Subscriptions are numbered in order, so the first idle entry has waited longest.
  while (!stopping_ && open_ >= limits_.max_connections && !idle_.empty()) {
    // The callback is moved out and its entry erased before the call, so it may change idle_
    // itself. One that declines is not asked again unless it re-registers.
    auto close_now = std::move(idle_.begin()->second);
    idle_.erase(idle_.begin());
    if (close_now()) {
      // The closed connection won't call release(), so its place is given back here. With 256 of
      // 256 open, this drops to 255 and the newcomer is served as the 256th.
      --open_;
      break;
    }
  }
  const Admission decided = admission(limits_, open_, stopping_);
  // A refused connection is never counted, so it must not be paired with a release().
  if (decided != Admission::refused) ++open_;
  return decided;
}

bool ServerLifecycle::hold_body(std::size_t bytes) {
  const std::size_t held = held_body_bytes_.load(std::memory_order_relaxed);
  // Comparing against the room left avoids overflow in held + bytes, and the min keeps the
  // subtraction from wrapping. With 500 of 512 MiB held, 12 MiB more fits and 13 does not.
  if (bytes > limits_.max_held_body_bytes - std::min(held, limits_.max_held_body_bytes)) return false;
  held_body_bytes_.store(held + bytes, std::memory_order_relaxed);
  return true;
}

std::chrono::milliseconds body_deadline(const ConnectionLimits& limits, std::uint64_t body_bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Rounds up without adding to body_bytes first, which could overflow. With the default limits,
  // 2.5 MiB counts as 3 and gives 15 s + 3 s = 18 s.
  const std::uint64_t mebibytes = body_bytes / kMiB + (body_bytes % kMiB != 0 ? 1 : 0);
  return limits.body_deadline_base + limits.body_deadline_per_mib * static_cast<std::int64_t>(mebibytes);
}

Admission admission(const ConnectionLimits& limits, std::size_t open, bool stopping) {
  if (stopping) return Admission::refused;
  if (open < limits.max_connections) return Admission::served;
  // The check above guarantees open >= max_connections, so the subtraction can't wrap. By default
  // 256 to 271 open gives reserve, and 272 is refused.
  if (open - limits.max_connections < limits.reserve_connections) return Admission::reserve;
  return Admission::refused;
}

namespace {

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // Only exact multiples are shown in MiB, so a limit is never rounded in the message: 1,500,000
  // prints as "1500000 bytes".
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

}  // namespace

std::string too_many_connections_message(const ConnectionLimits& limits) {
  return fmt::format("server busy: more than {} open connections; try again later", limits.max_connections);
}

std::string held_bodies_message(const ConnectionLimits& limits) {
  return fmt::format("server busy: request bodies in progress would pass the limit of {}; try again later",
                     size_text(limits.max_held_body_bytes));
}

}  // namespace serve
