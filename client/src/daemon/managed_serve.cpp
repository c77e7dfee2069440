// Starting, supervising and stopping the managed parly-serve. Processes are recognised by the
// program they run (never by a word in their command line), the key reaches the child through its
// environment, and every child started here is reaped as soon as it is seen to have ended.
#include "daemon/managed_serve.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "common/ascii.h"
#include "common/env.h"
#include "common/http_client.h"
#include "common/strict_json.h"
#include "common/switch_words.h"
#include "common/text_file.h"
#include "common/utf8.h"
#include "daemon/listeners.h"
#include "hooks/child_process.h"
#include "hooks/hooks.h"
#include "server_client/server_client.h"

// POSIX leaves this variable for the program to declare itself; process_environment() below reads
// it.
extern char** environ;

namespace parly::daemon {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

// The child finds its key under this name. Any entry of the same name in the daemon's own
// environment is dropped before the target's key is added, so the two can't conflict.
constexpr std::string_view kApiKeyVariable = "PARLY_API_KEY";
// Appended to each folder that is searched, and also the path returned when the search finds
// nothing. Because it holds no slash, posix_spawnp then looks it up in PATH.
constexpr std::string_view kServeProgram = "parly-serve";
constexpr std::string_view kNoticePrefix = "parly daemon: ";

// Takes the error number as an argument because the posix_spawn family returns its error instead
// of setting errno, and because a clean-up call made before the message is built could overwrite
// errno. Error 2 gives "No such file or directory (os error 2)".
std::string os_message(int err) {
  const std::error_code ec(err, std::generic_category());
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// A callback gets the line without a newline and replaces stderr entirely; without one the line
// goes to stderr. The newline is joined on first so that a single fwrite carries the whole line
// and another thread's stderr output can't fall in between.
void notify(const ManagedServeOptions& options, const std::string& text) {
  const std::string line = std::string(kNoticePrefix) + text;
  if (options.notice) {
    options.notice(line);
    return;
  }
  const std::string with_newline = line + "\n";
  std::fwrite(with_newline.data(), 1, with_newline.size(), stderr);
  std::fflush(stderr);
}

// Clean-up that may not fail its caller: a file that doesn't exist is no error, and any other
// failure is dropped instead of thrown.
void remove_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

fs::path serve_pid_path(const fs::path& runtime_dir) {
  return runtime_dir / kManagedServePidName;
}

// The children this process started as managed servers. Only these are ever waited for, so a
// wait never takes the exit status of a child that belongs to someone else (a hook, the overlay).
class ManagedChildren {
 public:
  // One registry for the whole process, built on first use. The supervisor thread and the thread
  // that starts or stops the server both go through it, so its methods lock.
  static ManagedChildren& instance() {
    static ManagedChildren children;
    return children;
  }

  // Must follow every successful spawn: a pid that was never added is treated as somebody else's
  // child and is not waited for.
  void add(pid_t pid) {
    std::lock_guard lock(mutex_);
    pids_.insert(pid);
  }
  // True from the spawn until the child's status has been collected, so it also holds for a child
  // that has ended but is still a zombie.
  bool owns(pid_t pid) {
    std::lock_guard lock(mutex_);
    return pids_.contains(pid);
  }

  // The child's wait status when it is ours and has ended (it is reaped now); nothing while it
  // runs or when it is not ours. An error when the wait itself fails.
  std::expected<std::optional<int>, int> try_reap(pid_t pid) {
    // The lock covers both the lookup and the wait. Otherwise two threads could wait for the same
    // pid, and the second would fail with ECHILD although the child ended normally.
    std::lock_guard lock(mutex_);
    if (!pids_.contains(pid)) return std::optional<int>();
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        // Once reaped, the kernel may give this number to another process, so the registry has to
        // forget it at once.
        pids_.erase(pid);
        return std::optional<int>(status);
      }
      // With WNOHANG, zero means the child exists but hasn't changed state, which is the normal
      // answer while the server runs.
      if (done == 0) return std::optional<int>();
      if (errno == EINTR) continue;
      const int err = errno;
      if (err == ECHILD) pids_.erase(pid);  // already gone: nothing left to reap
      return std::unexpected(err);
    }
  }

  // Blocks until our child has ended; its status.
  std::optional<int> reap_blocking(pid_t pid) {
    // Held for the whole wait, so every other call into the registry blocks until this child ends.
    // Use this only for a child that has been killed or is already ending.
    std::lock_guard lock(mutex_);
    if (!pids_.contains(pid)) return std::nullopt;
    // Forgotten before the wait, so the pid is no longer owned whatever waitpid returns. An empty
    // result can therefore mean either that the child wasn't ours or that its status could not be
    // had.
    pids_.erase(pid);
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, 0);
      if (done == pid) return status;
      if (done < 0 && errno != EINTR) return std::nullopt;
    }
  }

  // Works from a copy of the set because try_reap() takes the same non-recursive mutex and erases
  // from pids_, which would deadlock or break an iteration over the live set. Children that still
  // run and waits that fail are not counted.
  std::size_t reap_finished() {
    std::vector<pid_t> pids;
    {
      std::lock_guard lock(mutex_);
      pids.assign(pids_.begin(), pids_.end());
    }
    std::size_t reaped = 0;
    for (const pid_t pid : pids) {
      const auto status = try_reap(pid);
      // Two layers to pass: the wait itself worked, and it delivered a status. A running child has
      // the first but not the second.
      if (status && *status) ++reaped;
    }
    return reaped;
  }

 private:
  // Guards pids_.
  std::mutex mutex_;
  // Pids that still have a status to collect. An entry leaves when the child is reaped, when the
  // kernel reports that there is no such child, or when reap_blocking() takes it over.
  std::unordered_set<pid_t> pids_;
};

