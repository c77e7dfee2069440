// The bytes one output stream of a child has delivered so far, in arrival order. Filled by the
// stream's readiness handler; read by taking a copy. Safe to share between threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace parly::app {

class LiveInsertPipeBuffer {
 public:
  // An empty chunk changes nothing.
  void append(std::string_view chunk) {
    if (chunk.empty()) return;
    const std::lock_guard guard(lock);
    data.append(chunk);
  }
  std::string snapshot() const {
    const std::lock_guard guard(lock);
    return data;
  }

 private:
  mutable std::mutex lock;
  std::string data;
};

}  // namespace parly::app
