// A private PulseAudio server for tests: its own HOME and runtime folder in a temporary folder, a
// Unix socket there with anonymous access, a 48 kHz stereo null sink, and a virtual microphone
// "ParlyTestMic" remapped from the sink's monitor and set as the default source. Sound played
// into the sink (with paplay, in real time) is what the microphone hears. PULSE_SERVER points at
// the socket while the server lives, so libpulse in this process and every child finds it. The
// server runs in the foreground as our child, so the fixture owns its lifetime; readiness is a
// `pactl info` that succeeds, asked again until the socket answers. Shared by the client's and
// the application's tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace parly_test {

struct CommandResult {
  int status = -1;     // the exit status, or -1 when the program could not run or was signalled
  std::string output;  // standard output and standard error together
};

// Runs a program from the search path with extra environment entries ("NAME=value").
inline CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

class PulseServer {
 public:
  static constexpr const char* kSinkName = "parly_test_sink";
  static constexpr const char* kSourceName = "parly_test_mic";
  static constexpr const char* kMicDescription = "ParlyTestMic";
  static constexpr const char* kMonitorDescription = "Monitor of ParlyTestSink";

  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Empty when the server runs; otherwise why it did not start.
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string server_address() const { return "unix:" + (dir_ / "pulse.sock").string(); }

  // Plays a sound file into the sink in real time; returns when it has played.
  CommandResult play(const std::filesystem::path& file) const;
  // Starts playing in the background; `wait_playback` waits for it to finish.
  bool start_playback(const std::filesystem::path& file);
  int wait_playback();
  // Keeps the sink playing silence at a 20 ms latency while the server lives, as a sound card runs:
  // an idle null sink otherwise renders in blocks of about two seconds, so a microphone opened on
  // its monitor hears its first sound late and a recording begun during a playback hears nothing.
  // Returns once the sink has played out what it had rendered ahead while idle (up to a block): a
  // recording opened before that misses about its first 300 ms.
  bool keep_sink_running();
  // Removes the virtual microphone (as unplugging a device would).
  CommandResult unload_microphone() const;
  // Adds another microphone that hears the sink too, not the default: `name` is its source name,
  // `description` the name a person sees (it may hold blanks).
  CommandResult add_microphone(const std::string& name, const std::string& description) const;
  // Runs pactl against this server.
  CommandResult pactl(const std::vector<std::string>& args) const;

 private:
  // What the sink has rendered ahead of its playback, in microseconds, as the server reports it.
  std::optional<long long> sink_latency_usec() const;

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  pid_t playback_pid_ = -1;
  pid_t keeper_pid_ = -1;
  std::string remap_module_;
  std::string failure_;
  std::optional<std::string> previous_pulse_server_;
};

// Writes a sound file with sox (`sox -n <format options> <file> <effects>`); false when sox fails.
inline bool make_sound(const std::filesystem::path& file, const std::vector<std::string>& format_options,
                       const std::vector<std::string>& effects);

