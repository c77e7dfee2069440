// The managed server: the target, the switch, the health probe, the monitor file and the status
// snapshot; starts, stale pid files and listeners, and the supervisor, against a stand-in
// parly-serve whose health status the test sets through a file; and one start of the real server
// on a generated tiny model.
#include "parly_testing/loopback_port.h"
#include "parly_testing/scratch.h"
#include "daemon/managed_serve.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "daemon/listeners.h"
#include "fake_http_server.h"
#include "test_model.h"
#include "test_support.h"

namespace parly::daemon {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parly_cli_test::Child;
using parly_cli_test::read_file;
using parly_cli_test::ScopedEnv;
using parly_cli_test::TempDir;
using parly_cli_test::write_file;

// Builds a configuration holding nothing but the server table. A key or mode that is not given is
// left out altogether, which lets the defaults apply, while an empty string is inserted as a real
// value.
toml::table server_config(const std::string& base_url, std::optional<std::string> key = std::nullopt,
                          std::optional<std::string> mode = std::nullopt) {
  toml::table server;
  server.insert("baseUrl", base_url);
  if (key) server.insert("apiKey", *key);
  if (mode) server.insert("mode", *mode);
  toml::table root;
  root.insert("server", server);
  return root;
}

// Gives the target the configuration code would produce for this port with default model and mode,
// so tests can compare a running supervisor's monitor state with one computed from here.
ManagedParlyServeTarget target_on(std::uint16_t port, std::string key = "") {
  return ManagedParlyServeTarget{.host = "127.0.0.1",
                                 .base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1",
                                 .model = "model",
                                 .mode = "live",
                                 .api_key = std::move(key),
                                 .port = port};
}

using parly_testing::eventually;

// A child of this process that has ended but was never waited for.
bool unreaped_child(std::uint32_t pid) {
  // With WNOHANG the call also succeeds when the child is still running, and then no pid is filled
  // in. The zeroed struct makes that case readable as si_pid 0. WNOWAIT leaves the exit status in
  // place, so looking does not reap the child.
  siginfo_t info{};
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;  // not our child
  return info.si_pid != 0;
}

// True as long as the pid is a child of this process that nobody has reaped, whether it runs or
// has ended. Once it is reaped waitid fails, so the tests use a false result as the proof that no
// zombie was left.
bool waitable_child(std::uint32_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The kernel separates the entries of cmdline and environ with NUL bytes. Turning them into
// newlines lets a test search for a whole entry by putting a newline on both sides of it.
std::string proc_text(std::uint32_t pid, const char* leaf) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/" + leaf);
  std::replace(text.begin(), text.end(), '\0', '\n');
  return text;
}

// Gathers the notice lines that the code under test reports. The supervisor can add lines while
// the test reads them, so each access goes through the mutex.
class Notices {
 public:
  // The returned function keeps a plain pointer to this object, so the object must outlive every
  // supervisor that was given the sink.
  NoticeSink sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  // Returns a copy made under the lock, so the caller can walk the lines while new ones arrive.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Matches a whole line, not a part of one. It takes its copy through lines() and must not hold
  // the mutex itself, since locking a std::mutex twice on one thread is not allowed.
  bool has(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// --- Pure rules -----------------------------------------------------------------------------------

TEST(ManagedServeTarget, AddressTable) {
  struct Case {
    std::string base_url;
    std::optional<std::uint16_t> port;  // none: no target
    std::string host = "127.0.0.1";     // where the managed server listens
  } cases[] = {
      {"http://127.0.0.1:4077/v1", 4077},
      {"http://localhost:4077/v1", 4077},
      {"http://[::1]:4078/v1", 4078, "::1"},
      {"http://::1:4079", 4079, "::1"},
      {"http://[0:0:0:0:0:0:0:1]:4079/v1", 4079, "::1"},
      {"http://127.0.0.2:4077/v1", 4077, "127.0.0.2"},
      {"http://127.255.0.9:4077/v1", 4077, "127.255.0.9"},
      {"http://[::1:4079/v1", std::nullopt},
      {"http://[::2]:4079/v1", std::nullopt},
      {"http://128.0.0.1:4077/v1", std::nullopt},
      {"http://0.0.0.0:4077/v1", std::nullopt},
      {"  http://127.0.0.1:+4077/v1/  ", 4077},
      {"http:// localhost :4080 /v1", 4080},        // the authority and the host are trimmed
      {"http://localhost: 4080/v1", std::nullopt},  // the port is not
      {"http://127.0.0.1/v1", std::nullopt},
      {"https://127.0.0.1:4077/v1", std::nullopt},
      {"HTTP://127.0.0.1:4077/v1", std::nullopt},
      {"http://127.0.0.1:65536/v1", std::nullopt},
      {"http://127.0.0.1:65535/v1", 65535},
      {"http://127.0.0.1:/v1", std::nullopt},
      {"http://127.0.0.1:+/v1", std::nullopt},
      {"http://127.0.0.1:-1/v1", std::nullopt},
      {"http://127.0.0.1:40x7/v1", std::nullopt},
      {"http://example.com:4077/v1", std::nullopt},
  };
  // The result has two levels: the outer one says whether the configuration is valid, the inner
  // one whether it names a server to manage. A remote or https address is therefore no error but a
  // valid configuration with an empty target.
  for (const auto& c : cases) {
    const auto target = managed_parly_serve_target_from_config(server_config(c.base_url));
    ASSERT_TRUE(target.has_value()) << c.base_url;
    ASSERT_EQ(target->has_value(), c.port.has_value()) << c.base_url;
    // Rows without a port have no target to look into, so the checks below would dereference an
    // empty optional.
    if (!c.port) continue;
    EXPECT_EQ((*target)->port, *c.port) << c.base_url;
    EXPECT_EQ((*target)->host, c.host) << c.base_url;
    EXPECT_EQ((*target)->base_url, c.base_url) << "kept as written";
  }
}

// Key and mode are trimmed at the ends, and the mode is also lower-cased: "  k e y\n" gives "k e
// y" with its inner spaces kept, and " Batch " gives "batch".
TEST(ManagedServeTarget, SettingsAndKeys) {
  const auto target =
      managed_parly_serve_target_from_config(server_config("http://localhost:4077/v1", "  k e y\n", " Batch ")).value();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(*target, (ManagedParlyServeTarget{.host = "127.0.0.1",
                                              .base_url = "http://localhost:4077/v1",
                                              .model = "model",
                                              .mode = "batch",
                                              .api_key = "k e y",
                                              .port = 4077}));
  // An empty configuration still yields a target, so a user without a server table gets a managed
  // server on the default port.
  const auto defaults = managed_parly_serve_target_from_config(toml::table{}).value();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->port, 4077);

  const auto bad = managed_parly_serve_target_from_config(server_config("http://127.0.0.1:4077/v1", "", "fast"));
  ASSERT_FALSE(bad.has_value());
  // The message for a bad mode quotes the word that was given, unlike the one for a bad key below,
  // which leaves the value out.
  EXPECT_EQ(bad.error().chain(), "server.mode must be 'live' or 'batch', got: fast");
  // A key the shared rule refuses is refused before any server is started, without the key.
  const auto blank = managed_parly_serve_target_from_config(server_config("http://127.0.0.1:4077/v1", "   ", "live"));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().chain(),
            "invalid server.apiKey: the API key is empty or blank; give a key of visible ASCII characters");
}

// The inherited PARLY_API_KEY is dropped and the target's own is added at the end. PARLY_API_KEYS
// stays, which shows that the name is compared as a whole and not as a prefix.
TEST(ManagedServeTarget, ArgumentsCarryNoKeyAndTheEnvironmentDoes) {
  const std::vector<std::string> parent = {"HOME=/home/u", "PARLY_API_KEY=inherited", "PARLY_API_KEYS=other"};
  auto target = target_on(4077, "sekret");
  const std::vector<std::string> args = {"--host", "127.0.0.1", "--port", "4077", "--model", "model", "--mode", "live"};
  // Other users of the machine can normally read a process's command line, so the key must not
  // show up among the arguments.
  EXPECT_EQ(managed_parly_serve_arguments(target), args);
  EXPECT_EQ(managed_parly_serve_environment(target, parent),
            (std::vector<std::string>{"HOME=/home/u", "PARLY_API_KEYS=other", "PARLY_API_KEY=sekret"}));
  // No key: nothing on the command line, and an inherited key is not passed on.
  for (const std::string none : {""}) {
    target.api_key = none;
    EXPECT_EQ(managed_parly_serve_arguments(target), args);
    // The inherited key has to go even when the target has none. Otherwise the server would ask
    // for a key that the target's own requests do not carry.
    EXPECT_EQ(managed_parly_serve_environment(target, parent),
              (std::vector<std::string>{"HOME=/home/u", "PARLY_API_KEYS=other"}));
  }
}

// All trailing slashes are removed before the route is added, so one slash, three slashes or none
// give the same address.
TEST(ManagedServeTarget, HealthAddress) {
  EXPECT_EQ(parly_serve_health_url("http://127.0.0.1:4077/v1"), "http://127.0.0.1:4077/v1/health");
  EXPECT_EQ(parly_serve_health_url("http://127.0.0.1:4077/v1/"), "http://127.0.0.1:4077/v1/health");
  EXPECT_EQ(parly_serve_health_url("http://127.0.0.1:4077/v1///"), "http://127.0.0.1:4077/v1/health");
}

// The value is trimmed and its case ignored, then compared as a whole word: " yes " disables the
// managed server, "truthy" does not. An unset or empty variable leaves it enabled.
TEST(ManagedServeSwitch, Words) {
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  } cases[] = {
      {std::nullopt, false}, {"1", true},    {"TRUE", true}, {" yes ", true}, {"On", true},
      {"0", false},          {"off", false}, {"", false},    {"no", false},   {"truthy", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("PARLY_DISABLE_MANAGED_SERVE", c.value);
    EXPECT_EQ(managed_parly_serve_disabled(), c.disabled) << c.value.value_or("<unset>");
  }
}

TEST(ManagedServeProgram, Choice) {
  TempDir tmp;
  const fs::path bin = tmp.path() / "custom-serve";
  // An empty file without execute permission is enough here, since this choice only asks whether
  // the file exists.
  write_file(bin, "");
  const fs::path own = tmp.path() / "bin";
  fs::create_directories(own);
  EXPECT_EQ(choose_parly_serve_program(" " + bin.string() + " ", own), bin);
  // An override that names a missing file is passed over without an error. The program's own
  // folder is tried next, and the bare name is what remains when that has nothing either.
  EXPECT_EQ(choose_parly_serve_program((tmp.path() / "missing").string(), own), fs::path("parly-serve"));
  write_file(own / "parly-serve", "");
  EXPECT_EQ(choose_parly_serve_program((tmp.path() / "missing").string(), own), own / "parly-serve");
  EXPECT_EQ(choose_parly_serve_program("  ", own), own / "parly-serve");
  // The file sits in the bin folder below this path, so the bare name shows that only the given
  // folder itself is looked at.
  EXPECT_EQ(choose_parly_serve_program(std::nullopt, tmp.path()), fs::path("parly-serve"));
}

// The lookup's order: the switch, beside parly-cli, the installed folder, the build tree, PATH.
TEST(ManagedServeProgram, WhereItIsFound) {
  TempDir tmp;
  const fs::path prefix = tmp.path() / "prefix";
  const fs::path bin = prefix / "bin";
  const fs::path installed = prefix / "lib" / "parly";
  const fs::path build = tmp.path() / "build";
  const fs::path on_path = tmp.path() / "path-dir";
  // The candidates are created one by one from the lowest rank to the highest. Each new file must
  // take over from the one found before it, which proves the order without deleting anything.
  for (const auto& dir : {bin, installed, build / "client", build / "server", on_path}) fs::create_directories(dir);
  // The search path starts with a folder that does not exist, followed by an empty entry. The
  // lookup has to get past both to reach the third.
  const std::string path_env = (tmp.path() / "empty").string() + "::" + on_path.string();
  const auto found = [&](const fs::path& own) { return find_parly_serve_program(std::nullopt, own, path_env); };

  EXPECT_EQ(found(bin), (ParlyServeProgram{"parly-serve", "not found"}));
  EXPECT_EQ(found(build / "client"), (ParlyServeProgram{"parly-serve", "not found"}));
  write_file(on_path / "parly-serve", "");
  EXPECT_EQ(found(bin), (ParlyServeProgram{"parly-serve", "not found"})) << "PATH wants an executable";
  // Execute permission is the only change between the failed lookup above and the successful one
  // below.
  fs::permissions(on_path / "parly-serve", fs::perms::owner_all);
  EXPECT_EQ(found(bin), (ParlyServeProgram{on_path / "parly-serve", "PATH"}));
  write_file(build / "server" / "parly-serve", "");
  // This file has no execute permission and is found all the same; the executable check belongs to
  // the PATH search alone.
  EXPECT_EQ(found(build / "client"), (ParlyServeProgram{build / "server" / "parly-serve", "build tree"}));
  EXPECT_EQ(found(build / "other"), (ParlyServeProgram{on_path / "parly-serve", "PATH"})) << "only from client/";
  write_file(installed / "parly-serve", "");
  EXPECT_EQ(found(bin), (ParlyServeProgram{installed / "parly-serve", "installed folder"}));
  write_file(bin / "parly-serve", "");
  EXPECT_EQ(found(bin), (ParlyServeProgram{bin / "parly-serve", "beside parly-cli"}));
  const fs::path custom = tmp.path() / "custom-serve";
  write_file(custom, "");
  // The override wins although every other place now holds a candidate.
  EXPECT_EQ(find_parly_serve_program(custom.string(), bin, path_env), (ParlyServeProgram{custom, "PARLY_SERVE_BIN"}));
}

// The sample rows have the layout of the kernel's /proc/net/tcp. Ports are in hex, so 0FED is 4077
// and 0FEE is 4078. State 0A is a listening socket and 01 an established connection.
TEST(Listeners, ProcNetTcpTable) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0FED 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 "
      "0\n"
      "   1: 0100007F:0FED 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 222 1 0 20 4 30 10 "
      "-1\n"
      "   2: 00000000:0FEE 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 333 1 0 100 0 0 10 "
      "0\n"
      "   3: 0100007F:0FED 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 0 1 0 100 0 0 10 0\n"
      "   4: garbage\n";
  // Four rows are left out: row 1 is an established connection, row 2 has another port, row 3 has
  // inode 0 and so no socket to look up, and row 4 cannot be parsed. That leaves inode 111.
  EXPECT_EQ(listening_socket_inodes(tcp, 4077), (std::vector<std::uint64_t>{111}));
  EXPECT_EQ(listening_socket_inodes(tcp, 4078), (std::vector<std::uint64_t>{333}));
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:0FED 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 444 1 0 100 0 0 10 0\n";
  // The IPv6 table has the same columns with 32-digit addresses, so the same parser must find the
  // port after the longer field.
  EXPECT_EQ(listening_socket_inodes(tcp6, 4077), (std::vector<std::uint64_t>{444}));
  EXPECT_EQ(listening_socket_inodes("", 4077), (std::vector<std::uint64_t>{}));

