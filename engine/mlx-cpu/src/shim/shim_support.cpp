// The native shim's shared machinery: failure reports with the shim's source position, array
// unwrapping and zero-copy binding, the catalogue's libraries and launch geometries, command
// buffer completion, and the reading rule of the stage switches.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "shim/shim_internal.h"
#include "native_kernels/native_kernels.h"
#include "runtime/error_report.h"
#include "runtime/handles.h"

namespace parly::shim {

// Returns whatever report_error returns, for a C caller that can't take exceptions. The position
// is cut to start at the engine folder, so "/work/engine/mlx-cpu/src/shim/a.cpp" is reported as
// "engine/mlx-cpu/src/shim/a.cpp". A path without that folder is kept whole, and a null file
// becomes "?".
int32_t report(std::string_view message, const char* file, int line) noexcept {
  try {
    // Positions are given from the repository's engine folder, as the shim's sources sit there.
    std::string_view path = file != nullptr ? file : "?";
    if (const auto at = path.find("engine/mlx-cpu/"); at != std::string_view::npos) {
      path.remove_prefix(at);
    }
    // A string_view promises no terminator, so the path is copied before c_str() is taken. The
    // copy may allocate and throw, which is why it sits inside the try.
    const std::string text(path);
    return parly::mlxrt::report_error(message, text.c_str(), line);
  } catch (...) {
    // An exception leaving a noexcept function would end the process, so a report that can't be
    // built still gives a nonzero result.
    return 1;
  }
}

// The reference points into the handle itself, so it is good only while the caller's handle lives
// and is not reassigned. The return line relies on fail() not coming back.
const parly::mlxrt::ArrayPtr& array(mlx_array a) {
  const auto* h = static_cast<const parly::mlxrt::ArrayHandle*>(a.ctx);
  if (h == nullptr || !h->impl) fail("expected a non-empty mlx_array");
  return h->impl;
}

void require_stream(mlx_stream s) {
  if (s.ctx == nullptr) fail("expected a non-empty mlx_stream");
}

void synchronize(mlx_stream s) {
  require_stream(s);
  // Operations of this runtime complete when called, so the stream has nothing outstanding;
  // the call keeps the order of events the engine relies on should that change.
  if (mlx_synchronize(s) != 0) fail("mlx_synchronize failed");
}

// A buffer can be present before its contents are, so both conditions are needed.
bool is_evaluated(const parly::mlxrt::ArrayImpl& a) {
  return a.buffer != nullptr && a.buffer->is_materialized();
}

// The whole storage is bound and the array's start is given separately as a byte offset, so views
// of one storage need no copy.
BoundArray bind(const parly::mlxrt::ArrayImpl& a) {
  const device::Device dev = device::system_default_device();
  BoundArray bound;
  if (a.buffer == nullptr || a.buffer->size() == 0) {
    // A device buffer can't have zero length, so arrays without bytes share one 64-byte buffer,
    // made on first use. The binding is then set, though it holds no elements, and the offset
    // keeps its default.
    static const device::Buffer placeholder = [&] {
      auto b = dev.new_buffer(64);
      return b ? *b : device::Buffer();
    }();
    bound.buffer = placeholder;
    return bound;
  }
  std::shared_ptr<parly::mlxrt::Buffer> storage = a.buffer;
  // The deleter does nothing when called. Its captured shared_ptr is what matters: it keeps the
  // storage alive until the last device handle or pending command lets go, even if the array is
  // gone by then.
  auto made = dev.new_buffer_no_copy(storage->data(), storage->size(), [storage](void*, std::size_t) {});
  if (!made) fail(made.error().message);
  bound.buffer = std::move(*made);
  // The array counts its offset in elements and the device in bytes: element 3 of a 4-byte type
  // becomes byte 12.
  bound.offset = static_cast<std::size_t>(a.offset) * a.itemsize();
  return bound;
}

device::Library library(std::string_view name) {
  // Registration comes before the lookup, so the catalogue's names are known whichever caller gets
  // here first.
  parly::native_kernels::register_native_kernels();
  auto lib = device::system_default_device().library(name);
  if (!lib) fail(lib.error().message);
  return *lib;
}

device::Kernel kernel(const device::Library& library, std::string_view name) {
  auto k = library.kernel(name);
  if (!k) fail(k.error().message);
  return *k;
}

// The count is of threads, not groups, and the last group may be partial: 1000 threads in groups
// of 256 make four groups, the last with 232.
void dispatch_grid(device::ComputeEncoder& e, const device::Kernel& k, uint64_t threads) {
  const uint64_t per = std::min<uint64_t>(k.max_total_threads_per_threadgroup(), 256);
  e.dispatch_threads(device::Size3{threads}, device::Size3{per});
}

// Here the count is of groups: each row is one whole threadgroup of up to 32 threads.
void dispatch_rows(device::ComputeEncoder& e, const device::Kernel& k, uint64_t rows) {
  const uint64_t per = std::min<uint64_t>(k.max_total_threads_per_threadgroup(), 32);
  e.dispatch_threadgroups(device::Size3{rows}, device::Size3{per});
}

void dispatch_single_group(device::ComputeEncoder& e, const device::Kernel& k, uint32_t memories) {
  const uint64_t limit = std::min<uint64_t>(k.max_total_threads_per_threadgroup(), 256);
  // Finds the largest power of two within the limit: 200 gives 128. Each threadgroup memory then
  // gets 4 bytes per thread, 512 bytes in that example.
  uint64_t t = 1;
  while (t * 2 <= limit) t *= 2;
  for (uint32_t i = 0; i < memories; ++i) e.set_threadgroup_memory_length(t * 4, i);
  e.dispatch_threadgroups(device::Size3{1}, device::Size3{t});
}

// A head_dim of zero or less counts as 1, since a threadgroup size of zero is refused by the
// device.
uint64_t head_threads(const device::Kernel& k, int32_t head_dim) {
  const uint64_t hd = head_dim > 1 ? static_cast<uint64_t>(head_dim) : 1;
  return std::min<uint64_t>({k.max_total_threads_per_threadgroup(), hd, 256});
}

void commit(device::CommandBuffer& cb, bool wait) {
  cb.commit();
  // Without waiting, a failure of the work is not seen here; the caller must look at the buffer's
  // status later.
  if (!wait) return;
  cb.wait_until_completed();
  if (cb.status() == device::CommandBufferStatus::error) fail(cb.error());
}

// Words match exactly and in lower case, so "TRUE" or "2" gives the fallback, just as an unset or
// empty value does.
bool env_flag_value(std::optional<std::string_view> value, bool fallback) {
  if (!value || value->empty()) return fallback;
  static constexpr std::string_view kTrue[] = {"1", "true", "yes", "on"};
  static constexpr std::string_view kFalse[] = {"0", "false", "no", "off"};
  for (std::string_view word : kTrue) {
    if (*value == word) return true;
  }
  for (std::string_view word : kFalse) {
    if (*value == word) return false;
  }
  return fallback;
}

bool env_flag(const char* name, bool fallback) {
  const char* raw = name != nullptr ? std::getenv(name) : nullptr;
  if (raw == nullptr) return env_flag_value(std::nullopt, fallback);
  return env_flag_value(std::string_view(raw), fallback);
}

}  // namespace parly::shim
