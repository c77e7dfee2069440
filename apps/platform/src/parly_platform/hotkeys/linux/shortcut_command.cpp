/*
 * Carries a shortcut request from a short-lived process to the running one and turns it into
 * synthetic key events. sendShortcutCommand connects, writes one line and waits for one line back;
 * at the other end a ConnectionReader thread polls the listening socket, its connections and an
 * eventfd. A complete line crosses to the listener's thread as a queued call, where handleRequest
 * parses it, asks the resolver for events and replays them; the reply returns through a locked
 * queue and a wake of the eventfd. Registrations, listeners and the suspended flag have no lock,
 * so they must stay on the listener's thread.
 */
#include "parly_platform/hotkeys/linux/shortcut_command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "parly_platform/hotkeys/key_codes.h"

namespace parly::platform {

namespace {

// One limit for both directions: the reader applies it to requests and readLine to answers.
constexpr std::size_t kMaxLine = kShortcutRequestMaxBytes;
// Connections read at once; more wait in the listen queue.
constexpr std::size_t kMaxConnections = 16;
// An instance on X11 takes its shortcuts from key grabs and does not listen.
constexpr const char* kNoInstance = "no running Parly takes shortcut commands (it takes them on Wayland sessions)";
// The bits that count when a replayed event is compared with a registration. Both sides are masked
// with it, so other bits in a modifier word cannot prevent a match.
constexpr std::uint32_t kRelevantModifiers = 0x21B00;

// The modifier word of a held Carbon modifier set: its bits, with the left-hand device bit for
// Command and Control as a keyboard gives them.
std::uint32_t wordForModifiers(std::uint32_t carbon) {
  std::uint32_t word = carbon & kModifierWordMask;
  if (word & kCarbonCommandBit) word |= kLeftCommandDeviceBit;
  if (word & kCarbonControlBit) word |= kLeftControlDeviceBit;
  return word;
}

RawKeyEvent keyEvent(RawKeyDirection direction, std::optional<std::int64_t> key, bool modifierKey, std::uint32_t word) {
  RawKeyEvent e;
  e.direction = direction;
  e.carbonKeyCode = key;
  e.modifierKey = modifierKey;
  e.modifierWord = word;
  e.sourceDeviceName = "parly shortcut command";
  return e;
}

// sun_path must hold the path and its terminating zero, so a path that fills the whole array is
// already too long. Linux gives it 108 bytes: 107 characters fit, 108 are refused rather than cut
// to a different path.
std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The kernel supplies the peer's credentials, so nothing the peer sends affects them. A failed
// query counts as another user.
bool samePeerUser(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

// The limit applies to each blocking call, not to the whole exchange. When it runs out, read or
// send fails, which readLine and writeAll report as their own failure.
void setTimeouts(int fd, int seconds) {
  timeval t{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof(t));
}

// One line (without its newline) read within the socket's timeout; nothing on a timeout, an
// early end or a line too long.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c = 0;
  // A line of exactly 256 bytes still gets one more read for its newline; a 257th byte of text
  // ends the loop. Reading byte by byte needs no buffer for what follows the newline.
  while (line.size() <= kMaxLine) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a peer that has
    // closed into an error return; without it SIGPIPE would end the process.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view phaseWord(ShortcutCommandPhase phase) {
  switch (phase) {
    case ShortcutCommandPhase::press:
      return "press";
    case ShortcutCommandPhase::release:
      return "release";
    case ShortcutCommandPhase::trigger:
      break;
  }
  return "trigger";
}

}  // namespace

bool isValidShortcutEntryID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// Splits at the first space only. In "press a b" the id becomes "a b", which the id check refuses
// because of its space, so extra words never pass silently.
std::optional<ShortcutCommandRequest> parseShortcutCommandRequest(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view word = line.substr(0, space);
  const std::string_view id = line.substr(space + 1);
  if (!isValidShortcutEntryID(id)) return std::nullopt;
  ShortcutCommandRequest request;
  request.entryID = std::string(id);
  if (word == "trigger") {
    request.phase = ShortcutCommandPhase::trigger;
  } else if (word == "press") {
    request.phase = ShortcutCommandPhase::press;
  } else if (word == "release") {
    request.phase = ShortcutCommandPhase::release;
  } else {
    return std::nullopt;
  }
  return request;
}

std::string formatShortcutCommandRequest(const ShortcutCommandRequest& request) {
  return std::string(phaseWord(request.phase)) + " " + request.entryID;
}

std::optional<std::expected<ShortcutCommandRequest, common::Error>> parseShortcutCommandLine(
    const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments.front() != "--shortcut") return std::nullopt;
  const common::Error usage("usage: Parly --shortcut <entry id> [--press | --release]",
                            common::ErrorKind::invalid_input);
  // An id starting with "--" is refused here although the socket request would accept it: in
  // "--shortcut --press" the id was forgotten, and the option must not be taken for one.
  if (arguments.size() < 2 || arguments.size() > 3 || !isValidShortcutEntryID(arguments[1]) ||
      arguments[1].starts_with("--")) {
    return std::unexpected(usage);
  }
  ShortcutCommandRequest request{ShortcutCommandPhase::trigger, arguments[1]};
  if (arguments.size() == 3) {
    if (arguments[2] == "--press") {
      request.phase = ShortcutCommandPhase::press;
    } else if (arguments[2] == "--release") {
      request.phase = ShortcutCommandPhase::release;
    } else {
      return std::unexpected(usage);
    }
  }
  return request;
}