  // Links in /proc/<pid>/fd name a socket by its inode, which is what ties a row of the port table
  // to a process. Any other kind of link, or one without a number, gives nothing.
  EXPECT_EQ(socket_inode_from_link("socket:[12345]"), 12345u);
  EXPECT_EQ(socket_inode_from_link("pipe:[12345]"), std::nullopt);
  EXPECT_EQ(socket_inode_from_link("socket:[]"), std::nullopt);
  EXPECT_EQ(socket_inode_from_link("/dev/null"), std::nullopt);
}

TEST(Listeners, FindsThisProcessOnIpv4AndIpv6) {
  const auto listener4 = parly_cli_test::listen_on_loopback(1);
  ASSERT_GE(listener4.fd, 0);
  const int v4 = listener4.fd;
  const std::uint16_t port4 = listener4.port;
  EXPECT_EQ(tcp_listener_pids(port4), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())}));

  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  // The port stays zero from the initialiser, so the kernel picks a free one, and getsockname
  // reads it back below.
  a6.sin6_addr = in6addr_loopback;
  // On a machine without IPv6 loopback the bind fails and this half is skipped instead of failing
  // the test.
  if (::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && ::listen(v6, 1) == 0) {
    socklen_t length = sizeof a6;
    ::getsockname(v6, reinterpret_cast<sockaddr*>(&a6), &length);
    EXPECT_EQ(tcp_listener_pids(ntohs(a6.sin6_port)),
              (std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())}));
  }
  ::close(v6);
  ::close(v4);
  // The port comes free as soon as the socket closes, so a lookup must reflect the present state
  // and not an earlier answer.
  EXPECT_EQ(tcp_listener_pids(port4), (std::vector<std::uint32_t>{}));
}

