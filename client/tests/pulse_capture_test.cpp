// Capture through a real PulseAudio server that the test starts: the device list, a recording of
// a played sine, a microphone that goes away mid-recording, and a sound server that is not there.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "main/input.h"
#include "parly_testing/pulse_server.h"
#include "recording/pulse_host.h"
#include "recording/recorder.h"

namespace {

using namespace parly::recording;
using parly_test::PulseServer;

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<PulseServer>();
    ASSERT_EQ(server->failure(), "");
  }
  std::unique_ptr<PulseServer> server;
};

// Standard error into a file that the test can read while capture threads write to it.
class StderrToFile {
 public:
  explicit StderrToFile(const std::filesystem::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string text() const {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

std::size_t captured(const Recorder& recorder) {
  std::lock_guard lock(recorder.sample_buffer()->mutex);
  return recorder.sample_buffer()->samples.size();
}

TEST_F(PulseCapture, ListsTheVirtualMicrophoneButNotTheMonitor) {
  PulseHost host;
  auto devices = host.devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().chain();
  std::vector<std::string> inputs, all;
  for (const auto& d : *devices) {
    all.push_back(host.device_name(d).value_or("?"));
    if (host.supports_input(d)) inputs.push_back(host.device_name(d).value_or("?"));
  }
  EXPECT_EQ(inputs, std::vector<std::string>{PulseServer::kMicDescription});
  EXPECT_NE(std::find(all.begin(), all.end(), PulseServer::kMonitorDescription), all.end());
  auto def = host.default_input_device();
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(host.device_name(*def).value(), PulseServer::kMicDescription);
  const auto config = host.default_input_config(*def).value();
  EXPECT_EQ(config.sample_rate, 48000u);
  EXPECT_EQ(config.channels, 2u);
  EXPECT_EQ(config.format, SampleFormat::I16);

  // A monitor is never the default, even when the server's default source is one.
  ASSERT_EQ(server->pactl({"set-default-source", std::string(PulseServer::kSinkName) + ".monitor"}).status, 0);
  EXPECT_FALSE(PulseHost().default_input_device().has_value());
}

TEST_F(PulseCapture, RecordsAPlayedSineAt16kHzMonoWithItsLevel) {
  const auto sine = server->dir() / "sine.wav";
  ASSERT_TRUE(parly_test::make_sound(sine, {"-r", "48000", "-c", "2", "-b", "16"},
                                     {"synth", "1.0", "sine", "1000", "vol", "0.5"}));
  auto [tx, rx] = make_chunk_channel();
  auto prepared = Recorder::prepare(RecordingConfig{.audio_tx = tx, .device = PulseServer::kMicDescription},
                                    std::make_shared<PulseHost>());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().error().chain();
  auto recorder = std::move(*prepared).start();
  ASSERT_TRUE(recorder.has_value()) << recorder.error().chain();
  ASSERT_EQ(server->play(sine).status, 0);
  auto audio = std::move(*recorder).stop();
  ASSERT_TRUE(audio.has_value()) << audio.error().chain();
  EXPECT_EQ(audio->sample_rate, 16000u);
  EXPECT_EQ(audio->channels, 1u);

  // The sounding stretch: from the first to the last sample above a quiet threshold.
  const auto& s = audio->samples;
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::abs(s[i]) > 2000) {
      first = std::min(first, i);
      last = i;
    }
  }
  ASSERT_LT(first, last);
  // The sound itself: that stretch less any run of silence the sound server put inside it (a
  // player starved on a busy machine leaves gaps in the monitor), so the measures below depend on
  // the audio and not on how fast the machine played it. A 1 kHz sine at 16 kHz is never near zero
  // for more than a few samples in a row.
  constexpr std::size_t kGapRun = 8;
  std::vector<std::int16_t> sound;
  std::vector<std::int16_t> quiet;
  for (std::size_t i = first; i <= last; ++i) {
    if (std::abs(s[i]) < 100) {
      quiet.push_back(s[i]);
      continue;
    }
    if (quiet.size() < kGapRun) sound.insert(sound.end(), quiet.begin(), quiet.end());
    quiet.clear();
    sound.push_back(s[i]);
  }
  const double sounding_ms = static_cast<double>(sound.size()) / 16.0;
  EXPECT_NEAR(sounding_ms, 1000.0, 60.0);
  double sum = 0;
  int peak = 0;
  std::size_t crossings = 0;
  for (std::size_t i = 0; i < sound.size(); ++i) {
    sum += static_cast<double>(sound[i]) * sound[i];
    peak = std::max(peak, std::abs(static_cast<int>(sound[i])));
    if (i > 0 && (sound[i - 1] < 0) != (sound[i] < 0)) ++crossings;
  }
  const double rms = std::sqrt(sum / static_cast<double>(sound.size()));
  EXPECT_NEAR(rms, 0.5 * 32767 / std::sqrt(2.0), 0.05 * 11585);
  EXPECT_NEAR(peak, 16384, 0.05 * 16384);
  EXPECT_NEAR(static_cast<double>(crossings) / (sounding_ms / 1000.0), 2000.0, 40.0);  // 1 kHz
  // Every chunk also went to the channel.
  std::size_t sent = 0;
  while (auto chunk = rx.try_receive()) sent += chunk->size();
  EXPECT_EQ(sent, s.size());
}

TEST_F(PulseCapture, AMicrophoneRemovedMidRecordingEndsTheFlowWithOneErrorLine) {
  const auto tone = server->dir() / "tone.wav";
  ASSERT_TRUE(parly_test::make_sound(tone, {"-r", "48000", "-c", "2", "-b", "16"},
                                     {"synth", "3.0", "sine", "440", "vol", "0.3"}));
  auto recorder = Recorder::prepare(RecordingConfig{}, std::make_shared<PulseHost>()).value().start();
  ASSERT_TRUE(recorder.has_value()) << recorder.error().chain();
  ASSERT_TRUE(server->start_playback(tone));
  // Wait for audio to flow (the capture thread fills the buffer).
  for (int i = 0; i < 400 && captured(*recorder) < 3200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(captured(*recorder), 3200u);

  StderrToFile err(server->dir() / "stderr.txt");
  ASSERT_EQ(server->unload_microphone().status, 0);
  for (int i = 0; i < 500 && err.text().find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::size_t at_error = captured(*recorder);
  // The recorder knows the stream is gone, in the sound server's words.
  ASSERT_TRUE(recorder->stream_lost().has_value());
  EXPECT_NE(err.text().find(*recorder->stream_lost()), std::string::npos) << err.text();
  auto audio = std::move(*recorder).stop();
  err.restore();
  const std::string printed = err.text();
  EXPECT_TRUE(printed.starts_with("parly recorder stream error: ")) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->samples.size(), at_error);  // nothing arrived after the error
  EXPECT_GE(audio->samples.size(), 3200u);
}

TEST_F(PulseCapture, AConfiguredNameNoSourceHasIsAMissingDevice) {
  auto prepared = Recorder::prepare(RecordingConfig{.device = "parlytestmic"}, std::make_shared<PulseHost>());
  ASSERT_FALSE(prepared.has_value());
  EXPECT_TRUE(prepared.error().is_missing_input_device());
}

TEST_F(PulseCapture, InputVerbsSeeAndStoreTheVirtualMicrophone) {
  PulseHost host;
  std::ostringstream listed;
  ASSERT_TRUE(parly::input::list(toml::table{}, false, listed, host).has_value());
  EXPECT_EQ(listed.str(),
            "configured input: default (system default input device)\n"
            "available input devices:\n"
            "  [0] ParlyTestMic (selected, default)\n");

  toml::table saved;
  const parly::input::SaveConfig save =
      [&](const toml::table& t) -> std::expected<std::filesystem::path, parly::common::Error> {
    saved = t;
    return std::filesystem::path("/cfg/config.toml");
  };
  const parly::input::ReloadRuntime not_running = [] { return std::optional<nlohmann::json>(); };
  std::ostringstream set_out;
  ASSERT_TRUE(parly::input::set(toml::table{}, {.id = std::nullopt, .name = " ParlyTestMic "}, false, save, not_running,
                                set_out, host)
                  .has_value());
  EXPECT_EQ(saved["audio"]["device"].value_or(std::string()), "ParlyTestMic");

  std::ostringstream shown;
  ASSERT_TRUE(parly::input::show(saved, false, shown, host).has_value());
  EXPECT_EQ(shown.str(),
            "configured input: ParlyTestMic\n"
            "configured available: yes\n"
            "active input: ParlyTestMic [0] (default)\n"
            "default input: ParlyTestMic\n");
}

// No server behind PULSE_SERVER: libpulse's own refusal text is the cause.
TEST(PulseUnavailable, ListingFailsAndThereIsNoDefaultDevice) {
  char dir_template[] = "/tmp/parly-nopulse-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dead = std::string("unix:") + dir_template + "/dead.sock";
  const char* previous = std::getenv("PULSE_SERVER");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  setenv("PULSE_SERVER", dead.c_str(), 1);

  auto listed = parly::input::enumerate_input_devices(std::nullopt, *std::make_shared<PulseHost>());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().chain(), "failed listing input audio devices: Connection refused");
  auto prepared = Recorder::prepare(RecordingConfig{}, std::make_shared<PulseHost>());
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().error().chain(), "no default audio input device available");

  if (saved) {
    setenv("PULSE_SERVER", saved->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  std::filesystem::remove_all(dir_template);
}

}  // namespace
