// posix_spawn with a process group of its own, bounded waits and bounded output capture.
#include "hooks/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "common/pidfd.h"

extern char** environ;

namespace hooks {
namespace {

using parly::common::FileDescriptor;

std::string os_message(int err) {
  const std::error_code ec(err, std::generic_category());
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::string_view env_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> daemon_environment() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

// Owns the posix_spawn attribute and file-action objects for one start.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

int make_pipe(FileDescriptor& read_end, FileDescriptor& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end = FileDescriptor(fds[0]);
  write_end = FileDescriptor(fds[1]);
  return 0;
}

}  // namespace

std::vector<std::string> merged_environment(const std::vector<std::string>& base,
                                            const std::vector<std::string>& extra) {
  std::unordered_set<std::string_view> replaced;
  for (const auto& entry : extra) replaced.insert(env_name(entry));
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  for (const auto& entry : base) {
    if (!replaced.contains(env_name(entry))) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::expected<Child, Error> spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return std::unexpected(Error(os_message(EINVAL)));
  SpawnSetup setup;
  int rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return std::unexpected(Error(os_message(rc)));
  setup.attr_ok = true;
  rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return std::unexpected(Error(os_message(rc)));
  setup.actions_ok = true;

  // The daemon may block or catch signals for its own threads; children start clean.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  Child child;
  FileDescriptor stdin_read;
  FileDescriptor stdout_write;
  const auto stream = [&](ChildStream mode, int target, bool input) -> int {
    switch (mode) {
      case ChildStream::kInherit:
        return 0;
      case ChildStream::kNull:
        return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", input ? O_RDONLY : O_WRONLY, 0);
      case ChildStream::kPipe: {
        FileDescriptor read_end;
        FileDescriptor write_end;
        if (const int err = make_pipe(read_end, write_end); err != 0) return err;
        if (input) {
          stdin_read = std::move(read_end);
          child.stdin_pipe = std::move(write_end);
          return posix_spawn_file_actions_adddup2(&setup.actions, stdin_read.get(), target);
        }
        child.stdout_pipe = std::move(read_end);
        stdout_write = std::move(write_end);
        return posix_spawn_file_actions_adddup2(&setup.actions, stdout_write.get(), target);
      }
    }
    return 0;
  };
  if ((rc = stream(options.stdin_mode, STDIN_FILENO, true)) != 0) return std::unexpected(Error(os_message(rc)));
  if ((rc = stream(options.stdout_mode, STDOUT_FILENO, false)) != 0) return std::unexpected(Error(os_message(rc)));
  if (options.stderr_mode == ChildStream::kPipe) return std::unexpected(Error(os_message(EINVAL)));
  if ((rc = stream(options.stderr_mode, STDERR_FILENO, false)) != 0) return std::unexpected(Error(os_message(rc)));
  // Sockets and files of the daemon that lack close-on-exec must not live on in a child: a reader
  // of the UI bus would otherwise never see the end of its stream.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (options.working_dir) {
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir->c_str());
    if (rc != 0) return std::unexpected(Error(os_message(rc)));
  }

  const std::vector<std::string> env = merged_environment(daemon_environment(), options.extra_env);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp.data());
  if (rc != 0) return std::unexpected(Error(os_message(rc)));
  child.pid = pid;
  return child;
}

std::expected<std::optional<int>, Error> wait_bounded(pid_t pid, std::chrono::milliseconds timeout,
                                                      std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return std::optional<int>(status);
    if (done < 0 && errno != EINTR) return std::unexpected(Error(os_message(errno)));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<int>();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
  }
}

std::expected<int, Error> wait_blocking(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, 0);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::unexpected(Error(os_message(errno)));
  }
}

void kill_group_and_reap(pid_t pid) {
  (void)::kill(-pid, SIGKILL);
  (void)::kill(pid, SIGKILL);  // in case the child left its group
  (void)wait_blocking(pid);
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return fmt::format("signal {}", WTERMSIG(wait_status));
  return fmt::format("wait status {}", wait_status);
}

bool exited_successfully(int wait_status) {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

namespace {

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

}  // namespace

namespace {

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the daemon: the signal
// is held back on this thread for the write, and one it caused is taken off before unblocking.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHold() {
    if (broke_ && !was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void note_broken_pipe() { broke_ = true; }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool broke_ = false;
};

}  // namespace

std::expected<void, Error> write_all_before(int fd, std::string_view data,
                                            std::chrono::steady_clock::time_point deadline) {
  SigpipeHold hold;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(Error(os_message(errno)));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) hold.note_broken_pipe();
    if (errno != EAGAIN) return std::unexpected(Error(os_message(errno)));
    const int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) return std::unexpected(Error("the reader took no more input in time"));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return std::unexpected(Error(os_message(errno)));
  }
  return {};
}

std::optional<std::string> capture_output_bounded(const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds timeout) {
  SpawnOptions options;
  options.stdin_mode = ChildStream::kNull;
  options.stdout_mode = ChildStream::kPipe;
  options.stderr_mode = ChildStream::kNull;
  auto child = spawn_child(argv, options);
  if (!child) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  bool complete = false;
  char buffer[16384];
  for (;;) {
    const int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) break;
    pollfd p{child->stdout_pipe.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      complete = true;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  child->stdout_pipe.close();
  if (!complete) {
    kill_group_and_reap(child->pid);
    return std::nullopt;
  }
  // The output ended; the program itself gets what is left of the time to exit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const auto status =
      wait_bounded(child->pid, std::max(left, std::chrono::milliseconds(0)), std::chrono::milliseconds(5));
  if (!status) return std::nullopt;
  if (!status->has_value()) {
    kill_group_and_reap(child->pid);
    return std::nullopt;
  }
  if (!exited_successfully(**status)) return std::nullopt;
  return out;
}

namespace {

// Without a pidfd the waiter looks at the child this often.
constexpr int kReapPollStepMs = 100;

// Reaps the child once it ends, or returns as soon as `wake` is readable.
void reap_or_wake(pid_t pid, int wake) {
  const auto process = parly::common::ProcessHandle::open(pid);
  pollfd fds[2] = {{.fd = wake, .events = POLLIN, .revents = 0},
                   {.fd = process ? process->fd() : -1, .events = POLLIN, .revents = 0}};
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;  // reaped, or no child of ours
    const int ready = ::poll(fds, 2, process ? -1 : kReapPollStepMs);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
  }
}

}  // namespace

std::expected<void, Error> ChildWaiters::watch(pid_t pid) {
  std::shared_ptr<FileDescriptor> wake;
  {
    std::lock_guard lock(mutex_);
    if (!wake_) {
      FileDescriptor fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!fd.valid()) return std::unexpected(Error(os_message(errno)));
      wake_ = std::make_shared<FileDescriptor>(std::move(fd));
    }
    wake = wake_;
  }
  try {
    threads_.start([pid, wake] { reap_or_wake(pid, wake->get()); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error(os_message(e.code().value())));
  }
  return {};
}

void ChildWaiters::stop() {
  std::shared_ptr<FileDescriptor> wake;
  {
    std::lock_guard lock(mutex_);
    wake = std::exchange(wake_, nullptr);
  }
  if (wake) {
    const std::uint64_t one = 1;
    (void)!::write(wake->get(), &one, sizeof one);
  }
  threads_.join_all();
}

ChildWaiters& detached_child_waiters() {
  static ChildWaiters waiters;
  return waiters;
}

}  // namespace hooks