// --- Probe ----------------------------------------------------------------------------------------

TEST(HealthProbe, StatusKeyAndRefusal) {
  parly_test::FakeHttpServer server;
  const std::string url = server.base_url() + "/health";
  // The body is deliberately not JSON: the status alone decides whether the server counts as
  // healthy.
  server.script({.status = 200, .body = "not json", .headers = {}});
  // The probe gets the key as the shared key rule read it (trimmed, checked).
  const auto ok = probe_parly_serve_health(url, "k1");
  EXPECT_TRUE(ok.healthy);
  EXPECT_EQ(ok.status_code, 200);
  EXPECT_EQ(ok.error, std::nullopt);

  server.script({.status = 503, .body = "{}", .headers = {}});
  const auto down = probe_parly_serve_health(url, "");
  EXPECT_FALSE(down.healthy);
  EXPECT_EQ(down.status_code, 503);
  // The supervisor tests below expect this same text as the monitor's last error.
  EXPECT_EQ(down.error, "health returned HTTP 503");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/health");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer k1");
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt) << "no key sends no header";

  // Nothing listens on the reserved port, so the connection fails before any HTTP status exists.
  // The wording of that error depends on the system, so only its presence is checked.
  const auto refused = probe_parly_serve_health(
      "http://127.0.0.1:" + std::to_string(parly_testing::reserved_loopback_port()) + "/v1/health", "");
  EXPECT_FALSE(refused.healthy);
  EXPECT_EQ(refused.status_code, std::nullopt);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_FALSE(refused.error->empty());
}

// --- Monitor file and status snapshot ------------------------------------------------------------

TEST(MonitorFile, ExactTextAndReading) {
  TempDir tmp;
  auto state = initial_parly_serve_monitor_state(target_on(4077));
  write_parly_serve_monitor_state(tmp.path(), state);
  // Compared as exact text, which pins the key order, the two-space indent, the final newline, and
  // that absent values are written as null and not left out.
  EXPECT_EQ(read_file(tmp.path() / "parly-serve-monitor.json"),
            "{\n"
            "  \"supervised\": true,\n"
            "  \"base_url\": \"http://127.0.0.1:4077/v1\",\n"
            "  \"restart_attempts\": 0,\n"
            "  \"max_restart_attempts\": 3,\n"
            "  \"consecutive_health_failures\": 0,\n"
            "  \"health_failure_threshold\": 3,\n"
            "  \"restarting\": false,\n"
            "  \"degraded\": false,\n"
            "  \"last_error\": null,\n"
            "  \"last_restart_at_ms\": null\n"
            "}\n");
  EXPECT_EQ(read_parly_serve_monitor_state(tmp.path()), state);
  state.restart_attempts = 2;
  state.degraded = true;
  state.last_error = "restart failed: x";
  // This time in milliseconds is larger than 4294967295, so it survives the round trip only if it
  // is kept in more than 32 bits.
  state.last_restart_at_ms = 1700000000123;
  write_parly_serve_monitor_state(tmp.path(), state);
  EXPECT_EQ(read_parly_serve_monitor_state(tmp.path()), state);

  // Holds just the required members without the braces, so each case below can add its own ending,
  // or leave the closing brace off.
  const std::string required =
      R"("supervised":true,"base_url":"u","restart_attempts":1,"max_restart_attempts":3,)"
      R"("consecutive_health_failures":0,"health_failure_threshold":3,"restarting":false,"degraded":true)";
  const auto parsed = parse_parly_serve_monitor_state("{" + required + R"(,"extra":[1]})");
  ASSERT_TRUE(parsed.has_value()) << "optional keys may be missing, unknown keys are skipped";
  EXPECT_EQ(parsed->last_error, std::nullopt);
  EXPECT_EQ(parsed->restart_attempts, 1u);
  // A text with any of these defects is refused as a whole and never filled in with defaults. A
  // reader that meets a half-written file thus sees no state and can try again.
  for (const std::string& bad : std::vector<std::string>{
           "{" + required + R"(,"degraded":false})",  // repeated key
           R"({"supervised":true})",                  // required keys missing
           "{" + required + R"(,"last_error":5})",    // wrong type
           R"({"supervised":"yes","base_url":"u","restart_attempts":1,"max_restart_attempts":3,)"
           R"("consecutive_health_failures":0,"health_failure_threshold":3,"restarting":false,"degraded":true})",
           R"({"supervised":true,"base_url":"u","restart_attempts":-1,"max_restart_attempts":3,)"
           R"("consecutive_health_failures":0,"health_failure_threshold":3,"restarting":false,"degraded":true})",
           "{" + required,  // a write caught half-way
           "[]",
       }) {
    EXPECT_EQ(parse_parly_serve_monitor_state(bad), std::nullopt) << bad;
  }
  clear_parly_serve_monitor_state(tmp.path());
  EXPECT_FALSE(fs::exists(tmp.path() / "parly-serve-monitor.json"));
  // A missing file and an unreadable one look the same to the reader: no state.
  EXPECT_EQ(read_parly_serve_monitor_state(tmp.path()), std::nullopt);
  clear_parly_serve_monitor_state(tmp.path());  // an absent file is no error
}