void reap_if_ours(std::uint32_t pid) {
  (void)ManagedChildren::instance().try_reap(static_cast<pid_t>(pid));
}

// Polls every `step` until the process is gone (ended, or a zombie, which is then reaped when it
// is ours) or `limit` has passed.
bool wait_until_gone(std::uint32_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  // The steady clock keeps the limit right even when the system time is changed during the wait.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so even a limit of zero looks at the process once, and a
    // process that ends during the last sleep still counts as gone.
    if (!process_is_alive_non_zombie(pid)) {
      // A server's main thread can show as a zombie while its other threads still wind down; a
      // child of ours is then waitable a moment later, so it is waited for, not left a zombie.
      if (ManagedChildren::instance().owns(static_cast<pid_t>(pid))) {
        (void)ManagedChildren::instance().reap_blocking(static_cast<pid_t>(pid));
      }
      return true;
    }
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // The last sleep is cut to the time that is left. With a limit of 250 ms and steps of 20 ms,
    // twelve full sleeps make about 240 ms and the thirteenth lasts about 10 ms, followed by one
    // final check.
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
  }
}

// TERM, then KILL when the process outlives `term_wait`. True when it is gone.
bool terminate_process(std::uint32_t pid, std::chrono::milliseconds term_wait) {
  // The outcome of sending is not looked at; only the wait decides. A process that is already gone
  // makes the first poll return true.
  send_signal_to_pid(pid, "-TERM");
  if (wait_until_gone(pid, term_wait, 30ms)) return true;
  // KILL can't be caught or ignored, so a short second wait is enough in the normal case. With a
  // term_wait of 900 ms the polling in this function lasts about 1150 ms at most; a false result
  // means the process was still there after that.
  send_signal_to_pid(pid, "-KILL");
  return wait_until_gone(pid, 250ms, 20ms);
}

// "4s", "250ms", "1.5s": how a wait is written in the start-up error.
std::string duration_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  // Taking whole seconds first (4000 gives "4s", 0 gives "0s") also guarantees that the fraction
  // below has a digit other than zero, so stripping its zeros can't empty it.
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Padded to three digits to keep leading zeros: 1050 leaves 50, written "050", stripped to "05",
  // giving "1.05s". Without the padding it would read "1.5s".
  std::string fraction = fmt::format("{:03}", ms % 1000);
  while (fraction.ends_with('0')) fraction.pop_back();
  return fmt::format("{}.{}s", ms / 1000, fraction);
}

// Decimal digits only, with one optional plus sign in front: "+8080" gives 8080, while "", "+",
// "80a", " 80" and "65536" give nothing.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the value is at most 65535 before the next multiplication and at
    // most 655359 after it. A long run of digits therefore can't wrap the 32-bit counter round to
    // a valid port.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Copies the "NAME=value" strings, so the list stays valid and unchanged if the environment is
// modified later.
std::vector<std::string> process_environment() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

