// What a CPU kernel sees of one dispatch: its bindings, constants, threadgroup memory and launch
// geometry, plus the registration that puts a kernel under a library name. A kernel is called once
// per threadgroup (or per run of threadgroups) and loops over the threadgroup's threads itself.
//
// A row-per-threadgroup kernel, for instance, reads:
//   void scale_rows(const device::Dispatch& d, device::GroupRange rows) {
//     auto x = d.buffer<const float>(0);
//     auto out = d.buffer<float>(1);
//     const auto width = static_cast<std::uint64_t>(d.constant<std::int32_t>(2));
//     for (std::uint64_t r = rows.begin; r < rows.end; ++r) {
//       const float* row = x.range(r * width, width);  // one check per row
//       ...
//       out[r] = total;
//     }
//   }
// and a barrier between phases of a threadgroup is simply the end of one loop over its threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "device/error.h"

// Per-access range checks of kernel views. The build sets this (on whenever tests are built);
// without it an access through a view is a plain pointer access.
#ifndef PARLY_DEVICE_CHECKS
#define PARLY_DEVICE_CHECKS 0
#endif

namespace device {

// Whether views check every access against their bound range.
inline constexpr bool kAccessChecks = PARLY_DEVICE_CHECKS != 0;

// A three-dimensional count or position; unspecified dimensions are 1 (counts) so Size3{n} is a
// one-dimensional size.
struct Size3 {
  std::uint64_t x = 1;
  std::uint64_t y = 1;
  std::uint64_t z = 1;
  constexpr std::uint64_t volume() const { return x * y * z; }
  friend constexpr bool operator==(const Size3&, const Size3&) = default;
};

// Linear threadgroup indices [begin, end), x varying fastest, then y, then z.
struct GroupRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

namespace detail {

// Collects the first failure of a dispatch; shared by every worker running the dispatch.
class FailureSink {
 public:
  virtual ~FailureSink() = default;
  virtual void fail(std::string message) = 0;
  virtual bool failed() const = 0;
};

// Reports an access outside a view and hands back harmless memory of at least `count` elements
// of `element_size` bytes, so the kernel can carry on without touching anything out of range.
void* out_of_range(FailureSink* sink, std::string_view kernel, std::uint32_t index, bool threadgroup,
                   std::uint64_t offset, std::uint64_t count, std::uint64_t size, std::size_t element_size);

// Reports a view reinterpreted as elements its start is not aligned for.
void misaligned_view(FailureSink* sink, std::string_view kernel, std::uint32_t index, bool threadgroup,
                     std::size_t alignment);

// Per-thread memory of kStandInBytes that stands behind views of faulty bindings and accesses out
// of range, so that even without per-access checks a kernel touching a faulty view near its start
// stays in memory of its own. Its contents are whatever earlier faults left there.
inline constexpr std::size_t kStandInBytes = 64 * 1024;
void* stand_in_memory();

// One argument-table entry as resolved for execution.
struct ResolvedBinding {
  enum class Kind : std::uint8_t { unset, buffer, bytes };
  Kind kind = Kind::unset;
  std::byte* data = nullptr;        // buffer contents + offset, or the copied bytes
  std::uint64_t length = 0;         // bytes reachable from data
  std::uint64_t offset = 0;         // byte offset into the bound buffer (for messages)
  std::uint64_t buffer_length = 0;  // the bound buffer's own length (for messages)
};

}  // namespace detail

// A typed window on a binding or on threadgroup memory. Indexing is checked when access checks
// are built in: an access outside the window fails the command buffer and reads or writes
// scratch memory instead of memory outside the binding.
template <class T>
class View {
  static_assert(std::is_trivially_copyable_v<T>, "views hold plain data");

 public:
  View() = default;
  View(T* data, std::uint64_t size, detail::FailureSink* sink, std::string_view kernel, std::uint32_t index,
       bool threadgroup)
      : data_(data), size_(size), sink_(sink), kernel_(kernel), index_(index), threadgroup_(threadgroup) {}

  // Elements in the window.
  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](std::uint64_t i) const {
    if constexpr (kAccessChecks) {
      if (i >= size_) [[unlikely]] {
        return *static_cast<T*>(detail::out_of_range(sink_, kernel_, index_, threadgroup_, i, 1, size_, sizeof(T)));
      }
    }
    return data_[i];
  }

  // Pointer to elements [offset, offset + count), for vector loads and stores. Checked as one
  // range; out of range yields scratch memory of `count` elements.
  T* range(std::uint64_t offset, std::uint64_t count) const {
    if constexpr (kAccessChecks) {
      if (offset > size_ || count > size_ - offset) [[unlikely]] {
        return static_cast<T*>(
            detail::out_of_range(sink_, kernel_, index_, threadgroup_, offset, count, size_, sizeof(T)));
      }
    }
    return data_ + offset;
  }