// The release event keeps the modifiers too, because replay() compares registrations with the word
// of the release.
ShortcutReplay chordReplay(const RecordedShortcut& shortcut) {
  const std::uint32_t word = wordForModifiers(shortcut.carbonModifiers);
  ShortcutReplay out;
  out.press.push_back(keyEvent(RawKeyDirection::press, shortcut.carbonKeyCode, false, word));
  out.release.push_back(keyEvent(RawKeyDirection::release, shortcut.carbonKeyCode, false, word));
  return out;
}

// Gives four events: down, up, down, up. They carry no key code, so replay() shows them to the raw
// listeners and skips the registered combinations. Since the press half stays empty, a "press"
// request for such an entry replays nothing and is still answered "ok".
ShortcutReplay modifierDoubleTapReplay(std::uint32_t downWord) {
  ShortcutReplay out;
  for (int tap = 0; tap < 2; ++tap) {
    out.release.push_back(keyEvent(RawKeyDirection::press, std::nullopt, true, downWord));
    out.release.push_back(keyEvent(RawKeyDirection::release, std::nullopt, true, 0));
  }
  return out;
}

// The listener's reading thread. It owns the connections from accept to close: it gathers each
// request within its deadline and bound, hands a complete line to the GUI thread, and writes the
// answer that comes back (without blocking: an answer is a few bytes into a fresh socket).
class ShortcutCommandListener::ConnectionReader {
 public:
  // Takes over wakeFd and closes it in the destructor; listenFd stays the listener's. If the
  // thread cannot start, the constructor throws, the destructor does not run, and the caller still
  // has to close both.
  ConnectionReader(ShortcutCommandListener* owner, int listenFd, int wakeFd)
      : owner_(owner), listenFd_(listenFd), wakeFd_(wakeFd), thread_([this] { run(); }) {}

  // The flag is set before the wake, so the thread leaves poll and finds it. Descriptors are
  // closed only after the join, since the thread uses them until then.
  ~ConnectionReader() {
    stopping_ = true;
    wake();
    thread_.join();
    for (auto& c : connections_) ::close(c.fd);
    ::close(wakeFd_);
  }

  ConnectionReader(const ConnectionReader&) = delete;
  ConnectionReader& operator=(const ConnectionReader&) = delete;

