// The doctor: its pure decisions as tables, then the real parly-cli against a fake HTTP server, the
// real parly-serve (with and without its key) and the test's own PulseAudio server (silence, a
// tone, a device that is not there).
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_http_server.h"
#include "main/doctor.h"
#include "program_support.h"
#include "parly_testing/pulse_server.h"
#include "serve_process.h"
#include "test_model.h"

namespace {

using namespace client_test;
using doctor::DoctorCheck;

// Pins the doctor's verdicts and exact detail strings at two levels: literal inputs to its
// decision functions, then the JSON report of the built command-line program. In the program tests
// a case writes a config file, runs the program through checks() and picks results out by name
// with find(). A check that must not appear is asserted as a null find() result, which is a
// different outcome from a check that fails. The environment is built anew for each run, so a
// sound server has to be started before checks() is called. Rewording a detail string usually
// means changing both levels.
TEST(Doctor, SummaryOfModelIds) {
  EXPECT_EQ(doctor::summarize_model_ids({}), "none");
  EXPECT_EQ(doctor::summarize_model_ids({"a"}), "a");
  EXPECT_EQ(doctor::summarize_model_ids({"a", "b", "c", "d", "e"}), "a, b, c, d, e");
  // Five ids are spelled out and the rest only counted: seven ids give five names and 7 - 5 = 2
  // more. Exactly five, as in the line before, get no suffix.
  EXPECT_EQ(doctor::summarize_model_ids({"a", "b", "c", "d", "e", "f", "g"}), "a, b, c, d, e, ... +2 more");
}

// The ids may sit under "data", under "models" or in a bare top-level array. Entries without a
// string id are skipped, so {"id":3} and "y" leave only x in the second case. In the first case m
// is the sixth id and hidden behind "+2 more", yet it is found: the search covers the full list,
// not the shortened text.
TEST(Doctor, ModelListReplies) {
  const struct {
    std::string body;
    bool ok;
    std::string detail;
  } cases[] = {
      {R"({"data":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"},{"id":"e"},{"id":"m"},{"id":"g"}]})", true,
       "configured model m found in /models (a, b, c, d, e, ... +2 more)"},
      {R"({"models":[{"id":"x"},{"id":3},"y"]})", false, "configured model m not listed by /models (x)"},
      {R"([{"id":"m"}])", true, "configured model m found in /models (m)"},
      {R"({"data":[]})", false, "failed parsing /models response: no model ids found in /models payload"},
  };
  for (const auto& c : cases) {
    const DoctorCheck check = doctor::configured_model_loaded("m", c.body);
    EXPECT_EQ(check.name, "server.model.loaded");
    EXPECT_EQ(check.ok, c.ok) << c.body;
    EXPECT_EQ(check.detail, c.detail) << c.body;
  }
  // Only the prefix is compared, so the wording of the parse error that follows it may change
  // freely.
  EXPECT_TRUE(doctor::configured_model_loaded("m", "not json").detail.starts_with("failed parsing /models response: "));
}

// The result is a pair in fixed order: reachability at index 0, the configured model at index 1.
// Both are present even when the request itself failed.
TEST(Doctor, ServerChecksByOutcome) {
  const std::string url = "http://h/v1/models";
  // The error carries two texts, and only the first, "refused", reaches the details.
  const auto failed = doctor::server_checks(url, "m", std::unexpected(parly::common::Error("refused", "deeper")));
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].detail, "http://h/v1/models -> refused");
  EXPECT_EQ(failed[1].detail, "cannot verify configured model m: refused");
  const auto denied = doctor::server_checks(url, "m", parly::common::HttpResponse{.status = 401});
  // A 401 still proves that something answered at the address, so reachability passes and only the
  // model check fails. A 500, further down, fails reachability as well.
  EXPECT_TRUE(denied[0].ok);
  EXPECT_EQ(denied[0].detail, "http://h/v1/models -> HTTP 401 Unauthorized");
  EXPECT_FALSE(denied[1].ok);
  EXPECT_EQ(denied[1].detail, "cannot verify configured model m because /models returned HTTP 401 Unauthorized");
  const auto broken = doctor::server_checks(url, "m", parly::common::HttpResponse{.status = 500});
  EXPECT_FALSE(broken[0].ok);
}

