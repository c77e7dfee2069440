// The CPU device that stands in for Metal: buffers, kernels looked up by library and name, command
// queues whose command buffers run compute dispatches in order on the runtime's thread pool, and
// shared events. Handles are cheap reference-counted copies; work in flight keeps what it uses alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device/error.h"
#include "device/kernel.h"

namespace device {

namespace detail {
struct BufferStorage;
struct EventState;
struct KernelEntry;
struct QueueOwner;
struct CommandBufferState;
struct CommandBufferHandle;
}  // namespace detail

// Command buffer states, numbered as Metal numbers them.
enum class CommandBufferStatus : int {
  not_enqueued = 0,
  enqueued = 1,
  committed = 2,
  scheduled = 3,
  completed = 4,
  error = 5,
};

// Device memory. Either allocated by the device (zeroed, 64-byte aligned) or laid over memory the
// caller owns without copying, with an optional deleter that runs when the last reference goes.
class Buffer {
 public:
  using Deleter = std::function<void(void* data, std::size_t length)>;

  Buffer() = default;

  void* contents() const;
  std::size_t length() const;
  explicit operator bool() const { return storage_ != nullptr; }
  friend bool operator==(const Buffer& a, const Buffer& b) { return a.storage_ == b.storage_; }

 private:
  friend class Device;
  friend class ComputeEncoder;
  explicit Buffer(std::shared_ptr<detail::BufferStorage> s) : storage_(std::move(s)) {}
  std::shared_ptr<detail::BufferStorage> storage_;
};

// A 64-bit counter shared by the host and command buffers. Command buffers wait for it to reach
// a value and set it when they get to a signal; the host may set and wait too.
class SharedEvent {
 public:
  SharedEvent() = default;

  std::uint64_t signaled_value() const;
  // Sets the value (from the host). Waiters for any value up to it wake.
  void set_signaled_value(std::uint64_t value) const;
  // Blocks until the value is at least `value`.
  void wait_until_signaled_value(std::uint64_t value) const;
  // As above with a limit; false when the limit passed first.
  bool wait_until_signaled_value(std::uint64_t value, std::chrono::milliseconds timeout) const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Device;
  friend class CommandBuffer;
  explicit SharedEvent(std::shared_ptr<detail::EventState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::EventState> state_;
};

// A compute kernel found in a library (what a Metal pipeline state is to the code that uses it).
class Kernel {
 public:
  Kernel() = default;

  const std::string& name() const;
  const std::string& library_name() const;
  std::uint32_t max_total_threads_per_threadgroup() const;
  // Lanes of a SIMD group as the kernels assume them.
  std::uint32_t thread_execution_width() const { return 32; }
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  friend class Library;
  friend class ComputeEncoder;
  explicit Kernel(std::shared_ptr<const detail::KernelEntry> e) : entry_(std::move(e)) {}
  std::shared_ptr<const detail::KernelEntry> entry_;
};

// A named set of kernels. Looking a library up stands in for compiling it: an unknown name fails
// the way a failed compile would.
class Library {
 public:
  Library() = default;

  const std::string& name() const { return name_; }
  std::expected<Kernel, Error> kernel(std::string_view name) const;
  // Kernel names in ascending order.
  std::vector<std::string> kernel_names() const;

