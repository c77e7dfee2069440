// Command queues, command buffers and compute encoders: encoding records each dispatch with a
// snapshot of the encoder's bindings; a queue's worker thread runs committed buffers in order and
// splits every dispatch's threadgroups across the thread pool.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>

#include "device/internal.h"
#include "kernels/thread_pool.h"

namespace device {
namespace detail {
namespace {

// An argument-table entry as the encoder holds it.
struct Slot {
  ResolvedBinding::Kind kind = ResolvedBinding::Kind::unset;
  std::shared_ptr<BufferStorage> buffer;  // keeps the buffer alive until the dispatch has run
  std::uint64_t offset = 0;               // into the buffer, or into the command buffer's bytes
  std::uint64_t length = 0;               // copied bytes
};

struct DispatchCommand {
  std::shared_ptr<const KernelEntry> kernel;
  std::vector<Slot> slots;
  std::vector<std::uint64_t> threadgroup_lengths;
  Size3 groups;
  Size3 threads_per_group;
  Size3 threads_per_grid;
};
struct WaitCommand {
  std::shared_ptr<EventState> event;
  std::uint64_t value;
};
struct SignalCommand {
  std::shared_ptr<EventState> event;
  std::uint64_t value;
};
// Misuse found while encoding; fails the buffer when execution gets here.
struct FailCommand {
  std::string message;
};
using Command = std::variant<DispatchCommand, WaitCommand, SignalCommand, FailCommand>;

// Room for the copies made by set_bytes; kept 16-byte aligned so any scalar or small vector
// constant can be read in place.
constexpr std::size_t kBytesAlignment = 16;

}  // namespace

struct QueueCore {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<CommandBufferState>> pending;
  bool closing = false;
  // Bumped (under the mutex) whenever the worker may have something new to do; the worker polls
  // it for a short while before it sleeps, so back-to-back command buffers skip the sleep and
  // wake-up of a condition variable.
  std::atomic<std::uint64_t> changes{0};
};

struct QueueOwner {
  std::shared_ptr<QueueCore> core;
  std::thread worker;
  ~QueueOwner();
};

struct CommandBufferState {
  std::shared_ptr<QueueOwner> queue;  // a command buffer keeps its queue alive

  mutable std::mutex mutex;
  std::condition_variable done;
  CommandBufferStatus status = CommandBufferStatus::not_enqueued;
  std::string error;
  const void* open_encoder = nullptr;  // identity of the encoder currently open
  std::vector<Command> commands;
  std::vector<std::byte> bytes;
  std::vector<CommandBuffer::CompletedHandler> handlers;

  // Set with the final status, for waiters that poll before they block.
  std::atomic<bool> finished{false};

  // Guarded by the queue's mutex.
  bool runnable = false;   // committed, or given up, so the worker may take it
  bool abandoned = false;  // enqueued and dropped without commit

  bool encodable() const {
    return status == CommandBufferStatus::not_enqueued || status == CommandBufferStatus::enqueued;
  }
};

struct CommandBufferHandle {
  std::shared_ptr<CommandBufferState> state;
  ~CommandBufferHandle();
};

namespace {

class Sink final : public FailureSink {
 public:
  void fail(std::string message) override {
    std::lock_guard lock(mutex_);
    if (!failed_.load(std::memory_order_relaxed)) {
      message_ = std::move(message);
      failed_.store(true, std::memory_order_release);
    }
  }
  bool failed() const override { return failed_.load(std::memory_order_acquire); }
  std::string message() const {
    std::lock_guard lock(mutex_);
    return message_;
  }