  // From the GUI thread: the answer to a line handed over.
  void post(std::uint64_t connection, std::string answer) {
    {
      std::lock_guard lock(mutex_);
      answers_.emplace_back(connection, std::move(answer));
    }
    wake();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    std::uint64_t id = 0;
    int fd = -1;
    // Fixed when the connection is accepted. Bytes that arrive later do not extend it, so a peer
    // sending one byte at a time gains no time.
    Clock::time_point deadline;
    std::string line;
    bool handedOver = false;  // waiting for the GUI thread's answer
    bool done = false;
  };

  // The eventfd is a counter: several wakes before the thread looks merge into one, and a single
  // read resets it. That is why takeAnswers() empties the whole queue each time.
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof(one));
  }

  // Sends at most once and ignores a failure, as the peer may have gone. The entry stays in
  // connections_ marked done until run() erases it at the start of a round; erasing it here would
  // shift the entries that callers are looping over.
  void finish(Connection& c, std::string_view answer) {
    const std::string line = std::string(answer) + "\n";
    (void)::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(c.fd);
    c.fd = -1;
    c.done = true;
  }

  // Accepts until the queue is empty (the listening socket does not block, so accept4 then fails
  // with EAGAIN) or the connection limit is reached.
  void acceptWaiting() {
    while (connections_.size() < kMaxConnections) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the waiting peer stays queued; the next round tries again.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) shortOfDescriptors_ = true;
        return;
      }
      // A peer of another user is closed without an answer and takes no place among the
      // connections.
      if (!samePeerUser(fd)) {
        ::close(fd);
        continue;
      }
      connections_.push_back(Connection{nextID_++, fd, Clock::now() + kShortcutRequestDeadline, {}, false, false});
    }
  }

  // Reads what the peer has sent; a complete line goes to the GUI thread.
  void readFrom(Connection& c) {
    // One byte more than the longest line, for the newline. The stored line never exceeds 256
    // bytes here, so room is at least 1; a recv of zero bytes would return 0 and look like a
    // closed peer.
    char buffer[kMaxLine + 1];
    for (;;) {
      const std::size_t room = kMaxLine + 1 - c.line.size();
      const ssize_t n = ::recv(c.fd, buffer, std::min(room, sizeof(buffer)), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The peer closed or the read failed before a newline came. Text without its newline is not
      // taken as a request, even if it would parse.
      if (n <= 0) return finish(c, "invalid");
      const std::string_view chunk(buffer, static_cast<std::size_t>(n));
      const auto feed = chunk.find('\n');
      // Without a newline feed is npos and the whole chunk is appended. Bytes after a newline are
      // dropped: a connection carries one request.
      c.line.append(chunk.substr(0, feed));
      if (c.line.size() > kMaxLine) return finish(c, "invalid");
      if (feed != std::string_view::npos) {
        c.handedOver = true;
        // The call carries the connection's id, not a reference, because connections_ may move its
        // entries before the answer returns. With the listener as context object, Qt runs it on
        // that object's thread and drops it if the object is destroyed first.
        QMetaObject::invokeMethod(
            owner_, [owner = owner_, id = c.id, line = std::move(c.line)] { owner->answer(id, line); },
            Qt::QueuedConnection);
        return;
      }
    }
  }

  // The queue is swapped out under the lock, so post() never waits for socket calls. An answer
  // whose connection is no longer there matches nothing and is dropped.
  void takeAnswers() {
    std::deque<std::pair<std::uint64_t, std::string>> answers;
    {
      std::lock_guard lock(mutex_);
      answers.swap(answers_);
    }
    for (auto& [id, answer] : answers) {
      for (auto& c : connections_) {
        if (c.id == id && !c.done) finish(c, answer);
      }
    }
  }

  void run() {
    std::vector<pollfd> fds;
    while (!stopping_) {
      const auto now = Clock::now();
      int waitMs = -1;
      for (auto& c : connections_) {
        // The deadline covers only the arrival of the line. Once handed over, a connection waits
        // for its answer however long the listener's thread takes.
        if (c.done || c.handedOver) continue;
        if (now >= c.deadline) {
          finish(c, "invalid");
          continue;
        }
        // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and spin until the
        // deadline; 1 ms wakes just after it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
        waitMs = waitMs < 0 ? static_cast<int>(left) : std::min(waitMs, static_cast<int>(left));
      }
      std::erase_if(connections_, [](const Connection& c) { return c.done; });
      // Short of descriptors, the listener stays readable: look again a little later instead.
      const bool acceptNow = connections_.size() < kMaxConnections && !shortOfDescriptors_;
      if (shortOfDescriptors_) waitMs = waitMs < 0 ? 100 : std::min(waitMs, 100);
      shortOfDescriptors_ = false;

      fds.clear();
      fds.push_back({wakeFd_, POLLIN, 0});
      fds.push_back({acceptNow ? listenFd_ : -1, POLLIN, 0});
      // poll ignores a negative descriptor. A handed-over connection is masked this way because a
      // hang-up or further bytes would otherwise make each poll return at once.
      for (const auto& c : connections_) fds.push_back({c.handedOver ? -1 : c.fd, POLLIN, 0});
      const int ready = ::poll(fds.data(), fds.size(), waitMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll itself broke; do not spin
        continue;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof(count));
      }
      takeAnswers();
      // The first two slots are the eventfd and the listening socket, so slot i + 2 belongs to
      // connection i. This holds because nothing is erased between filling fds and this loop, and
      // new connections are appended only after it.
      const std::size_t polled = fds.size() - 2;
      for (std::size_t i = 0; i < polled && i < connections_.size(); ++i) {
        if (fds[i + 2].revents != 0 && !connections_[i].done && !connections_[i].handedOver) readFrom(connections_[i]);
      }
      if (fds[1].revents & POLLIN) acceptWaiting();
    }
  }

  ShortcutCommandListener* owner_;
  int listenFd_;
  int wakeFd_;
  std::atomic<bool> stopping_{false};
  bool shortOfDescriptors_ = false;
  std::uint64_t nextID_ = 1;
  std::vector<Connection> connections_;
  std::mutex mutex_;
  std::deque<std::pair<std::uint64_t, std::string>> answers_;
  std::thread thread_;  // last: it starts once everything above is in place
};