// posix_spawn with the standard streams on /dev/null, default signal handling and no descriptor
// of the daemon beyond them (the daemon's lock and sockets must not outlive it in the server).
std::expected<pid_t, Error> spawn_server_process(const fs::path& program, const std::vector<std::string>& arguments,
                                                 const std::vector<std::string>& environment) {
  // Frees the spawn objects on every return path. The flags matter because destroying an object
  // whose init call failed, or was never reached, is undefined.
  struct Setup {
    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};
    bool attr_ok = false;
    bool actions_ok = false;
    ~Setup() {
      if (actions_ok) posix_spawn_file_actions_destroy(&actions);
      if (attr_ok) posix_spawnattr_destroy(&attr);
    }
  } setup;
  // These functions return the error number directly, so errno is not consulted here.
  const auto failed = [](int err) { return std::unexpected(Error(os_message(err))); };
  if (const int rc = posix_spawnattr_init(&setup.attr); rc != 0) return failed(rc);
  setup.attr_ok = true;
  if (const int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return failed(rc);
  setup.actions_ok = true;

  // Blocked and ignored signals both survive an exec. Without the empty mask and the reset to
  // default actions, the server could inherit a blocked or ignored TERM from the daemon and would
  // then stop only by KILL.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  // The actions of KILL and STOP can't be changed, so they are left out of the set to be reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  int rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  // The mask and the default set are stored in the attributes but have no effect until these flags
  // switch them on.
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Each step runs only while the ones before it succeeded, so the first error is the one
  // reported. The child carries out the file actions in the order they are added: streams 0, 1 and
  // 2 are opened first, then everything from 3 upwards is closed.
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (rc != 0) return failed(rc);

  // The argument and environment arrays hold bare pointers into this string and the caller's
  // vectors, all of which must stay alive and unchanged until the spawn returns. The casts only
  // satisfy the C signature; the strings are not written to.
  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A program path with a slash is used as it stands; a bare name is searched for in the PATH of
  // this process, not in that of the environment passed on.
  rc = posix_spawnp(&pid, program_text.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return failed(rc);
  ManagedChildren::instance().add(pid);
  return pid;
}

// Replaces whatever pid the file held. The mode 0600 applies only when the file is created; a file
// that exists keeps its permissions.
std::expected<void, Error> write_pid_file(const fs::path& path, pid_t pid) {
  const auto failed = [&](int err) {
    return std::unexpected(
        Error(fmt::format("failed writing managed parly-serve pid file {}", path.string()), os_message(err)));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  const std::string text = fmt::format("{}\n", pid);
  std::size_t written = 0;
  // A write may take fewer bytes than offered, so the loop carries on from the first unwritten
  // byte until the whole line is out.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close() may change errno before the message is built.
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so this result counts as part of the
  // write.
  if (::close(fd) != 0) return failed(errno);
  return {};
}

}  // namespace

// --- Switch, target, health -------------------------------------------------------------------

bool managed_parly_serve_disabled_value(std::optional<std::string_view> value) {
  // An unset variable leaves the managed server on. Otherwise the value is trimmed and lower-cased
  // here, which is why the exact word comparison is enough: " TRUE " is compared as "true".
  if (!value) return false;
  std::string word(parly::common::trim_whitespace(*value));
  for (char& c : word) {
    // Changes only the ASCII letters, so the result doesn't depend on the locale and bytes of
    // other characters stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return parly::common::is_true_word(word, parly::common::WordCase::Exact);
}

// The owned text stays in a local variable because the function called here receives only a view
// of it.
bool managed_parly_serve_disabled() {
  const auto value = parly::common::env_text("PARLY_DISABLE_MANAGED_SERVE");
  return managed_parly_serve_disabled_value(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

std::optional<std::string> managed_parly_serve_listen_host(std::string_view host) {
  if (parly::common::ascii_iequals(host, "localhost")) return std::string("127.0.0.1");
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || !address.is_loopback()) return std::nullopt;
  // The address as the server and the probe will both spell it.
  return address.to_string();
}

std::expected<std::optional<ManagedParlyServeTarget>, Error> managed_parly_serve_target_from_config(
    const toml::table& config) {
  // Two kinds of refusal are kept apart: an error means the backend settings can't be used, while
  // an empty optional means they are valid but name a server that the daemon doesn't manage, such
  // as an https or remote one.
  auto backend = server_client::OpenAiRealtimeBackend::from_config(config);
  if (!backend) return std::unexpected(std::move(backend.error()));
  const std::optional<ManagedParlyServeTarget> none;

  std::string_view address = parly::common::trim_whitespace(backend->base_url());
  constexpr std::string_view kScheme = "http://";
  if (!address.starts_with(kScheme)) return none;
  address.remove_prefix(kScheme.size());
  // Only the part before the first slash counts as host and port; when there is no slash, the
  // whole rest is taken.
  const std::string_view authority = parly::common::trim_whitespace(address.substr(0, address.find('/')));
  // The last colon separates the port, because an IPv6 host contains colons itself: "[::1]:8080"
  // splits into "[::1]" and "8080". An address without a port is not managed; no default is
  // assumed.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return none;
  std::string_view host = parly::common::trim_whitespace(authority.substr(0, colon));
  // Brackets must come as a pair or not at all. This also ensures that a host starting with one
  // has at least two characters, so the length below can't underflow.
  if (host.starts_with('[') != host.ends_with(']')) return none;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  auto listen_host = managed_parly_serve_listen_host(host);
  if (!listen_host) return none;
  const auto port = parse_port(authority.substr(colon + 1));
  if (!port) return none;
  // The base URL goes on as configured, path included, because the health URL is built from it;
  // the host and port taken out of it become the server's arguments.
  return ManagedParlyServeTarget{
      .host = std::move(*listen_host),
      .base_url = backend->base_url(),
      .model = backend->model(),
      .mode = backend->mode(),
      .api_key = backend->api_key(),
      .port = *port,
  };
}

std::string parly_serve_health_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/health";
}

// One request, three outcomes: no status but an error when no reply came, a status with an error
// for a reply outside 200 to 299, and a status without an error when healthy. Callers can thus
// tell a silent port from a server that refuses.
ParlyServeHealthProbe probe_parly_serve_health(const std::string& health_url, std::string_view api_key) {
  auto client = parly::common::HttpClient::create();
  if (!client) {
    return {.status_code = std::nullopt,
            .healthy = false,
            .error = fmt::format("failed building HTTP client: {}", client.error().chain())};
  }
  parly::common::HttpRequest request;
  request.url = health_url;
  // Bounds how long one probe can hold up its caller: the start-up loop, the supervisor, or a
  // status query.
  request.total_timeout_ms = 1500;
  // The key comes trimmed and checked by the shared key rule (the backend's settings).
  if (!api_key.empty()) request.headers.emplace_back("Authorization", fmt::format("Bearer {}", api_key));
  auto reply = client->perform(request);
  if (!reply) return {.status_code = std::nullopt, .healthy = false, .error = reply.error().chain()};
  const long status = reply->status;
  // Clamped before narrowing, so an odd status can't turn into a plausible one: 70000 is stored as
  // 65535, where a bare cast would give 4464. The health test below uses the unclamped value.
  const auto code = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
  if (status >= 200 && status <= 299) return {.status_code = code, .healthy = true, .error = std::nullopt};
  return {.status_code = code, .healthy = false, .error = fmt::format("health returned HTTP {}", status)};
}

// --- Starting the server ------------------------------------------------------------------------

ParlyServeProgram find_parly_serve_program(std::optional<std::string_view> serve_bin_env, const fs::path& own_dir,
                                           std::optional<std::string_view> path_env) {
  // With the error code overloads, a path that can't be examined counts as not found instead of
  // throwing. The search goes on to the next place, and the code itself is not read.
  std::error_code ec;
  const auto is_file = [&ec](const fs::path& path) { return fs::is_regular_file(path, ec); };
  // An explicit choice wins over every other place, but only when it exists; a blank value or a
  // wrong path falls through to the normal search. It need only exist, and is not required to be a
  // regular file.
  if (serve_bin_env) {
    const std::string_view bin = parly::common::trim_whitespace(*serve_bin_env);
    if (!bin.empty() && fs::exists(fs::path(std::string(bin)), ec))
      return {fs::path(std::string(bin)), "PARLY_SERVE_BIN"};
  }
  const fs::path name{std::string(kServeProgram)};
  // An empty folder means our own location is unknown. The lookups relative to it are then
  // skipped, as they would otherwise search relative to the working directory.
  if (!own_dir.empty()) {
    if (const fs::path beside = own_dir / name; is_file(beside)) return {beside, "beside parly-cli"};
    // A parly-cli copied or linked into <prefix>/bin finds the installation's private folder.
    if (const fs::path installed = own_dir.parent_path() / "lib" / "parly" / name; is_file(installed)) {
      return {installed, "installed folder"};
    }
    // The build tree: build/client/parly-cli beside build/server/parly-serve.
    if (own_dir.filename() == "client") {
      if (const fs::path built = own_dir.parent_path() / "server" / name; is_file(built)) return {built, "build tree"};
    }
  }
  if (path_env) {
    std::string_view rest = *path_env;
    // Walks the colon-separated list from left to right, the first match winning. Empty entries
    // are passed over, so "/a::/b" tries /a and then /b, and the working directory that an empty
    // PATH entry conventionally stands for is not searched.
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        const fs::path candidate = fs::path(std::string(dir)) / name;
        // A file in PATH must also be executable by this user, so a plain data file of the same
        // name doesn't hide a real program further along.
        if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return {candidate, "PATH"};
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Still a usable path: the spawn tries the bare name once more and reports the error if that
  // fails too.
  return {name, "not found"};
}

// Passes no PATH, so the result is either a file from the fixed places or the bare program name.
fs::path choose_parly_serve_program(std::optional<std::string_view> serve_bin_env, const fs::path& own_dir) {
  return find_parly_serve_program(serve_bin_env, own_dir, std::nullopt).path;
}

ParlyServeProgram managed_parly_serve_program_choice() {
  const auto env = parly::common::env_text("PARLY_SERVE_BIN");
  const auto path = parly::common::env_text("PATH");
  std::error_code ec;
  // The link leads to the binary that really runs, with symbolic links resolved, so starting
  // parly-cli through a link elsewhere still finds the server beside the real file. If the link
  // can't be read, the folder lookups are skipped.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return find_parly_serve_program(env ? std::optional<std::string_view>(*env) : std::nullopt,
                                  ec ? fs::path() : self.parent_path(),
                                  path ? std::optional<std::string_view>(*path) : std::nullopt);
}

fs::path managed_parly_serve_program() {
  return managed_parly_serve_program_choice().path;
}

// Each value is an argument of its own and no shell is involved, so spaces or special characters
// in a model name need no quoting. The key is left out because other users can usually read
// command lines.
std::vector<std::string> managed_parly_serve_arguments(const ManagedParlyServeTarget& target) {
  return {"--host", target.host, "--port", std::to_string(target.port), "--model", target.model, "--mode", target.mode};
}

std::vector<std::string> managed_parly_serve_environment(const ManagedParlyServeTarget& target,
                                                         const std::vector<std::string>& parent) {
  // The equals sign belongs to the prefix, so only this exact variable is filtered; a longer name
  // such as PARLY_API_KEY_FILE passes through.
  const std::string prefix = std::string(kApiKeyVariable) + "=";
  std::vector<std::string> env;
  env.reserve(parent.size() + 1);
  for (const auto& entry : parent) {
    if (!entry.starts_with(prefix)) env.push_back(entry);
  }
  // Without a configured key the child gets no such variable at all, even when the daemon has one,
  // so server and probe agree on whether a key is used.
  if (!target.api_key.empty()) env.push_back(prefix + target.api_key);
  return env;
}

// Narrows the listeners on the port to those that run parly-serve. Another program holding the
// port is not in the result and is therefore not terminated.
std::vector<std::uint32_t> stale_parly_serve_listeners(std::uint16_t port) {
  std::vector<std::uint32_t> stale;
  for (const auto pid : tcp_listener_pids(port)) {
    if (is_parly_serve_process(pid)) stale.push_back(pid);
  }
  return stale;
}

std::size_t reap_finished_managed_children() {
  return ManagedChildren::instance().reap_finished();
}

std::expected<ManagedServeStart, Error> spawn_managed_parly_serve_target(const fs::path& runtime_dir,
                                                                         const ManagedParlyServeTarget& target,
                                                                         bool check_first,
                                                                         const ManagedServeOptions& options) {
  // Probe, clear the way, spawn, record the pid, then wait for health. The first probe is asked
  // for at daemon start, where a healthy server is kept; a restart skips it because the old server
  // is to be replaced even if it happens to answer.
  const std::string health_url = parly_serve_health_url(target.base_url);
  if (check_first && probe_parly_serve_health(health_url, target.api_key).healthy) {
    return ManagedServeStart::kAlreadyHealthy;
  }

  // Both steps have to come before the spawn so that the port is free to bind: first the server
  // named in the pid file, then any parly-serve still listening there without being recorded.
  stop_managed_parly_serve_for_runtime(runtime_dir);
  for (const auto pid : stale_parly_serve_listeners(target.port)) {
    notify(options, fmt::format("terminating stale parly-serve process pid={} on port {}", pid, target.port));
    terminate_process(pid, 900ms);
  }

  const fs::path program = managed_parly_serve_program();
  auto child = spawn_server_process(program, managed_parly_serve_arguments(target),
                                    managed_parly_serve_environment(target, process_environment()));
  if (!child) return std::unexpected(child.error().context("failed to spawn managed parly-serve process"));
  const pid_t pid = *child;

  const fs::path pid_path = serve_pid_path(runtime_dir);
  // Recorded before the server is healthy, so that a status query or a stop during a slow start
  // already finds the process.
  if (auto written = write_pid_file(pid_path, pid); !written) return std::unexpected(std::move(written.error()));

  auto& children = ManagedChildren::instance();
  const auto deadline = Clock::now() + options.timings.health_deadline;
  for (;;) {
    // Checked at the top of each round, so a probe begun just before the deadline still finishes
    // and can succeed; the call may outlast the deadline by that one probe. The child hasn't been
    // reaped at this point, so its pid can't have passed to another process before the KILL.
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      children.reap_blocking(pid);
      remove_file(pid_path);
      return std::unexpected(Error(fmt::format("managed parly-serve did not become healthy within {} at {}",
                                               duration_text(options.timings.health_deadline), health_url)));
    }
    if (probe_parly_serve_health(health_url, target.api_key).healthy) return ManagedServeStart::kStarted;
    // Notices a server that dies at once, for instance on a bad argument, so the caller gets its
    // exit status without waiting for the whole deadline. Success here means only that the wait
    // worked; the inner optional tells whether the child has ended.
    const auto exited = children.try_reap(pid);
    if (!exited) {
      return std::unexpected(Error("failed checking managed parly-serve process status", os_message(exited.error())));
    }
    if (*exited) {
      remove_file(pid_path);
      return std::unexpected(Error(
          fmt::format("managed parly-serve exited during startup (status={})", hooks::exit_status_text(**exited))));
    }
    std::this_thread::sleep_for(80ms);
  }
}

// --- Monitor file -------------------------------------------------------------------------------

ParlyServeMonitorState initial_parly_serve_monitor_state(const ManagedParlyServeTarget& target) {
  // Everything but the address keeps the defaults of the struct, including the restart limit and
  // the failure threshold that the supervisor loop compares against.
  ParlyServeMonitorState state;
  state.base_url = target.base_url;
  return state;
}

Json parly_serve_monitor_json(const ParlyServeMonitorState& state) {
  // The ordered JSON type keeps insertion order, so the fields appear in the file in the order
  // they are assigned here.
  Json json = Json::object();
  json["supervised"] = state.supervised;
  json["base_url"] = state.base_url;
  json["restart_attempts"] = state.restart_attempts;
  json["max_restart_attempts"] = state.max_restart_attempts;
  json["consecutive_health_failures"] = state.consecutive_health_failures;
  json["health_failure_threshold"] = state.health_failure_threshold;
  json["restarting"] = state.restarting;
  json["degraded"] = state.degraded;
  // Absent values are written as null and not left out, so the set of keys is the same in every
  // state.
  json["last_error"] = state.last_error ? Json(*state.last_error) : Json(nullptr);
  json["last_restart_at_ms"] = state.last_restart_at_ms ? Json(*state.last_restart_at_ms) : Json(nullptr);
  return json;
}

std::string parly_serve_monitor_text(const ParlyServeMonitorState& state) {
  // Error texts can hold bytes that aren't valid UTF-8. The replace handler swaps them for the
  // replacement character, where the default would throw in the middle of supervision.
  return parly_serve_monitor_json(state).dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
}

std::optional<ParlyServeMonitorState> parse_parly_serve_monitor_state(std::string_view text) {
  // All or nothing: one required field that is absent or of the wrong type rejects the whole text,
  // so no state half filled with defaults is returned. Unknown keys are ignored.
  auto parsed = parly::common::parse_ordered_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& json = *parsed;
  const auto boolean = [&](const char* key) -> std::optional<bool> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  const auto count = [&](const char* key) -> std::optional<std::uint32_t> {
    const auto it = json.find(key);
    // Negative numbers and fractions fail this test (-1 and 3.0 alike), and a value beyond 32 bits
    // is refused below, not truncated.
    if (it == json.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto value = it->get<std::uint64_t>();
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  };
  ParlyServeMonitorState state;
  const auto supervised = boolean("supervised");
  const auto base_url = json.find("base_url");
  const auto attempts = count("restart_attempts");
  const auto max_attempts = count("max_restart_attempts");
  const auto failures = count("consecutive_health_failures");
  const auto threshold = count("health_failure_threshold");
  const auto restarting = boolean("restarting");
  const auto degraded = boolean("degraded");
  if (!supervised || base_url == json.end() || !base_url->is_string() || !attempts || !max_attempts || !failures ||
      !threshold || !restarting || !degraded) {
    return std::nullopt;
  }
  state.supervised = *supervised;
  state.base_url = base_url->get<std::string>();
  state.restart_attempts = *attempts;
  state.max_restart_attempts = *max_attempts;
  state.consecutive_health_failures = *failures;
  state.health_failure_threshold = *threshold;
  state.restarting = *restarting;
  state.degraded = *degraded;
  // The two optional fields may be absent or null, and both mean no value; a value of another type
  // still rejects the text.
  if (const auto it = json.find("last_error"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    state.last_error = it->get<std::string>();
  }
  if (const auto it = json.find("last_restart_at_ms"); it != json.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::nullopt;
    state.last_restart_at_ms = it->get<std::uint64_t>();
  }
  return state;
}

// An unreadable file and an invalid one give the same empty result, which the status code shows as
// "inactive".
std::optional<ParlyServeMonitorState> read_parly_serve_monitor_state(const fs::path& runtime_dir) {
  const auto text = parly::common::read_text_file(runtime_dir / kServeMonitorName);
  if (!text) return std::nullopt;
  return parse_parly_serve_monitor_state(*text);
}

// Best effort: the file only informs status queries, so a failure to open it is passed over and
// supervision continues. The old content is replaced in place.
void write_parly_serve_monitor_state(const fs::path& runtime_dir, const ParlyServeMonitorState& state) {
  std::ofstream out(runtime_dir / kServeMonitorName, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << parly_serve_monitor_text(state);
}

void clear_parly_serve_monitor_state(const fs::path& runtime_dir) {
  remove_file(runtime_dir / kServeMonitorName);
}

// --- Supervisor ---------------------------------------------------------------------------------

struct SupervisorStopChannel::State {
  // Guards the flag below and is the mutex that the condition variable waits with.
  std::mutex mutex;
  std::condition_variable wake;
  // Goes from false to true once and is not reset, so every wait after a stop returns immediately.
  bool stopped = false;
};

// The state is shared, so copies of a channel are the same channel: the handle sends on its copy
// and the supervisor thread sees it on its own.
SupervisorStopChannel::SupervisorStopChannel() : state_(std::make_shared<State>()) {}

bool SupervisorStopChannel::wait_for_stop(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate covers both a stop sent before the wait began and wake-ups without cause. The
  // result is true for a stop and false when the time simply ran out.
  return state_->wake.wait_for(lock, timeout, [&] { return state_->stopped; });
}

void SupervisorStopChannel::send_stop() const {
  {
    // Setting the flag under the mutex closes the gap between the waiter's check and its going to
    // sleep; otherwise the notification could fall in between and the stop would be noticed only a
    // timeout later.
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->wake.notify_all();
}

ParlyServeSupervisorHandle::ParlyServeSupervisorHandle(SupervisorStopChannel channel, std::thread thread,
                                                       ManagedParlyServeTarget target, fs::path runtime_dir)
    : channel_(std::move(channel)),
      thread_(std::move(thread)),
      target_(std::move(target)),
      runtime_dir_(std::move(runtime_dir)) {}

ParlyServeSupervisorHandle& ParlyServeSupervisorHandle::operator=(ParlyServeSupervisorHandle&& other) noexcept {
  if (this != &other) {
    // The thread held so far must be joined first, because assigning to a std::thread that is
    // still joinable terminates the program.
    stop();
    channel_ = std::move(other.channel_);
    thread_ = std::move(other.thread_);
    target_ = std::move(other.target_);
    runtime_dir_ = std::move(other.runtime_dir_);
  }
  return *this;
}

void ParlyServeSupervisorHandle::stop() {
  // Makes repeated calls harmless, and also protects a moved-from handle: its thread is no longer
  // joinable, so its emptied channel is never touched.
  if (!thread_.joinable()) return;
  channel_.send_stop();
  // Waits for the loop to finish the round it is in. The stop is seen only between rounds, so
  // during a restart this can take as long as the restart does.
  thread_.join();
}

ParlyServeStatusSnapshot ParlyServeSupervisorHandle::status_snapshot() const {
  return parly_serve_status_snapshot(target_, runtime_dir_);
}

void run_parly_serve_supervisor_loop(const fs::path& runtime_dir, const ManagedParlyServeTarget& target,
                                     const SupervisorStopChannel& stop, const ManagedServeOptions& options,
                                     bool foreign_server) {
  const auto& timings = options.timings;
  // This thread's own copy decides; the monitor file is written from it and never read back here.
  // Restart attempts therefore count from zero for each supervisor.
  ParlyServeMonitorState state = initial_parly_serve_monitor_state(target);
  const std::string health_url = parly_serve_health_url(target.base_url);
  // Set back by one interval so that the first round probes at once.
  auto last_probe = Clock::now() - timings.probe_interval;

  // One call serves as both the pause between rounds and the way out, so a stop during the pause
  // ends the loop immediately.
  while (!stop.wait_for_stop(timings.tick)) {
    // Comes before the process check so that a server which has just ended is collected in the
    // same round.
    reap_finished_managed_children();

    std::string reason;
    // Read afresh each round because a restart writes a new pid.
    const auto pid = read_pid_from_path(serve_pid_path(runtime_dir));
    const bool recorded_server_runs = pid && is_parly_serve_process(*pid);
    if (recorded_server_runs) foreign_server = false;  // from now on the pid file speaks for the server
    if (!recorded_server_runs && !foreign_server) {
      // A process that is gone needs no series of failed probes, so the count jumps straight to
      // the threshold and the restart branch follows in this round.
      state.consecutive_health_failures = state.health_failure_threshold;
      reason = "managed process exited";
    } else {
      const auto now = Clock::now();
      // The process check runs on every tick, the more costly health request only once per
      // interval.
      if (now - last_probe < timings.probe_interval) continue;
      last_probe = now;
      const auto probe = probe_parly_serve_health(health_url, target.api_key);
      if (probe.healthy) {
        // Writes only when there is something to clear, so a steadily healthy server causes no
        // file writes. The restart count stays as it is: recovering does not earn new attempts.
        if (state.consecutive_health_failures != 0 || state.degraded || state.last_error) {
          state.consecutive_health_failures = 0;
          state.degraded = false;
          state.last_error.reset();
          write_parly_serve_monitor_state(runtime_dir, state);
        }
        continue;
      }
      // Stops at the maximum; wrapping to zero would make a long outage look like a fresh start.
      if (state.consecutive_health_failures < UINT32_MAX) ++state.consecutive_health_failures;
      state.last_error = probe.error.value_or("health probe failed");
      write_parly_serve_monitor_state(runtime_dir, state);
      // A few missed probes are tolerated. With a threshold of 3, the first and second failures
      // are only recorded and the third goes on to the restart.
      if (state.consecutive_health_failures < state.health_failure_threshold) continue;
      reason = fmt::format("health check failed {} consecutive times", state.consecutive_health_failures);
    }

    if (state.restart_attempts < state.max_restart_attempts) {
      state.restarting = true;
      state.degraded = true;
      // Saved before the restart, which can block up to the health deadline, so that a status
      // query in the meantime shows "restarting".
      write_parly_serve_monitor_state(runtime_dir, state);
      notify(options, fmt::format("restarting managed parly-serve ({}) attempt {}/{}", reason,
                                  state.restart_attempts + 1, state.max_restart_attempts));
      // Whatever answered before, the server on the port is now the one we start.
      foreign_server = false;
      const auto restarted = spawn_managed_parly_serve_target(runtime_dir, target, false, options);
      // Counted whether the restart worked or not; this is what keeps a server that starts and
      // soon dies from being restarted for ever. The notice above shows one more than the count,
      // so the first try of three reads "attempt 1/3".
      if (state.restart_attempts < UINT32_MAX) ++state.restart_attempts;
      state.last_restart_at_ms = now_ms();
      state.restarting = false;
      // After a failure the degraded mark and the failure count stay set, and the next round tries
      // again while attempts remain.
      if (!restarted) {
        state.last_error = "restart failed: " + restarted.error().message();
        notify(options, "managed parly-serve restart failed: " + restarted.error().message());
      } else {
        state.consecutive_health_failures = 0;
        state.degraded = false;
        state.last_error.reset();
        notify(options, "managed parly-serve restart succeeded");
      }
      write_parly_serve_monitor_state(runtime_dir, state);
    } else {
      // The loop goes on after the last attempt without starting anything. If the server is still
      // running and answers a later probe, the healthy branch clears the degraded mark.
      state.restarting = false;
      state.degraded = true;
      state.last_error = reason + "; restart attempts exhausted";
      write_parly_serve_monitor_state(runtime_dir, state);
    }
  }
}

ParlyServeSupervisorHandle start_parly_serve_supervisor(const fs::path& runtime_dir,
                                                        const ManagedParlyServeTarget& target,
                                                        const ManagedServeOptions& options, bool foreign_server) {
  SupervisorStopChannel channel;
  // Captures copies, since the thread can outlive the caller's arguments. The copied channel still
  // shares its state with the one given to the handle, which is how stop() reaches this thread.
  std::thread thread([runtime_dir, target, channel, options, foreign_server] {
    run_parly_serve_supervisor_loop(runtime_dir, target, channel, options, foreign_server);
  });
  return ParlyServeSupervisorHandle(channel, std::move(thread), target, runtime_dir);
}

void stop_parly_serve_supervisor(ParlyServeSupervisorHandle& handle) {
  handle.stop();
}

void report_managed_parly_serve_unavailable(const Error& error, const ManagedServeOptions& options) {
  notify(options, "managed parly-serve unavailable: " + error.message());
}

std::expected<std::optional<ParlyServeSupervisorHandle>, Error> start_managed_parly_serve(
    const toml::table& config, const RuntimePaths& paths, const ManagedServeOptions& options) {
  // Three results: an error for unusable settings, an empty optional when there is nothing to
  // manage, and otherwise a running supervisor.
  auto target = managed_parly_serve_target_from_config(config);
  if (!target) {
    report_managed_parly_serve_unavailable(target.error(), options);
    return std::unexpected(std::move(target.error()));
  }
  if (!*target) {
    // Removes the record of an earlier run, which would describe a server that is no longer
    // managed.
    clear_parly_serve_monitor_state(paths.runtime_dir);
    return std::optional<ParlyServeSupervisorHandle>();
  }
  const ManagedParlyServeTarget& managed = **target;
  bool foreign_server = false;
  // A failed start is reported but not returned. The supervisor is started all the same and makes
  // its own limited restart attempts.
  auto started = spawn_managed_parly_serve_target(paths.runtime_dir, managed, true, options);
  if (!started) {
    report_managed_parly_serve_unavailable(started.error(), options);
  } else if (*started == ManagedServeStart::kAlreadyHealthy) {
    // A server we did not start (or one an earlier daemon recorded): only a recorded one may be
    // judged by its pid.
    const auto pid = read_pid_from_path(serve_pid_path(paths.runtime_dir));
    // With a foreign server there is no pid to check, so the supervisor judges it by health probes
    // alone. Without this flag the first round would take the absent pid for a dead server and
    // restart it.
    foreign_server = !(pid && is_parly_serve_process(*pid));
  }
  // Written before the supervisor thread exists, so the starting state can't overwrite something
  // the loop has already recorded.
  write_parly_serve_monitor_state(paths.runtime_dir, initial_parly_serve_monitor_state(managed));
  return std::optional<ParlyServeSupervisorHandle>(
      start_parly_serve_supervisor(paths.runtime_dir, managed, options, foreign_server));
}

// --- Stopping -----------------------------------------------------------------------------------

void stop_managed_parly_serve_for_runtime(const fs::path& runtime_dir) {
  const fs::path pid_path = serve_pid_path(runtime_dir);
  const auto pid = read_pid_from_path(pid_path);
  // A pid file can outlive its process and the number can be in use by another program by now, so
  // nothing is signalled unless it really runs parly-serve. The outdated file is removed either
  // way.
  if (!pid || !is_parly_serve_process(*pid)) {
    // An ended child of ours that the file still names is reaped on the way.
    if (pid) reap_if_ours(*pid);
    remove_file(pid_path);
    return;
  }
  if (!terminate_process(*pid, 900ms) && ManagedChildren::instance().owns(static_cast<pid_t>(*pid))) {
    // Still ending after SIGKILL (a loaded machine takes a while to tear down a server's threads):
    // a killed child of ours always ends, so it is waited for rather than left a zombie.
    (void)ManagedChildren::instance().reap_blocking(static_cast<pid_t>(*pid));
  }
  reap_if_ours(*pid);
  remove_file(pid_path);
}

void stop_ui_client_for_runtime(const fs::path& runtime_dir) {
  const fs::path pid_path = runtime_dir / kTranscribeUiPidName;
  const auto pid = read_pid_from_path(pid_path);
  // The same guard as for the server: a number that no longer belongs to the overlay is not
  // signalled, and only the file goes.
  if (!pid || !hooks::is_overlay_process(*pid)) {
    remove_file(pid_path);
    return;
  }
  // If the process survives even the KILL wait, the file stays, so a later call can find it and
  // try again.
  if (terminate_process(*pid, 700ms)) remove_file(pid_path);
}

// The supervisor must end first: while it runs, it would take the stopped server for a crash and
// start it again, and would write the monitor file anew after it had been cleared.
void shutdown_managed_parly_serve(std::optional<ParlyServeSupervisorHandle>& supervisor, const fs::path& runtime_dir) {
  if (supervisor) {
    stop_parly_serve_supervisor(*supervisor);
    supervisor.reset();
  }
  stop_ui_client_for_runtime(runtime_dir);
  stop_managed_parly_serve_for_runtime(runtime_dir);
  clear_parly_serve_monitor_state(runtime_dir);
}

// --- Status -------------------------------------------------------------------------------------

std::string parly_serve_supervision_status(const ParlyServeMonitorState& state) {
  if (!state.supervised) return "inactive";
  // Asked before the degraded mark because the loop sets both while restarting; the other way
  // round "restarting" would never show.
  if (state.restarting) return "restarting";
  if (state.degraded) return "degraded";
  return "ok";
}

ParlyServeStatusSnapshot parly_serve_status_snapshot_from(const ManagedParlyServeTarget& target,
                                                          std::optional<std::uint32_t> pid, bool pid_running,
                                                          const ParlyServeHealthProbe& probe,
                                                          const std::optional<ParlyServeMonitorState>& monitor) {
  // Combines values that were already gathered, without any file or network access. Without a
  // monitor record the defaults are shown and supervision counts as inactive.
  ParlyServeMonitorState state;
  if (monitor) {
    state = *monitor;
  } else {
    state = initial_parly_serve_monitor_state(target);
    state.supervised = false;
  }
  // The error of the current probe takes precedence over the stored one. The program fields stay
  // empty here and are filled in by parly_serve_status_snapshot().
  return ParlyServeStatusSnapshot{
      .managed = true,
      .base_url = target.base_url,
      .health_url = parly_serve_health_url(target.base_url),
      .pid = pid,
      .pid_running = pid_running,
      .healthy = probe.healthy,
      .health_status = probe.status_code,
      .error = probe.error ? probe.error : state.last_error,
      .supervised = state.supervised,
      .supervision_status = parly_serve_supervision_status(state),
      .restart_attempts = state.restart_attempts,
      .max_restart_attempts = state.max_restart_attempts,
      .consecutive_health_failures = state.consecutive_health_failures,
      .health_failure_threshold = state.health_failure_threshold,
      .last_restart_at_ms = state.last_restart_at_ms,
      .program = {},
      .program_source = {},
  };
}

ParlyServeStatusSnapshot parly_serve_status_snapshot(const ManagedParlyServeTarget& target,
                                                     const fs::path& runtime_dir) {
  // Gathers the live facts, the pid file, the process and one health request, and joins them with
  // what the supervisor last wrote. The request makes this block for up to the probe's timeout.
  const auto pid = read_pid_from_path(serve_pid_path(runtime_dir));
  const bool pid_running = pid && is_parly_serve_process(*pid);
  const auto probe = probe_parly_serve_health(parly_serve_health_url(target.base_url), target.api_key);
  auto snapshot =
      parly_serve_status_snapshot_from(target, pid, pid_running, probe, read_parly_serve_monitor_state(runtime_dir));
  const auto choice = managed_parly_serve_program_choice();
  snapshot.program = choice.path.string();
  snapshot.program_source = choice.source;
  if (pid_running) {
    // What runs is what counts; its source is known when it is the program this lookup finds.
    std::error_code ec;
    const fs::path running = fs::read_symlink(fmt::format("/proc/{}/exe", *pid), ec);
    // The link in /proc is already resolved, so the found path is resolved too before comparing;
    // otherwise a symbolic link to the same program would look like a different one. If the link
    // can't be read, the result of the lookup stands.
    if (!ec && running != fs::weakly_canonical(choice.path, ec)) {
      snapshot.program = running.string();
      snapshot.program_source = "running";
    }
  }
  return snapshot;
}

Json parly_serve_status_json(const ParlyServeStatusSnapshot& snapshot) {
  // Turns any of the optional fields into its value or null, so these keys are present in every
  // status.
  const auto or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  Json json = Json::object();
  json["managed"] = snapshot.managed;
  json["base_url"] = snapshot.base_url;
  json["health_url"] = snapshot.health_url;
  json["pid"] = or_null(snapshot.pid);
  json["pid_running"] = snapshot.pid_running;
  json["healthy"] = snapshot.healthy;
  json["health_status"] = or_null(snapshot.health_status);
  json["error"] = or_null(snapshot.error);
  json["supervised"] = snapshot.supervised;
  json["supervision_status"] = snapshot.supervision_status;
  json["restart_attempts"] = snapshot.restart_attempts;
  json["max_restart_attempts"] = snapshot.max_restart_attempts;
  json["consecutive_health_failures"] = snapshot.consecutive_health_failures;
  json["health_failure_threshold"] = snapshot.health_failure_threshold;
  json["last_restart_at_ms"] = or_null(snapshot.last_restart_at_ms);
  // Left out when no program was filled in, unlike the optional fields above, which appear as
  // null.
  if (!snapshot.program.empty()) {
    json["program"] = snapshot.program;
    json["program_source"] = snapshot.program_source;
  }
  return json;
}

}  // namespace parly::daemon