// The detail is the state followed by the setup issues, joined with "; ", or "not ready" when the
// reply has neither. A body without modelLoaded, or one that is not JSON, yields no check at all
// rather than a failed one.
TEST(Doctor, ModelReadyFromTheStatusReply) {
  const struct {
    // The converting case uses the raw string delimiter j because its text contains (13%) followed
    // by a quote, which would end a plain raw string early.
    std::string body;
    // Empty means that no check is expected for this reply.
    std::optional<bool> ok;
    std::string detail;
  } cases[] = {
      {R"({"modelLoaded":true,"setupIssues":[],"state":"ready"})", true, "model loaded"},
      {R"j({"modelLoaded":false,"setupIssues":["model_conversion_running: converting /m/r into the model cache as )j"
       R"j(r-4bit: 1.20 GB of 8.86 GB (13%)"],"state":"converting_model"})j",
       false,
       "converting_model; model_conversion_running: converting /m/r into the model cache as r-4bit: 1.20 GB of 8.86 GB "
       "(13%)"},
      {R"({"modelLoaded":false,"setupIssues":["missing_tekken","missing_weights"],"state":"setup_required"})", false,
       "setup_required; missing_tekken; missing_weights"},
      {R"({"modelLoaded":false})", false, "not ready"},
      {R"({"state":"ready"})", std::nullopt, ""},
      {"not json", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto check = doctor::model_ready_check(parly::common::HttpResponse{.status = 200, .body = c.body});
    // This has to be an ASSERT: once both sides agree on having a value, the dereferences of check
    // and c.ok below are valid.
    ASSERT_EQ(check.has_value(), c.ok.has_value()) << c.body;
    if (!check) continue;
    EXPECT_EQ(check->name, "server.model.ready");
    EXPECT_EQ(check->ok, *c.ok) << c.body;
    EXPECT_EQ(check->detail, c.detail) << c.body;
  }
  EXPECT_FALSE(doctor::model_ready_check(parly::common::HttpResponse{.status = 401, .body = "{}"}).has_value());
}

// Zero is kept as zero so that the probe can report it later, while a negative number, a value of
// the wrong type or 70000 channels falls back to 16000 Hz and 1 channel. The string '48000' is not
// converted. Device names are trimmed, and "default" means the same as no device.
TEST(Doctor, ProbeSettingsFromTheConfiguration) {
  const struct {
    std::string toml;
    std::optional<std::string> device;
    std::uint32_t rate, channels;
  } cases[] = {
      {"", std::nullopt, 16000, 1},
      {"[audio]\nsample_rate = 0\nchannels = 0\ndevice = ' Mic '", "Mic", 0, 0},
      {"[audio]\nsample_rate = -5\nchannels = 'two'\ndevice = 'default'", std::nullopt, 16000, 1},
      {"[audio]\nsample_rate = '48000'\nchannels = 70000", std::nullopt, 16000, 1},
  };
  for (const auto& c : cases) {
    const auto table = toml::parse(c.toml);
    const auto s = doctor::probe_settings_from(&table);
    EXPECT_EQ(s.device, c.device) << c.toml;
    EXPECT_EQ(s.sample_rate, c.rate) << c.toml;
    EXPECT_EQ(s.channels, c.channels) << c.toml;
  }
  // A null table stands for having no configuration and gives the defaults.
  EXPECT_EQ(doctor::probe_settings_from(nullptr).sample_rate, 16000u);
}

// The arguments after the accumulator are the sample count, the sum of squares, the peak and the
// silence threshold of one buffer.
TEST(Doctor, ProbeAccumulator) {
  doctor::AudioProbeAccumulator acc;
  // Four samples of 0.5 have a sum of squares of 1.0, which is an RMS of 0.5 and far above the
  // threshold, so this buffer is not silent.
  doctor::update_probe_accumulator(acc, 4, 4 * 0.5 * 0.5, 0.5f, doctor::kSilenceThreshold);
  // A NaN peak must not replace the running peak, which is still 0.5 at the end. With a sum of
  // squares of zero this is the one silent buffer.
  doctor::update_probe_accumulator(acc, 2, 0.0, std::nanf(""), doctor::kSilenceThreshold);
  doctor::update_probe_accumulator(acc, 0, 0.0, 0.0f, doctor::kSilenceThreshold);
  EXPECT_EQ(acc.callbacks, 3u);
  EXPECT_EQ(acc.samples, 6u);
  EXPECT_EQ(acc.silent_callbacks, 1u);  // the empty buffer is never silent
  EXPECT_FLOAT_EQ(acc.peak, 0.5f);
  // The sample count saturates: adding 10 to the maximum minus 1 would otherwise wrap round to 8.
  acc.samples = std::numeric_limits<std::uint64_t>::max() - 1;
  doctor::update_probe_accumulator(acc, 10, 0.0, 0.0f, doctor::kSilenceThreshold);
  EXPECT_EQ(acc.samples, std::numeric_limits<std::uint64_t>::max());
}