  // The window starting `offset` elements in (an empty window when offset is past the end).
  View subview(std::uint64_t offset) const {
    if (offset >= size_) return View(data_ + size_, 0, sink_, kernel_, index_, threadgroup_);
    return View(data_ + offset, size_ - offset, sink_, kernel_, index_, threadgroup_);
  }

  // Reinterprets the same bytes as another element type (packed words read as bytes, say). A
  // start not aligned for U fails the dispatch and gives an empty view.
  template <class U>
  View<U> as() const {
    if (reinterpret_cast<std::uintptr_t>(data_) % alignof(U) != 0) {
      detail::misaligned_view(sink_, kernel_, index_, threadgroup_, alignof(U));
      return View<U>(static_cast<U*>(detail::stand_in_memory()), 0, sink_, kernel_, index_, threadgroup_);
    }
    return View<U>(reinterpret_cast<U*>(data_), size_ * sizeof(T) / sizeof(U), sink_, kernel_, index_, threadgroup_);
  }

 private:
  T* data_ = nullptr;
  std::uint64_t size_ = 0;
  detail::FailureSink* sink_ = nullptr;
  std::string_view kernel_;
  std::uint32_t index_ = 0;
  bool threadgroup_ = false;
};

// The kernel's handle on one dispatch. Valid only during the call it is passed to.
class Dispatch {
 public:
  Dispatch(std::string_view kernel, const detail::ResolvedBinding* bindings, std::uint32_t binding_count,
           std::byte* const* threadgroup_memory, const std::uint64_t* threadgroup_lengths,
           std::uint32_t threadgroup_count, Size3 groups, Size3 threads_per_group, Size3 threads_per_grid,
           detail::FailureSink* sink, std::uint64_t serial = 0)
      : kernel_(kernel),
        bindings_(bindings),
        binding_count_(binding_count),
        threadgroup_memory_(threadgroup_memory),
        threadgroup_lengths_(threadgroup_lengths),
        threadgroup_count_(threadgroup_count),
        groups_(groups),
        threads_per_group_(threads_per_group),
        threads_per_grid_(threads_per_grid),
        sink_(sink),
        serial_(serial) {}

  std::string_view kernel_name() const { return kernel_; }

  // A number that no other dispatch of the process shares (0: none given). Every run of
  // threadgroups of one dispatch sees the same inputs, so a kernel may key per-thread work
  // derived from its inputs alone (a widened input vector, say) on it and skip redoing that work
  // for the next run of the same dispatch on the same thread.
  std::uint64_t serial() const { return serial_; }

  // Threadgroups in the grid, threads per threadgroup, and threads in the whole grid. For a
  // dispatch given in threads the grid may end in partial threadgroups.
  Size3 threadgroups() const { return groups_; }
  Size3 threads_per_threadgroup() const { return threads_per_group_; }
  Size3 threads_per_grid() const { return threads_per_grid_; }

  // Position of the threadgroup with the given linear index.
  Size3 threadgroup_position(std::uint64_t linear) const {
    Size3 p;
    p.x = linear % groups_.x;
    linear /= groups_.x;
    p.y = linear % groups_.y;
    p.z = linear / groups_.y;
    return p;
  }

  // Threads of the given threadgroup that exist in the grid (fewer than threads_per_threadgroup
  // only at the far edge of a dispatch given in threads).
  Size3 threads_in_threadgroup(Size3 group) const {
    auto clip = [](std::uint64_t pos, std::uint64_t per, std::uint64_t total) -> std::uint64_t {
      const std::uint64_t first = pos * per;
      if (first >= total) return 0;
      return total - first < per ? total - first : per;
    };
    return {clip(group.x, threads_per_group_.x, threads_per_grid_.x),
            clip(group.y, threads_per_group_.y, threads_per_grid_.y),
            clip(group.z, threads_per_group_.z, threads_per_grid_.z)};
  }