namespace pulse_detail {

inline std::vector<std::string> current_environment(const std::vector<std::string>& extra) {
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

inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto env_strings = current_environment(extra_env);
  std::vector<char*> env;
  for (const auto& e : env_strings) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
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

inline int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pulse_detail

inline CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = pulse_detail::spawn(argv, extra_env, fds[1]);
  close(fds[1]);
  CommandResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (pid < 0) return result;
  result.status = pulse_detail::wait_status(pid);
  return result;
}

inline PulseServer::PulseServer() {
  std::string pattern = (std::filesystem::temp_directory_path() / "parly-pulse-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    failure_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  const std::filesystem::path script = dir_ / "server.pa";
  {
    std::ofstream out(script);
    out << "load-module module-native-protocol-unix socket=" << (dir_ / "pulse.sock").string() << " auth-anonymous=1\n"
        << "load-module module-null-sink sink_name=" << kSinkName
        << " rate=48000 channels=2 sink_properties=device.description=ParlyTestSink\n";
  }
  if (const char* previous = std::getenv("PULSE_SERVER")) previous_pulse_server_ = previous;
  setenv("PULSE_SERVER", server_address().c_str(), 1);

  const int log = open((dir_ / "pulseaudio.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = pulse_detail::spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", script.string()},
                             {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                              "XDG_CONFIG_HOME=" + (dir_ / "config").string()},
                             log);
  if (log >= 0) close(log);
  if (pid_ < 0) {
    failure_ = "could not start pulseaudio";
    return;
  }
  bool ready = false;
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
  remap_module_ = loaded.output.substr(0, loaded.output.find_first_of("\r\n"));
  if (pactl({"set-default-source", kSourceName}).status != 0) failure_ = "setting the default source failed";
}

inline PulseServer::~PulseServer() {
  if (keeper_pid_ > 0) {
    kill(keeper_pid_, SIGTERM);
    pulse_detail::wait_status(keeper_pid_);
  }
  if (playback_pid_ > 0) {
    kill(playback_pid_, SIGTERM);
    pulse_detail::wait_status(playback_pid_);
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    pulse_detail::wait_status(pid_);
  }
  if (previous_pulse_server_) {
    setenv("PULSE_SERVER", previous_pulse_server_->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

inline CommandResult PulseServer::add_microphone(const std::string& name, const std::string& description) const {
  return pactl({"load-module", "module-remap-source", "source_name=" + name,
                std::string("master=") + kSinkName + ".monitor",
                "source_properties=\"device.description='" + description + "'\""});
}

inline CommandResult PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, {"PULSE_SERVER=" + server_address()});
}

inline CommandResult PulseServer::play(const std::filesystem::path& file) const {
  return run_command({"paplay", std::string("--device=") + kSinkName, file.string()},
                     {"PULSE_SERVER=" + server_address()});
}

inline bool PulseServer::start_playback(const std::filesystem::path& file) {
  playback_pid_ = pulse_detail::spawn({"paplay", std::string("--device=") + kSinkName, file.string()},
                                      {"PULSE_SERVER=" + server_address()}, -1);
  return playback_pid_ > 0;
}

inline bool PulseServer::keep_sink_running() {
  if (keeper_pid_ > 0) return true;
  keeper_pid_ = pulse_detail::spawn({"sh", "-c",
                                     std::string("exec pacat --playback --latency-msec=20 --raw --format=s16le "
                                                 "--rate=48000 --channels=2 --device=") +
                                         kSinkName + " < /dev/zero"},
                                    {"PULSE_SERVER=" + server_address()}, -1);
  if (keeper_pid_ <= 0) return false;
  // Running once the server lists its stream, and in step once the sink's latency is its own.
  bool listed = false;
  for (int attempt = 0; attempt < 400 && !listed; ++attempt) {
    const auto inputs = pactl({"list", "short", "sink-inputs"});
    listed = inputs.status == 0 && inputs.output.find_first_not_of(" \n") != std::string::npos;
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!listed) return false;
  constexpr long long kInStepUsec = 50000;
  for (int attempt = 0; attempt < 400; ++attempt) {
    const auto latency = sink_latency_usec();
    if (latency && *latency < kInStepUsec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

inline std::optional<long long> PulseServer::sink_latency_usec() const {
  // "Latency: 867167 usec, configured 5012 usec" in the sink's block of `pactl list sinks`.
  const auto sinks = run_command({"pactl", "list", "sinks"}, {"PULSE_SERVER=" + server_address(), "LC_ALL=C"});
  if (sinks.status != 0) return std::nullopt;
  const auto block = sinks.output.find(std::string("Name: ") + kSinkName);
  if (block == std::string::npos) return std::nullopt;
  const auto at = sinks.output.find("Latency: ", block);
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stoll(sinks.output.substr(at + 9));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

inline int PulseServer::wait_playback() {
  if (playback_pid_ <= 0) return -1;
  const int status = pulse_detail::wait_status(playback_pid_);
  playback_pid_ = -1;
  return status;
}

inline CommandResult PulseServer::unload_microphone() const {
  return pactl({"unload-module", remap_module_});
}

inline bool make_sound(const std::filesystem::path& file, const std::vector<std::string>& format_options,
                       const std::vector<std::string>& effects) {
  std::vector<std::string> argv = {"sox", "-n"};
  argv.insert(argv.end(), format_options.begin(), format_options.end());
  argv.push_back(file.string());
  argv.insert(argv.end(), effects.begin(), effects.end());
  return run_command(argv).status == 0;
}

// `text` spoken by espeak-ng's en-us+m3 voice into `out`, resampled to 16 kHz mono and with the
// silence espeak-ng leaves before and after it trimmed; false when espeak-ng or sox failed.
inline bool spoken_trimmed(const std::filesystem::path& out, const std::string& text) {
  const std::string raw = out.string() + ".22k.wav";
  return run_command({"espeak-ng", "-v", "en-us+m3", "-s", "160", "-p", "50", "-w", raw, text}).status == 0 &&
         run_command({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", out.string(), "silence", "1", "0.005", "0.5%",
                      "reverse", "silence", "1", "0.005", "0.5%", "reverse"})
                 .status == 0;
}

// The words spoken as one ordinary sentence by espeak-ng, after 300 ms of silence, in a 16 kHz
// mono WAV file ending `trailing_ms` after the last word; empty when espeak-ng or sox failed. A
// trailing pause lets the last word out of the model's delay before the stop.
inline std::string spoken_sentence(const std::filesystem::path& dir, const std::vector<std::string>& words,
                                   int trailing_ms = 300) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  const std::vector<std::string> format = {"-r", "16000", "-c", "1", "-b", "16"};
  const std::filesystem::path lead = dir / "lead.wav";
  const std::filesystem::path spoken = dir / "spoken.wav";
  const std::filesystem::path tail = dir / "tail.wav";
  const std::filesystem::path out = dir / "sentence.wav";
  if (!make_sound(lead, format, {"trim", "0", "0.3"}) || !spoken_trimmed(spoken, text)) return "";
  std::vector<std::string> join = {"sox", lead.string(), spoken.string()};
  if (trailing_ms > 0) {
    if (!make_sound(tail, format, {"trim", "0", std::to_string(trailing_ms / 1000.0)})) return "";
    join.push_back(tail.string());
  }
  join.push_back(out.string());
  return run_command(join).status == 0 ? out.string() : "";
}

}  // namespace parly_test
