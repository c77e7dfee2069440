// A private PulseAudio server for tests: its own HOME and runtime folder in a temporary folder, a
// Unix socket there with anonymous access, a 48 kHz stereo null sink, and a virtual microphone
// "ParlyTestMic" remapped from the sink's monitor and set as the default source. Sound played
// into the sink (with paplay, in real time) is what the microphone hears. PULSE_SERVER points at
// the socket while the server lives, so libpulse in this process and every child finds it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace parly_test {

struct CommandResult {
  int status = -1;     // the exit status, or -1 when the program could not run or was signalled
  std::string output;  // standard output and standard error together
};

// Runs a program from the search path with extra environment entries ("NAME=value").
CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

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
  // Removes the virtual microphone (as unplugging a device would).
  CommandResult unload_microphone() const;
  // Runs pactl against this server.
  CommandResult pactl(const std::vector<std::string>& args) const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  pid_t playback_pid_ = -1;
  std::string remap_module_;
  std::string failure_;
  std::optional<std::string> previous_pulse_server_;
};

// Writes a sound file with sox (`sox -n <format options> <file> <effects>`); false when sox fails.
bool make_sound(const std::filesystem::path& file, const std::vector<std::string>& format_options,
                const std::vector<std::string>& effects);

}  // namespace parly_test