 private:
  std::atomic<bool> failed_{false};
  mutable std::mutex mutex_;
  std::string message_;
};

bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

bool volume(Size3 s, std::uint64_t& out) {
  std::uint64_t xy = 0;
  return multiply(s.x, s.y, xy) && multiply(xy, s.z, out);
}

std::string size_text(Size3 s) {
  return std::to_string(s.x) + "x" + std::to_string(s.y) + "x" + std::to_string(s.z);
}

// Per-thread threadgroup memory, reused from run to run.
struct ThreadgroupArena {
  std::vector<std::byte> storage;
  std::vector<std::byte*> pointers;
};
thread_local ThreadgroupArena t_arena;

constexpr std::size_t kThreadgroupAlignment = 64;

// Stand-in memory for out-of-range accesses too large for the shared block (see out_of_range).
thread_local std::vector<std::vector<std::byte>> t_large_stand_ins;

std::uint64_t aligned_up(std::uint64_t n, std::uint64_t a) {
  return (n + a - 1) / a * a;
}

// Runs one dispatch; false with `error` set when it failed.
bool run_dispatch(const DispatchCommand& cmd, std::vector<std::byte>& bytes, std::string& error) {
  const KernelEntry& kernel = *cmd.kernel;
  if (take_injected_fault(kernel.name, error)) return false;

  const Size3 tpg = cmd.threads_per_group;
  std::uint64_t threads_per_group = 0;
  if (tpg.x == 0 || tpg.y == 0 || tpg.z == 0 || !volume(tpg, threads_per_group)) {
    error = kernel.name + ": invalid threadgroup size " + size_text(tpg);
    return false;
  }
  if (threads_per_group > kernel.options.max_threads_per_threadgroup) {
    error = kernel.name + ": " + std::to_string(threads_per_group) +
            " threads per threadgroup exceed the kernel's maximum of " +
            std::to_string(kernel.options.max_threads_per_threadgroup);
    return false;
  }
  std::uint64_t threadgroup_total = 0;
  for (std::uint64_t length : cmd.threadgroup_lengths) {
    threadgroup_total += aligned_up(std::min<std::uint64_t>(length, UINT64_MAX / 2), kThreadgroupAlignment);
    if (threadgroup_total > system_default_device().max_threadgroup_memory_length()) {
      error = kernel.name + ": threadgroup memory of more than " +
              std::to_string(system_default_device().max_threadgroup_memory_length()) + " bytes requested";
      return false;
    }
  }
  std::uint64_t group_count = 0;
  if (!volume(cmd.groups, group_count)) {
    error = kernel.name + ": invalid grid " + size_text(cmd.groups);
    return false;
  }
  if (group_count == 0) return true;

  std::vector<ResolvedBinding> resolved(cmd.slots.size());
  for (std::size_t i = 0; i < cmd.slots.size(); ++i) {
    const Slot& slot = cmd.slots[i];
    ResolvedBinding& r = resolved[i];
    r.kind = slot.kind;
    if (slot.kind == ResolvedBinding::Kind::buffer) {
      auto* base = static_cast<std::byte*>(slot.buffer->data);
      r.buffer_length = slot.buffer->length;
      r.offset = slot.offset;
      r.data = slot.offset <= r.buffer_length ? base + slot.offset : base;
      r.length = slot.offset <= r.buffer_length ? r.buffer_length - slot.offset : 0;
    } else if (slot.kind == ResolvedBinding::Kind::bytes) {
      r.data = bytes.data() + slot.offset;
      r.length = slot.length;
      r.buffer_length = slot.length;
    }
  }

  const std::uint32_t tg_count = static_cast<std::uint32_t>(cmd.threadgroup_lengths.size());
  static std::atomic<std::uint64_t> last_serial{0};
  const std::uint64_t serial = last_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  Sink sink;
  auto run = [&](std::size_t begin, std::size_t end) {
    ThreadgroupArena& arena = t_arena;
    t_large_stand_ins.clear();
    arena.pointers.assign(tg_count, nullptr);
    if (tg_count > 0) {
      if (arena.storage.size() < threadgroup_total + kThreadgroupAlignment) {
        arena.storage.resize(threadgroup_total + kThreadgroupAlignment);
      }
      auto address = reinterpret_cast<std::uintptr_t>(arena.storage.data());
      std::byte* cursor = arena.storage.data() + (aligned_up(address, kThreadgroupAlignment) - address);
      for (std::uint32_t i = 0; i < tg_count; ++i) {
        arena.pointers[i] = cursor;
        cursor += aligned_up(cmd.threadgroup_lengths[i], kThreadgroupAlignment);
      }
      // Threadgroup memory starts undefined; in checked builds make that visible (all bits set
      // reads as NaN or -1) rather than leaving what the previous threadgroup wrote.
      if constexpr (kAccessChecks) {
        std::memset(arena.pointers[0], 0xff, threadgroup_total);
      }
    }
    Dispatch d(kernel.name, resolved.data(), static_cast<std::uint32_t>(resolved.size()), arena.pointers.data(),
               cmd.threadgroup_lengths.data(), tg_count, cmd.groups, cmd.threads_per_group, cmd.threads_per_grid, &sink,
               serial);
    try {
      kernel.run(d, GroupRange{begin, end});
    } catch (const std::exception& e) {
      sink.fail(kernel.name + ": " + e.what());
    } catch (...) {
      sink.fail(kernel.name + ": unknown exception");
    }
  };

  // The pool balances the cores; no task is lighter than the kernel asks for.
  const std::uint64_t min_groups = (kernel.options.min_threads_per_task + threads_per_group - 1) / threads_per_group;
  parly::mlxrt::kernels::parallel_for_range(group_count, std::max<std::uint64_t>(min_groups, 1), run);

  if (sink.failed()) {
    error = sink.message();
    return false;
  }
  return true;
}

void execute(CommandBufferState& cb) {
  std::vector<Command> commands;
  std::vector<std::byte> bytes;
  {
    std::lock_guard lock(cb.mutex);
    cb.status = CommandBufferStatus::scheduled;
    commands.swap(cb.commands);
    bytes.swap(cb.bytes);
  }
  bool failed = false;
  std::string error;
  for (const Command& command : commands) {
    if (const auto* d = std::get_if<DispatchCommand>(&command)) {
      if (!failed) failed = !run_dispatch(*d, bytes, error);
    } else if (const auto* w = std::get_if<WaitCommand>(&command)) {
      std::unique_lock lock(w->event->mutex);
      w->event->changed.wait(lock, [&] { return w->event->value >= w->value; });
    } else if (const auto* s = std::get_if<SignalCommand>(&command)) {
      {
        std::lock_guard lock(s->event->mutex);
        s->event->value = s->value;
      }
      s->event->changed.notify_all();
    } else if (const auto* f = std::get_if<FailCommand>(&command)) {
      if (!failed) {
        failed = true;
        error = f->message;
      }
    }
  }
  // Let go of the buffers and events the work held before anyone is told it finished.
  commands.clear();
  bytes.clear();

  const CommandBufferStatus final_status = failed ? CommandBufferStatus::error : CommandBufferStatus::completed;
  std::vector<CommandBuffer::CompletedHandler> handlers;
  {
    std::lock_guard lock(cb.mutex);
    handlers.swap(cb.handlers);
  }
  for (auto& handler : handlers) {
    try {
      handler(final_status, error);
    } catch (...) {
      // A handler's failure is its own; the command buffer's outcome stands.
    }
  }
  {
    std::lock_guard lock(cb.mutex);
    cb.status = final_status;
    cb.error = std::move(error);
    cb.finished.store(true, std::memory_order_release);
  }
  cb.done.notify_all();
}

// Polling before blocking: a decode step commits a command buffer and waits for it right away,
// and the next one follows within microseconds, so a short poll spares both threads a futex
// sleep and wake-up (tens of microseconds each, far more on a busy machine). Past the budget the
// thread blocks as before; after the first polls it yields its core between polls.
constexpr auto kPollBudget = std::chrono::microseconds(200);
constexpr unsigned kPurePolls = 256;

template <class Ready>
bool poll_for(Ready&& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kPollBudget;
  for (unsigned polls = 1;; ++polls) {
    if (ready()) return true;
    if (polls > kPurePolls) std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if ((polls & 31u) == 0 && std::chrono::steady_clock::now() > deadline) return false;
  }
}

void run_queue(const std::shared_ptr<QueueCore>& core) {
  auto ready = [&] {
    return (!core->pending.empty() && core->pending.front()->runnable) || (core->closing && core->pending.empty());
  };
  for (;;) {
    std::shared_ptr<CommandBufferState> cb;
    {
      std::unique_lock lock(core->mutex);
      if (!ready()) {
        // Poll for the next change before sleeping; the wait below re-checks under the lock, so
        // a change between the two is never missed.
        const std::uint64_t seen = core->changes.load(std::memory_order_relaxed);
        lock.unlock();
        poll_for([&] { return core->changes.load(std::memory_order_acquire) != seen; });
        lock.lock();
      }
      core->wake.wait(lock, ready);
      if (core->pending.empty()) return;
      cb = std::move(core->pending.front());
      core->pending.pop_front();
      if (cb->abandoned) continue;
    }
    execute(*cb);
    // This may be the last reference to the queue; its owner then lets this thread run out.
    cb.reset();
  }
}

// Commands are built in place: GCC 12 warns spuriously about moving them through a temporary.
template <class T, class... Args>
void append(CommandBufferState& cb, Args&&... args) {
  cb.commands.emplace_back(std::in_place_type<T>, std::forward<Args>(args)...);
}

void fail_at(CommandBufferState& cb, std::string message) {
  append<FailCommand>(cb, std::move(message));
}

}  // namespace

QueueOwner::~QueueOwner() {
  {
    std::lock_guard lock(core->mutex);
    core->closing = true;
    core->changes.fetch_add(1, std::memory_order_release);
  }
  core->wake.notify_all();
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id()) {
      // The last owner let go on the worker itself (a completion handler dropped the queue): a
      // thread cannot join itself. It ends once the work already queued is done, holding its own
      // reference to the core it reads.
      worker.detach();
    } else {
      worker.join();
    }
  }
}

