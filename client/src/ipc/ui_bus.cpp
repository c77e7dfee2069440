// The UI event bus: queue, publishers, the process-wide publisher slot and the bus thread.
#include "ipc/ui_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ui_ipc {
namespace fs = std::filesystem;
using parly::common::FileDescriptor;

namespace {

constexpr int kQueueWaitMs = 40;
constexpr int kReaderSendTimeoutMs = 10;
constexpr std::chrono::milliseconds kAcceptPause{200};
constexpr std::chrono::seconds kShortageLogQuiet{10};

std::string os_message(int err) {
  const std::error_code ec(err, std::generic_category());
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Sends the whole line or reports failure; a full buffer that stays full past the reader's send
// time-out, a closed peer and every other error all count as failure.
bool send_line(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      const int ready = ::poll(&p, 1, kReaderSendTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
      continue;
    }
    line.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Only readers running as this user may follow the bus: the lines carry transcripts.
bool peer_is_this_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Out of descriptors (or kernel memory) the waiting connection stays queued and the listener
// stays readable: accepting pauses for a moment instead of spinning. A shortage is logged once:
// again only after ten seconds without one.
bool is_resource_shortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

struct AcceptState {
  std::chrono::steady_clock::time_point paused_until{};
  std::optional<std::chrono::steady_clock::time_point> last_shortage;
  bool paused(std::chrono::steady_clock::time_point now) const { return now < paused_until; }
};

void accept_waiting_readers(int listener, std::vector<FileDescriptor>& readers, AcceptState& state) {
  if (state.paused(std::chrono::steady_clock::now())) return;
  for (;;) {
    FileDescriptor reader(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!reader.valid()) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (is_resource_shortage(err)) {
        const auto now = std::chrono::steady_clock::now();
        state.paused_until = now + kAcceptPause;
        if (!state.last_shortage || now - *state.last_shortage > kShortageLogQuiet) {
          std::cerr << fmt::format("parly daemon ui socket: accepting paused: {}", os_message(err)) << '\n'
                    << std::flush;
        }
        state.last_shortage = now;
      }
      return;  // nobody waiting, or a failure the next round retries
    }
    if (!peer_is_this_user(reader.get())) continue;  // closed on leaving scope
    readers.push_back(std::move(reader));
  }
}

// A reader never sends anything the bus needs: what it sends is read and dropped. It is dropped
// itself once it has closed (or reset) its end.
bool reader_still_open(int fd) {
  char scratch[512];
  for (int round = 0; round < 8; ++round) {
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (got > 0) continue;
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

void write_to_readers(std::vector<FileDescriptor>& readers, std::string_view line) {
  std::size_t i = 0;
  while (i < readers.size()) {
    if (send_line(readers[i].get(), line)) {
      ++i;
      continue;
    }
    // The last reader takes the failed one's place and is written next.
    readers[i] = std::move(readers.back());
    readers.pop_back();
  }
}

std::mutex& global_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<UiEventPublisher>& global_slot() {
  static std::optional<UiEventPublisher> slot;
  return slot;
}

}  // namespace

std::optional<std::string> envelope_line(const UiEventEnvelope& envelope) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["v"] = envelope.v;
  object["seq"] = envelope.seq;
  object["at_ms"] = envelope.at_ms;
  object["type"] = envelope.type;
  object["payload"] = envelope.payload;
  try {
    std::string line = object.dump();
    line.push_back('\n');
    return line;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::uint64_t epoch_millis(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// --- queue ---

std::expected<std::shared_ptr<UiEventQueue>, Error> UiEventQueue::create() {
  FileDescriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return std::unexpected(Error("failed creating UI event queue", os_message(errno)));
  return std::shared_ptr<UiEventQueue>(new UiEventQueue(std::move(wake)));
}

void UiEventQueue::wake() {
  const std::uint64_t one = 1;
  // A full counter (impossible in practice) still leaves the descriptor readable.
  (void)!::write(wake_.get(), &one, sizeof one);
}

bool UiEventQueue::push(UiBusMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (!receiver_open_) return false;
    items_.push_back(std::move(message));
  }
  wake();
  return true;
}

std::optional<UiBusMessage> UiEventQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  UiBusMessage front = std::move(items_.front());
  items_.pop_front();
  return front;
}

void UiEventQueue::drain_wake() {
  std::uint64_t count = 0;
  (void)!::read(wake_.get(), &count, sizeof count);
}

void UiEventQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_open_ = false;
  items_.clear();
}

void UiEventQueue::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void UiEventQueue::drop_sender() {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    last = --senders_ == 0;
  }
  if (last) wake();
}

bool UiEventQueue::senders_gone() const {
  std::lock_guard lock(mutex_);
  return senders_ == 0;
}

// --- publisher ---

UiEventPublisher::UiEventPublisher(std::shared_ptr<UiEventQueue> queue,
                                   std::shared_ptr<std::atomic<std::uint64_t>> counter)
    : end_(std::make_shared<SendingEnd>(std::move(queue))), counter_(std::move(counter)) {}

void UiEventPublisher::publish(std::string_view type, nlohmann::ordered_json payload) const {
  UiEventEnvelope envelope;
  envelope.seq = counter_->fetch_add(1, std::memory_order_relaxed) + 1;
  envelope.at_ms = epoch_millis(std::chrono::system_clock::now());
  envelope.type = std::string(type);
  envelope.payload = std::move(payload);
  (void)end_->queue->push(UiBusMessage{std::move(envelope)});
}

bool UiEventPublisher::send_stop() const {
  return end_->queue->push(UiBusMessage{});
}

// --- runtime ---

UiEventRuntime::UiEventRuntime(UiEventPublisher publisher, UiEventPublisher stop_sender,
                               std::unique_ptr<std::thread> thread)
    : publisher_(std::move(publisher)), stop_sender_(std::move(stop_sender)), thread_(std::move(thread)) {}

std::expected<UiEventRuntime, Error> UiEventRuntime::start(fs::path socket_path) {
  const std::string shown = socket_path.string();
  const auto bind_failed = [&](int err) {
    return std::unexpected(Error(fmt::format("failed binding UI socket at {}", shown), os_message(err)));
  };
  std::error_code ignored;
  fs::remove(socket_path, ignored);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (shown.size() >= sizeof address.sun_path) return bind_failed(ENAMETOOLONG);
  std::memcpy(address.sun_path, shown.c_str(), shown.size() + 1);

  FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return bind_failed(errno);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return bind_failed(errno);
  }
  // The file gets whatever the umask leaves; only this user may connect. Readers that connected
  // in the moment before are refused by their credentials.
  if (::chmod(socket_path.c_str(), 0600) != 0) {
    const int err = errno;
    fs::remove(socket_path, ignored);
    return bind_failed(err);
  }
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    const int err = errno;
    fs::remove(socket_path, ignored);
    return bind_failed(err);
  }
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    fs::remove(socket_path, ignored);
    return std::unexpected(Error("failed setting UI socket listener nonblocking", os_message(err)));
  }

  auto queue = UiEventQueue::create();
  if (!queue) {
    fs::remove(socket_path, ignored);
    return std::unexpected(std::move(queue).error());
  }
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  UiEventPublisher publisher(*queue, counter);
  UiEventPublisher stop_sender(*queue, counter);
  std::unique_ptr<std::thread> thread;
  try {
    thread = std::make_unique<std::thread>(
        [](FileDescriptor fd, std::shared_ptr<UiEventQueue> receiver, fs::path path) {
          // A failure inside the bus ends the bus, never the daemon.
          try {
            run_event_bus(std::move(fd), receiver, path);
          } catch (...) {
            std::error_code ignored;
            fs::remove(path, ignored);
            receiver->close_receiver();
          }
        },
        std::move(listener), *queue, socket_path);
  } catch (const std::system_error& e) {
    fs::remove(socket_path, ignored);
    return std::unexpected(Error("failed starting UI event bus thread", e.what()));
  }
  return UiEventRuntime(std::move(publisher), std::move(stop_sender), std::move(thread));
}

