// The daemon process as users run it: `parly-cli __daemon` on a temporary runtime folder, talked
// to over its real socket. Start-up over leftovers, the folder lock, the socket modes, the stop
// order, and connections that are broken, silent, too long or from another user.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <cstring>
#include <iostream>

#include <gtest/gtest.h>

#include "common/process.h"
#include "daemon/daemon_process.h"
#include "daemon_test_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::eventually;
using daemon_test::SpawnedDaemon;
using parly::daemon::DaemonRequest;

// Returns a connected blocking descriptor that the caller must close, or -1. On a Unix socket,
// connect succeeds once the connection is queued at the listener, so a good descriptor does not
// prove that the daemon has accepted it. The tests below use this to line up requests behind
// others.
int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the field and the zeroed struct supplies the terminator, so
  // the path has to fit in sun_path.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the daemon sends until it closes the connection.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of stream and a read error both end the loop, so an empty result means that no reply
    // bytes came, whether the peer closed, reset the connection or a receive timeout ran out.
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// A socket file left by a daemon that was killed.
void leave_socket_file(const fs::path& path) {
  // Binding creates the file and closing the descriptor does not remove it, so the path stays
  // behind with nobody listening. Bind fails if the path already exists.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // A failed ASSERT returns from this helper, not from the calling test, though the test is still
  // marked as failed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask drops the
// file type but keeps the setuid, setgid and sticky bits: a socket with 0140600 gives 0600. A
// missing file gives 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ordered_json iterates in insertion order, so comparing this list checks the order of the fields
// as well as their names.
std::vector<std::string> realtime_keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Each test gets a fresh folder. Daemons are locals of the test body, so they are destroyed before
// this member and the folder outlives them.
class DaemonProcess : public ::testing::Test {
 protected:
  parly_cli_test::TempDir dir;
};

TEST_F(DaemonProcess, StartsOverLeftoversPrivatelyAndHoldsTheFolderAgainstASecondDaemon) {
  SpawnedDaemon first(dir.path());
  fs::create_directories(first.runtime_dir());
  // Sets exactly 0700 whatever the umask gave, so the mode check below shows that start-up keeps a
  // folder that is already private.
  fs::permissions(first.runtime_dir(), fs::perms::owner_all);
  leave_socket_file(first.socket());
  leave_socket_file(first.ui_socket());
  ASSERT_TRUE(first.start()) << first.err();

  EXPECT_EQ(mode_of(first.runtime_dir()), 0700u);
  EXPECT_EQ(mode_of(first.socket()), 0600u);
  EXPECT_EQ(mode_of(first.ui_socket()), 0600u);
  EXPECT_EQ(hooks_test::read_file(first.runtime_dir() / "daemon.pid"), std::to_string(first.pid()) + "\n");
  EXPECT_FALSE(fs::exists(first.runtime_dir() / "parly-serve-monitor.json"));

  // Built on the same folder, so it competes for the same runtime folder. It is spawned and waited
  // for, not started, because it has to exit instead of serving.
  SpawnedDaemon second(dir.path());
  ASSERT_TRUE(second.spawn());
  ASSERT_TRUE(second.wait_exit());
  EXPECT_EQ(second.exit_status(), 1);
  // Compares the whole of stderr, so the refusal must be the one thing the second daemon prints.
  EXPECT_EQ(second.err(), "error: another parly daemon is running in " + first.runtime_dir().string() + "\n");

  // Asked after the second daemon has gone: the pid in the reply shows that the loser neither
  // removed nor took over the first daemon's socket.
  const auto ping = first.ask({.cmd = "ping"});
  EXPECT_TRUE(ping.ok);
  EXPECT_EQ(ping.pid, static_cast<std::uint32_t>(first.pid()));
  EXPECT_TRUE(fs::exists(first.socket()));
}

TEST_F(DaemonProcess, StopAnswersBeforeTheFilesGoAndLeavesNoneBehind) {
  SpawnedDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start()) << daemon.err();
  const auto reply = daemon.ask({.cmd = "stop"});
  EXPECT_TRUE(reply.ok);
  // The reply already describes the state to come: running is false although the process is still
  // there to send it.
  EXPECT_FALSE(reply.running);
  EXPECT_FALSE(reply.recording);
  EXPECT_EQ(reply.message, "stopping");
  EXPECT_EQ(reply.pid, static_cast<std::uint32_t>(daemon.pid()));
  // The files are checked only after the exit, because the reply is sent before they are removed.
  ASSERT_TRUE(daemon.wait_exit());
  EXPECT_EQ(daemon.exit_status(), 0) << daemon.err();
  for (const char* name : {"daemon.sock", "ui.sock", "daemon.pid"}) {
    EXPECT_FALSE(fs::exists(daemon.runtime_dir() / name)) << name;
  }
  EXPECT_FALSE(daemon.request({.cmd = "ping"}).has_value());
}

