// The daemon's client verbs through the real parly-cli on a temporary runtime folder, home and
// configuration: first with no daemon, then with one the verbs start themselves (synthetic
// recordings), and the live preview's printing rules as a table.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/protocol.h"
#include "ipc/runtime.h"
#include "main/daemon_verbs.h"
#include "main/preview.h"
#include "program_support.h"

namespace {

using namespace client_test;
using parly::daemon::DaemonResponse;

// ordered_json keeps the keys in the order the text had them, so comparing this list checks the
// printed order as well as the names. A plain nlohmann::json would sort them by name.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// The keys of a full daemon reply in printed order. The comparisons below are exact, so a key that
// is added, dropped or moved fails them. Some answers are shorter: `--json stop` without a daemon
// prints four keys and `--json start` has a list of its own.
const std::vector<std::string> kReplyKeys = {"ok",
                                             "running",
                                             "recording",
                                             "ui_visible",
                                             "pid",
                                             "message",
                                             "transcript",
                                             "transcript_preview",
                                             "transcript_updated_at_ms",
                                             "duration_ms",
                                             "debug",
                                             "mic_health",
                                             "error",
                                             "error_kind"};

// Gives each test a folder of its own for the runtime files, home and configuration. A daemon
// started by one run() outlives that command and is found by the next one through the runtime
// folder, so the steps of a test build on each other and the destructor has to end what is left.
class DaemonVerbs : public ::testing::Test {
 protected:
  // A server address that names no managed-server target.
  DaemonVerbs() { write_file(config_file(), kUnmanaged); }
  // Kept as a constant because a test that switches to the managed target writes this text back
  // afterwards. With this https address a status reply has no parlyServe key; with the http
  // loopback address of configure_managed_target() it has one.
  static constexpr const char* kUnmanaged = "[server]\nbaseUrl = \"https://127.0.0.1:8443/v1\"\n";
  ~DaemonVerbs() override {
    // Whatever a test started ends here, also when the test failed half way.
    (void)run({"stop"});
    // Reached after the polite stop: a pid record that still names a live process means the daemon
    // did not go, so it is killed. The liveness check keeps a stale record or a zombie from being
    // signalled.
    if (auto pid = parly::daemon::read_pid_from_path(runtime_dir() / "daemon.pid")) {
      if (parly::daemon::process_is_alive_non_zombie(*pid)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
  }
  fs::path runtime_dir() const { return dir_ / "rt"; }
  fs::path config_file() const { return dir_ / "config.toml"; }
  // The daemon is started by a command that runs with these variables, and PARLY_TEST_TRANSCRIPT
  // is the text its synthetic recording yields, hence "the cat sat" in the expectations. The
  // configuration is passed as a path, so a test can rewrite the file between two commands.
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir_.path().string()},
            {"PARLY_RUNTIME_DIR", runtime_dir().string()},
            {"PARLY_CONFIG_FILE", config_file().string()},
            {"PARLY_NO_FORWARD", "1"},
            {"PARLY_DISABLE_MANAGED_SERVE", "1"},
            {"PARLY_TEST_TRANSCRIPT", "the cat sat"},
            {"PATH", "/usr/bin:/bin"}};
  }
  // Runs the program to its end and returns its exit status and both outputs. A command that stays
  // attached to a recording would block here; the attached test uses Running instead.
  RunResult run(const std::vector<std::string>& args) const {
    return run_program(PARLY_CLI_BIN, args, env(), dir_.path());
  }
  // A managed-server target on a loopback port nothing listens on.
  void configure_managed_target() const { write_file(config_file(), "[server]\nbaseUrl = \"http://127.0.0.1:9\"\n"); }

  // As a member it exists before the constructor's body writes the configuration, and it is
  // destroyed only after the destructor's body, so the final stop still finds the socket and the
  // pid record.
  TempDir dir_;
};

