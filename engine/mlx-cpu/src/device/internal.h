// Shared state behind the device handles, visible only to the device layer's own sources.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "device/device.h"

namespace device::detail {

struct BufferStorage {
  void* data = nullptr;
  std::size_t length = 0;
  bool owned = false;       // allocated by the device: freed with std::free
  Buffer::Deleter deleter;  // runs for buffers over caller memory, when given
  ~BufferStorage();
};

struct EventState {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t value = 0;
};

struct KernelEntry {
  std::string library;
  std::string name;
  RangeFunction run;
  KernelOptions options;
};

// The registry's kernel of that library, or null.
std::shared_ptr<const KernelEntry> find_kernel(std::string_view library, std::string_view kernel);
bool library_exists(std::string_view library);
std::vector<std::string> kernel_names(std::string_view library);

// True when an armed test fault fires for this dispatch of `kernel`; `message` is then its text.
bool take_injected_fault(std::string_view kernel, std::string& message);

}  // namespace device::detail