TEST(StatusSnapshot, WithoutAndWithMonitor) {
  TempDir tmp;
  // No server listens on this port and no monitor file exists, so the snapshot has to come from a
  // refused probe and default counts.
  const auto target = target_on(parly_testing::reserved_loopback_port());
  const auto inactive = parly_serve_status_snapshot(target, tmp.path());
  EXPECT_EQ(inactive.supervision_status, "inactive");
  EXPECT_FALSE(inactive.supervised);
  EXPECT_FALSE(inactive.healthy);
  EXPECT_EQ(inactive.pid, std::nullopt);
  EXPECT_EQ(inactive.health_status, std::nullopt);
  EXPECT_TRUE(inactive.error.has_value()) << "the refused probe's error";
  // Even without a monitor file the two limits are reported as 3, while both counters are zero.
  EXPECT_EQ(std::tie(inactive.restart_attempts, inactive.max_restart_attempts, inactive.consecutive_health_failures,
                     inactive.health_failure_threshold),
            std::make_tuple(0u, 3u, 0u, 3u));

  ParlyServeMonitorState state = initial_parly_serve_monitor_state(target);
  state.last_error = "health returned HTTP 503";
  state.consecutive_health_failures = 2;
  const ParlyServeHealthProbe healthy{.status_code = 204, .healthy = true, .error = std::nullopt};
  // Here pid, running flag, probe and state are all passed in, so the result depends on no live
  // process. Pid 42 marked as not running is simply reported that way.
  const auto ok = parly_serve_status_snapshot_from(target, 42u, false, healthy, state);
  // The healthy probe brought no error of its own, so the snapshot falls back to the error kept in
  // the state.
  EXPECT_EQ(ok.error, "health returned HTTP 503") << "without a probe error the monitor's last error shows";
  EXPECT_EQ(ok.supervision_status, "ok");
  // Comparing the dumped string fixes the member order as well as the values.
  EXPECT_EQ(parly_serve_status_json(ok).dump(),
            R"({"managed":true,"base_url":")" + target.base_url + R"(","health_url":")" + target.base_url +
                R"(/health","pid":42,"pid_running":false,"healthy":true,"health_status":204,)"
                R"("error":"health returned HTTP 503","supervised":true,"supervision_status":"ok",)"
                R"("restart_attempts":0,"max_restart_attempts":3,"consecutive_health_failures":2,)"
                R"("health_failure_threshold":3,"last_restart_at_ms":null})");

  // More than one flag can be set at once, so the rows fix the precedence. An unsupervised server
  // is inactive whatever else is set, restarting hides degraded, and ok needs both of those to be
  // off.
  struct Case {
    bool supervised, restarting, degraded;
    std::string want;
  } cases[] = {{false, true, true, "inactive"},
               {true, true, true, "restarting"},
               {true, false, true, "degraded"},
               {true, false, false, "ok"}};
  for (const auto& c : cases) {
    state.supervised = c.supervised;
    state.restarting = c.restarting;
    state.degraded = c.degraded;
    EXPECT_EQ(parly_serve_supervision_status(state), c.want);
  }
}

// --- Starts and stops against the stand-in --------------------------------------------------------

class FakeServe : public ::testing::Test {
 protected:
  // Declared first because the paths and environment settings below are built from it. Members are
  // destroyed in reverse order, so the folder also outlives them.
  TempDir tmp;
  fs::path status_file = tmp.path() / "health-status";
  fs::path request_log = tmp.path() / "health-requests";
  ScopedEnv serve_bin{"PARLY_SERVE_BIN", PARLY_CLI_FAKE_SERVE_BIN};
  ScopedEnv status_env{"PARLY_FAKE_SERVE_STATUS", status_file.string()};
  ScopedEnv log_env{"PARLY_FAKE_SERVE_LOG", request_log.string()};
  ScopedEnv runtime_env{"PARLY_RUNTIME_DIR", tmp.path().string()};
  // A key in the caller's own environment would otherwise reach the servers that the tests start.
  ScopedEnv inherited_key{"PARLY_API_KEY", std::nullopt};
  std::uint16_t port = parly_testing::reserved_loopback_port();
  Notices notices;

  ManagedServeOptions fast(std::chrono::milliseconds probe_interval = 30ms,
                           std::chrono::milliseconds health_deadline = 30s) {
    return {.timings = {.tick = 10ms, .probe_interval = probe_interval, .health_deadline = health_deadline},
            .notice = notices.sink()};
  }
  void set_status(const std::string& text) { write_file(status_file, text); }
  std::optional<std::uint32_t> recorded_pid() const { return read_pid_from_path(tmp.path() / "parly-serve.pid"); }
  std::optional<ParlyServeMonitorState> monitor() const { return read_parly_serve_monitor_state(tmp.path()); }
  // The first monitor state that satisfies `predicate` (a read that races a write is skipped).
  template <typename Predicate>
  std::optional<ParlyServeMonitorState> wait_monitor(Predicate predicate) const {
    // Polls the file, so a state that lasts less than one poll can be missed. Predicates should
    // describe a state that holds for a while. When the time runs out the result is empty and not
    // the last state seen.
    std::optional<ParlyServeMonitorState> seen;
    if (!eventually([&] {
          seen = monitor();
          return seen && predicate(*seen);
        })) {
      return std::nullopt;
    }
    return seen;
  }
  // The monitor file's text once it holds a whole record.
  std::string monitor_text() const {
    // A read can fall into the middle of a write, so it is repeated until the text parses. If that
    // never happens, the last text is returned and the caller's comparison fails showing it.
    std::string text;
    eventually([&] {
      text = read_file(tmp.path() / "parly-serve-monitor.json");
      return parse_parly_serve_monitor_state(text).has_value();
    });
    return text;
  }
  // Counts whole lines only. For pid 12 and the log "112\n12\n", the first match starts at 1 after
  // a digit and is not counted; the second starts at 4 after a newline and is, giving 1.
  std::size_t requests_from(std::uint32_t pid) const {
    const std::string log = read_file(request_log);
    std::size_t count = 0, start = 0;
    const std::string line = std::to_string(pid) + "\n";
    while ((start = log.find(line, start)) != std::string::npos) {
      if (start == 0 || log[start - 1] == '\n') ++count;
      start += line.size();
    }
    return count;
  }
  // A stand-in started by the test itself (not by the code under test).
  Child own_server(const std::string& program = PARLY_CLI_FAKE_SERVE_BIN) {
    Child child(program, {program, "--port", std::to_string(port)});
    EXPECT_TRUE(eventually([&] {
      return probe_parly_serve_health(target_on(port).base_url + "/health", "").healthy ||
             !process_is_alive_non_zombie(child.upid());
    }));
    return child;
  }
};

TEST_F(FakeServe, StartsWithTheKeyInItsEnvironmentAndStopsWithoutAZombie) {
  // Gives the parent a different key, so the checks below can tell the target's key from one that
  // was merely inherited.
  ScopedEnv inherited("PARLY_API_KEY", "inherited");
  const auto target = target_on(port, "sekret-key");
  const auto started = spawn_managed_parly_serve_target(tmp.path(), target, true, fast());
  ASSERT_TRUE(started.has_value()) << started.error().chain();
  EXPECT_EQ(*started, ManagedServeStart::kStarted);
  const auto pid = recorded_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(read_file(tmp.path() / "parly-serve.pid"), std::to_string(*pid) + "\n");
  EXPECT_TRUE(is_parly_serve_process(*pid));
  const std::string cmdline = proc_text(*pid, "cmdline");
  // The exact match covers the order of the arguments and rules out extra ones. The last newline
  // comes from the NUL that ends the final argument.
  EXPECT_EQ(cmdline, std::string(PARLY_CLI_FAKE_SERVE_BIN) + "\n--host\n127.0.0.1\n--port\n" + std::to_string(port) +
                         "\n--model\nmodel\n--mode\nlive\n");
  EXPECT_EQ(cmdline.find("sekret"), std::string::npos);
  const std::string environment = proc_text(*pid, "environ");
  // The newlines on both sides make this match a complete variable, not a longer name or value
  // that contains it.
  EXPECT_NE(environment.find("\nPARLY_API_KEY=sekret-key\n"), std::string::npos);
  EXPECT_EQ(environment.find("inherited"), std::string::npos);
  // Only the three standard streams reach the server.
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) {
    fds.push_back(entry.path().filename().string());
  }
  EXPECT_GE(fds.size(), 3u);
  for (const auto& link : {"0", "1", "2"}) {
    // All three point to /dev/null, so the server neither reads the daemon's input nor writes into
    // its output.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/fd/" + link), "/dev/null");
  }

  stop_managed_parly_serve_for_runtime(tmp.path());
  EXPECT_FALSE(process_is_alive_non_zombie(*pid));
  // Needed besides the check above: a zombie no longer counts as alive there, but would still be
  // waitable here.
  EXPECT_FALSE(waitable_child(*pid)) << "the stopped server was reaped";
  EXPECT_FALSE(fs::exists(tmp.path() / "parly-serve.pid"));
  EXPECT_TRUE(notices.lines().empty());
}

