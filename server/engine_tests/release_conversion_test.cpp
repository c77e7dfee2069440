// The publisher's release layout converted by `parly-serve model convert`: a release-layout twin
// of the committed small trained model (made here by the tools' twin writer) converts back to
// exactly the committed model's tensors and configuration, and the converted model gives the same
// words as the committed one through the upload route and a live session. A BF16 twin (values
// rounded as the real release stores them) gives the same words too.
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tests/server_support.h"
#include "../tests/session_support.h"
#include "../tests/test_support.h"
#include "engine_backend/model_weights.h"
#include "engine_backend/voxparly_backend.h"
#include "engine_test_support.h"
#include "live_client.h"
#include "release_twin.h"
#include "serve/artifacts.h"
#include "serve/dispatch.h"
#include "serve/model/cache.h"
#include "serve/model_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using serve_test::ScopedEnv;

fs::path trained_dir() {
  return PARLY_TRAINED_MODEL_DIR;
}

using engine_test::read_bytes;

// Every tensor of a weights file: element type, shape and bytes.
std::map<std::string, std::tuple<std::string, json, std::string>> tensors_of(const fs::path& path) {
  // A safetensors file is an 8-byte little-endian header length, that many bytes of JSON, then the
  // tensor data. The length is copied straight into an integer, which relies on a little-endian
  // host.
  const std::string bytes = read_bytes(path);
  std::uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  const json header = json::parse(bytes.substr(8, n));
  std::map<std::string, std::tuple<std::string, json, std::string>> out;
  for (const auto& [name, info] : header.items()) {
    // This entry holds free-form text about the file and has no dtype, shape or offsets to read.
    if (name == "__metadata__") continue;
    const auto begin = info["data_offsets"][0].get<std::size_t>();
    const auto end = info["data_offsets"][1].get<std::size_t>();
    // Offsets count from the end of the header, so 8 + n is added to reach the file position. With
    // n = 200 and offsets [64, 96], the 32 bytes starting at 272 are taken.
    out[name] = {info["dtype"].get<std::string>(), info["shape"], bytes.substr(8 + n + begin, end - begin)};
  }
  return out;
}

using engine_test::golden_pcm;

// What one server made of the golden recording by its two routes. Both stay empty when the server
// did not start.
struct Heard {
  std::string uploaded;
  std::string live;
};

// A wrong status is recorded as a failure but the body is still parsed. Parsing without exceptions
// turns a body that isn't JSON into a discarded value, which is not an object;
// statuses_until_loaded stops on that.
json get_json(std::uint16_t port, const std::string& target) {
  const auto reply = serve_test::http_request(port, boost::beast::http::verb::get, target);
  EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
  return json::parse(reply.body, nullptr, false);
}

// The status answers until the model is loaded (each different one once), within a bound; the
// last is the loaded one unless the bound passed.
std::vector<json> statuses_until_loaded(std::uint16_t port) {
  std::vector<json> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    json status = get_json(port, "/v1/status");
    if (!status.is_object()) break;
    // Dropped before the comparison, so a change in this part alone does not count as a new
    // status.
    status.erase("calibration");
    // Compares with the last kept status only, so a run of equal answers collapses into one: A, A,
    // B, B is kept as A, B. The push comes before the loaded check so that the loaded status ends
    // up in the list.
    if (seen.empty() || seen.back() != status) seen.push_back(status);
    if (status.value("modelLoaded", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return seen;
}

// Statuses as `statuses_until_loaded` gathers them from a server converting a release: the
// conversion is all they show until the last, which has the model loaded.
void expect_converting_then_loaded(const std::vector<json>& seen) {
  // The assertions here leave only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to end the test as well.
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back()["modelLoaded"], true) << seen.back().dump();
  // Leaves out the last entry, which is the loaded one. A conversion that finished before the
  // first poll gives a list of one, and the loop then checks nothing.
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["state"], "converting_model") << seen[i].dump();
    EXPECT_TRUE(seen[i]["setupIssues"][0].get<std::string>().starts_with("model_conversion_running: "))
        << seen[i].dump();
  }
}