TEST_F(DaemonVerbs, WithoutADaemon) {
  // Stopping what is not running counts as success, so a script can call stop without asking
  // first.
  const auto stop = run({"stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "daemon already stopped\n");

  const auto stop_json = run({"--json", "stop"});
  EXPECT_EQ(stop_json.out,
            "{\n  \"ok\": true,\n  \"running\": false,\n  \"recording\": false,\n"
            "  \"message\": \"daemon already stopped\"\n}\n");

  // Unlike the plain stop above, this prints the full set of keys. The transcript is an empty
  // string here, while `transcribe status` below reports null.
  const auto tstop = run({"--json", "transcribe", "stop"});
  EXPECT_EQ(tstop.status, 0);
  const auto reply = nlohmann::ordered_json::parse(tstop.out);
  EXPECT_EQ(keys_of(reply), kReplyKeys);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["running"], false);
  EXPECT_EQ(reply["transcript"], "");
  EXPECT_EQ(reply["duration_ms"], 0);
  EXPECT_EQ(run({"transcribe", "stop"}).out, "recording not active (daemon not running)\n");

  // These two fail with status 1 and write to standard error, where `transcribe stop` and
  // `transcribe status` treat the missing daemon as an ordinary answer.
  for (const char* verb : {"pause", "resume"}) {
    const auto r = run({"transcribe", verb});
    EXPECT_EQ(r.status, 1) << verb;
    EXPECT_EQ(r.err, "error: recording not active (daemon not running)\n") << verb;
  }
  const auto tstatus = run({"transcribe", "status"});
  EXPECT_EQ(tstatus.status, 0);
  EXPECT_EQ(tstatus.out, "recording=false duration_ms=0\n");
  const auto tstatus_json = nlohmann::ordered_json::parse(run({"--json", "transcribe", "status"}).out);
  EXPECT_EQ(tstatus_json["message"], "daemon is not running");
  EXPECT_TRUE(tstatus_json["transcript"].is_null());

  EXPECT_EQ(run({"status"}).out, "stopped\n");
  EXPECT_EQ(keys_of(nlohmann::ordered_json::parse(run({"--json", "status"}).out)), kReplyKeys);

  const auto reload = run({"reload"});
  EXPECT_EQ(reload.status, 0);
  EXPECT_EQ(reload.out, "runtime config validated (daemon not running)\n");

  const auto debug_background = run({"transcribe", "start", "--debug", "--background"});
  EXPECT_EQ(debug_background.status, 1);
  EXPECT_EQ(debug_background.err,
            "error: --debug/--debug-json require attached live mode (omit --background/--json)\n");
  // Checked last so that it covers the commands above together: neither the queries nor the
  // refused start may leave a daemon's record behind.
  EXPECT_FALSE(fs::exists(runtime_dir() / "daemon.pid"));
}

TEST_F(DaemonVerbs, ReloadWithoutADaemonStillValidates) {
  // The address alone is accepted elsewhere in these tests, so it is the llmApi value that makes
  // validation fail. With no daemon to ask, the command must find this out itself.
  write_file(config_file(), "[server]\nbaseUrl = \"https://127.0.0.1:8443/v1\"\nllmApi = \"other\"\n");
  const auto reload = run({"reload"});
  EXPECT_EQ(reload.status, 1);
  EXPECT_TRUE(reload.err.starts_with("error: ")) << reload.err;
  EXPECT_EQ(reload.out, "");
}

TEST_F(DaemonVerbs, StopWithoutADaemonClearsLeftoverRecords) {
  // No daemon has run yet to create the folder, so the test makes it before planting the records.
  fs::create_directories(runtime_dir());
  // Pids that name no server and no overlay: their records go without a signal.
  write_file(runtime_dir() / "parly-serve.pid", std::to_string(::getpid()) + "\n");
  // The test's own pid belongs to a live process, so the record cannot be dismissed as merely
  // stale. If stop signalled the pid without checking what it names, it would hit the test program
  // itself.
  write_file(runtime_dir() / "transcribe-ui.pid", std::to_string(::getpid()) + "\n");
  const auto stop = run({"stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "daemon already stopped\n");
  EXPECT_FALSE(fs::exists(runtime_dir() / "parly-serve.pid"));
  EXPECT_FALSE(fs::exists(runtime_dir() / "transcribe-ui.pid"));
}

TEST_F(DaemonVerbs, StatusWithoutADaemonShowsTheManagedTargetWithoutPidOrDetail) {
  configure_managed_target();
  const auto status = run({"status"});
  EXPECT_EQ(status.status, 0);
  // The program line names the server the daemon would start: the build's, from the build tree.
  const std::string built =
      (std::filesystem::path(PARLY_CLI_BIN).parent_path().parent_path() / "server" / "parly-serve").string();
  // The whole text is compared, which proves that the pid field and the detail line are absent.
  // With a daemon running, a missing pid is shown as pid=n/a instead, as the StatusText test pins.
  // The expected program path goes up two levels from the client: <build>/x/parly-cli gives
  // <build>/server/parly-serve.
  EXPECT_EQ(status.out,
            "stopped\nparly-serve managed=true health=unhealthy supervision=inactive restarts=0/3 "
            "base_url=http://127.0.0.1:9\nparly-serve program=" +
                built + " (build tree)\n");
}

// One daemon serves the whole test, and the order of the steps matters. The pid taken from the
// first start is compared again later to show that the same process keeps answering.
TEST_F(DaemonVerbs, StartStatusRecordingAndStop) {
  const auto first = run({"start"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(first.out.starts_with("daemon started (pid=")) << first.out;
  // The prefix "daemon started (pid=" is 20 characters and the tail ")\n" is 2. For "daemon
  // started (pid=123)\n", 25 characters long, this takes 25 - 22 = 3 characters from position 20,
  // which is "123".
  const std::string pid = first.out.substr(20, first.out.size() - 22);
  EXPECT_EQ(run({"start"}).out, "daemon already running (pid=" + pid + ")\n");
  const auto again = nlohmann::ordered_json::parse(run({"--json", "start"}).out);
  EXPECT_EQ(keys_of(again), (std::vector<std::string>{"ok", "running", "recording", "pid", "alreadyRunning"}));
  EXPECT_EQ(again["alreadyRunning"], true);
  EXPECT_EQ(std::to_string(again["pid"].get<std::uint32_t>()), pid);

  EXPECT_EQ(run({"status"}).out, "running (pid=" + pid + ")\n");
  EXPECT_EQ(keys_of(nlohmann::ordered_json::parse(run({"--json", "status"}).out)), kReplyKeys);
  // The file changes under the running daemon without a reload, and the next status already adds
  // parlyServe as its last key. The unmanaged address is put back below so that the reload and the
  // recording steps run with it.
  configure_managed_target();
  auto with_target = keys_of(nlohmann::ordered_json::parse(run({"--json", "status"}).out));
  auto expected = kReplyKeys;
  expected.push_back("parlyServe");
  EXPECT_EQ(with_target, expected);
  write_file(config_file(), kUnmanaged);

  const auto reload = run({"reload"});
  EXPECT_EQ(reload.status, 0) << reload.err;
  EXPECT_FALSE(reload.out.empty());

  // --json prints the reply and does not attach.
  const auto started = run({"--json", "transcribe", "start"});
  ASSERT_EQ(started.status, 0) << started.err;
  const auto start_reply = nlohmann::ordered_json::parse(started.out);
  EXPECT_EQ(start_reply["message"], "recording started (synthetic test mode)");
  EXPECT_EQ(start_reply["recording"], true);

  // A second start is answered with a message, not an error. --background keeps the command from
  // attaching, which would leave run() waiting for a recording that nobody stops.
  EXPECT_EQ(run({"transcribe", "start", "--background"}).out, "recording already active\n");
  const auto tstatus = run({"transcribe", "status", "--no-debug"});
  // The duration differs from run to run, so only the text before and after it is compared.
  EXPECT_TRUE(tstatus.out.starts_with("recording=true duration_ms=")) << tstatus.out;
  EXPECT_TRUE(tstatus.out.ends_with(" transcript_preview=the cat sat\n")) << tstatus.out;
  EXPECT_TRUE(run({"status"}).out.starts_with("running (pid=" + pid + ") recording=true duration_ms="));

  // A recording is active here, so the refusal comes from pausing being disabled and not from a
  // missing recording. With --json the error moves to standard output, but the exit status stays
  // 1.
  const auto pause = run({"transcribe", "pause"});
  EXPECT_EQ(pause.status, 1);
  EXPECT_EQ(pause.err, "error: input pause is disabled\n");
  const auto pause_json = run({"--json", "transcribe", "pause"});
  EXPECT_EQ(pause_json.status, 1);
  EXPECT_EQ(nlohmann::json::parse(pause_json.out)["error"], "input pause is disabled");

  const auto tstop = run({"transcribe", "stop"});
  EXPECT_EQ(tstop.status, 0) << tstop.err;
  EXPECT_EQ(tstop.out, "recording stopped (source=synthetic, fallback_used=false)\nthe cat sat\n");
  // The answer lacks "(daemon not running)": ending a recording leaves the daemon up.
  EXPECT_EQ(run({"transcribe", "stop"}).out, "recording not active\n");

  const auto stop = run({"stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "daemon stopped\n");
  // Asked at once, without polling, so stop must not return before the daemon has gone from
  // status's point of view.
  EXPECT_EQ(run({"status"}).out, "stopped\n");
}

TEST_F(DaemonVerbs, AttachedStartFollowsTheRecordingUntilAnotherProcessStopsIt) {
  ASSERT_EQ(run({"start"}).status, 0);
  Running attached({"transcribe", "start"}, env(), dir_.path());
  // The stop must wait for the preview. If it came earlier, the recording could end before the
  // text was printed, and the exact output expected below would lack that line.
  ASSERT_TRUE(eventually([&] { return attached.out().find("the cat sat") != std::string::npos; })) << attached.out();
  const auto stop = run({"transcribe", "stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(attached.wait(), 0);
  EXPECT_EQ(attached.out(),
            "recording started (synthetic test mode)\n"
            "live preview attached (stop with: parly-cli transcribe stop)\n"
            "the cat sat\nlive preview ended\n");
  EXPECT_EQ(attached.err(), "");
}

TEST(StatusText, RunningRecordingAndManagedLines) {
  // Calls the formatter directly, with no process or socket. This first snapshot has one failure
  // and an error text, so each brings its own extra line.
  DaemonResponse reply{.ok = true, .running = true, .recording = true, .pid = 7, .duration_ms = 120};
  parly::daemon::ParlyServeStatusSnapshot snapshot{.base_url = "http://127.0.0.1:8000",
                                                   .pid = 9,
                                                   .healthy = true,
                                                   .error = "boom",
                                                   .supervision_status = "ok",
                                                   .consecutive_health_failures = 1};
  EXPECT_EQ(parly::daemon::status_text_lines(reply, snapshot),
            (std::vector<std::string>{"running (pid=7) recording=true duration_ms=120",
                                      "parly-serve managed=true health=healthy supervision=ok restarts=0/3 pid=9 "
                                      "base_url=http://127.0.0.1:8000",
                                      "parly-serve health_failures=1/3", "parly-serve detail=boom"}));
  reply.transcript_preview = "hi";
  snapshot.pid.reset();
  // An empty error counts as none and prints no detail line. Likewise zero failures drop the
  // health_failures line, whereas the reset pid stays visible as n/a.
  snapshot.error = "";
  snapshot.consecutive_health_failures = 0;
  EXPECT_EQ(parly::daemon::status_text_lines(reply, snapshot),
            (std::vector<std::string>{"running (pid=7) recording=true duration_ms=120 transcript_preview=hi",
                                      "parly-serve managed=true health=healthy supervision=ok restarts=0/3 pid=n/a "
                                      "base_url=http://127.0.0.1:8000"}));
}

TEST(LivePreview, IncrementalPrinting) {
  struct Step {
    // No value and an empty string differ: the first leaves the printed text as it is, the second
    // replaces it.
    std::optional<std::string> preview;
    bool recording;
    std::string out;
  };
  // Each inner list is one recording fed to a fresh printer, which remembers what it has printed.
  // After "the", the preview "the cat" therefore adds only " cat", and a missing preview does not
  // make it forget that text.
  const std::vector<std::vector<Step>> cases = {
      // Growth stays on one line; the closing line starts a new one.
      {{"the", true, "the"},
       {"the cat", true, " cat"},
       {"the cat", true, ""},
       {std::nullopt, true, ""},
       {"the cat", false, "\nlive preview ended\n"}},
      // A correction starts a new line with the whole preview.
      {{"the cat", true, "the cat"}, {"a cat", true, "\na cat"}, {"a cat", false, "\nlive preview ended\n"}},
      // An empty preview after text is a correction that prints nothing after its line break.
      {{"hi", true, "hi"}, {"", true, "\n"}, {"", false, "live preview ended\n"}},
      // Nothing printed: no blank line before the closing line.
      {{std::nullopt, true, ""}, {std::nullopt, false, "live preview ended\n"}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    parly::daemon::LivePreviewPrinter printer(false, false);
    for (std::size_t s = 0; s < cases[c].size(); ++s) {
      const auto& step = cases[c][s];
      const auto o = printer.update({.ok = true, .recording = step.recording, .transcript_preview = step.preview});
      EXPECT_EQ(o.out, step.out) << "case " << c << " step " << s;
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(o.ended, !step.recording);
    }
  }
}

TEST(LivePreview, DebugSummaryAndJsonLinesArePrintedOnceEach) {
  parly::records::RealtimeDebugInfo debug;
  debug.chunks_sent = 3;
  debug.events_received = 2;
  // The fragment is two characters in three UTF-8 bytes, and the expected text_fragment_chars is
  // 2, so characters are counted. The fragment itself is not printed.
  debug.recent_events = {{.seq = 1, .event_type = "a", .at_ms = 10, .text_fragment = "h\xC3\xA9"},
                         {.seq = 2, .event_type = "b", .at_ms = 11, .error_code = "x", .raw_excerpt = "secret"}};
  // One silent chunk out of four gives the expected silence=25%. An RMS of 0.1 is 20 * log10(0.1)
  // = -20.0 dB, and the peak, left unset, shows as -120.0.
  debug.audio.chunks_observed = 4;
  debug.audio.silent_chunks = 1;
  debug.audio.last_rms = 0.1f;
  DaemonResponse reply{.ok = true, .recording = true, .debug = debug};

  // The first flag selects the readable summary and the second the JSON lines; both write to
  // standard error, apart from the preview text.
  parly::daemon::LivePreviewPrinter summary(true, false);
  EXPECT_EQ(summary.update(reply).err,
            "[live-debug] chunks=3 commits=0 events=2 errors=0 mic_rms_db=-20.0 mic_peak_db=-120.0 silence=25% "
            "last=<none> last_error=<none>\n");
  EXPECT_EQ(summary.update(reply).err, "");

  parly::daemon::LivePreviewPrinter lines(false, true);
  const auto first = lines.update(reply).err;
  EXPECT_EQ(first.substr(0, first.find("{\"kind\":\"audio_meter\"")),
            "{\"kind\":\"realtime_event\",\"seq\":1,\"type\":\"a\",\"at_ms\":10,\"text_fragment_chars\":2}\n"
            "{\"kind\":\"realtime_event\",\"seq\":2,\"type\":\"b\",\"at_ms\":11,\"error_code\":\"x\","
            "\"raw_excerpt_omitted\":true}\n");
  // The raw excerpt may carry spoken content, so only the raw_excerpt_omitted flag stands for it.
  EXPECT_EQ(first.find("secret"), std::string::npos);
  // The same events and levels again print nothing; a level change below the key's precision neither.
  reply.debug->audio.last_rms = 0.10001f;
  // Going from 0.1 to 0.10001 moves the level by less than 0.001 dB, too little to count as a new
  // reading.
  EXPECT_EQ(lines.update(reply).err, "");
  // The two earlier events are still in the list, so output that begins with seq 3 shows that they
  // are not repeated. Two silent chunks of four make 50.0 percent, a change large enough for a new
  // meter line.
  reply.debug->recent_events.push_back({.seq = 3, .event_type = "c", .at_ms = 12});
  reply.debug->audio.silent_chunks = 2;
  const auto next = lines.update(reply).err;
  EXPECT_TRUE(next.starts_with("{\"kind\":\"realtime_event\",\"seq\":3,")) << next;
  EXPECT_NE(next.find("\"silence_pct\":50.0"), std::string::npos) << next;
}

}  // namespace