TEST_F(FakeServe, ServerIgnoringTermIsKilled) {
  set_status("ignore-term");
  ASSERT_TRUE(spawn_managed_parly_serve_target(tmp.path(), target_on(port), false, fast()).has_value());
  // Read before the stop, which deletes the file that holds it.
  const auto pid = recorded_pid().value();
  stop_managed_parly_serve_for_runtime(tmp.path());
  EXPECT_FALSE(process_is_alive_non_zombie(pid));
  EXPECT_FALSE(waitable_child(pid)) << "the killed server was reaped";
  EXPECT_FALSE(fs::exists(tmp.path() / "parly-serve.pid"));
}

// The first row ends by itself, and its exit status must appear in the error. The other two run
// but never turn healthy, so the deadline ends the start. The limit is printed in its natural
// unit: 300ms stays "300ms" and 1500ms becomes "1.5s".
TEST_F(FakeServe, StartFailures) {
  struct Case {
    std::string status;
    std::chrono::milliseconds deadline;
    std::string error;
  } cases[] = {
      {"exit 3", 30s, "managed parly-serve exited during startup (status=3)"},
      {"503", 300ms,
       "managed parly-serve did not become healthy within 300ms at http://127.0.0.1:" + std::to_string(port) +
           "/v1/health"},
      {"503", 1500ms,
       "managed parly-serve did not become healthy within 1.5s at http://127.0.0.1:" + std::to_string(port) +
           "/v1/health"},
  };
  for (const auto& c : cases) {
    set_status(c.status);
    write_file(request_log, "");
    const auto started = spawn_managed_parly_serve_target(tmp.path(), target_on(port), false, fast(30ms, c.deadline));
    ASSERT_FALSE(started.has_value()) << c.status;
    EXPECT_EQ(started.error().chain(), c.error);
    EXPECT_FALSE(fs::exists(tmp.path() / "parly-serve.pid"));
    // The failed start must have collected the server's exit status itself, or a child would be
    // left here to count.
    EXPECT_EQ(reap_finished_managed_children(), 0u) << "the failed server was already reaped";
  }

  const fs::path not_executable = tmp.path() / "parly-serve";
  // A file without execute permission makes the launch itself fail, which is a different error
  // from a server that starts and then exits.
  write_file(not_executable, "plain text");
  ScopedEnv bin("PARLY_SERVE_BIN", not_executable.string());
  const auto started = spawn_managed_parly_serve_target(tmp.path(), target_on(port), false, fast());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "failed to spawn managed parly-serve process");
  EXPECT_FALSE(fs::exists(tmp.path() / "parly-serve.pid"));
}

// With the check turned on, a server that already answers on the port is accepted as it is. No pid
// file is written, because this runtime does not own that process and must not stop it later.
TEST_F(FakeServe, CheckFirstLeavesAHealthyServerAlone) {
  Child theirs = own_server();
  const auto started = spawn_managed_parly_serve_target(tmp.path(), target_on(port), true, fast());
  ASSERT_TRUE(started.has_value()) << started.error().chain();
  EXPECT_EQ(*started, ManagedServeStart::kAlreadyHealthy);
  EXPECT_FALSE(fs::exists(tmp.path() / "parly-serve.pid"));
  EXPECT_TRUE(process_is_alive_non_zombie(theirs.upid()));
}

TEST_F(FakeServe, StalePidFilesNamingOtherProgramsAreRemovedWithoutASignal) {
  // A pid file can outlive its process, and the number may then belong to some other program. This
  // child plays that program: both files name it, and it has to survive both stops.
  Child unrelated({PARLY_CLI_IDLE_PROGRAM});
  for (const char* name : {"parly-serve.pid", "transcribe-ui.pid"}) {
    write_file(tmp.path() / name, std::to_string(unrelated.pid()) + "\n");
  }
  stop_managed_parly_serve_for_runtime(tmp.path());
  stop_ui_client_for_runtime(tmp.path());
  EXPECT_FALSE(fs::exists(tmp.path() / "parly-serve.pid"));
  EXPECT_FALSE(fs::exists(tmp.path() / "transcribe-ui.pid"));
  EXPECT_TRUE(process_is_alive_non_zombie(unrelated.upid()));
  EXPECT_FALSE(unreaped_child(unrelated.upid()));

  // Files naming nothing, or garbage, are removed as well.
  write_file(tmp.path() / "parly-serve.pid", "not a pid");
  // This number turned into a signed 32-bit pid is -1, which kill() takes to mean every process
  // the caller may signal. It must therefore be rejected before any signal is sent.
  write_file(tmp.path() / "transcribe-ui.pid", "4294967295");
  stop_managed_parly_serve_for_runtime(tmp.path());
  stop_ui_client_for_runtime(tmp.path());
  EXPECT_FALSE(fs::exists(tmp.path() / "parly-serve.pid"));
  EXPECT_FALSE(fs::exists(tmp.path() / "transcribe-ui.pid"));

  // The programs themselves, recognised by their file names, are stopped.
  for (const auto& [program, pid_file] :
       {std::pair{"parly-serve", "parly-serve.pid"}, std::pair{"parly-transcribe-ui", "transcribe-ui.pid"}}) {
    // A process is recognised by the file name of its program, so the idle program is copied under
    // the expected name to count as one of ours.
    const fs::path copy = tmp.path() / "bin" / program;
    fs::create_directories(copy.parent_path());
    fs::copy_file(PARLY_CLI_IDLE_PROGRAM, copy, fs::copy_options::overwrite_existing);
    Child ours({copy.string()});
    write_file(tmp.path() / pid_file, std::to_string(ours.pid()) + "\n");
    if (std::string_view(pid_file) == "parly-serve.pid") {
      stop_managed_parly_serve_for_runtime(tmp.path());
    } else {
      stop_ui_client_for_runtime(tmp.path());
    }
    EXPECT_FALSE(fs::exists(tmp.path() / pid_file)) << program;
    const int status = ours.reap();
    // Ending by SIGTERM shows that the first, polite signal was enough and no SIGKILL followed.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << program;
  }
}

TEST_F(FakeServe, StaleListenerThatIsOurServerIsStopped) {
  Child stale = own_server();
  // The check for a healthy server is turned off here; with it on, the stale server would be
  // accepted as already healthy. No pid file names it either, so it can only be found through the
  // port it listens on.
  const auto started = spawn_managed_parly_serve_target(tmp.path(), target_on(port), false, fast());
  ASSERT_TRUE(started.has_value()) << started.error().chain();
  const int status = stale.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(notices.lines(),
            (std::vector<std::string>{fmt::format(
                "parly daemon: terminating stale parly-serve process pid={} on port {}", stale.pid(), port)}));
  const auto pid = recorded_pid();
  ASSERT_TRUE(pid.has_value());
  // The pid file has to name the new server and not the one that was just ended.
  EXPECT_NE(*pid, stale.upid());
  EXPECT_TRUE(is_parly_serve_process(*pid));
  stop_managed_parly_serve_for_runtime(tmp.path());
}