TEST(Doctor, AudioChecksOfAReading) {
  // The numbers fit the default probe length: 48000 Hz * 2 channels * 1.5 s = 144000 samples, or
  // 1920 in each of the 75 callbacks.
  doctor::ProbeReading silent{
      .device_name = "Mic", .config = {.sample_rate = 48000, .channels = 2}, .callbacks = 75, .samples = 144000};
  silent.silent_callbacks = 75;
  const auto quiet = doctor::audio_checks({}, silent);
  ASSERT_EQ(quiet.size(), 3u);
  EXPECT_EQ(quiet[0].detail, "Mic (sample_rate=48000 channels=2)");
  EXPECT_TRUE(quiet[1].ok);
  EXPECT_EQ(quiet[1].detail, "captured 75 chunks / 144000 samples over 1500ms");
  EXPECT_FALSE(quiet[2].ok);
  // An RMS of zero has no finite decibel value and is shown as -120.0. The threshold follows 20 *
  // log10(0.008) = -41.9.
  EXPECT_EQ(quiet[2].detail,
            "rms=0.000000 (-120.0 dBFS) peak=0.000000 (-120.0 dBFS) silence=75/75 (100%) threshold=0.008 (-41.9 dBFS); "
            "low input level detected (try speaking during doctor run)");

  doctor::ProbeReading loud = silent;
  // The mean square is 0.25, so the RMS is 0.5 and 20 * log10(0.5) gives -6.0 dBFS.
  loud.sum_squares = 144000 * 0.25;
  loud.peak = 0.5f;
  loud.silent_callbacks = 0;
  const auto heard = doctor::audio_checks({}, loud);
  EXPECT_TRUE(heard[2].ok);
  EXPECT_EQ(heard[2].detail,
            "rms=0.500000 (-6.0 dBFS) peak=0.500000 (-6.0 dBFS) silence=0/75 (0%) threshold=0.008 "
            "(-41.9 dBFS)");

  // A stream that opened but delivered no callbacks fails the capture check.
  doctor::ProbeReading nothing = silent;
  nothing.callbacks = 0;
  nothing.samples = 0;
  nothing.silent_callbacks = 0;
  EXPECT_FALSE(doctor::audio_checks({}, nothing)[1].ok);
  // Without a reading there is no level to judge, so only the device and capture checks remain,
  // both carrying the outer error text.
  const auto failed = doctor::audio_checks({.device = "X"}, std::unexpected(parly::common::Error("gone", "cause")));
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].detail, "requested=X (gone)");
  EXPECT_EQ(failed[1].detail, "gone");
}

