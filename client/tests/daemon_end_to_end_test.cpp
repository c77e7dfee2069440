// The whole daemon as a user has it: `parly-cli __daemon` starts and supervises the real
// parly-serve on a generated tiny model, a recording captures speech played into the test's
// PulseAudio microphone, and the stop returns the transcript, runs the stop hooks and publishes
// it on ui.sock. Killing the server makes the supervisor start it again. Then the same through the
// real parly-cli verbs as a user types them, on the committed trained model: a background
// recording stopped by `transcribe stop`, and `transcribe stream --jsonl` while speech plays.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/runtime_dir.h"
#include "daemon_test_support.h"
#include "fake_http_server.h"
#include "fake_realtime_server.h"
#include "live_latency.h"
#include "program_support.h"
#include "parly_testing/pulse_server.h"
#include "parly_testing/loopback_port.h"
#include "test_model.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::eventually;
using daemon_test::SpawnedDaemon;

// The test checks the path of the audio and the text, not the quality of the words: the transcript
// is compared with the published event and not with the spoken sentence.
TEST(DaemonEndToEnd, ManagedServerTranscribesSpeechFromTheMicrophoneAndIsRestartedWhenKilled) {
  parly_cli_test::TempDir tmp;
  parly_test::PulseServer pulse;
  ASSERT_EQ(pulse.failure(), "");
  const fs::path model = tmp.path() / "tiny";
  ASSERT_TRUE(parly_tools::write_test_model(model, {}).has_value());
  const fs::path speech = tmp.path() / "speech.wav";
  ASSERT_EQ(parly_test::run_command({"espeak-ng", "-w", speech.string(), "hello from parly, streaming live"}).status,
            0);

  // The recorder script is called rec and its folder comes first in the daemon's PATH, so the stop
  // hook 'rec stop' finds it. What it was called with ends up in the calls folder.
  const fs::path bin = tmp.path() / "bin";
  const fs::path calls = tmp.path() / "calls";
  fs::create_directories(bin);
  fs::create_directories(calls);
  hooks_test::write_recorder(bin, "rec", calls, false);
  // The port goes into baseUrl, which is where the daemon starts its server. A port reserved for
  // this test keeps it apart from other tests and from a server the user may be running.
  const std::uint16_t port = parly_testing::reserved_loopback_port();
  hooks_test::write_file(tmp.path() / "config.toml", "[server]\nbaseUrl = 'http://127.0.0.1:" + std::to_string(port) +
                                                         "/v1'\n"
                                                         "[event.hooks.transcribe]\nstop = ['rec stop']\n");

  SpawnedDaemon daemon(tmp.path(), {{"PARLY_DISABLE_MANAGED_SERVE", ""},
                                    {"PARLY_SERVE_BIN", PARLY_SERVE_BIN},
                                    {"PARLY_MODEL_DIR", model.string()},
                                    {"PATH", bin.string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(daemon.start()) << daemon.err();
  // The pid file is read again after the kill to tell the replacement from the first server; the
  // monitor file shows how far the restart has got.
  const fs::path pid_file = daemon.runtime_dir() / "parly-serve.pid";
  const fs::path monitor = daemon.runtime_dir() / "parly-serve-monitor.json";
  ASSERT_TRUE(fs::exists(pid_file)) << daemon.err();
  ASSERT_TRUE(fs::exists(monitor));

  // Connected before the recording starts, so that the stop event cannot be published before
  // anyone listens.
  hooks_test::BusReader bus(daemon.ui_socket());
  ASSERT_TRUE(bus.connected());
  const auto start = daemon.ask({.cmd = "transcribe_start"});
  ASSERT_TRUE(start.ok) << start.error.value_or("");
  // The stop is sent once playback has ended, so the whole sentence lies within the recording.
  ASSERT_EQ(pulse.play(speech).status, 0);
  const auto stop = daemon.ask({.cmd = "transcribe_stop"});
  ASSERT_TRUE(stop.ok) << stop.error.value_or("");
  ASSERT_TRUE(stop.debug.has_value());
  // Both sources are accepted, since the test does not control which of them a run ends with.
  EXPECT_TRUE(stop.debug->transcript_source == "realtime" || stop.debug->transcript_source == "progress")
      << stop.debug->transcript_source.value_or("");
  ASSERT_TRUE(stop.mic_health.has_value());
  EXPECT_EQ(stop.mic_health->state, parly::records::MicHealthState::good);
  EXPECT_GT(stop.debug->chunks_captured, 0u);
  // Equal counts mean that no captured chunk was dropped on its way to the server, and at least
  // one commit asked the server to transcribe them.
  EXPECT_EQ(stop.debug->chunks_sent, stop.debug->chunks_captured);
  EXPECT_GE(stop.debug->commits_sent, 1u);

  const auto stopped = bus.next_of_type("transcribe.stopped");
  ASSERT_TRUE(stopped.has_value());
  // The event must carry the same words as the reply to the stop. This is the daemon's first
  // recording, and the numbering starts at 0.
  EXPECT_EQ((*stopped)["payload"]["transcript"], stop.transcript.value_or(""));
  EXPECT_EQ((*stopped)["payload"]["recording_id"], 0);
  const auto runs = hooks_test::recorded_calls(calls);
  // One stop gives one hook run. The recorded arguments leave out the program's name, so the first
  // of them is "stop".
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args.at(0), "stop");

  // The supervisor notices the dead server and starts another.
  const auto first = parly::common::read_pid_from_path(pid_file);
  ASSERT_TRUE(first.has_value());
  // SIGKILL cannot be caught, so the server gets no chance to shut down in order or to tell the
  // daemon.
  ASSERT_EQ(::kill(static_cast<pid_t>(*first), SIGKILL), 0);
  EXPECT_TRUE(eventually(
      [&] {
        const std::string text = hooks_test::read_file(monitor);
        // The monitor file may be read while it is absent or incomplete. Parsing with exceptions
        // off turns broken text into a value that is not an object, and the poll simply tries
        // again.
        if (text.empty()) return false;
        const auto json = nlohmann::json::parse(text, nullptr, false);
        // Both conditions are needed: the attempt is counted, and the restart is over. The
        // defaults, 0 and true, make a missing field count as not finished.
        return json.is_object() && json.value("restart_attempts", 0) == 1 && !json.value("restarting", true);
      },
      std::chrono::seconds(60)))
      << hooks_test::read_file(monitor);
  // Read after the wait, so the pid belongs to the new server and not to the one that was killed.
  const auto second = parly::common::read_pid_from_path(pid_file);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
}

// SIGTERM (a session's end, `kill`, a service manager) stops the daemon as `parly-cli stop` does:
// its managed parly-serve ends with it and its sockets and pid files go.
TEST(DaemonEndToEnd, ATerminationSignalStopsTheManagedServerWithTheDaemon) {
  parly_cli_test::TempDir tmp;
  const std::uint16_t port = parly_testing::reserved_loopback_port();
  hooks_test::write_file(tmp.path() / "config.toml",
                         "[server]\nbaseUrl = 'http://127.0.0.1:" + std::to_string(port) + "/v1'\n");
  // The trained model is used here, and PATH is not overridden, since no hook script has to be
  // found.
  SpawnedDaemon daemon(tmp.path(), {{"PARLY_DISABLE_MANAGED_SERVE", ""},
                                    {"PARLY_SERVE_BIN", PARLY_SERVE_BIN},
                                    {"PARLY_MODEL_DIR", PARLY_TRAINED_MODEL_DIR}});
  ASSERT_TRUE(daemon.start()) << daemon.err();
  const fs::path pid_file = daemon.runtime_dir() / "parly-serve.pid";
  const auto server = parly::common::read_pid_from_path(pid_file);
  ASSERT_TRUE(server.has_value()) << daemon.err();
  // Signal 0 delivers nothing and just tells whether the process exists. Without this check, the
  // server being gone at the end would prove little.
  ASSERT_EQ(::kill(static_cast<pid_t>(*server), 0), 0);

  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  // The daemon has to be gone before the files are checked, because it removes them during its
  // shutdown.
  ASSERT_TRUE(daemon.wait_exit(std::chrono::seconds(60))) << daemon.err();
  // A status of 0 shows that the daemon handled the signal and left in order; the default action
  // of SIGTERM would have killed it.
  EXPECT_EQ(daemon.exit_status(), 0) << daemon.err();
  // The server is gone (not a zombie of ours: the daemon was its parent and reaped it).
  EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(*server), 0) != 0; }, std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_FALSE(fs::exists(daemon.socket()));
  EXPECT_FALSE(fs::exists(daemon.ui_socket()));
}