TEST_F(FakeServe, UnrelatedListenerIsLeftAlone) {
  // The same stand-in under another name, answering 503 so that its answers never pass for ours.
  const fs::path other = tmp.path() / "other-server";
  // The copy behaves the same but has a file name that is not recognised, so the code must not
  // take it for a stale server of its own.
  fs::copy_file(PARLY_CLI_FAKE_SERVE_BIN, other);
  const fs::path other_status = tmp.path() / "other-status";
  write_file(other_status, "503");
  std::optional<Child> unrelated;
  {
    // The setting lasts only while the child is launched. The child keeps its copy of the
    // environment, while the server started later reads the fixture's own status file.
    ScopedEnv own_status("PARLY_FAKE_SERVE_STATUS", other_status.string());
    unrelated.emplace(other.string(), std::vector<std::string>{other.string(), "--port", std::to_string(port)});
  }
  // This waits for the listening socket and not for health, since the program answers 503 and
  // would never become healthy.
  ASSERT_TRUE(eventually([&] { return !tcp_listener_pids(port).empty(); }));
  const auto started = spawn_managed_parly_serve_target(tmp.path(), target_on(port), false, fast());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().chain(), "managed parly-serve exited during startup (status=2)")
      << "our server cannot bind the port the other program holds";
  EXPECT_TRUE(process_is_alive_non_zombie(unrelated->upid()));
  // A notice about terminating a stale process would mean the other program had been signalled.
  EXPECT_TRUE(notices.lines().empty());
}

// --- The supervisor --------------------------------------------------------------------------------

TEST_F(FakeServe, KilledServerIsRestartedUntilTheAttemptsRunOut) {
  // The configuration names the same address as target_on(port), so the monitor state computed
  // from that target can be compared with what the supervisor writes.
  const auto config = server_config("http://127.0.0.1:" + std::to_string(port) + "/v1");
  const RuntimePaths paths = runtime_paths_in(tmp.path());
  // Only the ended process drives the restarts here: no periodic health probe runs (on a busy
  // machine one could time out and count as a failure), and each restart still waits for the new
  // server's health, its readiness signal.
  auto handle = start_managed_parly_serve(config, paths, fast(std::chrono::hours(1)));
  ASSERT_TRUE(handle.has_value()) << handle.error().chain();
  ASSERT_TRUE(handle->has_value());
  const auto initial = initial_parly_serve_monitor_state(target_on(port));
  EXPECT_EQ(monitor_text(), parly_serve_monitor_text(initial));

  const std::uint64_t before = now_ms();
  std::vector<std::uint32_t> ended;
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    // The pid has to be read before the kill, because a successful restart replaces it in the
    // file.
    const auto pid = recorded_pid();
    ASSERT_TRUE(pid.has_value());
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    ended.push_back(*pid);
    // Both conditions are needed: the count must have reached this attempt and the restart must be
    // over. Only then does the pid file name the new server, which the checks below rely on.
    const auto seen = wait_monitor([&](const auto& m) { return m.restart_attempts == attempt && !m.restarting; });
    ASSERT_TRUE(seen.has_value()) << attempt;
    const auto& m = *seen;
    EXPECT_FALSE(m.degraded);
    // A successful restart clears the failure count, the error and the degraded flag. The attempt
    // count stays and keeps growing towards its limit.
    EXPECT_EQ(m.consecutive_health_failures, 0u);
    EXPECT_EQ(m.last_error, std::nullopt);
    ASSERT_TRUE(m.last_restart_at_ms.has_value());
    EXPECT_GE(*m.last_restart_at_ms, before);
    const auto restarted = recorded_pid();
    ASSERT_TRUE(restarted.has_value());
    EXPECT_NE(*restarted, *pid);
    EXPECT_TRUE(is_parly_serve_process(*restarted));
    EXPECT_TRUE(notices.has(
        fmt::format("parly daemon: restarting managed parly-serve (managed process exited) attempt {}/3", attempt)));
  }
  for (const auto pid : ended) EXPECT_FALSE(waitable_child(pid)) << "ended server " << pid << " was reaped";
  // Each of the three restarts gives two notices, one when it begins and one when it succeeds: 3 x
  // 2 = 6.
  EXPECT_EQ(notices.lines().size(), 6u);
  EXPECT_TRUE(notices.has("parly daemon: managed parly-serve restart succeeded"));

  const auto last = recorded_pid().value();
  ::kill(static_cast<pid_t>(last), SIGKILL);
  const auto exhausted =
      wait_monitor([](const auto& m) { return m.last_error == "managed process exited; restart attempts exhausted"; });
  ASSERT_TRUE(exhausted.has_value());
  // The exhausted state can be written before the ended process is collected, so this is polled
  // and not checked once.
  EXPECT_TRUE(eventually([&] { return !waitable_child(last); })) << "the fourth server is reaped on a tick";
  ParlyServeMonitorState expected = initial;
  expected.restart_attempts = 3;
  // No periodic probe runs in this test, yet the count stands at the threshold of 3 once the
  // attempts are used up.
  expected.consecutive_health_failures = 3;
  expected.degraded = true;
  expected.last_error = "managed process exited; restart attempts exhausted";
  // The time of the last restart cannot be predicted, so it is taken from the observed state; all
  // other fields are compared with values set here.
  expected.last_restart_at_ms = exhausted->last_restart_at_ms;
  EXPECT_EQ(monitor_text(), parly_serve_monitor_text(expected));
  EXPECT_EQ((*handle)->status_snapshot().supervision_status, "degraded");
  EXPECT_EQ(notices.lines().size(), 6u) << "no fourth restart";

  // Shutting down empties the handle and removes both runtime files, so a later reader finds no
  // trace of a supervised server.
  shutdown_managed_parly_serve(*handle, tmp.path());
  EXPECT_FALSE(handle->has_value());
  EXPECT_FALSE(fs::exists(tmp.path() / "parly-serve-monitor.json"));
  EXPECT_FALSE(fs::exists(tmp.path() / "parly-serve.pid"));
}

TEST_F(FakeServe, UnhealthyServerIsRestartedAfterThreeFailedProbes) {
  const auto config = server_config("http://127.0.0.1:" + std::to_string(port) + "/v1");
  // The longer probe interval keeps each failure count in the file for about 200 ms, so the
  // polling below can catch the count at exactly 1 before it moves on.
  auto handle = start_managed_parly_serve(config, runtime_paths_in(tmp.path()), fast(200ms));
  ASSERT_TRUE(handle.has_value() && handle->has_value());
  const auto first = recorded_pid().value();

  set_status("503");
  const auto failed_once = wait_monitor([](const auto& m) { return m.consecutive_health_failures == 1; });
  ASSERT_TRUE(failed_once.has_value());
  EXPECT_EQ(failed_once->last_error, "health returned HTTP 503");
  // One failed probe is only recorded. The restart waits until three in a row have failed.
  EXPECT_FALSE(failed_once->restarting);
  EXPECT_EQ(failed_once->restart_attempts, 0u);
  // The restarted server answers 503 as well until the test lets it be healthy.
  const auto seen = wait_monitor([](const auto& m) { return m.restarting; });
  ASSERT_TRUE(seen.has_value());
  const auto& restarting = *seen;
  EXPECT_EQ(restarting.consecutive_health_failures, 3u);
  EXPECT_TRUE(restarting.degraded);
  EXPECT_EQ(restarting.last_error, "health returned HTTP 503");
  // The state is degraded as well at this moment, but restarting takes precedence in the reported
  // status.
  EXPECT_EQ((*handle)->status_snapshot().supervision_status, "restarting");
  // Changed only after the restarting state was seen. Set earlier, the new server could turn
  // healthy at once and that state might pass between two polls.
  set_status("200");
  const auto recovered = wait_monitor([](const auto& m) { return m.restart_attempts == 1 && !m.restarting; });
  ASSERT_TRUE(recovered.has_value());
  EXPECT_FALSE(recovered->degraded);
  EXPECT_EQ(recovered->consecutive_health_failures, 0u);
  EXPECT_EQ(recovered->last_error, std::nullopt);
  EXPECT_TRUE(notices.has(
      "parly daemon: restarting managed parly-serve (health check failed 3 consecutive times) attempt 1/3"));
  EXPECT_NE(recorded_pid().value(), first);
  // The old process was still running when it was given up, so the restart has to end it as well
  // as collect it.
  EXPECT_FALSE(waitable_child(first)) << "the unhealthy server was stopped and reaped";
  EXPECT_EQ((*handle)->status_snapshot().supervision_status, "ok");

  const auto current = recorded_pid().value();
  shutdown_managed_parly_serve(*handle, tmp.path());
  EXPECT_FALSE(waitable_child(current));
}