CommandBufferHandle::~CommandBufferHandle() {
  bool give_up = false;
  {
    std::lock_guard lock(state->mutex);
    give_up = state->status == CommandBufferStatus::enqueued;
  }
  if (give_up) {
    QueueCore& core = *state->queue->core;
    {
      std::lock_guard lock(core.mutex);
      state->abandoned = true;
      state->runnable = true;
      core.changes.fetch_add(1, std::memory_order_release);
    }
    core.wake.notify_all();
  }
}

}  // namespace detail

// ---- encoder ----

struct ComputeEncoder::State {
  std::shared_ptr<detail::CommandBufferState> buffer;
  std::shared_ptr<const detail::KernelEntry> kernel;
  std::array<detail::Slot, kMaxBindings> slots;
  std::uint32_t slot_count = 0;
  std::array<std::uint64_t, kMaxBindings> threadgroup_lengths{};
  std::uint32_t threadgroup_count = 0;
};

namespace {

// Locks the command buffer for an encoding step. Returns false when the step must not record:
// after commit it is dropped; on an encoder that is no longer open it fails the buffer.
bool begin_step(ComputeEncoder::State* s, std::unique_lock<std::mutex>& lock) {
  if (!s) return false;
  lock = std::unique_lock(s->buffer->mutex);
  if (!s->buffer->encodable()) return false;
  if (s->buffer->open_encoder != s) {
    detail::fail_at(*s->buffer, "compute encoder used after end_encoding");
    return false;
  }
  return true;
}

void bad_index(ComputeEncoder::State* s, const char* what, std::uint32_t index) {
  detail::fail_at(*s->buffer, std::string(what) + " index " + std::to_string(index) + " is outside 0-" +
                                  std::to_string(ComputeEncoder::kMaxBindings - 1));
}

}  // namespace