TEST_F(DaemonProcess, PlainCommandsAndHandlerErrors) {
  SpawnedDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start()) << daemon.err();
  const auto pid = static_cast<std::uint32_t>(daemon.pid());

  // Command names are case-sensitive: "Ping" is unknown although "ping" works. The error reply
  // still carries the running state and the pid.
  const auto unknown = daemon.ask({.cmd = "Ping"});
  EXPECT_FALSE(unknown.ok);
  EXPECT_TRUE(unknown.running);
  EXPECT_FALSE(unknown.recording);
  EXPECT_EQ(unknown.pid, pid);
  EXPECT_EQ(unknown.error, "unknown command: Ping");
  EXPECT_EQ(unknown.message, std::nullopt);

  const auto status = daemon.ask({.cmd = "status"});
  EXPECT_TRUE(status.ok);
  EXPECT_FALSE(status.recording);
  // An idle daemon reports a duration of zero instead of leaving the field out, while debug and
  // message are absent.
  EXPECT_EQ(status.duration_ms, 0u);
  EXPECT_EQ(status.debug, std::nullopt);
  EXPECT_EQ(status.message, std::nullopt);
  EXPECT_EQ(daemon.ask({.cmd = "transcribe_status"}).message, "recording idle");

  EXPECT_EQ(daemon.ask({.cmd = "reload"}).message, "runtime config reloaded");
  // This is well-formed TOML with a value the setting does not accept, so the reload fails on the
  // content and not on the syntax. The daemon must answer with an error and keep running.
  hooks_test::write_file(dir.path() / "config.toml", "[server]\nllmApi = 'carrier-pigeon'\n");
  const auto broken = daemon.ask({.cmd = "reload"});
  EXPECT_FALSE(broken.ok);
  EXPECT_TRUE(broken.running);
  EXPECT_TRUE(broken.error.has_value());
  EXPECT_EQ(broken.message, std::nullopt);
}

TEST_F(DaemonProcess, BrokenSilentAndOversizedConnectionsGetNoReplyAndHoldNobodyUp) {
  SpawnedDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start()) << daemon.err();

  // Closed without a line: no reply, and the next request is served.
  {
    const int fd = connect_unix(daemon.socket());
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);
    // Only the write side was shut down, so the daemon sees end of input while this side can still
    // read. An empty result therefore shows that it closed without replying.
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  EXPECT_TRUE(daemon.ask({.cmd = "ping"}).ok);

  // A client that never writes is dropped once its time is up; the ping behind it is answered.
  const int silent = connect_unix(daemon.socket());
  ASSERT_GE(silent, 0);
  // The ping goes out before the silent connection is read. Reading first would wait until the
  // daemon had dropped that client, and would no longer show that a request queued behind it gets
  // served.
  EXPECT_TRUE(daemon.ask({.cmd = "ping"}).ok);
  EXPECT_EQ(read_to_end(silent), "");
  ::close(silent);

  // A line beyond the limit is refused without reading it all.
  {
    const int fd = connect_unix(daemon.socket());
    ASSERT_GE(fd, 0);
    // The padding alone is 70 * 1024 = 71680 bytes, above the 65536 limit. The line is otherwise
    // valid JSON with its newline, so length is the one reason to refuse it. The send result is
    // ignored because the daemon may close before taking it all.
    std::string line = R"({"cmd":"ping","mode":")" + std::string(70 * 1024, 'a') + "\"}\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  EXPECT_TRUE(daemon.ask({.cmd = "ping"}).ok);

  const std::string err = daemon.err();
  // This entry comes from the connection closed without a line: the missing input reaches the JSON
  // parser and fails there, not as a timeout.
  EXPECT_NE(err.find("parly daemon client error: failed parsing daemon request JSON"), std::string::npos) << err;
  EXPECT_NE(err.find("parly daemon client error: failed reading request line: no complete request line within 2000 ms"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("parly daemon client error: failed reading request line: request line longer than 65536 bytes"),
            std::string::npos)
      << err;
}

