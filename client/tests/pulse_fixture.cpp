// The server runs in the foreground as our child, so the fixture owns its lifetime; readiness is
// a `pactl info` that succeeds, asked again until the socket answers.
#include "pulse_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

// Runs child programs with posix_spawnp and builds a throwaway sound server on top of that.
// `spawn` starts a program, `wait_status` reaps it, and `run_command` joins the two with a pipe;
// `pactl`, `play` and `make_sound` go through it. The constructor's order matters: folder, script,
// PULSE_SERVER, server, readiness, then the microphone, which needs a server that answers. The
// destructor stops the children before it removes the folder the server works in.
extern char** environ;

namespace parly_test {
namespace {

namespace fs = std::filesystem;

// Entries in `extra` take the place of inherited ones with the same name, since a lookup in the
// child could otherwise find the old one first: with `PULSE_SERVER=a` inherited and
// `PULSE_SERVER=b` extra, the child gets just `b`.
std::vector<std::string> current_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Returns the pid, or -1 when the program could not be started. A negative `out_fd` sends the
// output to /dev/null; otherwise the caller still owns the descriptor and closes it.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // `env` points into these strings, so they must live until posix_spawnp returns.
  const auto env_strings = current_environment(extra_env);
  std::vector<char*> env;
  for (const auto& e : env_strings) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // The duplicates on 1 and 2 do not carry close-on-exec, so they survive the exec.
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handled in this process can interrupt the wait; giving up then would leave the
    // child unreaped.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(argv, extra_env, fds[1]);
  // Our write end must be closed before reading, or the read would never see the end of the
  // output. After a failed spawn this also ends the loop at once.
  close(fds[1]);
  CommandResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (pid < 0) return result;
  // Waiting comes after the pipe is drained, because a child with more output than the pipe holds
  // blocks until someone reads.
  result.status = wait_status(pid);
  return result;
}

PulseServer::PulseServer() {
  std::string pattern = (fs::temp_directory_path() / "parly-pulse-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    failure_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  fs::create_directories(dir_ / "run");
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  const fs::path script = dir_ / "server.pa";
  {
    // The block closes the stream, so the script is written out before pulseaudio reads it.
    std::ofstream out(script);
    out << "load-module module-native-protocol-unix socket=" << (dir_ / "pulse.sock").string() << " auth-anonymous=1\n"
        << "load-module module-null-sink sink_name=" << kSinkName
        << " rate=48000 channels=2 sink_properties=device.description=ParlyTestSink\n";
  }
  if (const char* previous = std::getenv("PULSE_SERVER")) previous_pulse_server_ = previous;
  setenv("PULSE_SERVER", server_address().c_str(), 1);

  const int log = open((dir_ / "pulseaudio.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Without daemonizing, `pid_` is the server itself, which the destructor can signal and reap.
  pid_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", script.string()},
               {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                "XDG_CONFIG_HOME=" + (dir_ / "config").string()},
               log);
  if (log >= 0) close(log);
  if (pid_ < 0) {
    failure_ = "could not start pulseaudio";
    return;
  }
  bool ready = false;
  // At most 200 sleeps of 25 ms, so about 5 s plus the time the pactl runs take.
  for (int attempt = 0; attempt < 200 && !ready; ++attempt) {
    ready = pactl({"info"}).status == 0;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!ready) {
    failure_ = "pulseaudio did not answer on its socket";
    return;
  }
  const auto loaded = pactl({"load-module", "module-remap-source", std::string("source_name=") + kSourceName,
                             std::string("master=") + kSinkName + ".monitor",
                             std::string("source_properties=device.description=") + kMicDescription});
  if (loaded.status != 0) {
    failure_ = "loading the virtual microphone failed: " + loaded.output;
    return;
  }
  // pactl prints the new module's index on a line; "27\n" becomes "27", which `unload_microphone`
  // passes back.
  remap_module_ = loaded.output.substr(0, loaded.output.find_first_of("\r\n"));
  if (pactl({"set-default-source", kSourceName}).status != 0) failure_ = "setting the default source failed";
}

PulseServer::~PulseServer() {
  if (playback_pid_ > 0) {
    kill(playback_pid_, SIGTERM);
    wait_status(playback_pid_);
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    wait_status(pid_);
  }
  if (previous_pulse_server_) {
    setenv("PULSE_SERVER", previous_pulse_server_->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

CommandResult PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, {"PULSE_SERVER=" + server_address()});
}

CommandResult PulseServer::play(const fs::path& file) const {
  return run_command({"paplay", std::string("--device=") + kSinkName, file.string()},
                     {"PULSE_SERVER=" + server_address()});
}

bool PulseServer::start_playback(const fs::path& file) {
  playback_pid_ =
      spawn({"paplay", std::string("--device=") + kSinkName, file.string()}, {"PULSE_SERVER=" + server_address()}, -1);
  return playback_pid_ > 0;
}

int PulseServer::wait_playback() {
  if (playback_pid_ <= 0) return -1;
  const int status = wait_status(playback_pid_);
  // The pid is reaped, so it is forgotten here; the destructor would otherwise signal a number the
  // system may have reused.
  playback_pid_ = -1;
  return status;
}

CommandResult PulseServer::unload_microphone() const {
  return pactl({"unload-module", remap_module_});
}

bool make_sound(const fs::path& file, const std::vector<std::string>& format_options,
                const std::vector<std::string>& effects) {
  std::vector<std::string> argv = {"sox", "-n"};
  argv.insert(argv.end(), format_options.begin(), format_options.end());
  // sox applies format options to the file that follows them, and reads effects after the output
  // file.
  argv.push_back(file.string());
  argv.insert(argv.end(), effects.begin(), effects.end());
  return run_command(argv).status == 0;
}

}  // namespace parly_test