  // The binding at `index` seen as elements of T, from its offset to the end of the buffer (or
  // the bytes given to set_bytes). An unset index, an offset past the buffer's end or a
  // misaligned start fail the dispatch and give an empty view.
  template <class T>
  View<T> buffer(std::uint32_t index) const {
    using Plain = std::remove_const_t<T>;
    if (index >= binding_count_ || bindings_[index].kind == detail::ResolvedBinding::Kind::unset) {
      binding_problem(index, "is not set");
      return faulty<T>(index, false);
    }
    const detail::ResolvedBinding& b = bindings_[index];
    if (b.offset > b.buffer_length) {
      binding_problem(index, "has offset " + std::to_string(b.offset) + " past the buffer's " +
                                 std::to_string(b.buffer_length) + " bytes");
      return faulty<T>(index, false);
    }
    if (reinterpret_cast<std::uintptr_t>(b.data) % alignof(Plain) != 0) {
      binding_problem(index, "at byte offset " + std::to_string(b.offset) + " is not aligned for " +
                                 std::to_string(alignof(Plain)) + "-byte elements");
      return faulty<T>(index, false);
    }
    return View<T>(reinterpret_cast<T*>(b.data), b.length / sizeof(Plain), sink_, kernel_, index, false);
  }

  // A small value given with set_bytes (or the first element of a bound buffer). Fewer bytes
  // than T needs fail the dispatch and give T{}.
  template <class T>
  T constant(std::uint32_t index) const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (index >= binding_count_ || bindings_[index].kind == detail::ResolvedBinding::Kind::unset) {
      binding_problem(index, "is not set");
      return T{};
    }
    const detail::ResolvedBinding& b = bindings_[index];
    if (b.offset > b.buffer_length || b.length < sizeof(T)) {
      detail::out_of_range(sink_, kernel_, index, false, 0, 1, b.offset > b.buffer_length ? 0 : b.length / sizeof(T),
                           sizeof(T));
      return T{};
    }
    T value;
    std::memcpy(&value, b.data, sizeof(T));
    return value;
  }

  // Threadgroup memory at `index`, private to the threadgroup being run. Its contents are
  // undefined when a threadgroup (or run of threadgroups) starts.
  template <class T>
  View<T> threadgroup_memory(std::uint32_t index) const {
    if (index >= threadgroup_count_) return faulty<T>(index, true);
    return View<T>(reinterpret_cast<T*>(threadgroup_memory_[index]), threadgroup_lengths_[index] / sizeof(T), sink_,
                   kernel_, index, true);
  }

  // Fails the command buffer with "<kernel>: <message>"; the first failure of a dispatch wins.
  void fail(std::string_view message) const;
  // True once this dispatch has failed; long-running kernels may stop early.
  bool failed() const { return sink_->failed(); }

 private:
  void binding_problem(std::uint32_t index, const std::string& what) const;
  template <class T>
  View<T> faulty(std::uint32_t index, bool threadgroup) const {
    return View<T>(static_cast<T*>(detail::stand_in_memory()), 0, sink_, kernel_, index, threadgroup);
  }

  std::string_view kernel_;
  const detail::ResolvedBinding* bindings_;
  std::uint32_t binding_count_;
  std::byte* const* threadgroup_memory_;
  const std::uint64_t* threadgroup_lengths_;
  std::uint32_t threadgroup_count_;
  Size3 groups_;
  Size3 threads_per_group_;
  Size3 threads_per_grid_;
  detail::FailureSink* sink_;
  std::uint64_t serial_;
};

// A kernel called once per threadgroup, with the threadgroup's position.
using ThreadgroupFunction = std::function<void(const Dispatch&, Size3 threadgroup)>;
// A kernel called once per run of consecutive threadgroups, so per-dispatch work (resolving
// views and constants) is done once per run rather than once per threadgroup.
using RangeFunction = std::function<void(const Dispatch&, GroupRange groups)>;

struct KernelOptions {
  // Largest threads per threadgroup a dispatch may ask for (the pipeline's maximum).
  std::uint32_t max_threads_per_threadgroup = 1024;
  // Lower bound on the threads handed to one task when a dispatch is split across cores: light
  // element-wise kernels raise it so small grids run on one core instead of paying for a split.
  std::uint64_t min_threads_per_task = 1;
};

// Registers a kernel under a library and kernel name. A second registration of the same pair, an
// empty name or an empty function is refused (an earlier registration stays).
std::expected<void, Error> register_kernel(std::string_view library, std::string_view kernel, ThreadgroupFunction fn,
                                           KernelOptions options = {});
std::expected<void, Error> register_range_kernel(std::string_view library, std::string_view kernel, RangeFunction fn,
                                                 KernelOptions options = {});

// Registers at static-initialisation time: `static device::KernelRegistration r{lib, name, fn};`.
// A duplicate name stops the process with a message, since it can only be a build mistake. Note
// that the linker keeps a static library's object file only when something references it, so
// kernel files that register this way need a symbol that the code using them calls.
struct KernelRegistration {
  KernelRegistration(std::string_view library, std::string_view kernel, ThreadgroupFunction fn,
                     KernelOptions options = {});
  KernelRegistration(std::string_view library, std::string_view kernel, RangeFunction fn, KernelOptions options = {});
};

}  // namespace device