 private:
  friend class Device;
  explicit Library(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

class CommandBuffer;

// Records compute work into a command buffer. Bindings (kernel, buffers, bytes, threadgroup memory
// lengths) persist across dispatches until changed, as on a Metal encoder. Misuse (a dispatch
// without a kernel, too many threads, an index out of the argument table, use after
// end_encoding) is recorded where it happens and fails the command buffer when it runs there.
class ComputeEncoder {
 public:
  // Indices of the argument table and of threadgroup memory run from 0 to kMaxBindings - 1.
  static constexpr std::uint32_t kMaxBindings = 31;

  ComputeEncoder() = default;

  void set_kernel(const Kernel& kernel);
  void set_buffer(const Buffer& buffer, std::size_t offset, std::uint32_t index);
  // Copies `length` bytes now; later changes to the source do not reach the dispatch.
  void set_bytes(const void* data, std::size_t length, std::uint32_t index);
  template <class T>
  void set_value(const T& value, std::uint32_t index) {
    static_assert(std::is_trivially_copyable_v<T>);
    set_bytes(&value, sizeof(T), index);
  }
  void set_threadgroup_memory_length(std::size_t length, std::uint32_t index);
  // `groups` threadgroups of `threads_per_group` threads.
  void dispatch_threadgroups(Size3 groups, Size3 threads_per_group);
  // Exactly `threads` threads in threadgroups of `threads_per_group`; the last threadgroup in a
  // dimension may be partial.
  void dispatch_threads(Size3 threads, Size3 threads_per_group);
  void end_encoding();

  struct State;  // the encoder's bindings; opaque outside the device layer

 private:
  friend class CommandBuffer;
  explicit ComputeEncoder(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// One unit of submitted work: encoders, event waits and signals, run in the order encoded.
// A failed dispatch ends the command buffer in status error with a text naming what failed; the
// remaining dispatches are skipped but its event waits and signals still happen in order, so
// nothing waiting on them hangs.
class CommandBuffer {
 public:
  using CompletedHandler = std::function<void(CommandBufferStatus, const std::string& error)>;

  CommandBuffer() = default;

  // Starts a compute encoder. Fails while another encoder of this buffer is open or after commit.
  std::expected<ComputeEncoder, Error> compute_encoder();
  // The command buffer waits here until the event reaches `value`.
  void encode_wait(const SharedEvent& event, std::uint64_t value);
  // Sets the event to `value` once the work encoded before this point has run.
  void encode_signal(const SharedEvent& event, std::uint64_t value);
  // Runs on the queue's worker after the buffer completed or failed.
  void add_completed_handler(CompletedHandler handler);

  // Reserves this buffer's place in its queue's order; commit releases it to run. A buffer
  // enqueued and dropped uncommitted gives its place up.
  void enqueue();
  // Submits the buffer. Committing with an encoder still open fails the buffer. A second commit
  // does nothing.
  void commit();
  // Blocks until the buffer completed or failed; returns at once if it was never committed.
  void wait_until_completed() const;

  CommandBufferStatus status() const;
  // Why the buffer failed; empty unless status() is error.
  std::string error() const;
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  friend class CommandQueue;
  friend class ComputeEncoder;
  explicit CommandBuffer(std::shared_ptr<detail::CommandBufferHandle> h) : handle_(std::move(h)) {}
  std::shared_ptr<detail::CommandBufferHandle> handle_;
};

// Runs committed command buffers one after another, in commit order, on a worker thread of its
// own; each dispatch is spread over the thread pool. A queue lives while it or a command buffer
// made from it is held, and finishes the work committed to it before it goes.
class CommandQueue {
 public:
  CommandQueue() = default;

  CommandBuffer command_buffer() const;
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  friend class Device;
  explicit CommandQueue(std::shared_ptr<detail::QueueOwner> o) : owner_(std::move(o)) {}
  std::shared_ptr<detail::QueueOwner> owner_;
};

// The device itself: the factory of everything above.
class Device {
 public:
  std::string_view name() const { return "Parly CPU device"; }

  // A zeroed buffer of `length` bytes; a length of 0 or a failed allocation is an error.
  std::expected<Buffer, Error> new_buffer(std::size_t length) const;
  // A buffer over `length` bytes at `data`, not copied; `deleter` (if any) runs when the last
  // reference goes. A null pointer or a length of 0 is an error (the deleter is not called then).
  std::expected<Buffer, Error> new_buffer_no_copy(void* data, std::size_t length, Buffer::Deleter deleter = {}) const;
  std::expected<CommandQueue, Error> new_command_queue() const;
  SharedEvent new_shared_event() const;
  std::expected<Library, Error> library(std::string_view name) const;

  std::uint32_t max_threads_per_threadgroup() const { return 1024; }
  // Largest total of threadgroup memory one dispatch may ask for. Far above a GPU's, since CPU
  // kernels keep whole score rows there; a dispatch above it fails instead of allocating.
  std::size_t max_threadgroup_memory_length() const { return std::size_t{64} << 20; }
};

// The process's device.
Device system_default_device();

namespace testing {

// Makes a dispatch fail with `message` as its command buffer's error text: the dispatch of
// `kernel` (any kernel when empty) that comes after `skip` matching ones, once. Removed when the
// guard goes (whether it fired or not).
class FaultInjection {
 public:
  FaultInjection(std::string kernel, std::uint64_t skip, std::string message);
  ~FaultInjection();
  FaultInjection(const FaultInjection&) = delete;
  FaultInjection& operator=(const FaultInjection&) = delete;
  bool fired() const;

 private:
  std::uint64_t id_;
};

}  // namespace testing

}  // namespace device