// The upload's text and a live session's final transcript of the golden recording, from a
// server that has loaded its model.
Heard hear_on(std::uint16_t port) {
  const auto pcm = golden_pcm();
  Heard out;
  out.uploaded = live_client::upload(port, pcm);
  live_client::Live live(port);
  // Sends pieces of 3200 samples with a commit after each, and the min keeps the last piece inside
  // the recording: 8000 samples would go out as 3200, 3200 and 1600.
  for (std::size_t at = 0; at < pcm.size(); at += 3200) {
    const std::vector<std::int16_t> piece(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                          pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), at + 3200)));
    live.send({{"type", "input_audio_buffer.append"}, {"audio", session_test::pcm_base64(piece)}});
    live.send({{"type", "input_audio_buffer.commit"}});
  }
  // The final commit carries no audio of its own; it asks for the transcript of what was already
  // sent.
  live.send({{"type", "input_audio_buffer.commit"}, {"final", true}});
  // Deltas and other events are read and passed over, because the text wanted is the full
  // transcript that transcription.done carries.
  for (;;) {
    const json event = live.read();
    EXPECT_NE(event.value("type", ""), "error") << event.dump();
    if (event.value("type", "") == "transcription.done") {
      out.live = event["transcript"].get<std::string>();
      break;
    }
  }
  return out;
}

// The same from a server started on `model_dir` (a release folder is converted first).
Heard hear(const fs::path& model_dir) {
  const auto server = live_client::start_engine_server(model_dir);
  if (!server) return {};
  // The server may answer before its model is loaded, so the upload and the session wait until the
  // status says it is. A release folder goes through its whole conversion during this wait.
  const auto seen = statuses_until_loaded(server->port());
  EXPECT_TRUE(!seen.empty() && seen.back().value("modelLoaded", false)) << (seen.empty() ? "" : seen.back().dump());
  return hear_on(server->port());
}

// Holds a conversion at its first progress report (nothing converted yet) until released.
class ConversionGate {
 public:
  // Runs inside the server's preparation hook and blocks the thread that reports, which is what
  // stops the conversion. Only the first converting report is held; held_once_ lets later ones
  // straight through. Waiting on the condition variable gives up the mutex, so wait_held and
  // release can take it meanwhile.
  void observe(const serve::PreparationSnapshot& snapshot) {
    std::unique_lock lock(mutex_);
    if (snapshot.phase != serve::PreparationPhase::converting || held_once_) return;
    held_once_ = true;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  // Returns true once the conversion stands at the gate, or false after 120 seconds without a
  // converting report. held_ is not cleared again, so a call made after the release still returns
  // true.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [this] { return held_; });
  }
  // May be called more than once, as the tests do by hand and again through Opener and the
  // destructor. released_ stays set, so a report that arrives after the release does not block.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  ~ConversionGate() { release(); }
  // Releases the gate when it goes, before the server it holds is stopped.
  struct Opener {
    ConversionGate& gate;
    ~Opener() { gate.release(); }
  };

 private:
  std::mutex mutex_;
  // Serves both waits, the test's for held_ and the conversion's for released_. Each side
  // therefore notifies all waiters and each wait checks its own flag.
  std::condition_variable changed_;
  bool held_once_ = false;
  bool held_ = false;
  bool released_ = false;
};