// Counts the entries in the process's fd folder under /proc, one for each open descriptor. If the
// process has ended, the iterator throws and the test fails.
std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A same-user peer that opens and closes ui.sock readers by the thousand, then holds so many that
// the daemon runs out of descriptors: closed readers are dropped as they close, and running out
// pauses accepting (logged once) and ends nothing; the request that waited is answered once the
// peer lets go.
TEST_F(DaemonProcess, UiReadersThatCloseAreDroppedAndRunningOutOfDescriptorsEndsNothing) {
  SpawnedDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start()) << daemon.err();
  // Taken once the daemon is up, so its listening sockets and other lasting descriptors are part
  // of the baseline.
  const std::size_t baseline = open_descriptors(daemon.pid());
  std::size_t peak = baseline;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_unix(daemon.ui_socket());
    ASSERT_GE(fd, 0) << i;
    ::close(fd);
    // Samples after every 50th reader, 20 times in all. The peak depends on timing, so it is
    // printed and not asserted.
    if (i % 50 == 49) peak = std::max(peak, open_descriptors(daemon.pid()));
  }
  // The daemon notices closed readers in its own time, so the count is polled until it is back at
  // the baseline or below.
  EXPECT_TRUE(eventually([&] { return open_descriptors(daemon.pid()) <= baseline; }))
      << open_descriptors(daemon.pid()) << " descriptors, " << baseline << " before";
  std::cout << "ui.sock: 1000 readers opened and closed: daemon descriptors " << baseline << " before, peak " << peak
            << ", " << open_descriptors(daemon.pid()) << " after\n";

#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime cannot run in a process out of descriptors: UBSan's vptr check probes
  // memory through a pipe, so it reports every std::cerr write there as an "invalid vptr" (and
  // stops the daemon, as its checks do not recover), and LeakSanitizer cannot read /proc at exit.
  GTEST_SKIP() << "running out of descriptors is checked where UBSan and LeakSanitizer are not built in";