ShortcutCommandListener::ShortcutCommandListener(std::filesystem::path socketPath, Resolver resolver)
    : path_(std::move(socketPath)), resolver_(std::move(resolver)) {
  // Each early return leaves fd_ at -1, so available() is false and the destructor touches
  // nothing, not even a foreign file at the path.
  const auto address = socketAddress(path_);
  if (!address) return;
  // Only a socket is replaced; anything else at the path is left alone and the listener stays off.
  struct stat st {};
  // lstat judges a symbolic link itself, not its target, so a link counts as something other than
  // a socket.
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return;
    ::unlink(path_.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  // bind creates the socket file with the permissions the umask leaves: 0177 leaves read and write
  // for the owner. The umask belongs to the whole process, so it is put back at once.
  const mode_t old = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0;
  ::umask(old);
  if (!bound || ::listen(fd, 8) != 0) {
    ::close(fd);
    return;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    ::unlink(path_.c_str());
    return;
  }
  try {
    reader_ = std::make_unique<ConnectionReader>(this, fd, wake);
  } catch (const std::system_error&) {
    ::close(wake);
    ::close(fd);
    ::unlink(path_.c_str());
    return;
  }
  fd_ = fd;
}

// The reader goes first because its thread polls fd_; closing that earlier would leave it polling
// a closed or reused descriptor.
ShortcutCommandListener::~ShortcutCommandListener() {
  if (fd_ < 0) return;
  reader_.reset();  // joins the reading thread; answers still queued for this object are dropped
  ::close(fd_);
  ::unlink(path_.c_str());
}

// Equal combinations are not refused: each gets its own handle, and replay() calls them all.
std::expected<HotkeyHandle, HotkeyRegistrationError> ShortcutCommandListener::registerHotkey(
    std::int64_t carbonKeyCode, std::uint32_t carbonModifiers, std::function<void()> onRelease) {
  if (!available()) return std::unexpected(HotkeyRegistrationError{HotkeyRegistrationError::kNoDisplay});
  const HotkeyHandle handle = nextHandle_++;
  registrations_[handle] = Registration{carbonKeyCode, carbonModifiers & kRelevantModifiers, std::move(onRelease)};
  return handle;
}

void ShortcutCommandListener::unregisterHotkey(HotkeyHandle handle) {
  registrations_.erase(handle);
}

std::expected<RawKeyListenerId, RawInputUnavailable> ShortcutCommandListener::addListener(
    std::function<void(const RawKeyEvent&)> listener) {
  if (!available()) return std::unexpected(RawInputUnavailable::noDisplay);
  const RawKeyListenerId id = nextListener_++;
  listeners_[id] = std::move(listener);
  return id;
}

void ShortcutCommandListener::removeListener(RawKeyListenerId id) {
  listeners_.erase(id);
}

// Runs on the listener's thread through the queued call from readFrom().
void ShortcutCommandListener::answer(std::uint64_t connection, const std::string& line) {
  const std::string reply = handleRequest(line);
  if (reader_) reader_->post(connection, reply);
}

// Suspension is checked before the entry is looked up, so while suspended even an unknown id gets
// "paused". A "trigger" passes both phase tests and replays press, then release; "press" and
// "release" each pass one.
std::string ShortcutCommandListener::handleRequest(std::string_view line) {
  const auto request = parseShortcutCommandRequest(line);
  if (!request) return "invalid";
  if (suspended_) return "paused";
  const auto replayed = resolver_ ? resolver_(request->entryID) : std::nullopt;
  if (!replayed) return "unknown";
  if (request->phase != ShortcutCommandPhase::release) replay(replayed->press);
  if (request->phase != ShortcutCommandPhase::press) replay(replayed->release);
  return "ok";
}

// For each event the listeners come first, then the matching registrations if it is the release of
// a key. Matches are gathered after the listeners ran, so a registration a listener removed no
// longer fires. A listener removed during an event may still get that event, but not the next.
void ShortcutCommandListener::replay(const std::vector<RawKeyEvent>& events) {
  for (const auto& event : events) {
    // Handlers may add or remove listeners and registrations: call copies.
    const auto listeners = listeners_;
    for (const auto& [id, listener] : listeners) listener(event);
    if (event.direction != RawKeyDirection::release || !event.carbonKeyCode) continue;
    std::vector<std::function<void()>> fired;
    for (const auto& [handle, r] : registrations_) {
      if (r.keyCode == *event.carbonKeyCode && r.modifiers == (event.modifierWord & kRelevantModifiers)) {
        fired.push_back(r.onRelease);
      }
    }
    for (const auto& call : fired) call();
  }
}

// Blocks the caller, which suits a process that only sends one command. The answer is not judged:
// "unknown" and "paused" come back as values, not as errors.
std::expected<std::string, common::Error> sendShortcutCommand(const std::filesystem::path& socketPath,
                                                              const ShortcutCommandRequest& request) {
  using common::Error;
  using common::ErrorKind;
  const auto address = socketAddress(socketPath);
  if (!address) return std::unexpected(Error(std::string(kNoInstance), ErrorKind::unreachable));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error("could not open a socket", std::strerror(errno)));
  // The result if connect fails; the branches after a successful connect replace it.
  std::expected<std::string, Error> result = std::unexpected(Error(std::string(kNoInstance), ErrorKind::unreachable));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
    setTimeouts(fd, 5);
    if (!samePeerUser(fd)) {
      result = std::unexpected(Error("the shortcut socket belongs to another user"));
    } else if (!writeAll(fd, formatShortcutCommandRequest(request) + "\n")) {
      result = std::unexpected(Error("could not send the shortcut to Parly"));
    } else if (auto answer = readLine(fd)) {
      result = *answer;
    } else {
      result = std::unexpected(Error("Parly did not answer"));
    }
  }
  ::close(fd);
  return result;
}

}  // namespace parly::platform