// Gives each test its own home, model cache and runtime folder. The temporary folder is declared
// first because the members after it are built from its path; being destroyed in reverse order,
// they put the environment back before the folder goes.
class ReleaseConversion : public ::testing::Test {
 protected:
  serve_test::TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  ScopedEnv no_cache_home{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv no_dir{"PARLY_MODEL_DIR", std::nullopt};
  ScopedEnv runtime{"PARLY_RUNTIME_DIR", (tmp.path() / "run").string()};
  ScopedEnv key{"PARLY_API_KEY", std::nullopt};
  // Where the cache lies once HOME is redirected and XDG_CACHE_HOME is unset. The tests list this
  // folder to see what a conversion left behind.
  fs::path models = tmp.path() / ".cache/parly/models";

  // Runs the convert command in this process and returns its JSON result; extra options go after
  // the release folder. Exit code 0 is expected, so this suits conversions that should succeed.
  json convert(const fs::path& release, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"parly-serve", "model", "--json", "convert", release.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::ostringstream out, err;
    const serve::ServeHooks hooks{.voxparly = &serve::make_voxparly_backend,
                                  .out = nullptr,
                                  .prepare_mmap_weights = &serve::prepare_mmap_weights_with_engine};
    EXPECT_EQ(serve::main_entry(args, out, err, hooks), 0) << err.str();
    // Progress lines first, the result last.
    std::istringstream lines(out.str());
    std::string line, last_progress, result;
    std::size_t progress_lines = 0;
    // Progress and result share standard output, so the lines are sorted by how they begin. The
    // others are joined again with their line breaks, which lets the result span several lines.
    for (std::string text = out.str(); std::getline(lines, line);) {
      if (line.starts_with("{\"progress\"")) {
        ++progress_lines;
        last_progress = line;
      } else {
        result += line + "\n";
      }
    }
    EXPECT_GE(progress_lines, 1u);
    const json last = json::parse(last_progress);
    EXPECT_EQ(last["progress"]["phase"], "convert");
    EXPECT_EQ(last["progress"]["file"], "consolidated.safetensors");
    // The last progress line must report the whole weights file as done, so progress that stops
    // short of the total fails here.
    EXPECT_EQ(last["progress"]["bytes"], last["progress"]["total"]);
    return json::parse(result);
  }
};

TEST_F(ReleaseConversion, TwinConvertsBackToTheCommittedModel) {
  const fs::path release = tmp.path() / "release";
  ASSERT_TRUE(parly_tools::write_release_twin(trained_dir(), release, parly_tools::TwinFloat::F32).has_value());
  ASSERT_TRUE(fs::exists(release / "params.json"));
  // The release must not state a quantization itself; otherwise the configuration compared below
  // could have been carried over from it instead of produced by the conversion.
  EXPECT_FALSE(json::parse(read_bytes(release / "params.json")).contains("quantization"));

  const json reply = convert(release);
  EXPECT_EQ(reply["source"], "converted");
  EXPECT_EQ(reply["modelName"], "model-4bit");
  EXPECT_EQ(reply["activeModel"], "model-4bit");
  EXPECT_EQ(reply["inferenceReadiness"], "artifacts_ready");
  for (const auto& check : reply["checks"]) EXPECT_TRUE(check["ok"].get<bool>()) << check.dump();
  const fs::path converted = models / "model-4bit";
  // Compared as parsed JSON, so key order and spacing don't matter. The tokenizer file below is
  // compared byte for byte.
  EXPECT_EQ(json::parse(read_bytes(converted / "config.json")), json::parse(read_bytes(trained_dir() / "config.json")))
      << "the delay comes back from tekken.json";
  EXPECT_EQ(read_bytes(converted / "tekken.json"), read_bytes(trained_dir() / "tekken.json"));
  const auto want = tensors_of(trained_dir() / "consolidated.safetensors");
  const auto got = tensors_of(converted / "consolidated.safetensors");
  // Equal counts, together with every wanted name being found in the loop, also rule out extra
  // tensors in the converted file.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, tensor] : want) {
    const auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    EXPECT_EQ(std::get<0>(it->second), std::get<0>(tensor)) << name;
    EXPECT_EQ(std::get<1>(it->second), std::get<1>(tensor)) << name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the tensor's name and not its raw
    // bytes.
    EXPECT_TRUE(std::get<2>(it->second) == std::get<2>(tensor)) << name << ": values differ";
  }
  for (const auto& entry : fs::directory_iterator(models)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "work folder left: " << entry.path();
  }

  const Heard original = hear(trained_dir());
  // Two empty texts would compare equal and prove nothing, so the committed model must have heard
  // something first.
  ASSERT_FALSE(original.uploaded.empty());
  const Heard twin = hear(converted);
  EXPECT_EQ(twin.uploaded, original.uploaded);
  EXPECT_EQ(twin.live, original.live);
}