// Runs the program against a temporary home, runtime folder and config file, so the settings of
// the user running the tests play no part.
class DoctorProgram : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    // Without a test sound server, PULSE_SERVER names a socket in the temporary folder that
    // nothing creates, which keeps the probe away from the real sound server of the machine.
    return {{"HOME", dir_.path().string()},
            {"PARLY_RUNTIME_DIR", (dir_ / "rt").string()},
            {"PARLY_CONFIG_FILE", (dir_ / "config.toml").string()},
            {"PARLY_NO_FORWARD", "1"},
            {"PULSE_SERVER", pulse_ ? pulse_->server_address() : "unix:" + (dir_ / "no-pulse").string()},
            {"PATH", "/usr/bin:/bin"}};
  }
  // An empty string leaves the config file from an earlier call in place; it does not clear it.
  // The exit status must be 0 even when checks fail, because failures are reported in the JSON
  // only.
  std::vector<DoctorCheck> checks(const std::string& toml) {
    if (!toml.empty()) write_file(dir_ / "config.toml", toml);
    const auto r = run_program(PARLY_CLI_BIN, {"--json", "doctor"}, env(), dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const auto reply = nlohmann::ordered_json::parse(r.out);
    std::vector<DoctorCheck> out;
    // The overall verdict is worked out again from the single checks and must match the "ok" field
    // of the report.
    bool all = true;
    for (const auto& c : reply["checks"]) {
      out.push_back({c["name"], c["ok"], c["detail"]});
      all = all && c["ok"].get<bool>();
    }
    EXPECT_EQ(reply["ok"], all);
    return out;
  }
  // The pointer refers into the given vector. With a temporary, as in find(checks(""),
  // name)->detail, it is valid only until the end of that full expression.
  static const DoctorCheck* find(const std::vector<DoctorCheck>& checks, const std::string& name) {
    for (const auto& c : checks) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
  static std::vector<std::string> names(const std::vector<DoctorCheck>& checks) {
    std::vector<std::string> out;
    for (const auto& c : checks) out.push_back(c.name);
    return out;
  }

  TempDir dir_;
  // Null until a test starts it; env() reads it on each run.
  std::unique_ptr<parly_test::PulseServer> pulse_;
};

TEST_F(DoctorProgram, ServerChecksAgainstAFakeServer) {
  parly_test::FakeHttpServer server;
  // Replies are used up in order: the first answers /models, the second the status request.
  server.script(
      {.status = 200,
       .body = R"({"data":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"},{"id":"e"},{"id":"f"},{"id":"tiny"}]})"});
  // The server's status names the kernels' instruction-set cap.
  server.script({.status = 200, .body = R"({"cpuTarget":"avx2","kernelInstructionSet":"AVX2","state":"ready"})"});
  // The trailing slash is deliberate: the address reported below has no doubled slash before
  // "models".
  const auto found = checks("[server]\nbaseUrl = \"" + server.base_url() + "/\"\nmodel = \"tiny\"\napiKey = \"k\"\n");
  // The full list pins the order of the checks too. The last name depends on WAYLAND_DISPLAY in
  // the environment of the test process: non-empty gives wl-copy, unset or empty gives xclip.
  EXPECT_EQ(
      names(found),
      (std::vector<std::string>{
          "config.path", "config.parse", "server.llmApi", "serve.program", "daemon.status", "server.reachability",
          "server.model.loaded", "server.cpuTarget", "audio.probe.config", "audio.input_device", "audio.probe.capture",
          getenv("WAYLAND_DISPLAY") && *getenv("WAYLAND_DISPLAY") ? "tool.wl-copy" : "tool.xclip"}));
  EXPECT_EQ(find(found, "server.reachability")->detail, server.base_url() + "/models -> HTTP 200 OK");
  EXPECT_EQ(find(found, "server.model.loaded")->detail,
            "configured model tiny found in /models (a, b, c, d, e, ... +2 more)");
  EXPECT_EQ(find(found, "daemon.status")->detail, "stopped");
  EXPECT_EQ(find(found, "server.cpuTarget")->detail, "avx2 (kernels AVX2; PARLY_CPU_TARGET sets it)");
  // The built parly-cli finds the built server in the build tree's server/ folder.
  EXPECT_EQ(find(found, "serve.program")->detail,
            (std::filesystem::path(PARLY_CLI_BIN).parent_path().parent_path() / "server" / "parly-serve").string() +
                " (build tree)");
  // Guards the indexing below, and shows that one run sends exactly two requests. Both must carry
  // the key.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(server.requests()[1].target, "/v1/status");
  EXPECT_EQ(server.requests()[1].header("Authorization"), "Bearer k");

  server.script({.status = 200, .body = R"({"data":[]})"});
  // The empty argument reuses the config written above, so the same fake server is asked again.
  EXPECT_EQ(find(checks(""), "server.model.loaded")->detail,
            "failed parsing /models response: no model ids found in /models payload");

  // No scripted reply is left by now, so the fake server answers with its default reply, a 200
  // that lists no models.
  const auto text = run_program(PARLY_CLI_BIN, {"doctor"}, env(), dir_.path());
  EXPECT_EQ(text.status, 0);
  // The plain output is a headline and then one marked line per check. A stopped daemon is marked
  // as failed, yet the exit status stays 0.
  EXPECT_TRUE(text.out.starts_with("doctor: issues found\n✓ config.path — ")) << text.out;
  EXPECT_NE(text.out.find("\n✗ daemon.status — stopped\n"), std::string::npos) << text.out;
}