void ComputeEncoder::set_kernel(const Kernel& kernel) {
  std::unique_lock<std::mutex> lock;
  if (!begin_step(state_.get(), lock)) return;
  state_->kernel = kernel.entry_;
}

void ComputeEncoder::set_buffer(const Buffer& buffer, std::size_t offset, std::uint32_t index) {
  std::unique_lock<std::mutex> lock;
  if (!begin_step(state_.get(), lock)) return;
  if (index >= kMaxBindings) return bad_index(state_.get(), "buffer", index);
  detail::Slot& slot = state_->slots[index];
  slot = detail::Slot{};
  if (buffer.storage_) {
    slot.kind = detail::ResolvedBinding::Kind::buffer;
    slot.buffer = buffer.storage_;
    slot.offset = offset;
  }
  state_->slot_count = std::max(state_->slot_count, index + 1);
}

void ComputeEncoder::set_bytes(const void* data, std::size_t length, std::uint32_t index) {
  std::unique_lock<std::mutex> lock;
  if (!begin_step(state_.get(), lock)) return;
  if (index >= kMaxBindings) return bad_index(state_.get(), "bytes", index);
  auto& bytes = state_->buffer->bytes;
  const std::size_t at =
      (bytes.size() + detail::kBytesAlignment - 1) / detail::kBytesAlignment * detail::kBytesAlignment;
  bytes.resize(at + length);
  if (length > 0) std::memcpy(bytes.data() + at, data, length);
  detail::Slot& slot = state_->slots[index];
  slot = detail::Slot{};
  slot.kind = detail::ResolvedBinding::Kind::bytes;
  slot.offset = at;
  slot.length = length;
  state_->slot_count = std::max(state_->slot_count, index + 1);
}