TEST_F(FakeServe, HealthyServerWeDidNotStartKeepsRunningUntilItFails) {
  // This server is already healthy when the supervisor starts, so it is adopted without a pid file
  // and without a notice.
  Child theirs = own_server();
  const auto config = server_config("http://127.0.0.1:" + std::to_string(port) + "/v1");
  auto handle = start_managed_parly_serve(config, runtime_paths_in(tmp.path()), fast());
  ASSERT_TRUE(handle.has_value() && handle->has_value());
  // Many ticks and probes later it still runs, unrestarted.
  ASSERT_TRUE(eventually([&] { return requests_from(theirs.upid()) >= 6; }));
  // Six requests logged under this pid prove that the probes reached this very process and not a
  // replacement.
  EXPECT_TRUE(process_is_alive_non_zombie(theirs.upid()));
  EXPECT_FALSE(fs::exists(tmp.path() / "parly-serve.pid"));
  EXPECT_EQ(monitor_text(), parly_serve_monitor_text(initial_parly_serve_monitor_state(target_on(port))));
  EXPECT_TRUE(notices.lines().empty());

  // Once it stops answering, the threshold is reached and the restart replaces it.
  set_status("503");
  const auto restarting = wait_monitor([](const auto& m) { return m.restarting; });
  ASSERT_TRUE(restarting.has_value());
  EXPECT_EQ(restarting->consecutive_health_failures, 3u);
  set_status("200");
  ASSERT_TRUE(wait_monitor([](const auto& m) { return m.restart_attempts == 1 && !m.restarting && !m.degraded; }));
  const int status = theirs.reap();
  // The supervisor had no pid file for this server, so the restart found it as the stale listener
  // on the port and ended it with SIGTERM before starting its own.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(notices.has(
      fmt::format("parly daemon: terminating stale parly-serve process pid={} on port {}", theirs.pid(), port)));
  const auto ours = recorded_pid();
  ASSERT_TRUE(ours.has_value());
  EXPECT_TRUE(is_parly_serve_process(*ours));
  shutdown_managed_parly_serve(*handle, tmp.path());
  EXPECT_FALSE(waitable_child(*ours));
}

TEST_F(FakeServe, DaemonStartUpWithoutTargetOrWithAFailedStart) {
  const RuntimePaths paths = runtime_paths_in(tmp.path());
  // Left over from an imagined earlier run. It must go even when there is no server to manage, or
  // status readers would take it for a live supervisor's file.
  write_file(tmp.path() / "parly-serve-monitor.json", "{}");
  // An https address gives no target, so the call succeeds with an empty handle instead of
  // returning an error.
  auto none = start_managed_parly_serve(server_config("https://127.0.0.1:4077/v1"), paths, fast());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(tmp.path() / "parly-serve-monitor.json"));

  // Unlike a missing target, an invalid configuration is returned as an error, and it is also
  // reported as a notice.
  auto bad = start_managed_parly_serve(server_config("http://127.0.0.1:4077/v1", "", "fast"), paths, fast());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(notices.lines(),
            (std::vector<std::string>{"parly daemon: managed parly-serve unavailable: server.mode must be 'live' or "
                                      "'batch', got: fast"}));

  // A server that cannot start is a notice; the supervisor still runs and keeps trying.
  set_status("exit 4");
  auto failing =
      start_managed_parly_serve(server_config("http://127.0.0.1:" + std::to_string(port) + "/v1"), paths, fast());
  // A failed first start still returns a handle, because the supervisor treats it like a server
  // that has ended and uses its restart attempts on it.
  ASSERT_TRUE(failing.has_value() && failing->has_value());
  EXPECT_TRUE(notices.has(
      "parly daemon: managed parly-serve unavailable: managed parly-serve exited during startup (status=4)"));
  const auto exhausted =
      wait_monitor([](const auto& m) { return m.last_error == "managed process exited; restart attempts exhausted"; });
  ASSERT_TRUE(exhausted.has_value());
  // Failed restarts use up attempts just as successful ones do, so a server that never starts is
  // given up after three.
  EXPECT_EQ(exhausted->restart_attempts, 3u);
  EXPECT_TRUE(exhausted->degraded);
  EXPECT_TRUE(notices.has(
      "parly daemon: managed parly-serve restart failed: managed parly-serve exited during startup (status=4)"));
  (*failing)->stop();
  EXPECT_FALSE((*failing)->running());
}

// --- The real server -------------------------------------------------------------------------------

// Where a managed real server starts: the program, the model, a runtime folder and home of its
// own in `dir`, no key inherited from the caller's environment, and a free port.
struct RealServeEnv {
  // In each pair the quoted word is the variable's name. The unquoted PARLY_SERVE_BIN is a macro
  // holding the path of the built server.
  RealServeEnv(const fs::path& dir, const std::string& model_dir)
      : bin("PARLY_SERVE_BIN", PARLY_SERVE_BIN),
        model("PARLY_MODEL_DIR", model_dir),
        runtime("PARLY_RUNTIME_DIR", dir.string()),
        home("HOME", dir.string()),
        inherited_key("PARLY_API_KEY", std::nullopt) {}
  ScopedEnv bin, model, runtime, home, inherited_key;
  // Must stay declared before the address below, which is built from it; members are initialised
  // in the order of their declaration.
  const std::uint16_t port = parly_testing::reserved_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
};

TEST(RealServe, ManagedStartKeyStatusAndStop) {
  TempDir tmp;
  const fs::path model = tmp.path() / "tiny";
  ASSERT_TRUE(parly_tools::write_test_model(model, {}).has_value());
  const RealServeEnv env(tmp.path(), model.string());
  const std::string& base = env.base;
  Notices notices;
  // A generated model loads within seconds; the generous bound only covers a loaded machine.
  const ManagedServeOptions options{.timings = {.tick = 50ms, .probe_interval = 5s, .health_deadline = 120s},
                                    .notice = notices.sink()};

  auto handle = start_managed_parly_serve(server_config(base, "real-key"), runtime_paths_in(tmp.path()), options);
  ASSERT_TRUE(handle.has_value() && handle->has_value());
  // The message is only evaluated when the check fails. The list then has at least one line, so
  // front() is valid.
  EXPECT_TRUE(notices.lines().empty()) << notices.lines().front();
  const auto pid = read_pid_from_path(tmp.path() / "parly-serve.pid");
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(proc_text(*pid, "cmdline").find("real-key"), std::string::npos);

  const auto snapshot = (*handle)->status_snapshot();
  // The server answers 401 to a request without its key, so a healthy result also shows that the
  // snapshot's probe sends the configured one.
  EXPECT_TRUE(snapshot.healthy) << snapshot.error.value_or("");
  EXPECT_EQ(snapshot.health_status, 200);
  EXPECT_EQ(snapshot.pid, pid);
  EXPECT_TRUE(snapshot.pid_running);
  EXPECT_EQ(snapshot.supervision_status, "ok");
  // The server took the key from its environment: without it the health route refuses.
  EXPECT_EQ(probe_parly_serve_health(base + "/health", "").error, "health returned HTTP 401");

  shutdown_managed_parly_serve(*handle, tmp.path());
  EXPECT_FALSE(process_is_alive_non_zombie(*pid));
  EXPECT_FALSE(waitable_child(*pid));
  EXPECT_FALSE(fs::exists(tmp.path() / "parly-serve.pid"));
  EXPECT_FALSE(fs::exists(tmp.path() / "parly-serve-monitor.json"));
}

