// Test hook that makes chosen dispatches fail, so callers' handling of a failed command buffer
// can be exercised without a faulty kernel. Disarmed, it costs one atomic load per dispatch.
#include <atomic>
#include <mutex>
#include <vector>

#include "device/internal.h"

namespace device {
namespace {

struct Fault {
  std::uint64_t id = 0;
  std::string kernel;
  std::uint64_t skip = 0;
  std::string message;
  bool fired = false;
};

struct Faults {
  std::mutex mutex;
  std::vector<Fault> armed;
  std::uint64_t next_id = 1;
  std::atomic<std::size_t> live{0};
};

Faults& faults() {
  static Faults* f = new Faults();
  return *f;
}

}  // namespace

namespace detail {

bool take_injected_fault(std::string_view kernel, std::string& message) {
  Faults& f = faults();
  if (f.live.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(f.mutex);
  // Every armed fault counts every matching dispatch; the first one due fires.
  bool fire = false;
  for (Fault& fault : f.armed) {
    if (fault.fired || !(fault.kernel.empty() || fault.kernel == kernel)) continue;
    if (fault.skip > 0) {
      --fault.skip;
    } else if (!fire) {
      fault.fired = true;
      message = fault.message;
      fire = true;
    }
  }
  return fire;
}

}  // namespace detail

namespace testing {

FaultInjection::FaultInjection(std::string kernel, std::uint64_t skip, std::string message) {
  Faults& f = faults();
  std::lock_guard lock(f.mutex);
  id_ = f.next_id++;
  f.armed.push_back(Fault{id_, std::move(kernel), skip, std::move(message), false});
  f.live.fetch_add(1, std::memory_order_release);
}

FaultInjection::~FaultInjection() {
  Faults& f = faults();
  std::lock_guard lock(f.mutex);
  std::erase_if(f.armed, [&](const Fault& x) { return x.id == id_; });
  f.live.fetch_sub(1, std::memory_order_release);
}

bool FaultInjection::fired() const {
  Faults& f = faults();
  std::lock_guard lock(f.mutex);
  for (const Fault& x : f.armed) {
    if (x.id == id_) return x.fired;
  }
  return false;
}

}  // namespace testing
}  // namespace device
