// The stop notice and the counters of the server's connections.
#include "serve/lifecycle.h"

#include <utility>
#include <vector>

namespace serve {

ServerLifecycle::Subscription ServerLifecycle::on_stop(std::function<void()> on_stop) {
  if (stopping_) {
    on_stop();
    return 0;
  }
  const Subscription id = next_++;
  listeners_.emplace(id, std::move(on_stop));
  return id;
}

void ServerLifecycle::forget(Subscription subscription) {
  listeners_.erase(subscription);
}

void ServerLifecycle::stop() {
  if (stopping_) return;
  stopping_ = true;
  // A listener may forget others (a connection ending): run from a copy.
  auto listeners = std::exchange(listeners_, {});
  for (auto& [id, listener] : listeners) listener();
}

bool ServerLifecycle::admit() {
  if (stopping_ || open_ >= limits_.max_connections) return false;
  ++open_;
  return true;
}

}  // namespace serve