// A moved-from runtime holds nothing, so its destruction stops nothing.
UiEventRuntime::UiEventRuntime(UiEventRuntime&& other) noexcept
    : publisher_(std::exchange(other.publisher_, std::nullopt)),
      stop_sender_(std::exchange(other.stop_sender_, std::nullopt)),
      thread_(std::move(other.thread_)) {}

UiEventRuntime& UiEventRuntime::operator=(UiEventRuntime&& other) noexcept {
  if (this != &other) {
    shutdown();
    publisher_ = std::exchange(other.publisher_, std::nullopt);
    stop_sender_ = std::exchange(other.stop_sender_, std::nullopt);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

UiEventRuntime::~UiEventRuntime() {
  shutdown();
}

UiEventPublisher UiEventRuntime::publisher() const {
  return *publisher_;
}

void UiEventRuntime::shutdown() {
  if (stop_sender_) (void)stop_sender_->send_stop();
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
}

// --- global publisher ---

void install_global_publisher(UiEventPublisher publisher) {
  std::lock_guard lock(global_mutex());
  global_slot() = std::move(publisher);
}

void clear_global_publisher() {
  std::optional<UiEventPublisher> dropped;
  std::lock_guard lock(global_mutex());
  dropped.swap(global_slot());
}

void emit_event(std::string_view type, nlohmann::ordered_json payload) {
  std::optional<UiEventPublisher> publisher;
  {
    std::lock_guard lock(global_mutex());
    publisher = global_slot();
  }
  if (publisher) publisher->publish(type, std::move(payload));
}

// --- bus thread ---

void run_event_bus(FileDescriptor listener, std::shared_ptr<UiEventQueue> receiver, fs::path socket_path) {
  std::vector<FileDescriptor> readers;
  std::vector<pollfd> fds;
  AcceptState accepting;
  bool stopping = false;
  while (!stopping) {
    accept_waiting_readers(listener.get(), readers, accepting);
    // The listener is left out of the poll while accepting is paused, and the readers are in it
    // so that one that closes is dropped at once (and frees its descriptor for the next).
    const auto now = std::chrono::steady_clock::now();
    const bool paused = accepting.paused(now);
    int wait_ms = kQueueWaitMs;
    if (paused) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(accepting.paused_until - now).count();
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 1, kQueueWaitMs));
    }
    fds.clear();
    fds.push_back({paused ? -1 : listener.get(), POLLIN, 0});
    fds.push_back({receiver->wake_fd(), POLLIN, 0});
    for (const auto& reader : readers) fds.push_back({reader.get(), POLLIN | POLLRDHUP, 0});
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno != EINTR) {
      // Polling itself broke: fall back to a plain wait so the loop does not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(kQueueWaitMs));
    }
    if (ready > 0) {
      // Back to front, so that a dropped reader's place is taken by one already looked at.
      bool freed = false;
      for (std::size_t i = readers.size(); i-- > 0;) {
        const short events = fds[i + 2].revents;
        if (events == 0) continue;
        if ((events & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) != 0 || !reader_still_open(readers[i].get())) {
          readers[i] = std::move(readers.back());
          readers.pop_back();
          freed = true;
        }
      }
      if (freed) accepting.paused_until = {};
    }
    if (fds[1].revents & POLLIN) receiver->drain_wake();
    // Once every sender is gone nothing new can arrive: what is queued now is the last of it.
    const bool last_round = receiver->senders_gone();
    while (auto message = receiver->try_pop()) {
      if (!message->envelope) {
        stopping = true;
        break;
      }
      // A reader that connected before this event was published is in the backlog by now, so it
      // is accepted before the line goes out and never misses it.
      accept_waiting_readers(listener.get(), readers, accepting);
      if (const auto line = envelope_line(*message->envelope)) write_to_readers(readers, *line);
    }
    if (last_round) stopping = true;
  }
  std::error_code ignored;
  fs::remove(socket_path, ignored);
  readers.clear();
  receiver->close_receiver();
  listener.close();
}

}  // namespace ui_ipc
