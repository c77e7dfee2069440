// Helpers of the realtime progress tests: clocks a test moves by hand, and a capture of what the
// code publishes on the UI bus, read straight from the bus queue without a socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/ui_bus.h"
#include "recording/realtime_progress.h"

namespace realtime_test {

struct ManualClocks {
  parly::recording::Instant steady = parly::recording::Instant{} + std::chrono::hours(1);
  std::chrono::system_clock::time_point wall =
      std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1'700'000'000'000);

  void advance(std::chrono::nanoseconds by) {
    steady += by;
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
};

// Clocks reading a ManualClocks the test keeps.
inline parly::recording::ProgressClocks clocks_of(const std::shared_ptr<ManualClocks>& manual) {
  return parly::recording::ProgressClocks{[manual] { return manual->steady; }, [manual] { return manual->wall; }};
}

struct Published {
  std::string type;
  nlohmann::ordered_json payload;
};

// Installs a publisher over a queue of its own for the test's lifetime.
class BusCapture {
 public:
  BusCapture() {
    auto queue = ui_ipc::UiEventQueue::create();
    EXPECT_TRUE(queue.has_value());
    queue_ = *queue;
    ui_ipc::install_global_publisher(ui_ipc::UiEventPublisher(queue_, std::make_shared<std::atomic<std::uint64_t>>(0)));
  }
  ~BusCapture() { ui_ipc::clear_global_publisher(); }
  BusCapture(const BusCapture&) = delete;
  BusCapture& operator=(const BusCapture&) = delete;

  // Everything published since the last call.
  std::vector<Published> take() {
    std::vector<Published> out;
    while (auto message = queue_->try_pop()) {
      if (message->envelope) out.push_back({message->envelope->type, message->envelope->payload});
    }
    return out;
  }
  // Only the events of one type published since the last call (the others are dropped).
  std::vector<Published> take(const std::string& type) {
    std::vector<Published> out;
    for (auto& event : take()) {
      if (event.type == type) out.push_back(std::move(event));
    }
    return out;
  }

 private:
  std::shared_ptr<ui_ipc::UiEventQueue> queue_;
};

inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

inline nlohmann::ordered_json parse(const std::string& text) {
  return nlohmann::ordered_json::parse(text);
}

}  // namespace realtime_test