TEST_F(DoctorProgram, AServerThatRefusesTheKey) {
  parly_test::FakeHttpServer server;
  server.script({.status = 401, .body = R"({"error":{"message":"unauthorized"}})"});
  // No apiKey is configured here. The outcome must match the 401 case of ServerChecksByOutcome,
  // this time through the whole program.
  const auto found = checks("[server]\nbaseUrl = \"" + server.base_url() + "\"\nmodel = \"tiny\"\n");
  EXPECT_TRUE(find(found, "server.reachability")->ok);
  EXPECT_EQ(find(found, "server.reachability")->detail, server.base_url() + "/models -> HTTP 401 Unauthorized");
  EXPECT_FALSE(find(found, "server.model.loaded")->ok);
  EXPECT_EQ(find(found, "server.model.loaded")->detail,
            "cannot verify configured model tiny because /models returned HTTP 401 Unauthorized");
}

TEST_F(DoctorProgram, TheRealServerWithAndWithoutItsKey) {
  const auto model = dir_ / "tiny";
  ASSERT_TRUE(parly_tools::write_test_model(model, {}).has_value());
  // The server lists the id given with --model, "tiny-test", and not the folder name "tiny"; the
  // expectations below rely on that.
  parly_test::ServeProcess serve(model, dir_ / "serve.log", {"--model", "tiny-test", "--api-key", "secret-key"});
  // The doctor must not run before the server answers, or reachability would fail for the wrong
  // reason. The log is printed if the wait fails.
  ASSERT_TRUE(serve.wait_healthy("secret-key")) << read_file(dir_ / "serve.log");
  // An empty key leaves the apiKey line out entirely, so the first run tests a missing key and not
  // an empty one.
  const auto config = [&](const std::string& id, const std::string& key) {
    return "[server]\nbaseUrl = \"" + serve.base_url() + "\"\nmodel = \"" + id + "\"\n" +
           (key.empty() ? "" : "apiKey = \"" + key + "\"\n");
  };

  const auto without = checks(config("tiny-test", ""));
  EXPECT_EQ(find(without, "server.reachability")->detail, serve.base_url() + "/models -> HTTP 401 Unauthorized");
  EXPECT_FALSE(find(without, "server.model.loaded")->ok);

  const auto with = checks(config("tiny-test", "secret-key"));
  EXPECT_TRUE(find(with, "server.reachability")->ok);
  EXPECT_EQ(find(with, "server.reachability")->detail, serve.base_url() + "/models -> HTTP 200 OK");
  EXPECT_TRUE(find(with, "server.model.loaded")->ok);
  EXPECT_EQ(find(with, "server.model.loaded")->detail, "configured model tiny-test found in /models (tiny-test)");
  EXPECT_EQ(find(checks(config("other", "secret-key")), "server.model.loaded")->detail,
            "configured model other not listed by /models (tiny-test)");
}

TEST_F(DoctorProgram, ConfigurationProblemsLeaveOutTheChecksThatNeedIt) {
  // The unclosed table header makes the file invalid TOML.
  const auto broken = checks("[server\n");
  EXPECT_FALSE(find(broken, "config.parse")->ok);
  // Checks that need the configuration are absent, not failed, while the audio probe carries on
  // with its defaults.
  EXPECT_EQ(find(broken, "server.llmApi"), nullptr);
  EXPECT_EQ(find(broken, "server.reachability"), nullptr);
  EXPECT_EQ(find(broken, "audio.probe.config")->detail,
            "device=default sample_rate=16000 channels=1 duration_ms=1500 silence_threshold=0.008");

  // An unsupported llmApi fails its own check and suppresses the server checks that depend on it.
  const auto other = checks("[server]\nllmApi = \"other\"\n");
  EXPECT_FALSE(find(other, "server.llmApi")->ok);
  EXPECT_EQ(find(other, "server.reachability"), nullptr);
  EXPECT_EQ(find(other, "server.model.loaded"), nullptr);

  // The test expects nothing to listen on port 9, so reachability fails without a server having to
  // be started.
  const auto zero = checks("[server]\nbaseUrl = \"http://127.0.0.1:9/v1\"\n[audio]\nsample_rate = 0\nchannels = 0\n");
  EXPECT_EQ(find(zero, "audio.probe.config")->detail, "audio.sample_rate must be > 0 for audio probe");
  // A zero sample rate is rejected before a device is opened, so no device check follows.
  EXPECT_EQ(find(zero, "audio.input_device"), nullptr);
  EXPECT_FALSE(find(zero, "server.reachability")->ok);
  EXPECT_TRUE(find(zero, "server.model.loaded")->detail.starts_with("cannot verify configured model "));
}