void ComputeEncoder::set_threadgroup_memory_length(std::size_t length, std::uint32_t index) {
  std::unique_lock<std::mutex> lock;
  if (!begin_step(state_.get(), lock)) return;
  if (index >= kMaxBindings) return bad_index(state_.get(), "threadgroup memory", index);
  state_->threadgroup_lengths[index] = length;
  state_->threadgroup_count = std::max(state_->threadgroup_count, index + 1);
}

namespace {

void record_dispatch(ComputeEncoder::State* s, Size3 groups, Size3 threads_per_group, Size3 threads_per_grid) {
  detail::DispatchCommand cmd;
  cmd.kernel = s->kernel;
  cmd.slots.assign(s->slots.begin(), s->slots.begin() + s->slot_count);
  cmd.threadgroup_lengths.assign(s->threadgroup_lengths.begin(), s->threadgroup_lengths.begin() + s->threadgroup_count);
  cmd.groups = groups;
  cmd.threads_per_group = threads_per_group;
  cmd.threads_per_grid = threads_per_grid;
  detail::append<detail::DispatchCommand>(*s->buffer, std::move(cmd));
}

}  // namespace

void ComputeEncoder::dispatch_threadgroups(Size3 groups, Size3 threads_per_group) {
  std::unique_lock<std::mutex> lock;
  if (!begin_step(state_.get(), lock)) return;
  if (!state_->kernel) {
    return detail::fail_at(*state_->buffer, "dispatch without a kernel set");
  }
  Size3 threads;
  if (!detail::multiply(groups.x, threads_per_group.x, threads.x) ||
      !detail::multiply(groups.y, threads_per_group.y, threads.y) ||
      !detail::multiply(groups.z, threads_per_group.z, threads.z)) {
    return detail::fail_at(*state_->buffer, state_->kernel->name + ": grid of " + detail::size_text(groups) +
                                                " threadgroups of " + detail::size_text(threads_per_group) +
                                                " threads is too large");
  }
  record_dispatch(state_.get(), groups, threads_per_group, threads);
}