// `build/client/parly-cli start`, told nothing of where the server is, starts the build's own
// parly-serve from the build tree and says so.
TEST(BuiltClient, StartFindsTheBuiltServerInTheBuildTree) {
  client_test::TempDir dir;
  const std::uint16_t port = parly_testing::reserved_loopback_port();
  client_test::write_file(dir / "config.toml",
                          "[server]\nbaseUrl = \"http://127.0.0.1:" + std::to_string(port) + "/v1\"\n");
  // PARLY_SERVE_BIN is left out on purpose, so the program has to find the server by itself. The
  // sound server's address points to a socket that does not exist, which keeps the tester's own
  // sound server out of the test.
  const std::map<std::string, std::string> env{{"HOME", dir.path().string()},
                                               {"PARLY_RUNTIME_DIR", (dir / "rt").string()},
                                               {"PARLY_CONFIG_FILE", (dir / "config.toml").string()},
                                               {"PARLY_NO_FORWARD", "1"},
                                               {"PARLY_MODEL_DIR", PARLY_TRAINED_MODEL_DIR},
                                               {"PULSE_SERVER", "unix:" + (dir / "no-pulse").string()},
                                               {"PATH", "/usr/bin:/bin"}};
  const auto run = [&](const std::vector<std::string>& args) {
    return client_test::run_program(PARLY_CLI_BIN, args, env, dir.path());
  };
  const auto started = run({"start"});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  const auto status = run({"status"});
  // Stopped before the two checks below, so no daemon stays behind whatever they find.
  run({"stop"});
  // Derived from the client's own path: build/client/parly-cli, two parents up, gives build, and
  // from there build/server/parly-serve.
  const std::string built = (fs::path(PARLY_CLI_BIN).parent_path().parent_path() / "server" / "parly-serve").string();
  EXPECT_NE(status.out.find(" health=healthy supervision=ok "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nparly-serve program=" + built + " (build tree)\n"), std::string::npos) << status.out;
}

// The daemon as `parly-cli` starts it, supervising the real parly-serve on the trained model and
// recording the test's PulseAudio microphone.
class CliEndToEnd : public ::testing::Test {
 protected:
  // The speech and the configuration must be in place before the daemon starts. If an ASSERT fails
  // here, googletest skips the test's body but still calls TearDown(), so a daemon that was
  // already started is stopped all the same.
  void SetUp() override {
    ASSERT_EQ(pulse_.failure(), "");
    // An empty path means that no speech could be made.
    speech_ = parly_test::spoken_sentence(dir_.path(), {"we", "need", "more", "water", "today"});
    ASSERT_NE(speech_, "");
    const std::uint16_t port = parly_testing::reserved_loopback_port();
    client_test::write_file(dir_ / "config.toml",
                            "[server]\nbaseUrl = \"http://127.0.0.1:" + std::to_string(port) + "/v1\"\n");
    const auto started = run({"start"});
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(started.out.starts_with("daemon started (pid=")) << started.out;
    // Once start returns, the managed server's pid file is there already, so the tests need not
    // wait for it.
    ASSERT_TRUE(fs::exists(dir_ / "rt" / "parly-serve.pid")) << started.out;
  }
  // Runs while the members still exist, so the daemon ends before its microphone and its folder
  // go. The missing pid file shows that the managed server was taken down with it.
  void TearDown() override {
    const auto stop = run({"stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_FALSE(fs::exists(dir_ / "rt" / "parly-serve.pid"));
  }
  // Built anew for each call from the members. The daemon started in SetUp() and the later
  // commands must share the runtime folder and the configuration file, or the commands would not
  // reach that daemon.
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir_.path().string()},
            {"PARLY_RUNTIME_DIR", (dir_ / "rt").string()},
            {"PARLY_CONFIG_FILE", (dir_ / "config.toml").string()},
            {"PARLY_NO_FORWARD", "1"},
            {"PARLY_SERVE_BIN", PARLY_SERVE_BIN},
            {"PARLY_MODEL_DIR", PARLY_TRAINED_MODEL_DIR},
            {"PULSE_SERVER", pulse_.server_address()},
            {"PATH", "/usr/bin:/bin"}};
  }
  // The temporary folder is also the working directory, so files that a command writes to a
  // relative path do not land in the source tree.
  client_test::RunResult run(const std::vector<std::string>& args) const {
    return client_test::run_program(PARLY_CLI_BIN, args, env(), dir_.path());
  }

  // Members are destroyed in reverse order, so the Pulse server goes before the folder does.
  client_test::TempDir dir_;
  parly_test::PulseServer pulse_;
  std::string speech_;
};

TEST_F(CliEndToEnd, BackgroundRecordingStoppedFromAnotherCommandPrintsTheTranscript) {
  const auto start = run({"transcribe", "start", "--background"});
  ASSERT_EQ(start.status, 0) << start.err;
  // The configuration file holds just server.baseUrl, and a file gets no defaults merged in. These
  // values, equal to the built-in ones, are therefore supplied where the settings are read.
  EXPECT_EQ(start.out, "recording started (llmApi=openai-realtime, mode=live, commitMs=200)\n");
  ASSERT_EQ(pulse_.play(speech_).status, 0);
  const auto stop = run({"transcribe", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  // The first line is the message for the user and the rest is the transcript.
  const auto end = stop.out.find('\n');
  ASSERT_NE(end, std::string::npos) << stop.out;
  const std::string message = stop.out.substr(0, end);
  EXPECT_TRUE(message == "recording stopped (source=realtime, fallback_used=false)" ||
              message == "recording stopped (source=progress, fallback_used=false)")
      << stop.out;
  // The words themselves are the small model's guess; one line of them follows the message.
  const std::string transcript = stop.out.substr(end + 1);
  // An empty transcript would still leave the line break, which is one character, so at least two
  // are asked for.
  EXPECT_GT(transcript.size(), 1u) << stop.out;
  EXPECT_TRUE(transcript.ends_with("\n"));
  // The first line break being the last character proves that the transcript takes up a single
  // line.
  EXPECT_EQ(transcript.find('\n'), transcript.size() - 1) << stop.out;
  // The stop has really ended the recording: the state is idle again and the duration is back at
  // zero.
  EXPECT_EQ(run({"transcribe", "status"}).out, "recording=false duration_ms=0\n");
}

TEST_F(CliEndToEnd, StreamWhileSpeechPlaysEndsWithTheStopReplysTranscript) {
  // Runs beside the test as its own process, because it goes on until another command stops the
  // recording.
  client_test::Running stream({"transcribe", "stream", "--jsonl"}, env(), dir_.path());
  // Speech played before this line appears could be lost, as the recording might not have begun.
  ASSERT_TRUE(client_test::eventually([&] { return stream.out().find("\"started\"") != std::string::npos; }))
      << stream.err();
  ASSERT_EQ(pulse_.play(speech_).status, 0);
  // Stopping before the first partial arrives would make the count of partials below depend on
  // timing.
  ASSERT_TRUE(client_test::eventually([&] { return stream.out().find("\"partial\"") != std::string::npos; }))
      << stream.out() << stream.err();
  const auto stop = run({"--json", "transcribe", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  const auto reply = nlohmann::json::parse(stop.out);
  ASSERT_TRUE(reply["transcript"].is_string()) << stop.out;
  // The stream ends by itself after a stop from another process. It is waited for before its
  // output is read below, so that the output is complete.
  EXPECT_EQ(stream.wait(), 0) << stream.err();
  EXPECT_EQ(stream.err(), "");

  std::vector<nlohmann::json> lines;
  const std::string out = stream.out();
  // A line without its line break fails the test, and so does one that is not JSON, since parse()
  // throws. For "a\nb\n" the first round takes "a" and sets at to 2; the second takes "b" and ends
  // the loop at 4.
  for (std::size_t at = 0; at < out.size();) {
    const auto end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << out;
    lines.push_back(nlohmann::json::parse(out.substr(at, end - at)));
    at = end + 1;
  }
  // The least a good run prints: started, one partial, stopped.
  ASSERT_GE(lines.size(), 3u) << out;
  EXPECT_EQ(lines.front()["type"], "started");
  std::size_t partials = 0;
  for (const auto& line : lines) {
    if (line["type"] != "partial") continue;
    ++partials;
    EXPECT_FALSE(line["text"].get<std::string>().empty()) << line.dump();
  }
  EXPECT_GE(partials, 1u) << out;
  EXPECT_EQ(lines.back()["type"], "stopped");
  // The stream and the command that stopped it report the same final text.
  EXPECT_EQ(lines.back()["text"], reply["transcript"]) << out << stop.out;
}

// The words of a transcript, lower-cased, without punctuation.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The added blank ends the last word, which would otherwise stay in the buffer: "More water."
  // gives more, water. An apostrophe counts as part of a word, so "don't" stays whole.
  for (const char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      // The casts matter because the ctype functions are undefined for negative values, which a
      // plain char can hold for bytes outside ASCII.
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified content, so it is emptied before the next word is
      // collected.
      word.clear();
    }
  }
  return words;
}

// Whether `heard` holds every word of `expected`, in that order.
bool holds_in_order(const std::vector<std::string>& heard, const std::vector<std::string>& expected) {
  // Counts how many expected words have been met so far. With we, need, more expected and we,
  // need, need, more heard, it goes 1, 2, 2, 3: the repeated word is passed over.
  std::size_t at = 0;
  for (const std::string& word : heard) {
    // The bound is tested first, because words may still follow after the last expected one was
    // found.
    if (at < expected.size() && word == expected[at]) ++at;
  }
  // True as well for an empty expectation, which is why the callers first make sure that theirs is
  // not empty.
  return at == expected.size();
}

// The longest run of `said`'s words, in order, that `heard` also holds: what a transcript of
// those words got right, whatever it added.
std::vector<std::string> heard_of(const std::vector<std::string>& said, const std::vector<std::string>& heard) {
  std::vector<std::string> out;
  // The first member of a pair is a position in the spoken words, so the result keeps their
  // spelling and order.
  for (const auto& pair : parly_tools::live::align_words(said, heard)) out.push_back(said[pair.first]);
  return out;
}

// A word heard twice costs nothing, and "to" does not count for "today", since whole words are
// compared. In the third case water comes before we and need, so it cannot be kept together with
// them in spoken order, and the longer run of two wins.
TEST(HeardOf, KeepsTheSaidWordsATranscriptHoldsInOrder) {
  const std::vector<std::string> said = {"we", "need", "more", "water", "today"};
  EXPECT_EQ(heard_of(said, {"we", "need", "more", "more", "water", "today"}), said);
  EXPECT_EQ(heard_of(said, {"we", "more", "water", "to"}), (std::vector<std::string>{"we", "more", "water"}));
  EXPECT_EQ(heard_of(said, {"water", "we", "need"}), (std::vector<std::string>{"we", "need"}));
  EXPECT_TRUE(heard_of(said, {}).empty());
}

TEST_F(CliEndToEnd, StopRightAfterTheSpeechEndsPrintsEveryWord) {
  // A folder of its own keeps this recording apart from the sentence that SetUp() made in the
  // test's main folder.
  const fs::path dir = dir_ / "at-once";
  fs::create_directories(dir);
  // The file ends 100 ms after the last word, no more than the capture path's own latency, and the
  // stop follows its playback at once.
  const std::vector<std::string> said = {"we", "need", "more", "water", "today"};
  // The last argument is the silence after the final word, in milliseconds.
  const std::string speech = parly_test::spoken_sentence(dir, said, 100);
  ASSERT_NE(speech, "");
  // The words of the sentence that the upload route hears in the same audio are what the live
  // final must hold (the small model's upload can say a word twice: that one need not be).
  const auto upload = run({"transcribe", "file", speech});
  ASSERT_EQ(upload.status, 0) << upload.err;
  // The model may mishear a word in the upload too. Such a word is dropped from the expectation,
  // so the test measures what the live route loses and not what the model cannot hear.
  const std::vector<std::string> expected = heard_of(said, words_of(upload.out));
  // With hardly any word recognised, the comparison below would pass without proving anything;
  // three of the five spoken words are the least it accepts.
  ASSERT_GE(expected.size(), 3u) << upload.out;

  const auto start = run({"transcribe", "start", "--background"});
  ASSERT_EQ(start.status, 0) << start.err;
  ASSERT_EQ(pulse_.play(speech).status, 0);
  const auto stop = run({"--json", "transcribe", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  const auto reply = nlohmann::json::parse(stop.out);
  // A reply without a transcript gives an empty text, which fails the check below, as at least
  // three words are expected.
  const std::string transcript = reply.value("transcript", std::string());
  EXPECT_TRUE(holds_in_order(words_of(transcript), expected)) << transcript << " / " << upload.out;
}

// Pausing must lose neither the words before it nor those after it, and the two parts must come
// out in the order they were spoken.
TEST_F(CliEndToEnd, PauseResumeAndStopPrintBothSegments) {
  // Input pause is off by default. The daemon has been running since SetUp(), so the setting has
  // to take effect without a restart. The appended header opens a new table, which leaves the
  // [server] table before it unchanged.
  client_test::write_file(dir_ / "config.toml",
                          client_test::read_file(dir_ / "config.toml") + "[realtime.input_pause]\nenabled = true\n");
  fs::create_directories(dir_ / "first");
  fs::create_directories(dir_ / "second");
  fs::create_directories(dir_ / "stream");
  // A full second of silence follows each sentence, so this test does not depend on words cut
  // close to the end, as the one above does.
  const std::string first = parly_test::spoken_sentence(dir_ / "first", {"we", "need", "more"}, 1000);
  const std::string second = parly_test::spoken_sentence(dir_ / "second", {"water", "today"}, 1000);
  ASSERT_NE(first, "");
  ASSERT_NE(second, "");
  const auto first_upload = run({"transcribe", "file", first});
  const auto second_upload = run({"transcribe", "file", second});
  ASSERT_EQ(first_upload.status, 0) << first_upload.err;
  ASSERT_EQ(second_upload.status, 0) << second_upload.err;
  // Here the expectation is whatever the upload route hears, wrong words included, first sentence
  // and then second. Checking the joined list in order therefore also proves the order of the two
  // segments.
  std::vector<std::string> expected = words_of(first_upload.out);
  const std::vector<std::string> second_words = words_of(second_upload.out);
  // An empty list would let its segment vanish from the final text unnoticed.
  ASSERT_FALSE(expected.empty());
  ASSERT_FALSE(second_words.empty());
  expected.insert(expected.end(), second_words.begin(), second_words.end());

  // The stream gets its own working directory, apart from the other commands that run beside it.
  client_test::Running stream({"transcribe", "stream", "--jsonl"}, env(), dir_ / "stream");
  ASSERT_TRUE(client_test::eventually([&] { return stream.out().find("\"started\"") != std::string::npos; }))
      << stream.err();
  ASSERT_EQ(pulse_.play(first).status, 0);
  // Sent from a separate process while the stream goes on: the pause belongs to the daemon's
  // recording and not to the command that started it.
  const auto pause = run({"transcribe", "pause"});
  ASSERT_EQ(pause.status, 0) << pause.out << pause.err;
  // The flush finishes the transcription of the first segment. Resuming before it is done would
  // mix the end of the first sentence with the start of the second.
  ASSERT_TRUE(client_test::eventually([&] {
    return stream.out().find("\"input_pause_flush_done\"") != std::string::npos;
  })) << stream.out();
  const auto resume = run({"transcribe", "resume"});
  ASSERT_EQ(resume.status, 0) << resume.out << resume.err;
  ASSERT_EQ(pulse_.play(second).status, 0);
  const auto stop = run({"--json", "transcribe", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  const auto reply = nlohmann::json::parse(stop.out);
  const std::string transcript = reply.value("transcript", std::string());
  EXPECT_TRUE(holds_in_order(words_of(transcript), expected))
      << transcript << " / " << first_upload.out << " + " << second_upload.out;
  EXPECT_EQ(stream.wait(), 0) << stream.err();
  const std::string out = stream.out();
  // The output ends with a line break, so the search starts just before it and finds the one that
  // precedes the last line. For "a\nb\n" it starts at index 2, finds index 1, and the text from
  // index 2 on is "b\n". With a single line nothing is found and the text is taken from 0.
  const auto last = out.rfind('\n', out.size() - 2);
  const auto stopped = nlohmann::json::parse(out.substr(last == std::string::npos ? 0 : last + 1));
  EXPECT_EQ(stopped["type"], "stopped");
  EXPECT_EQ(stopped["text"], transcript);
}

// A user's odd settings: the base URL names the IPv6 loopback and the key has blanks and a line
// break around it, in the configuration and in the inherited PARLY_API_KEY. The managed server
// starts on [::1] with the trimmed key, becomes healthy there, and a recording transcribes.
TEST(DaemonEndToEnd, APaddedKeyOnTheIpv6LoopbackGivesAWorkingDictation) {
  client_test::TempDir dir;
  parly_test::PulseServer pulse;
  ASSERT_EQ(pulse.failure(), "");
  const std::string speech = parly_test::spoken_sentence(dir.path(), {"we", "need", "more", "water"});
  ASSERT_NE(speech, "");
  const std::string port = std::to_string(parly_testing::reserved_loopback_port());
  client_test::write_file(dir / "config.toml",
                          "[server]\nbaseUrl = \"http://[::1]:" + port + "/v1\"\napiKey = \"  s3cret-key \\n\"\n");
  // The variable and the configuration hold the same key with different padding, so the two agree
  // only once both are trimmed.
  const std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                                  {"PARLY_RUNTIME_DIR", (dir / "rt").string()},
                                                  {"PARLY_CONFIG_FILE", (dir / "config.toml").string()},
                                                  {"PARLY_NO_FORWARD", "1"},
                                                  {"PARLY_API_KEY", " s3cret-key\t"},
                                                  {"PARLY_SERVE_BIN", PARLY_SERVE_BIN},
                                                  {"PARLY_MODEL_DIR", PARLY_TRAINED_MODEL_DIR},
                                                  {"PULSE_SERVER", pulse.server_address()},
                                                  {"PATH", "/usr/bin:/bin"}};
  const auto run = [&](const std::vector<std::string>& args) {
    return client_test::run_program(PARLY_CLI_BIN, args, env, dir.path());
  };
  const auto started = run({"start"});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(started.out.starts_with("daemon started (pid=")) << started.out;
  ASSERT_TRUE(fs::exists(dir / "rt" / "parly-serve.pid")) << started.out;

  // The server answers on [::1] and wants the trimmed key.
  const std::string health = "http://[::1]:" + port + "/v1/health";
  // The -g option stops curl from reading the brackets of the IPv6 address as a pattern, -f turns
  // an HTTP error into a failing exit status, and --noproxy keeps a configured proxy out of the
  // way.
  EXPECT_EQ(
      parly_test::run_command({"curl", "-g", "-sf", "--noproxy", "*", "-H", "Authorization: Bearer s3cret-key", health})
          .status,
      0);
  // The same request without the key has to fail; otherwise the success above would not show that
  // the server checks the key at all.
  EXPECT_NE(parly_test::run_command({"curl", "-g", "-sf", "--noproxy", "*", health}).status, 0);

  const auto start = run({"transcribe", "start", "--background"});
  ASSERT_EQ(start.status, 0) << start.err;
  ASSERT_EQ(pulse.play(speech).status, 0);
  const auto stop = run({"--json", "transcribe", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  // With exceptions off, output that is not JSON fails the next check and is printed, instead of
  // ending the test with a bare exception.
  const auto reply = nlohmann::json::parse(stop.out, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << stop.out;
  EXPECT_EQ(reply["ok"], true) << stop.out;
  ASSERT_TRUE(reply["transcript"].is_string()) << stop.out;
  EXPECT_FALSE(reply["transcript"].get<std::string>().empty()) << stop.out;
  // The upload route takes the same key from the same configuration.
  const auto file = run({"transcribe", "file", speech});
  EXPECT_EQ(file.status, 0) << file.err;
  // More than the closing line break: the upload printed some words.
  EXPECT_GT(file.out.size(), 1u);
  // This test has no fixture to clean up after it, so it stops the daemon itself.
  EXPECT_EQ(run({"stop"}).status, 0);
}

// A key no header can carry is refused at once, with a message that names the setting and not the
// key, before any recording starts.
TEST(DaemonEndToEnd, AnUnusableKeyIsRefusedAtOnce) {
  client_test::TempDir dir;
  const std::string port = std::to_string(parly_testing::reserved_loopback_port());
  // The doubled backslash leaves a TOML escape for an accented letter. The file is therefore valid
  // TOML, and the refusal comes from the check of the key and not from the parser.
  client_test::write_file(dir / "config.toml",
                          "[server]\nbaseUrl = \"http://127.0.0.1:" + port + "/v1\"\napiKey = \"s\\u00e9cret\"\n");
  // Not real audio, and it need not be: the key is refused before the content matters.
  client_test::write_file(dir / "speech.wav", "RIFFdata");
  // The managed server is switched off, so the refusal has to come from the client's side.
  const std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                                  {"PARLY_RUNTIME_DIR", (dir / "rt").string()},
                                                  {"PARLY_CONFIG_FILE", (dir / "config.toml").string()},
                                                  {"PARLY_NO_FORWARD", "1"},
                                                  {"PARLY_DISABLE_MANAGED_SERVE", "1"},
                                                  {"PATH", "/usr/bin:/bin"}};
  const std::string refusal =
      "invalid server.apiKey: the API key holds characters other than visible ASCII, which no client can send in a "
      "header";
  const auto file =
      client_test::run_program(PARLY_CLI_BIN, {"transcribe", "file", (dir / "speech.wav").string()}, env, dir.path());
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.err, "error: " + refusal + "\n");
  const auto start =
      client_test::run_program(PARLY_CLI_BIN, {"--json", "transcribe", "start", "--background"}, env, dir.path());
  EXPECT_EQ(start.status, 1) << start.out << start.err;
  // Both outputs are joined, so the check holds whichever of them carries the message.
  EXPECT_NE((start.out + start.err).find(refusal), std::string::npos) << start.out << start.err;
  // Searches for the plain tail of the key, which would show up even if the accented letter were
  // printed in an escaped form.
  EXPECT_EQ((start.out + start.err).find("cret"), std::string::npos);
  // The start command may have brought up a daemon before it failed. The result is not checked,
  // because there may be none to stop.
  client_test::run_program(PARLY_CLI_BIN, {"stop"}, env, dir.path());
}

// The words of a recording are never lost to its stop hooks. A clipboard tool that fails (a Wayland
// socket is there, wl-copy exits 1): the stop prints the transcript in both forms, then the failure,
// with the exit status of a failed action. A headless session (no display, no Wayland socket, the real xclip on PATH):
// the copy is skipped with a notice and the stop succeeds.
TEST(DaemonEndToEnd, AStopWithAFailingClipboardActionStillPrintsItsWords) {
  client_test::TempDir dir;
  parly_test::PulseServer pulse;
  ASSERT_EQ(pulse.failure(), "");
  const std::string speech = parly_test::spoken_sentence(dir.path(), {"we", "need", "more", "water"});
  ASSERT_NE(speech, "");
  const std::string port = std::to_string(parly_testing::reserved_loopback_port());
  // The copy action is the sole stop hook, so the outcome of the stop depends on the clipboard
  // alone.
  client_test::write_file(dir / "config.toml", "[server]\nbaseUrl = \"http://127.0.0.1:" + port +
                                                   "/v1\"\n[event.hooks.transcribe]\nstop = ['copy']\n");
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // The script reads its input to the end before it fails, so the daemon can hand over the whole
  // text, and the failure it sees is the exit status and not a broken pipe.
  client_test::write_file(bin / "wl-copy", "#!/bin/sh\ncat >/dev/null\nexit 1\n", fs::perms::owner_all);
  // Something really listens on this socket, so a session that names it appears to have a
  // reachable Wayland display.
  const hooks_test::ListeningSocket wayland(dir / "wayland-0");

  const auto env_with = [&](std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                              {"PARLY_RUNTIME_DIR", (dir / "rt").string()},
                                              {"PARLY_CONFIG_FILE", (dir / "config.toml").string()},
                                              {"PARLY_NO_FORWARD", "1"},
                                              {"PARLY_SERVE_BIN", PARLY_SERVE_BIN},
                                              {"PARLY_MODEL_DIR", PARLY_TRAINED_MODEL_DIR},
                                              {"PULSE_SERVER", pulse.server_address()},
                                              {"PATH", "/usr/bin:/bin"}};
    // Assignment replaces an entry that exists, which the first part needs for PATH; insert()
    // would keep the old value.
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  };
  // EXPECT is used because a failed ASSERT returns without a value, which a lambda with a result
  // does not allow. The stop's arguments are passed in so that the same recording can be ended in
  // the JSON and in the text form.
  const auto record = [&](const std::map<std::string, std::string>& env, const std::vector<std::string>& stop) {
    const auto start =
        client_test::run_program(PARLY_CLI_BIN, {"transcribe", "start", "--background"}, env, dir.path());
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(pulse.play(speech).status, 0);
    return client_test::run_program(PARLY_CLI_BIN, stop, env, dir.path());
  };

  {
    // The folder with the script comes first in PATH, so it hides an installed wl-copy. The daemon
    // is started with this environment and stopped at the end of the block, so that the second
    // part begins with a new daemon and a different environment.
    const auto env =
        env_with({{"PATH", bin.string() + ":/usr/bin:/bin"}, {"WAYLAND_DISPLAY", (dir / "wayland-0").string()}});
    ASSERT_EQ(client_test::run_program(PARLY_CLI_BIN, {"start"}, env, dir.path()).status, 0);
    const auto json = record(env, {"--json", "transcribe", "stop"});
    // The exit status and the reply name the kind: a failed action, whatever its words.
    EXPECT_EQ(json.status, 8);
    EXPECT_EQ(json.err, "error: stop hook action failed: wl-copy failed with status 1\n");
    const auto reply = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << json.out;
    EXPECT_EQ(reply["ok"], false);
    // The failed action makes the reply not ok, yet the words are still in it.
    ASSERT_TRUE(reply["transcript"].is_string()) << json.out;
    EXPECT_FALSE(reply["transcript"].get<std::string>().empty()) << json.out;
    EXPECT_EQ(reply["error"], "stop hook action failed: wl-copy failed with status 1");
    EXPECT_EQ(reply["error_kind"], "action_failed");

    // A second recording on the same daemon, stopped in the text form this time: the first failure
    // has not kept it from recording.
    const auto text = record(env, {"transcribe", "stop"});
    EXPECT_EQ(text.status, 8);
    EXPECT_EQ(text.err, "error: stop hook action failed: wl-copy failed with status 1\n");
    const auto end = text.out.find('\n');
    ASSERT_NE(end, std::string::npos) << text.out;
    EXPECT_TRUE(text.out.starts_with("recording stopped (source=")) << text.out;
    // The message and its line break take end + 1 characters. A size above end + 2 leaves at least
    // two more, a character of the transcript and its line break.
    EXPECT_GT(text.out.size(), end + 2) << "a line of words follows: " << text.out;
    EXPECT_EQ(client_test::run_program(PARLY_CLI_BIN, {"stop"}, env, dir.path()).status, 0);
  }
  {
    // Neither DISPLAY nor WAYLAND_DISPLAY is in this environment, so the copy has nowhere to go
    // although the socket from above still exists.
    const auto env = env_with({});
    ASSERT_EQ(client_test::run_program(PARLY_CLI_BIN, {"start"}, env, dir.path()).status, 0);
    const auto json = record(env, {"--json", "transcribe", "stop"});
    EXPECT_EQ(json.status, 0) << json.err;
    const auto reply = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << json.out;
    EXPECT_EQ(reply["ok"], true);
    EXPECT_FALSE(reply["transcript"].get<std::string>().empty()) << json.out;
    // The skipped copy changes neither the status nor the reply, so the notice has to be looked
    // for in the hooks' log.
    const std::string log = client_test::read_file(dir / "rt" / "hooks.log");
    EXPECT_NE(log.find("parly hooks: copy skipped: no X display or Wayland socket is reachable"), std::string::npos)
        << log;
    EXPECT_EQ(client_test::run_program(PARLY_CLI_BIN, {"stop"}, env, dir.path()).status, 0);
  }
}

// The microphone goes away while the user dictates (the virtual microphone's module unloaded):
// the daemon ends the recording itself, `transcribe stream` prints the words heard before it and
// fails with what happened, the user's own stop afterwards gets the same words and error, and the
// daemon's log names the loss without a word of the transcript.
TEST(DaemonEndToEnd, AMicrophoneLostDuringADictationEndsItWithItsWordsAndSaysSo) {
  client_test::TempDir dir;
  parly_test::PulseServer pulse;
  ASSERT_EQ(pulse.failure(), "");
  const std::string speech = parly_test::spoken_sentence(dir.path(), {"we", "need", "more", "water", "today"});
  ASSERT_NE(speech, "");
  const std::string port = std::to_string(parly_testing::reserved_loopback_port());
  client_test::write_file(dir / "config.toml", "[server]\nbaseUrl = \"http://127.0.0.1:" + port + "/v1\"\n");
  // The daemon is spawned directly and not through the start command, because its error output is
  // needed as a log at the end of the test.
  SpawnedDaemon daemon(dir.path(), {{"PARLY_DISABLE_MANAGED_SERVE", ""},
                                    {"PARLY_SERVE_BIN", PARLY_SERVE_BIN},
                                    {"PARLY_MODEL_DIR", PARLY_TRAINED_MODEL_DIR},
                                    {"PULSE_SERVER", pulse.server_address()}});
  ASSERT_TRUE(daemon.start()) << daemon.err();
  // The commands take over the daemon's own environment, and with it the runtime folder through
  // which they reach it.
  const auto cli = [&](const std::vector<std::string>& args) {
    return client_test::run_program(PARLY_CLI_BIN, args, daemon.env(), dir.path());
  };

  client_test::Running stream({"transcribe", "stream", "--jsonl"}, daemon.env(), dir.path());
  ASSERT_TRUE(client_test::eventually([&] { return stream.out().find("\"started\"") != std::string::npos; }))
      << stream.err() << daemon.err();
  ASSERT_EQ(pulse.play(speech).status, 0);
  // Words must have arrived before the microphone goes, or there would be nothing to keep.
  ASSERT_TRUE(client_test::eventually([&] { return stream.out().find("\"partial\"") != std::string::npos; }))
      << stream.out() << stream.err() << daemon.err();
  ASSERT_EQ(pulse.unload_microphone().status, 0);

  // The exit status of a lost input, and the same kind on the last line.
  EXPECT_EQ(stream.wait(), 7) << stream.out() << stream.err();
  // Only the beginning and the end of the message are compared. The part in brackets describes the
  // failure of the audio stream, and the test leaves its wording open.
  const std::string said = "error: microphone lost during the recording (the audio input stream failed: ";
  EXPECT_TRUE(stream.err().starts_with(said)) << stream.err();
  EXPECT_TRUE(stream.err().ends_with("); the words heard before it are kept\n")) << stream.err();
  const std::string out = stream.out();
  const auto last_start = out.rfind('\n', out.size() - 2);
  const auto last = nlohmann::json::parse(out.substr(last_start == std::string::npos ? 0 : last_start + 1));
  EXPECT_EQ(last["type"], "stopped") << out;
  EXPECT_EQ(last["stop_reason"], "microphone_lost") << out;
  EXPECT_EQ(last["error_kind"], "input_lost") << out;
  const std::string words = last.value("text", std::string());
  EXPECT_FALSE(words.empty()) << out;
  // The last JSON line and the error output carry the same message; the program adds just the
  // prefix and the line break.
  EXPECT_EQ("error: " + last.value("error", std::string()) + "\n", stream.err());

  // Status names the loss until the next start; the user's stop gets the words and fails.
  const auto status = nlohmann::json::parse(cli({"--json", "transcribe", "status"}).out, nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["recording"], false);
  // The status gives the same message as the stream did, although the recording is over.
  EXPECT_EQ(status["error"], last["error"]);
  EXPECT_EQ(status["error_kind"], "input_lost");
  const auto stop = cli({"transcribe", "stop"});
  EXPECT_EQ(stop.status, 7);
  EXPECT_EQ(stop.err, stream.err());
  EXPECT_TRUE(stop.out.starts_with("recording stopped (source=")) << stop.out;
  // The words follow directly under the message and equal those the stream printed, so the daemon
  // kept the result for the user's own stop.
  EXPECT_NE(stop.out.find(", stop_reason=microphone_lost)\n" + words + "\n"), std::string::npos) << stop.out;
  // Given once: a second stop finds nothing.
  const auto again = cli({"transcribe", "stop"});
  // Nothing being recorded is no failure, so the status is 0 and the earlier error is not
  // repeated.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "recording not active\n");

  const std::string log = daemon.err();
  EXPECT_NE(log.find("parly recorder stream error: "), std::string::npos) << log;
  EXPECT_NE(log.find("parly daemon: transcribe stop reason=microphone_lost error="), std::string::npos) << log;
  // What was dictated must not get into the log. An empty text would be found at position 0 and so
  // fail here too, which keeps the check from passing without words.
  EXPECT_EQ(log.find(words), std::string::npos) << log;
}

// An overlay that is a shell script is known by its interpreter's command line: show_ui starts it
// once for two recordings, and `parly-cli stop` ends it.
TEST(DaemonEndToEnd, AShellScriptOverlayIsStartedOnceAndStoppedWithTheDaemon) {
  client_test::TempDir dir;
  const fs::path overlay = dir / "overlay.sh";
  const fs::path starts = dir / "starts.log";
  // The pid is written to a temporary name and then moved, so a reader does not see a half-written
  // file. The sleep runs in the background because a shell delays a trap until its foreground
  // command ends, whereas wait is interrupted at once. The trap also ends the sleep, so the script
  // leaves no process behind.
  client_test::write_file(
      overlay,
      "#!/bin/sh\n"
      "echo started >> '" +
          starts.string() +
          "'\n"
          "echo $$ > \"$PARLY_RUNTIME_DIR/transcribe-ui.pid.tmp\"\n"
          "mv \"$PARLY_RUNTIME_DIR/transcribe-ui.pid.tmp\" \"$PARLY_RUNTIME_DIR/transcribe-ui.pid\"\n"
          "sleep 600 &\n"
          "trap 'kill $!; exit 0' TERM\n"
          "wait\n",
      fs::perms::owner_all);
  // Nothing is transcribed by a real server here: the managed one is off, and
  // PARLY_TEST_TRANSCRIPT supplies the text.
  client_test::write_file(dir / "config.toml",
                          "[server]\nbaseUrl = \"http://127.0.0.1:9/v1\"\n"
                          "[event.hooks.transcribe]\nstart = ['show_ui']\nstop = ['hide_ui']\n");
  const std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                                  {"PARLY_RUNTIME_DIR", (dir / "rt").string()},
                                                  {"PARLY_CONFIG_FILE", (dir / "config.toml").string()},
                                                  {"PARLY_NO_FORWARD", "1"},
                                                  {"PARLY_DISABLE_MANAGED_SERVE", "1"},
                                                  {"PARLY_TEST_TRANSCRIPT", "hello"},
                                                  {"PARLY_TRANSCRIBE_UI_BIN", overlay.string()},
                                                  {"PATH", "/usr/bin:/bin"}};
  const auto run = [&](const std::vector<std::string>& args) {
    return client_test::run_program(PARLY_CLI_BIN, args, env, dir.path());
  };
  // The overlay writes its pid here itself. The test uses the file to know when the overlay is up
  // and, later, which process must be gone.
  const fs::path pid_file = dir / "rt" / "transcribe-ui.pid";
  ASSERT_EQ(run({"start"}).status, 0);
  // The second round is the one that matters: the overlay runs already, and show_ui has to
  // recognise it instead of starting another.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto start = run({"transcribe", "start", "--background"});
    ASSERT_EQ(start.status, 0) << start.err;
    // Without this wait the first recording could be over before the overlay has written its pid,
    // and the next show_ui would have nothing to recognise it by.
    ASSERT_TRUE(client_test::eventually([&] { return fs::exists(pid_file); })) << "the overlay wrote its pid";
    const auto stop = run({"transcribe", "stop"});
    ASSERT_EQ(stop.status, 0) << stop.err;
  }
  // The script adds one line per start, so a single line means a single process.
  EXPECT_EQ(client_test::read_file(starts), "started\n") << "one overlay for both recordings";
  const auto pid = parly::common::read_pid_from_path(pid_file);
  ASSERT_TRUE(pid.has_value());
  // The overlay has outlived both hide_ui actions: hiding it does not end its process. It also
  // makes the check after the stop meaningful.
  ASSERT_TRUE(parly::common::process_is_alive_non_zombie(*pid));

  ASSERT_EQ(run({"stop"}).status, 0);
  // Polled, because the script needs a moment to run its trap and exit.
  EXPECT_TRUE(client_test::eventually([&] { return !parly::common::process_is_alive_non_zombie(*pid); }))
      << "parly-cli stop ended the overlay";
  EXPECT_FALSE(fs::exists(pid_file));
  // Still one line, so the shutdown has not started the overlay again.
  EXPECT_EQ(client_test::read_file(starts), "started\n");
}

// A stop whose fallback upload the server takes and never answers: the daemon still answers
// `parly-cli status` while the upload runs, and the stop ends at the upload's own bound with the
// progress text, source "progress". With no words at all that is a failure, named as a time-out.
TEST(DaemonEndToEnd, AStalledFallbackUploadHoldsNoOtherRequestAndEndsAtItsBound) {
  client_test::TempDir dir;
  parly_test::PulseServer pulse;
  ASSERT_EQ(pulse.failure(), "");
  const std::string speech = parly_test::spoken_sentence(dir.path(), {"we", "need", "more", "water"});
  ASSERT_NE(speech, "");
  parly_test::FakeRealtimeScript script;
  script.final_text = "";  // nothing streamed: the stop falls back to the upload
  // The server accepts the upload and leaves it without an answer, so the daemon's time limit is
  // what ends the wait.
  script.stall_uploads = true;
  parly_test::FakeRealtimeServer server(std::move(script));
  // Written after the server is up, because its address goes into the file.
  client_test::write_file(dir / "config.toml", "[server]\nbaseUrl = \"" + server.base_url() + "\"\n");
  // The limit of 10000 ms leaves time to run a status command while the upload hangs, yet lets the
  // test end soon.
  const std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                                  {"PARLY_RUNTIME_DIR", (dir / "rt").string()},
                                                  {"PARLY_CONFIG_FILE", (dir / "config.toml").string()},
                                                  {"PARLY_NO_FORWARD", "1"},
                                                  {"PARLY_DISABLE_MANAGED_SERVE", "1"},
                                                  {"PARLY_STOP_FALLBACK_TIMEOUT_MS", "10000"},
                                                  {"PULSE_SERVER", pulse.server_address()},
                                                  {"PATH", "/usr/bin:/bin"}};
  const auto run = [&](const std::vector<std::string>& args) {
    return client_test::run_program(PARLY_CLI_BIN, args, env, dir.path());
  };
  ASSERT_EQ(run({"start"}).status, 0);
  const auto start = run({"transcribe", "start", "--background"});
  ASSERT_EQ(start.status, 0) << start.err;
  ASSERT_EQ(pulse.play(speech).status, 0);

  // Run beside the test, since this stop blocks until the upload is given up and the status has to
  // be asked for in the meantime.
  client_test::Running stop({"--json", "transcribe", "stop"}, env, dir.path());
  // Asking for the status earlier could get an answer before the upload began, which would show
  // nothing about requests during it.
  ASSERT_TRUE(server.wait_until([](const parly_test::FakeRealtimeServer& s) {
    const auto targets = s.targets();
    return std::find(targets.begin(), targets.end(), "/v1/audio/transcriptions") != targets.end();
  })) << "the stop reached its fallback upload";
  const auto status = run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("running (pid=")) << status.out;
  // No upload has been given up at this point, so the status did not simply wait for the limit to
  // pass.
  EXPECT_EQ(server.abandoned_uploads(), 0u) << "status was answered while the upload was still held";

  // No words came of the recording: a failed transcription, whatever failed on the way.
  EXPECT_EQ(stop.wait(), 9) << stop.err();
  const auto reply = nlohmann::json::parse(stop.out(), nullptr, false);
  ASSERT_TRUE(reply.is_object()) << stop.out();
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error_kind"], "transcription_failed");
  EXPECT_EQ(reply["transcript"], "");
  // Only the beginning is compared, because the rest of a time-out message may vary from run to
  // run.
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with(
      "the upload of the recording failed: failed sending transcription request: Operation timed out"))
      << stop.out();
  EXPECT_NE(stop.err().find("error: the upload of the recording failed: "), std::string::npos) << stop.err();
  // The message says false although the debug fields below say that the fallback was attempted: it
  // was tried, but the final text does not come from it.
  EXPECT_EQ(reply["message"], "recording stopped (source=progress, fallback_used=false)") << stop.out();
  EXPECT_EQ(reply["debug"]["transcript_source"], "progress") << stop.out();
  EXPECT_EQ(reply["debug"]["transcript_fallback_attempted"], true) << stop.out();
  // Exactly one upload was given up, so the daemon did not try again after the time-out.
  EXPECT_TRUE(server.wait_until([](const parly_test::FakeRealtimeServer& s) { return s.abandoned_uploads() == 1; }))
      << "the daemon gave the upload up at its bound";
  // The daemon has survived the failed stop and still ends in order.
  EXPECT_EQ(run({"stop"}).status, 0);
}

}  // namespace