// Sources that produce sound on their own clock: silence, and a tone standing in for speech.
TEST_F(DoctorProgram, MicrophoneLevelOnTheTestSoundServer) {
  pulse_ = std::make_unique<parly_test::PulseServer>();
  ASSERT_EQ(pulse_->failure(), "");
  // The device is configured by its description, "QuietMic", and not by its source name, "quiet".
  ASSERT_EQ(pulse_->pactl({"load-module", "module-null-source", "source_name=quiet", "description=QuietMic"}).status,
            0);
  ASSERT_EQ(pulse_->pactl({"load-module", "module-sine-source", "source_name=tone", "frequency=440"}).status, 0);
  const std::string unmanaged = "[server]\nbaseUrl = \"http://127.0.0.1:9/v1\"\n";
  const auto silent = checks(unmanaged + "[audio]\ndevice = \"QuietMic\"\n");
  ASSERT_TRUE(find(silent, "audio.probe.capture")->ok) << find(silent, "audio.probe.capture")->detail;
  const auto* level = find(silent, "audio.probe.level");
  ASSERT_NE(level, nullptr);
  EXPECT_FALSE(level->ok);
  EXPECT_TRUE(level->detail.starts_with("rms=0.000000 (-120.0 dBFS) peak=0.000000 (-120.0 dBFS) silence="))
      << level->detail;
  EXPECT_TRUE(level->detail.ends_with("; low input level detected (try speaking during doctor run)")) << level->detail;
  // Compares the two numbers of "silence=75/75 (100%)": the text after the 8 characters of
  // "silence=" is split at the slash and at the space. They must be equal, meaning every callback
  // was silent, but the count itself depends on timing and is not fixed.
  const auto counts = level->detail.substr(level->detail.find("silence=") + 8);
  const auto slash = counts.find('/');
  EXPECT_EQ(counts.substr(0, slash), counts.substr(slash + 1, counts.find(' ') - slash - 1)) << level->detail;

  // This is the description that PulseAudio gives a sine source of 440 Hz.
  const auto loud = checks(unmanaged + "[audio]\ndevice = \"Sine source at 440 Hz\"\n");
  ASSERT_NE(find(loud, "audio.probe.level"), nullptr) << find(loud, "audio.input_device")->detail;
  EXPECT_TRUE(find(loud, "audio.probe.level")->ok) << find(loud, "audio.probe.level")->detail;
}

TEST_F(DoctorProgram, AConfiguredDeviceThatIsNotThere) {
  pulse_ = std::make_unique<parly_test::PulseServer>();
  ASSERT_EQ(pulse_->failure(), "");
  const std::string unmanaged = "[server]\nbaseUrl = \"http://127.0.0.1:9/v1\"\n";
  const auto missing = checks(unmanaged + "[audio]\ndevice = \"Nowhere Mic\"\n");
  // A named device that is missing is an error that tells the user how to choose another; the
  // probe does not fall back to the default device.
  EXPECT_EQ(find(missing, "audio.input_device")->detail,
            "requested=Nowhere Mic (requested input device not found: Nowhere Mic. Run `parly-cli input list` then "
            "`parly-cli input set <id>` (or `parly-cli input set default`))");
  EXPECT_FALSE(find(missing, "audio.probe.capture")->ok);
  EXPECT_EQ(find(missing, "audio.probe.level"), nullptr);
}

}  // namespace