TEST_F(ReleaseConversion, Bf16TwinGivesTheSameWords) {
  const fs::path release = tmp.path() / "release-bf16";
  ASSERT_TRUE(parly_tools::write_release_twin(trained_dir(), release, parly_tools::TwinFloat::BF16).has_value());
  // The given name becomes the folder name in the cache, where the converted model is looked up
  // below.
  const json reply = convert(release, {"--name", "twin-bf16-4bit", "--no-activate"});
  EXPECT_EQ(reply["modelName"], "twin-bf16-4bit");
  EXPECT_EQ(reply["activated"], false);
  // Only the words are compared here, not the tensors. BF16 keeps 7 fraction bits, so near 1.0 its
  // steps are 1/128 and a value such as 1.001 is stored as 1.0; the converted weights need not
  // match the committed ones bit for bit.
  const Heard original = hear(trained_dir());
  const Heard twin = hear(models / "twin-bf16-4bit");
  EXPECT_EQ(twin.uploaded, original.uploaded);
  EXPECT_EQ(twin.live, original.live);
}

TEST_F(ReleaseConversion, Mxfp8TwinRuns) {
  const fs::path release = tmp.path() / "release";
  ASSERT_TRUE(parly_tools::write_release_twin(trained_dir(), release, parly_tools::TwinFloat::F32).has_value());
  const json reply = convert(release, {"--mxfp8"});
  EXPECT_EQ(reply["modelName"], "model-mxfp8");
  for (const auto& check : reply["checks"]) EXPECT_TRUE(check["ok"].get<bool>()) << check.dump();
  const json config = json::parse(read_bytes(models / "model-mxfp8/config.json"));
  // The expected value is an object: nlohmann::json reads a list of pairs that each start with a
  // string as keys and values. The comparison is exact, so an extra key in the configuration fails
  // too.
  EXPECT_EQ(config["quantization"], (json{{"group_size", 32}, {"bits", 8}, {"mode", "mxfp8"}}));
  const Heard original = hear(trained_dir());
  const Heard twin = hear(models / "model-mxfp8");
  EXPECT_EQ(twin.uploaded, original.uploaded) << "MXFP8 holds the 4-bit values closely enough for the same words";
}

// A release folder named at start (--model-dir, or PARLY_MODEL_DIR through the search) is converted
// once into the cache and the converted copy served; a later start finds that copy and converts
// nothing.
TEST_F(ReleaseConversion, StartConvertsAReleaseFolderOnce) {
  // The folder's name matters: the cached copy is named after it with -4bit added, so
  // voxtral-release becomes voxtral-release-4bit.
  const fs::path release = tmp.path() / "voxtral-release";
  ASSERT_TRUE(parly_tools::write_release_twin(trained_dir(), release, parly_tools::TwinFloat::BF16).has_value());
  const auto artifacts = serve::resolve_model_artifacts_for_paths(release, std::nullopt);
  ASSERT_TRUE(artifacts.has_value());
  EXPECT_EQ(artifacts->inference_readiness(), "artifacts_incomplete") << "never ready before it is converted";

  const Heard original = hear(trained_dir());
  const Heard first = hear(release);
  EXPECT_EQ(first.uploaded, original.uploaded);
  const fs::path converted = models / "voxtral-release-4bit";
  ASSERT_TRUE(fs::exists(converted / "converted-from.json"));
  // Taken between the two starts. A second conversion would write the weights file again and
  // change this time.
  const auto written = fs::last_write_time(converted / "consolidated.safetensors");
  EXPECT_FALSE(serve::model::read_active_model_name().has_value()) << "the active model is left alone";

  // Set only now, so the first start got the folder as an argument and this one finds it through
  // the search. The search returns the release folder itself; going from there to the cached copy
  // is left to the server's start.
  ScopedEnv dir("PARLY_MODEL_DIR", release.string());
  std::optional<fs::path> found;
  ASSERT_TRUE(serve::complete_model_dir(found).has_value());
  EXPECT_EQ(found, release);
  const Heard again = hear(*found);
  EXPECT_EQ(again.uploaded, original.uploaded);
  EXPECT_EQ(fs::last_write_time(converted / "consolidated.safetensors"), written) << "converted only once";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(models)) names.push_back(e.path().filename().string());
  // The exact list shows that the second start added no other copy and that neither start left a
  // work folder.
  EXPECT_EQ(names, std::vector<std::string>{"voxtral-release-4bit"});
}

