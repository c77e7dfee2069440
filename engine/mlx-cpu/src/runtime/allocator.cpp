// Block allocation with a reuse cache and the memory figures of the C interface.
#include "runtime/allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "mlx/c/memory.h"
#include "mlx/c/parly/cache_periods.h"
#include "runtime/error_report.h"

namespace parly::mlxrt {
namespace {

constexpr size_t kAlign = 64;
constexpr size_t kPage = 4096;
constexpr size_t kSmall = 16 * 1024;

size_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return size_t{1} << 32;
  return static_cast<size_t>(pages) * static_cast<size_t>(page);
}

// Blocks of a mebibyte and more are mapped from the system and unmapped when they leave the
// cache: the C library would keep such blocks, resident, for its own reuse, and one long
// recording's buffers would then stay for the rest of the process. Smaller blocks come from the
// C library. Which way a block came is told by its capacity alone.
constexpr size_t kMapped = size_t{1} << 20;

void* system_allocate(size_t cap) {
  if (cap < kMapped) return std::aligned_alloc(kAlign, cap);
  void* ptr = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return ptr == MAP_FAILED ? nullptr : ptr;
}

void system_free(void* ptr, size_t cap) {
  if (cap < kMapped) {
    std::free(ptr);
  } else {
    munmap(ptr, cap);
  }
}

// The C library keeps freed memory for its own reuse, resident; hand its free pages back to the
// system.
void return_library_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

Allocator& Allocator::instance() {
  // Never destroyed: arrays held in static storage elsewhere may be freed after main returns.
  static Allocator* allocator = new Allocator();
  return *allocator;
}

Allocator::Allocator() : limit_(physical_memory()) {}

size_t Allocator::capacity(size_t bytes) {
  if (bytes == 0) return 0;
  const size_t unit = bytes < kSmall ? kAlign : kPage;
  if (bytes > SIZE_MAX - unit) throw std::bad_alloc();
  return (bytes + unit - 1) / unit * unit;
}

void* Allocator::allocate(size_t bytes) {
  if (bytes == 0) return nullptr;
  const size_t cap = capacity(bytes);
  {
    std::lock_guard lock(mutex_);
    auto it = by_size_.find(cap);
    if (it != by_size_.end()) {
      void* ptr = it->second->ptr;
      lru_.erase(it->second);
      by_size_.erase(it);
      cached_ -= cap;
      active_ += cap;
      peak_ = std::max(peak_, active_);
      return ptr;
    }
  }
  void* ptr = system_allocate(cap);
  if (!ptr) {
    // Cached blocks of other sizes may be what stands in the way.
    clear_cache();
    ptr = system_allocate(cap);
    if (!ptr) throw std::bad_alloc();
  }
  std::lock_guard lock(mutex_);
  active_ += cap;
  peak_ = std::max(peak_, active_);
  return ptr;
}

void Allocator::release(void* ptr, size_t bytes) {
  if (!ptr) return;
  const size_t cap = capacity(bytes);
  std::unique_lock lock(mutex_);
  active_ -= cap;
  if (cap > limit_) {
    lock.unlock();
    system_free(ptr, cap);
    return;
  }
  trim_locked(limit_ - cap);
  lru_.push_back(Block{ptr, cap, period_});
  by_size_.emplace(cap, std::prev(lru_.end()));
  cached_ += cap;
}

void Allocator::trim_locked(size_t limit) {
  while (cached_ > limit && !lru_.empty()) evict_oldest_locked();
}

void Allocator::evict_oldest_locked() {
  const Block oldest = lru_.front();
  auto range = by_size_.equal_range(oldest.capacity);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == lru_.begin()) {
      by_size_.erase(it);
      break;
    }
  }
  lru_.pop_front();
  cached_ -= oldest.capacity;
  system_free(oldest.ptr, oldest.capacity);
}

void Allocator::release_unreused() {
  // The cache is in release order, so the blocks of earlier periods lead it.
  std::lock_guard lock(mutex_);
  while (!lru_.empty() && lru_.front().period < period_) evict_oldest_locked();
  ++period_;
}

size_t Allocator::active_memory() {
  std::lock_guard lock(mutex_);
  return active_;
}
size_t Allocator::cache_memory() {
  std::lock_guard lock(mutex_);
  return cached_;
}
size_t Allocator::peak_memory() {
  std::lock_guard lock(mutex_);
  return peak_;
}
void Allocator::reset_peak_memory() {
  std::lock_guard lock(mutex_);
  peak_ = active_;
}
size_t Allocator::cache_limit() {
  std::lock_guard lock(mutex_);
  return limit_;
}
size_t Allocator::set_cache_limit(size_t limit) {
  std::lock_guard lock(mutex_);
  const size_t previous = limit_;
  limit_ = limit;
  trim_locked(limit_);
  return previous;
}
void Allocator::clear_cache() {
  {
    std::lock_guard lock(mutex_);
    trim_locked(0);
  }
  return_library_free_memory();
}

}  // namespace parly::mlxrt

using parly::mlxrt::Allocator;

extern "C" int mlx_clear_cache(void) {
  Allocator::instance().clear_cache();
  return 0;
}

extern "C" int mlx_parly_release_unreused_cache(void) {
  Allocator::instance().release_unreused();
  return 0;
}

namespace {
template <class F>
int write_figure(size_t* res, const char* fn, F&& figure) {
  return parly::mlxrt::guarded([&] {
    if (!res) parly::mlxrt::fail(std::string("[") + fn + "] null result pointer");
    *res = figure();
  });
}
}  // namespace

extern "C" int mlx_get_active_memory(size_t* res) {
  return write_figure(res, "get_active_memory", [] { return Allocator::instance().active_memory(); });
}
extern "C" int mlx_get_cache_memory(size_t* res) {
  return write_figure(res, "get_cache_memory", [] { return Allocator::instance().cache_memory(); });
}
extern "C" int mlx_get_peak_memory(size_t* res) {
  return write_figure(res, "get_peak_memory", [] { return Allocator::instance().peak_memory(); });
}
extern "C" int mlx_reset_peak_memory(void) {
  Allocator::instance().reset_peak_memory();
  return 0;
}
extern "C" int mlx_set_cache_limit(size_t* res, size_t limit) {
  return write_figure(res, "set_cache_limit", [&] { return Allocator::instance().set_cache_limit(limit); });
}