#endif
  // A little room above what the daemon holds now, and twice as many readers.
  const rlimit limit{baseline + 16, baseline + 16};
  // Lowers the limit of the daemon, not of this test, while it runs. Open descriptors stay open
  // and only new ones are refused. With a baseline of 12 the limit is 28, so roughly 16 of the 32
  // readers can be accepted and the rest stay queued, where their connect still succeeds.
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<int> readers;
  for (int i = 0; i < 32; ++i) {
    const int fd = connect_unix(daemon.ui_socket());
    ASSERT_GE(fd, 0);
    readers.push_back(fd);
  }
  const std::string paused = "parly daemon ui socket: accepting paused: Too many open files";
  ASSERT_TRUE(eventually([&] { return daemon.err().find(paused) != std::string::npos; })) << daemon.err();
  // A descriptor the daemon held for a moment when the readers filled it up (a connection being
  // closed, a file being read) is free again by now and goes to the next accept: a few idle
  // connections take what is left, so the request below waits behind a refused accept.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    const int fd = connect_unix(daemon.socket());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  const int waiting = connect_unix(daemon.socket());
  ASSERT_GE(waiting, 0);
  const std::string ping = "{\"cmd\":\"ping\"}\n";
  // The kernel holds the line in the connection's buffer before it is accepted, so the request is
  // complete when the daemon gets to it. A partial send would spoil the test and is ruled out
  // here.
  ASSERT_EQ(::send(waiting, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
  const std::string refused = "parly daemon socket accept error: Too many open files; retrying";
  // Waiting for this message proves that the daemon tried to accept on the request socket and was
  // refused before the descriptors are given back.
  ASSERT_TRUE(eventually([&] { return daemon.err().find(refused) != std::string::npos; })) << daemon.err();
  EXPECT_FALSE(daemon.has_exited());

  // Closing this end frees nothing by itself: the daemon has to notice the closed readers while
  // accepting is paused, and close its own ends.
  for (const int fd : readers) ::close(fd);
  for (const int fd : idle) ::close(fd);
  // Limits each read to 20 seconds. If the daemon never answers, the read fails, the reply stays
  // empty and the check below fails instead of the test hanging.
  const timeval bound{20, 0};
  ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::string reply = read_to_end(waiting);
  ::close(waiting);
  EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
  EXPECT_TRUE(daemon.ask({.cmd = "ping"}).ok);
  EXPECT_FALSE(daemon.has_exited());
  EXPECT_TRUE(fs::exists(daemon.socket()));
  EXPECT_TRUE(fs::exists(daemon.ui_socket()));
  // Logged once per shortage, never once per retry.
  const std::string err = daemon.err();
  // Counted after recovery, so messages from retries during the whole shortage would show up here.
  EXPECT_EQ(occurrences(err, refused), 1u) << err;
  EXPECT_EQ(occurrences(err, paused), 1u) << err;
}

// A child that becomes another user yet keeps the right to open the 0600 socket, so only the
// daemon's peer check stands between it and the daemon. It exits 0 when it got no reply.
int connect_as_other_user(const fs::path& socket) {
  // The child leaves through _exit on every path, so it never runs the destructors of the parent's
  // daemon and folder objects or continues the test.
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
    // The group goes first, because a process that has given up root may no longer change it. The
    // keep-capabilities flag is set before both, or the permitted set would be lost with the user
    // id.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    const unsigned bits = (1u << CAP_DAC_OVERRIDE);
    // The change of user clears the effective set even with the flag on, so the capability has to
    // be raised again. Version 3 takes two 32-bit blocks, and this capability's bit lies in the
    // first.
    data[0].effective = data[0].permitted = bits;
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(4);
    const int fd = connect_unix(socket);
    if (fd < 0) ::_exit(5);
    const std::string line = "{\"cmd\":\"ping\"}\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ::_exit(read_to_end(fd).empty() ? 0 : 6);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Each code names the step that ended the child: 3 changing ids, 4 setting the capability, 5
  // connecting, 6 receiving a reply. A child killed by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DaemonProcess, AnotherUsersConnectionIsClosedWithoutAReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  SpawnedDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start()) << daemon.err();
  // Zero means that the connect itself worked, so the file modes did not stop the child and the
  // daemon closed the connection.
  EXPECT_EQ(connect_as_other_user(daemon.socket()), 0);
  EXPECT_TRUE(daemon.ask({.cmd = "ping"}).ok);
  EXPECT_NE(daemon.err().find("parly daemon client error: connection refused: peer uid 65534 is not this user"),
            std::string::npos)
      << daemon.err();
}

TEST(DaemonLock, SecondLockOnTheSameFolderIsRefusedUntilTheFirstIsReleased) {
  parly_cli_test::TempDir dir;
  auto first = parly::daemon::lock_runtime_dir(dir.path());
  ASSERT_TRUE(first.has_value());
  // Both locks are taken in one process, so the lock must also conflict within a process. Classic
  // per-process fcntl locks would let this second call through.
  auto second = parly::daemon::lock_runtime_dir(dir.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().chain(), "another parly daemon is running in " + dir.path().string());
  first->close();
  EXPECT_TRUE(parly::daemon::lock_runtime_dir(dir.path()).has_value());
}

}  // namespace