// While a release folder named at start is converted, the server already answers: health and
// status say the model is not ready and why (the conversion, its target and progress), uploads get
// 503 and realtime sessions an error event with that text; then the converted model is loaded and
// serves the committed model's words.
TEST_F(ReleaseConversion, StartAnswersWhileItConverts) {
  const fs::path release = tmp.path() / "voxtral-release";
  ASSERT_TRUE(parly_tools::write_release_twin(trained_dir(), release, parly_tools::TwinFloat::BF16).has_value());
  // The committed model is heard before the gated server exists, so the wait at the gate holds up
  // nothing else.
  const Heard original = hear(trained_dir());

  // Declared before the server because the hook keeps a reference to it and may be called for as
  // long as the server lives.
  ConversionGate gate;
  serve::Cli cli;
  // Port 0 lets the system choose a free port, which running.port() then gives.
  cli.port = 0;
  cli.model_dir = release;
  // Makes the start announcement JSON, so it can be parsed below.
  cli.json = true;
  std::ostringstream announce;
  auto server = serve::Server::start(
      cli, serve::ServeHooks{.voxparly = &serve::make_voxparly_backend,
                             .out = &announce,
                             .on_preparation = [&gate](const serve::PreparationSnapshot& s) { gate.observe(s); }});
  ASSERT_TRUE(server.has_value()) << server.error().chain();
  serve_test::RunningServer running(std::move(*server));
  // Declared after the running server and so destroyed before it. If an assertion ends the test
  // early, the conversion is let go before the server is stopped; a stop that waited for the held
  // conversion could not finish.
  ConversionGate::Opener open_on_exit{gate};
  // From here until the release the conversion stands still, which is why the checks below can
  // expect exact texts and zero progress.
  ASSERT_TRUE(gate.wait_held());
  EXPECT_EQ(json::parse(announce.str())["inferenceReadiness"], "artifacts_incomplete");

  // The text can be given in full because nothing is converted yet and the total is rounded to two
  // decimals: 0.01 GB stands for any size from about 5 to 15 MB. The same string must come back
  // from health, status, the upload and the live session.
  const std::string issue = "model_conversion_running: converting " + release.string() +
                            " into the model cache as voxtral-release-4bit: 0.00 GB of 0.01 GB (0%)";
  const json health = get_json(running.port(), "/v1/health");
  EXPECT_EQ(health["ok"], true) << "the server is up";
  EXPECT_EQ(health["artifacts"]["inferenceReadiness"], "artifacts_incomplete");
  EXPECT_EQ(health["artifacts"]["setupIssues"], json::array({issue})) << health["artifacts"].dump();
  const json& progress = health["modelPreparation"];
  EXPECT_EQ(progress["phase"], "converting");
  EXPECT_EQ(progress["bytesDone"], 0);
  EXPECT_GT(progress["bytesTotal"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(progress["percent"], 0);
  EXPECT_EQ(progress["source"], release.string());
  EXPECT_EQ(progress["target"], "voxtral-release-4bit");
  const json status = get_json(running.port(), "/v1/status");
  EXPECT_EQ(status["modelLoaded"], false);
  EXPECT_EQ(status["state"], "converting_model");
  EXPECT_EQ(status["setupIssues"], json::array({issue}));
  // Two separate requests can be expected to agree because the held conversion cannot advance
  // between them.
  EXPECT_EQ(status["modelPreparation"], progress);

  const auto pcm = golden_pcm();
  const std::string boundary = "gate-boundary";
  const auto upload = serve_test::http_request(
      running.port(), boost::beast::http::verb::post, "/v1/audio/transcriptions",
      {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, live_client::upload_body(pcm, boundary));
  EXPECT_EQ(upload.status, 503u);
  EXPECT_EQ(json::parse(upload.body), (json{{"error", {{"message", issue}, {"type", "service_unavailable"}}}}));
  {
    live_client::Live live(running.port());
    // The session is refused without the client sending anything: the first event read is the
    // error, and the close follows it.
    EXPECT_EQ(live.read(), (json{{"type", "error"}, {"error", {{"code", "model_not_ready"}, {"message", issue}}}}));
    EXPECT_EQ(live.read_end(), boost::beast::websocket::error::closed) << "closed normally";
  }

  gate.release();
  // Polling starts after the release, so it sees the rest of the conversion and then the loaded
  // model. The issue and the progress entry must be gone from that last status.
  const auto seen = statuses_until_loaded(running.port());
  ASSERT_NO_FATAL_FAILURE(expect_converting_then_loaded(seen));
  EXPECT_EQ(seen.back()["state"], "ready");
  EXPECT_EQ(seen.back()["setupIssues"], json::array());
  EXPECT_FALSE(seen.back().contains("modelPreparation"));
  const json loaded = get_json(running.port(), "/v1/health");
  // The server now names the converted copy as its model folder, not the release folder it was
  // started with.
  EXPECT_EQ(loaded["artifacts"]["modelDir"], (models / "voxtral-release-4bit").string());
  EXPECT_EQ(loaded["artifacts"]["inferenceReadiness"], "artifacts_ready");
  const Heard twin = hear_on(running.port());
  EXPECT_EQ(twin.uploaded, original.uploaded);
  EXPECT_EQ(twin.live, original.live);
}

// A stop (what SIGTERM and SIGINT ask) during the conversion ends it with its work folder removed
// and nothing installed: the cache is as it was.
TEST_F(ReleaseConversion, StopDuringTheConversionLeavesTheCacheAsItWas) {
  const fs::path release = tmp.path() / "voxtral-release";
  ASSERT_TRUE(parly_tools::write_release_twin(trained_dir(), release, parly_tools::TwinFloat::BF16).has_value());
  ConversionGate gate;
  // The reports and their mutex are declared before the server, since the hook writes to them from
  // the server's side until it has stopped.
  std::vector<serve::PreparationSnapshot> reports;
  std::mutex reports_mutex;
  serve::Cli cli;
  cli.port = 0;
  cli.model_dir = release;
  std::ostringstream announce;
  auto server = serve::Server::start(cli, serve::ServeHooks{.voxparly = &serve::make_voxparly_backend,
                                                            .out = &announce,
                                                            .on_preparation = [&](const serve::PreparationSnapshot& s) {
                                                              {
                                                                // The report is stored before the gate is entered,
                                                                // and the lock ends with the inner block so that it
                                                                // is not held while observe blocks.
                                                                std::lock_guard lock(reports_mutex);
                                                                reports.push_back(s);
                                                              }
                                                              gate.observe(s);
                                                            }});
  ASSERT_TRUE(server.has_value()) << server.error().chain();
  {
    serve_test::RunningServer running(std::move(*server));
    ConversionGate::Opener open_on_exit{gate};
    ASSERT_TRUE(gate.wait_held());
    // The stop is asked while the conversion is still held, and only then is the gate opened. The
    // other way round, the small conversion could run to its end before the stop reached it.
    running->shutdown();
    gate.release();
  }
  // Read after the block above has destroyed the running server. The iterator throws if the folder
  // is missing, so the cache folder itself must exist and be empty.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(models)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "no work folder, no partial model";
  std::lock_guard lock(reports_mutex);
  ASSERT_FALSE(reports.empty());
  // A stop is reported as a failed preparation, with the interruption as its error text, and it
  // must be the last report.
  EXPECT_EQ(reports.back().phase, serve::PreparationPhase::failed);
  EXPECT_NE(reports.back().error.value_or("").find("conversion interrupted"), std::string::npos)
      << reports.back().error.value_or("");
}

// The program itself: it listens before the conversion and its health and status name the
// conversion until the converted model is loaded; then an upload gives the committed model's
// words. A release whose weights file is cut short leaves the server up and not ready, with the
// failure as its setup issue, refusing uploads with it; SIGTERM then ends it normally.
TEST_F(ReleaseConversion, ProgramConvertsAfterListening) {
  const fs::path release = tmp.path() / "voxtral-release";
  ASSERT_TRUE(parly_tools::write_release_twin(trained_dir(), release, parly_tools::TwinFloat::BF16).has_value());
  const fs::path cut = tmp.path() / "cut-release";
  ASSERT_TRUE(parly_tools::write_release_twin(trained_dir(), cut, parly_tools::TwinFloat::BF16).has_value());
  // Halving the file leaves its header promising more tensor data than is there. The cut is made
  // on a second twin, so the first program still converts a whole release.
  fs::resize_file(cut / "consolidated.safetensors", fs::file_size(cut / "consolidated.safetensors") / 2);
  const Heard original = hear(trained_dir());

  // The last argument names the program's output files in the temporary folder: good.err is read
  // below, and cut.out for the second program.
  engine_test::ServeProgram good(release, tmp.path(), "good");
  ASSERT_NE(good.port(), 0) << good.errors();
  const auto seen = statuses_until_loaded(good.port());
  ASSERT_NO_FATAL_FAILURE(expect_converting_then_loaded(seen));
  EXPECT_EQ(live_client::upload(good.port(), golden_pcm()), original.uploaded);
  EXPECT_NE(read_bytes(tmp.path() / "good.err").find("converting it once into the model cache as voxtral-release-4bit"),
            std::string::npos);
  int status = good.stop();
  // stop() gives a wait status, not a plain exit code. WIFEXITED tells a normal exit from death by
  // the signal, and the exit code must then be 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  engine_test::ServeProgram broken(cut, tmp.path(), "cut");
  ASSERT_NE(broken.port(), 0) << broken.errors();
  json failed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls until the state leaves converting_model. statuses_until_loaded would not do here: this
  // model never loads, so it would run to its 120-second bound.
  while (std::chrono::steady_clock::now() < deadline) {
    failed = get_json(broken.port(), "/v1/status");
    if (failed.value("state", "") != "converting_model") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(failed["state"], "setup_required") << failed.dump();
  EXPECT_EQ(failed["modelLoaded"], false);
  ASSERT_FALSE(failed["setupIssues"].empty()) << failed.dump();
  // Taken from the status and then required unchanged in health and in the refused upload, so all
  // three give the same reason.
  const std::string issue = failed["setupIssues"][0].get<std::string>();
  // Only the beginning is fixed: it must name the release folder, the weights file and the
  // truncation, while further detail may follow.
  EXPECT_TRUE(issue.starts_with("model_conversion_failed: failed converting the model release in " + cut.string() +
                                ": release weights file " + (cut / "consolidated.safetensors").string() +
                                " is truncated"))
      << issue;
  EXPECT_EQ(failed["modelPreparation"]["phase"], "failed");
  const json health = get_json(broken.port(), "/v1/health");
  EXPECT_EQ(health["ok"], true);
  EXPECT_EQ(health["artifacts"]["inferenceReadiness"], "artifacts_incomplete");
  EXPECT_EQ(health["artifacts"]["setupIssues"][0], issue);
  const std::string boundary = "cut-boundary";
  const auto upload =
      serve_test::http_request(broken.port(), boost::beast::http::verb::post, "/v1/audio/transcriptions",
                               {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                               live_client::upload_body(golden_pcm(), boundary));
  EXPECT_EQ(upload.status, 503u);
  EXPECT_EQ(json::parse(upload.body)["error"]["message"], issue);
  // The log (standard output, after the announcement) keeps the failure's text.
  EXPECT_NE(read_bytes(tmp.path() / "cut.out").find("model conversion failed: failed converting the model release"),
            std::string::npos)
      << read_bytes(tmp.path() / "cut.out");
  // A failed conversion does not change how the program ends: SIGTERM must still give a normal
  // exit with code 0.
  status = broken.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(models)) names.push_back(e.path().filename().string());
  // Both programs used the same cache, so the list holds the good release's copy and must show no
  // trace of cut-release.
  EXPECT_EQ(names, std::vector<std::string>{"voxtral-release-4bit"}) << "the failed conversion left nothing behind";
}

}  // namespace