// Keep-alive connections, each asking for health in turn on its own connection, round after round.
class HealthPollers {
 public:
  // The thread is started in the body, after all members are initialised, because it uses the
  // connections and counters right away.
  HealthPollers(std::uint16_t port, std::size_t count) : port_(port), fds_(count, -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~HealthPollers() {
    // The order matters: the flag lets the loop end, the join waits until the thread no longer
    // uses the connections, and only then are they closed.
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // The running thread holds a pointer to this object, so a copy would leave two owners for the
  // same connections.
  HealthPollers(const HealthPollers&) = delete;
  HealthPollers& operator=(const HealthPollers&) = delete;

  // Rounds in which every poller asked once and had its answer (on the same connection or, when
  // the server closed it to make room, on a new one).
  std::size_t rounds() const { return rounds_; }
  std::size_t reconnects() const { return reconnects_; }
  std::size_t answered() const { return answered_; }

 private:
  // HTTP/1.1 keeps a connection open unless told otherwise, so this request without a Connection
  // header leaves its place at the server occupied.
  static constexpr std::string_view kRequest = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  int connect_one() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A receive gives up after ten seconds. Without that limit a silent server would block the
    // thread, and the join in the destructor with it.
    const timeval bound{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // One request and its whole reply; false when the connection ended or failed first.
  static bool ask(int fd) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test program. A partial send counts as a failure too.
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
      return false;
    }
    // The reply may arrive in pieces, so it is collected here and examined again after each
    // receive until headers and body are complete.
    std::string reply;
    char chunk[4096];
    for (;;) {
      const auto end = reply.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto field = reply.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", so the number starts there, and stoul stops at
        // the line's end. A reply without the field is taken to have no body.
        const std::size_t length = field == std::string::npos ? 0 : std::stoul(reply.substr(field + 16));
        // The 4 bytes are the blank line after the headers: with the headers ending at 80 and a
        // body of 20, the reply is complete at 104 bytes. Reading all of it keeps leftovers from
        // being taken for the next reply on the same connection.
        if (reply.size() >= end + 4 + length) return reply.starts_with("HTTP/1.1 200");
      }
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      // Zero means that the server closed the connection; a negative value is an error or the
      // ten-second limit.
      if (got <= 0) return false;
      reply.append(chunk, static_cast<std::size_t>(got));
    }
  }
  void run() {
    while (!stop_) {
      // The pollers take turns on one thread, but their connections all stay open in between, and
      // it is this that keeps the server's places occupied.
      for (int& fd : fds_) {
        // Checked before each poller, so the destructor does not have to wait for the rest of a
        // long round.
        if (stop_) return;
        // A poller whose connection the server closed asks again on a new one, at most twice.
        for (int attempt = 0; attempt < 3; ++attempt) {
          if (fd < 0) {
            fd = connect_one();
            // A failed connect uses up one of the three attempts, so an unreachable server cannot
            // hold the loop at one poller.
            if (fd < 0) continue;
            if (attempt > 0 || answered_ > 0) ++reconnects_;
          }
          if (ask(fd)) {
            ++answered_;
            break;
          }
          ::close(fd);
          // Marks the poller as unconnected, so the next attempt opens a new connection and the
          // destructor does not close the same descriptor twice.
          fd = -1;
        }
      }
      ++rounds_;
    }
  }

  std::uint16_t port_;
  std::vector<int> fds_;
  // The flag and the counters are atomic because the test's thread uses them while the polling
  // thread runs. The descriptors need no such care, as the destructor touches them only after the
  // join.
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> rounds_ = 0;
  std::atomic<std::size_t> reconnects_ = 0;
  std::atomic<std::size_t> answered_ = 0;
  std::thread thread_;
};

// As many keep-alive health pollers as the server serves hold every served place, yet the
// supervisor's probe still gets through (an idle poller is closed to make room, and the reserve
// answers health): the supervisor never counts a failure nor restarts its own server.
TEST(RealServe, HealthPollersHoldingEveryServedPlaceNeverMakeTheSupervisorRestartItsServer) {
  TempDir tmp;
  const RealServeEnv env(tmp.path(), PARLY_TRAINED_MODEL_DIR);
  const std::string& base = env.base;
  Notices notices;
  // The supervisor probes far more often than the daemon's 5 s, so a starved probe shows at once.
  const ManagedServeOptions options{.timings = {.tick = 20ms, .probe_interval = 50ms, .health_deadline = 120s},
                                    .notice = notices.sink()};
  auto handle = start_managed_parly_serve(server_config(base), runtime_paths_in(tmp.path()), options);
  ASSERT_TRUE(handle.has_value() && handle->has_value());
  const auto pid = read_pid_from_path(tmp.path() / "parly-serve.pid");
  ASSERT_TRUE(pid.has_value());
  // The supervisor writes its monitor file on each failed probe and on the recovery after one.
  const fs::path monitor_file = tmp.path() / "parly-serve-monitor.json";
  // Taken before the pollers start, as the reference for the comparison at the end.
  const auto monitor_written = fs::last_write_time(monitor_file);

  // The server's cap of served connections (its default).
  constexpr std::size_t kServed = 256;
  HealthPollers pollers(env.port, kServed);
  // After one whole round each poller has had its turn to connect, so the probes below meet a
  // server that is already under full load.
  ASSERT_TRUE(eventually([&] { return pollers.rounds() >= 1; }, 120s)) << "the pollers never got their answers";
  // Probes as the supervisor makes them, each between two rounds of the pollers.
  std::size_t healthy = 0;
  std::vector<std::string> failures;
  for (int i = 0; i < 20; ++i) {
    // The round is noted before the probe and a later one awaited after it, so the twenty probes
    // are spread over the pollers' work and do not all fall into one quiet moment.
    const std::size_t round = pollers.rounds();
    const auto probe = probe_parly_serve_health(base + "/health", "");
    if (probe.healthy) {
      ++healthy;
    } else {
      failures.push_back(probe.error.value_or("?"));
    }
    ASSERT_TRUE(eventually([&] { return pollers.rounds() > round; }, 120s));
  }
  // front() is evaluated only when fewer than 20 probes were healthy, and in that case at least
  // one failure was stored.
  EXPECT_EQ(healthy, 20u) << failures.front();
  std::cout << "probes healthy " << healthy << " of 20; pollers: " << pollers.rounds() << " rounds, "
            << pollers.answered() << " answers, " << pollers.reconnects() << " reconnects\n";

  // The supervisor probed all along: no failed probe, no restart, the same server.
  EXPECT_EQ(fs::last_write_time(monitor_file), monitor_written) << read_file(monitor_file);
  const auto state = read_parly_serve_monitor_state(tmp.path());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->consecutive_health_failures, 0u) << state->last_error.value_or("");
  EXPECT_EQ(state->restart_attempts, 0u);
  EXPECT_FALSE(state->degraded);
  EXPECT_TRUE(notices.lines().empty()) << notices.lines().front();
  // An unchanged pid rules out a replacement that left no other mark.
  EXPECT_EQ(read_pid_from_path(tmp.path() / "parly-serve.pid"), pid);
  shutdown_managed_parly_serve(*handle, tmp.path());
}

}  // namespace
}  // namespace parly::daemon