void ComputeEncoder::dispatch_threads(Size3 threads, Size3 threads_per_group) {
  std::unique_lock<std::mutex> lock;
  if (!begin_step(state_.get(), lock)) return;
  if (!state_->kernel) {
    return detail::fail_at(*state_->buffer, "dispatch without a kernel set");
  }
  auto groups_for = [](std::uint64_t n, std::uint64_t per) -> std::uint64_t {
    return per == 0 ? 0 : n / per + (n % per != 0);
  };
  // A zero threadgroup size is refused when the dispatch runs; keep one group to get there.
  Size3 groups{groups_for(threads.x, threads_per_group.x), groups_for(threads.y, threads_per_group.y),
               groups_for(threads.z, threads_per_group.z)};
  if (threads_per_group.x == 0 || threads_per_group.y == 0 || threads_per_group.z == 0) {
    groups = Size3{1, 1, 1};
  }
  record_dispatch(state_.get(), groups, threads_per_group, threads);
}

void ComputeEncoder::end_encoding() {
  if (!state_) return;
  std::lock_guard lock(state_->buffer->mutex);
  // Ending twice does no harm to the work, so it is let pass.
  if (state_->buffer->open_encoder == state_.get()) state_->buffer->open_encoder = nullptr;
}

// ---- command buffer ----

std::expected<ComputeEncoder, Error> CommandBuffer::compute_encoder() {
  auto& cb = handle_->state;
  std::lock_guard lock(cb->mutex);
  if (!cb->encodable()) return std::unexpected(Error{"command buffer already committed"});
  if (cb->open_encoder != nullptr) {
    return std::unexpected(Error{"another encoder of the command buffer is still open"});
  }
  auto state = std::make_shared<ComputeEncoder::State>();
  state->buffer = cb;
  cb->open_encoder = state.get();
  return ComputeEncoder(std::move(state));
}

void CommandBuffer::encode_wait(const SharedEvent& event, std::uint64_t value) {
  auto& cb = handle_->state;
  std::lock_guard lock(cb->mutex);
  if (!cb->encodable() || !event.state_) return;
  detail::append<detail::WaitCommand>(*cb, event.state_, value);
}

void CommandBuffer::encode_signal(const SharedEvent& event, std::uint64_t value) {
  auto& cb = handle_->state;
  std::lock_guard lock(cb->mutex);
  if (!cb->encodable() || !event.state_) return;
  detail::append<detail::SignalCommand>(*cb, event.state_, value);
}

void CommandBuffer::add_completed_handler(CompletedHandler handler) {
  auto& cb = handle_->state;
  std::lock_guard lock(cb->mutex);
  if (!cb->encodable() || !handler) return;
  cb->handlers.push_back(std::move(handler));
}

void CommandBuffer::enqueue() {
  auto& cb = handle_->state;
  {
    std::lock_guard lock(cb->mutex);
    if (cb->status != CommandBufferStatus::not_enqueued) return;
    cb->status = CommandBufferStatus::enqueued;
  }
  detail::QueueCore& core = *cb->queue->core;
  std::lock_guard lock(core.mutex);
  core.pending.push_back(cb);
}

void CommandBuffer::commit() {
  auto& cb = handle_->state;
  bool was_enqueued = false;
  {
    std::lock_guard lock(cb->mutex);
    if (!cb->encodable()) return;
    was_enqueued = cb->status == CommandBufferStatus::enqueued;
    if (cb->open_encoder != nullptr) {
      detail::fail_at(*cb, "command buffer committed with an open encoder");
      cb->open_encoder = nullptr;
    }
    cb->status = CommandBufferStatus::committed;
  }
  detail::QueueCore& core = *cb->queue->core;
  {
    std::lock_guard lock(core.mutex);
    cb->runnable = true;
    if (!was_enqueued) core.pending.push_back(cb);
    core.changes.fetch_add(1, std::memory_order_release);
  }
  core.wake.notify_all();
}

void CommandBuffer::wait_until_completed() const {
  auto& cb = handle_->state;
  std::unique_lock lock(cb->mutex);
  if (cb->status == CommandBufferStatus::not_enqueued) return;
  if (!cb->finished.load(std::memory_order_acquire)) {
    lock.unlock();
    detail::poll_for([&] { return cb->finished.load(std::memory_order_acquire); });
    lock.lock();
  }
  cb->done.wait(
      lock, [&] { return cb->status == CommandBufferStatus::completed || cb->status == CommandBufferStatus::error; });
}