namespace {

TEST_F(DaemonProcess, WithManagedServingAnUnparsableConfigurationEndsStartUpAfterTheNotice) {
  // The table header is never closed, so this file fails in the parser itself, unlike the bad
  // value in the reload test.
  hooks_test::write_file(dir.path() / "config.toml", "[server\nbaseUrl = \n");
  SpawnedDaemon daemon(dir.path(), {{"PARLY_DISABLE_MANAGED_SERVE", ""}});
  ASSERT_TRUE(daemon.spawn());
  ASSERT_TRUE(daemon.wait_exit());
  EXPECT_EQ(daemon.exit_status(), 1);
  const std::string err = daemon.err();
  const auto notice = err.find("parly daemon: managed parly-serve unavailable: ");
  const auto error = err.find("error: ");
  EXPECT_NE(notice, std::string::npos) << err;
  EXPECT_NE(error, std::string::npos) << err;
  // The notice about managed serving must come before the final error, so the order is checked as
  // well as the presence of both.
  EXPECT_LT(notice, error) << err;
  // Start-up fails after the request socket and pid file exist, and this exit leaves them in
  // place. The first test covers starting over such a leftover socket.
  EXPECT_TRUE(fs::exists(daemon.socket()));
  EXPECT_TRUE(fs::exists(daemon.runtime_dir() / "daemon.pid"));
  EXPECT_FALSE(fs::exists(daemon.ui_socket()));
}

// The synthetic recording over the real socket, with a reader on the real ui.sock.
class SyntheticRecording : public DaemonProcess {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(calls());
    // The hooks call this recorder with one word, such as "rec start", and hook_runs reads that
    // word back from the calls folder.
    hooks_test::write_recorder(bin(), "rec", calls(), false);
    hooks_test::write_script(bin() / "fail", "exit 3\n");
    hooks_test::write_file(
        dir.path() / "config.toml",
        "dictation.replacements = [{ term = 'kitty', aliases = ['cat'] }]\n"
        "[event.hooks.transcribe]\n"
        "start = ['rec start']\nstart_broken = ['fail']\n"
        "stop = ['rec stop']\nstop_insert = ['rec insert']\nstop_missing = ['no-such-hook-program']\n");
  }
  fs::path bin() const { return dir.path() / "bin"; }
  fs::path calls() const { return dir.path() / "calls"; }
  // The private bin folder comes first on PATH so the hooks are found by bare name, and the system
  // folders stay for the tools the scripts use. The replacement in the configuration turns "the
  // cat sat" into "the kitty sat".
  std::map<std::string, std::string> env() const {
    return {{"PARLY_TEST_TRANSCRIPT", "the cat sat"}, {"PATH", bin().string() + ":/usr/bin:/bin"}};
  }
  std::vector<std::string> hook_runs() const {
    std::vector<std::string> out;
    // A call without arguments is kept as an empty string, so an unexpected run still changes the
    // list.
    for (const auto& call : hooks_test::recorded_calls(calls())) out.push_back(call.args.empty() ? "" : call.args[0]);
    return out;
  }
};

TEST_F(SyntheticRecording, StartStatusAndStopWithHooksAndEvents) {
  SpawnedDaemon daemon(dir.path(), env());
  ASSERT_TRUE(daemon.start()) << daemon.err();
  // Connected before the first command, so the test does not depend on events being kept for late
  // readers.
  hooks_test::BusReader bus(daemon.ui_socket());
  ASSERT_TRUE(bus.connected());

  const auto start = daemon.ask({.cmd = "transcribe_start"});
  EXPECT_TRUE(start.ok);
  EXPECT_TRUE(start.recording);
  EXPECT_TRUE(start.ui_visible);
  EXPECT_EQ(start.message, "recording started (synthetic test mode)");
  const auto started = bus.next_of_type("transcribe.started");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)["payload"].dump(), R"({"synthetic":true,"ui_visible":true})");

  // A second start succeeds without starting anything: the hook list below holds a single "start".
  const auto again = daemon.ask({.cmd = "transcribe_start"});
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.message, "recording already active");

  const auto status = daemon.ask({.cmd = "transcribe_status"});
  EXPECT_EQ(status.message, "recording active");
  EXPECT_TRUE(status.recording);
  // A missing duration counts as 0 and fails the check instead of throwing.
  EXPECT_GE(status.duration_ms.value_or(0), 1u);
  EXPECT_EQ(status.transcript_preview, "the kitty sat");
  EXPECT_TRUE(status.debug.has_value());
  EXPECT_FALSE(daemon.ask({.cmd = "transcribe_status", .include_debug = false}).debug.has_value());

  const auto pause = daemon.ask({.cmd = "transcribe_pause"});
  EXPECT_FALSE(pause.ok);
  // Refused because of the configuration, before the kind of recording matters. With pause
  // enabled, a later test gets a different answer.
  EXPECT_EQ(pause.error, "input pause is disabled");

  const auto stop = daemon.ask({.cmd = "transcribe_stop", .mode = "insert"});
  EXPECT_TRUE(stop.ok);
  EXPECT_FALSE(stop.recording);
  EXPECT_EQ(stop.transcript, "the kitty sat");
  EXPECT_EQ(stop.message, "recording stopped (mode=insert, source=synthetic, fallback_used=false)");
  EXPECT_EQ(stop.debug, std::nullopt);
  EXPECT_EQ(stop.mic_health, std::nullopt);
  EXPECT_GE(stop.duration_ms.value_or(0), 1u);
  // Mode "insert" selects stop_insert in place of the plain stop hook, so "stop" is not in the
  // list.
  EXPECT_EQ(hook_runs(), (std::vector<std::string>{"start", "insert"}));

  const auto hide = bus.next_of_type("ui.hide");
  ASSERT_TRUE(hide.has_value());
  EXPECT_EQ((*hide)["payload"].dump(), R"({"mode":"insert"})");
  const auto stopped = bus.next_of_type("transcribe.stopped");
  ASSERT_TRUE(stopped.has_value());
  auto payload = (*stopped)["payload"];
  // The event has a fixed shape: fields without a value are sent as null, whereas the reply to the
  // command leaves debug and mic_health out.
  EXPECT_EQ(realtime_keys(payload),
            (std::vector<std::string>{"mode", "duration_ms", "source", "fallback_used", "stop_reason", "transcript",
                                      "debug", "mic_health", "recording_id"}));
  EXPECT_EQ(payload["source"], "synthetic");
  EXPECT_EQ(payload["transcript"], "the kitty sat");
  EXPECT_TRUE(payload["debug"].is_null());
  EXPECT_TRUE(payload["recording_id"].is_null());
  EXPECT_TRUE(payload["stop_reason"].is_null());

  // Stopping while idle gives an empty transcript and a zero duration, not absent fields.
  const auto idle = daemon.ask({.cmd = "transcribe_stop"});
  EXPECT_EQ(idle.message, "recording not active");
  EXPECT_EQ(idle.transcript, "");
  EXPECT_EQ(idle.duration_ms, 0u);
}

