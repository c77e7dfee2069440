// The runtime's allocator: 64-byte aligned blocks, a cache of freed blocks kept for reuse up to
// a byte limit (oldest evicted first) or until a period passes without their reuse, and the
// active, cache and peak figures that the memory functions of the C interface report.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>

namespace parly::mlxrt {

class Allocator {
 public:
  static Allocator& instance();

  // A block of at least `bytes` bytes (capacity() of the same size tells how many are counted).
  // Throws std::bad_alloc when memory is exhausted. Zero bytes gives null.
  void* allocate(size_t bytes);
  // Returns a block from allocate(bytes); it goes to the cache when the limit allows.
  void release(void* ptr, size_t bytes);

  // Bytes counted for a request: small sizes round to 64 bytes, larger ones to pages, so that
  // blocks of nearly equal requests are interchangeable in the cache.
  static size_t capacity(size_t bytes);

  size_t active_memory();
  size_t cache_memory();
  size_t peak_memory();
  void reset_peak_memory();
  size_t cache_limit();
  // Sets the limit, trims the cache to it, and returns the previous limit.
  size_t set_cache_limit(size_t limit);
  void clear_cache();
  // Frees the cached blocks that no request has taken since the previous call, and starts a new
  // period: a caller that repeats one kind of work between calls keeps the blocks that work
  // reuses and drops those of sizes it has stopped asking for.
  void release_unreused();

 private:
  Allocator();
  void trim_locked(size_t limit);
  void evict_oldest_locked();

  struct Block {
    void* ptr;
    size_t capacity;
    size_t period;  // release_unreused() calls before the block was cached
  };
  std::mutex mutex_;
  std::list<Block> lru_;  // freed blocks, oldest first
  std::multimap<size_t, std::list<Block>::iterator> by_size_;
  size_t active_ = 0;
  size_t cached_ = 0;
  size_t peak_ = 0;
  size_t limit_;
  size_t period_ = 0;
};

}  // namespace parly::mlxrt