CommandBufferStatus CommandBuffer::status() const {
  std::lock_guard lock(handle_->state->mutex);
  return handle_->state->status;
}

std::string CommandBuffer::error() const {
  std::lock_guard lock(handle_->state->mutex);
  return handle_->state->status == CommandBufferStatus::error ? handle_->state->error : std::string();
}

// ---- queue ----

CommandBuffer CommandQueue::command_buffer() const {
  auto state = std::make_shared<detail::CommandBufferState>();
  state->queue = owner_;
  auto handle = std::make_shared<detail::CommandBufferHandle>();
  handle->state = std::move(state);
  return CommandBuffer(std::move(handle));
}

std::expected<CommandQueue, Error> Device::new_command_queue() const {
  auto owner = std::make_shared<detail::QueueOwner>();
  owner->core = std::make_shared<detail::QueueCore>();
  try {
    owner->worker = std::thread([core = owner->core] { detail::run_queue(core); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error{std::string("command queue worker could not start: ") + e.what()});
  }
  return CommandQueue(std::move(owner));
}

// ---- kernel-side reporting ----

namespace detail {

void misaligned_view(FailureSink* sink, std::string_view kernel, std::uint32_t index, bool threadgroup,
                     std::size_t alignment) {
  if (sink == nullptr || sink->failed()) return;
  sink->fail(std::string(kernel) + ": " + (threadgroup ? "threadgroup memory " : "binding ") + std::to_string(index) +
             " viewed as " + std::to_string(alignment) + "-byte aligned elements from a start that is not");
}

void* stand_in_memory() {
  // Allocated on a thread's first fault only, and kept: pointers into it never dangle.
  thread_local std::unique_ptr<std::byte[]> block;
  if (!block) block = std::make_unique<std::byte[]>(kStandInBytes);
  return block.get();
}

void* out_of_range(FailureSink* sink, std::string_view kernel, std::uint32_t index, bool threadgroup,
                   std::uint64_t offset, std::uint64_t count, std::uint64_t size, std::size_t element_size) {
  // Only the first failure is kept; later ones skip building a message (a kernel looping past
  // its range would otherwise build one per element).
  if (sink != nullptr && !sink->failed()) {
    const std::uint64_t end = offset > UINT64_MAX - count ? UINT64_MAX : offset + count;
    const std::string what = count == 1 ? "element " + std::to_string(offset)
                                        : "elements [" + std::to_string(offset) + ", " + std::to_string(end) + ")";
    sink->fail(std::string(kernel) + ": out-of-range access to " + (threadgroup ? "threadgroup memory " : "binding ") +
               std::to_string(index) + ": " + what + " of " + std::to_string(size) + " (" +
               std::to_string(element_size) + "-byte elements)");
  }
  // Stand-in memory for the kernel to use instead. Small requests share one per-thread block
  // that is never freed, so no pointer handed out earlier can dangle; larger ones get blocks of
  // their own that live until the thread's next run of a dispatch. An absurd count throws, which
  // ends the kernel; the failure is already recorded.
  std::uint64_t bytes = 0;
  if (!multiply(std::max<std::uint64_t>(count, 1), element_size, bytes) || bytes > (std::uint64_t{1} << 30)) {
    throw std::length_error("out-of-range access too large to stand in for");
  }
  if (bytes <= kStandInBytes) return stand_in_memory();
  t_large_stand_ins.emplace_back(bytes + 64);
  auto* data = t_large_stand_ins.back().data();
  auto address = reinterpret_cast<std::uintptr_t>(data);
  return data + (aligned_up(address, 64) - address);
}

}  // namespace detail

void Dispatch::fail(std::string_view message) const {
  sink_->fail(std::string(kernel_) + ": " + std::string(message));
}

void Dispatch::binding_problem(std::uint32_t index, const std::string& what) const {
  sink_->fail(std::string(kernel_) + ": binding " + std::to_string(index) + " " + what);
}

}  // namespace device