TEST_F(SyntheticRecording, WithoutHooksNothingRunsAndTheUiStaysHidden) {
  SpawnedDaemon daemon(dir.path(), env());
  ASSERT_TRUE(daemon.start()) << daemon.err();
  const auto start = daemon.ask({.cmd = "transcribe_start", .hooks_enabled = false});
  EXPECT_TRUE(start.ok);
  EXPECT_FALSE(start.ui_visible);
  EXPECT_FALSE(daemon.ask({.cmd = "ping"}).ui_visible);
  // Hooks were switched off in the start request alone. The stop does not repeat the flag, yet
  // stop_insert must not run, so the choice holds for the whole recording.
  const auto stop = daemon.ask({.cmd = "transcribe_stop", .mode = "insert", .stop_reason = "manual"});
  EXPECT_EQ(stop.message, "recording stopped (mode=insert, source=synthetic, fallback_used=false, stop_reason=manual)");
  EXPECT_TRUE(hook_runs().empty());
}

TEST_F(SyntheticRecording, AStopHookThatCannotStartIsAnsweredAndLoggedWithWhatToDoAndTheWordsKept) {
  SpawnedDaemon daemon(dir.path(), env());
  ASSERT_TRUE(daemon.start()) << daemon.err();
  ASSERT_TRUE(daemon.ask({.cmd = "transcribe_start"}).ok);
  // Mode "missing" selects stop_missing, whose program does not exist. The reply reports the
  // failure but still carries the transcript, so the words are not lost.
  const auto stop = daemon.ask({.cmd = "transcribe_stop", .mode = "missing"});
  EXPECT_FALSE(stop.ok);
  EXPECT_EQ(stop.transcript, "the kitty sat");
  const std::string failure =
      "failed spawning hook command: no-such-hook-program: No such file or directory (os error 2); check that the "
      "program is installed and on the daemon's PATH, or correct the hook in config.toml";
  EXPECT_NE(stop.error.value_or("").find("stop hook action failed: " + failure), std::string::npos)
      << stop.error.value_or("");
  const std::string log = hooks_test::read_file(daemon.runtime_dir() / "hooks.log");
  EXPECT_NE(log.find("] transcribe.stop_missing hook failed: " + failure + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("kitty"), std::string::npos) << "no transcript text in the log";
}

TEST_F(SyntheticRecording, AFailingStartHookAnswersItsErrorYetTheRecordingRunsAndStops) {
  SpawnedDaemon daemon(dir.path(), env());
  ASSERT_TRUE(daemon.start()) << daemon.err();
  // The hook mode selects start_broken, which runs a script that exits with 3. The reply is an
  // error, but the recording has begun and must still be stopped.
  const auto start = daemon.ask({.cmd = "transcribe_start", .hook_mode = "broken"});
  EXPECT_FALSE(start.ok);
  EXPECT_TRUE(start.recording);
  EXPECT_TRUE(start.ui_visible);
  EXPECT_NE(start.error.value_or("").find("hook command failed (fail)"), std::string::npos) << start.error.value_or("");
  EXPECT_TRUE(daemon.ask({.cmd = "transcribe_status"}).recording);
  // Pause is refused for the synthetic recording in its own words; resume does not see one.
  hooks_test::write_file(dir.path() / "config.toml", "realtime.input_pause.enabled = true\n");
  // No reload is sent, so the changed answer shows that pause reads the configuration file as it
  // is now.
  EXPECT_EQ(daemon.ask({.cmd = "transcribe_pause"}).error, "recording is not realtime");
  EXPECT_EQ(daemon.ask({.cmd = "transcribe_resume"}).error, "recording not active");
  const auto stop = daemon.ask({.cmd = "transcribe_stop"});
  EXPECT_TRUE(stop.ok);
  // The rewritten file no longer has the replacement, yet "cat" still becomes "kitty": the
  // recording keeps using the settings from before the rewrite.
  EXPECT_EQ(stop.transcript, "the kitty sat");
}

TEST_F(SyntheticRecording, StopCommandEndsTheRecordingWithoutStopHooks) {
  SpawnedDaemon daemon(dir.path(), env());
  ASSERT_TRUE(daemon.start()) << daemon.err();
  EXPECT_TRUE(daemon.ask({.cmd = "transcribe_start"}).ok);
  const auto stop = daemon.ask({.cmd = "stop"});
  EXPECT_FALSE(stop.running);
  EXPECT_EQ(stop.message, "stopping");
  ASSERT_TRUE(daemon.wait_exit());
  EXPECT_EQ(daemon.exit_status(), 0);
  // Read after the daemon has exited, so a stop hook run during shutdown would be seen.
  EXPECT_EQ(hook_runs(), (std::vector<std::string>{"start"}));
}

TEST_F(SyntheticRecording, TheDaemonEndsWhileTheOverlayItStartedRunsOn) {
  // The overlay's waiter is woken and joined at the end; the overlay itself is not the daemon's
  // to end.
  const fs::path ran = dir.path() / "overlay.pid";
  // The pid is written to a temporary name and then renamed, so the final file never appears half
  // written. exec keeps the shell's pid, which makes the recorded number that of the sleeping
  // process. The 60 seconds bound how long it lingers if the test fails early.
  hooks_test::write_script(bin() / "fake-ui", "echo $$ > '" + ran.string() + ".tmp' && mv '" + ran.string() +
                                                  ".tmp' '" + ran.string() + "'\nexec sleep 60\n");
  hooks_test::write_file(dir.path() / "config.toml", "[event.hooks.transcribe]\nstart = ['show_ui']\n");
  auto environment = env();
  environment["PARLY_TRANSCRIBE_UI_BIN"] = (bin() / "fake-ui").string();
  SpawnedDaemon daemon(dir.path(), environment);
  ASSERT_TRUE(daemon.start()) << daemon.err();
  EXPECT_TRUE(daemon.ask({.cmd = "transcribe_start"}).ok);
  // The overlay must really be running before the stop, or its survival would prove nothing.
  ASSERT_TRUE(eventually([&] { return fs::exists(ran); })) << daemon.err();
  const pid_t overlay = std::stoi(hooks_test::read_file(ran));
  EXPECT_TRUE(daemon.ask({.cmd = "stop"}).ok);
  ASSERT_TRUE(daemon.wait_exit());
  EXPECT_EQ(daemon.exit_status(), 0) << daemon.err();
  const auto still = parly::common::process_snapshot(static_cast<std::uint32_t>(overlay));
  ASSERT_TRUE(still.has_value());
  // A process that has ended but was not yet reaped still has an entry in state Z, so finding a
  // snapshot is not enough to call it alive.
  EXPECT_NE(still->state, "Z");
  ::kill(overlay, SIGKILL);
}

}  // namespace
