// Speech in, the right words out: the committed small trained model behind the server's own code.
// The held-out set (held-out.json) is spoken again here by voices its training never heard:
// connected sentences by flite's slt voice, festival's us-slt-hts voice and espeak-ng variants,
// and words said apart by those espeak-ng variants with pauses of 0.1-1.5 s. They are sent
// through the upload route of a server on loopback and streamed to its realtime route at
// real-time pace, and streamed through a realtime session with partial decodes, with
// speculative pad decoding on and off.
#include "parly_testing/pulse_server.h"
#include "parly_testing/wav.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tests/server_support.h"
#include "../tests/session_support.h"
#include "../tests/session_worker_support.h"
#include "../tests/test_support.h"
#include "live_client.h"
#include "engine_backend/voxparly_backend.h"
#include "host/voxparly/switches/engine_switches.h"
#include "engine_test_support.h"
#include "mlx/c/error.h"
#include "serve/audio_decode/batch.h"
#include "serve/model_dir.h"
#include "test_model.h"

namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
using namespace worker_test;

using engine_test::ReturningMlxErrors;

fs::path model_dir() {
  return PARLY_TRAINED_MODEL_DIR;
}

// Letters, digits, '+' and '-': the only characters of the vocabulary's words and the voice names,
// so they go into the synthesis command as they are.
bool plain_word(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-')) return false;
  }
  return true;
}

// A sound file as 16 kHz mono samples, through sox; empty on failure.
std::vector<std::int16_t> samples_16k(const fs::path& file, const std::vector<std::string>& effects = {}) {
  std::vector<std::int16_t> pcm;
  const fs::path raw = file.string() + ".raw";
  std::vector<std::string> argv = {"sox", file.string(), "-t", "raw", "-r",        "16000", "-e", "signed-integer",
                                   "-b",  "16",          "-c", "1",   raw.string()};
  argv.insert(argv.end(), effects.begin(), effects.end());
  const auto result = parly_test::run_command(argv);
  EXPECT_EQ(result.status, 0) << result.output;
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  pcm.resize(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

// One word spoken on its own, its leading and trailing silence trimmed.
std::vector<std::int16_t> speak_word(const fs::path& dir, const std::string& word, const std::string& voice, int speed,
                                     int pitch) {
  const fs::path wav = dir / "word.wav";
  const auto result = parly_test::run_command(
      {"espeak-ng", "-v", voice, "-s", std::to_string(speed), "-p", std::to_string(pitch), "-w", wav.string(), word});
  EXPECT_EQ(result.status, 0) << result.output;
  return samples_16k(wav, {"silence", "1", "0.005", "0.5%", "reverse", "silence", "1", "0.005", "0.5%", "reverse"});
}

// A sentence spoken whole by the item's synthesiser.
std::vector<std::int16_t> speak_sentence(const fs::path& dir, const nlohmann::json& item, const std::string& text) {
  const fs::path wav = dir / "sentence.wav";
  const std::string engine = item["engine"].get<std::string>();
  const std::string voice = item["voice"].get<std::string>();
  parly_test::CommandResult result;
  if (engine == "espeak-ng") {
    result = parly_test::run_command({"espeak-ng", "-v", voice, "-s", std::to_string(item["speed"].get<int>()), "-p",
                                      std::to_string(item["pitch"].get<int>()), "-w", wav.string(), text});
  } else if (engine == "flite") {
    result = parly_test::run_command({"flite", "-voice", voice, "--setf",
                                      fmt::format("duration_stretch={}", item["stretch"].get<double>()), "-t", text,
                                      "-o", wav.string()});
  } else if (engine == "festival" && voice == "slt-hts") {
    const fs::path text_file = dir / "sentence.txt";
    std::ofstream(text_file) << text << "\n";
    result = parly_test::run_command(
        {"text2wave", text_file.string(), "-o", wav.string(), "-eval",
         fmt::format("(begin (voice_cmu_us_slt_arctic_hts) (Parameter.set 'Duration_Stretch {}))",
                     item["stretch"].get<double>())});
  } else {
    ADD_FAILURE() << "unknown synthesiser " << engine << " " << voice;
    return {};
  }
  EXPECT_EQ(result.status, 0) << engine << ": " << result.output;
  return samples_16k(wav);
}

struct Sentence {
  std::vector<std::string> words;
  std::vector<std::int16_t> pcm;
  std::string voice;  // the synthesiser and voice, for the reports
};

struct HeldOut {
  std::vector<Sentence> connected;   // whole sentences
  std::vector<Sentence> apart;       // words said apart with pauses of 0.1-1.5 s
  std::vector<Sentence> short_gaps;  // words said apart with 120 ms pauses
};

HeldOut held_out_sentences() {
  std::ifstream in(model_dir() / "held-out.json");
  const auto items = nlohmann::json::parse(in, nullptr, false);
  HeldOut out;
  if (!items.is_array()) {
    ADD_FAILURE() << "no held-out.json in " << model_dir();
    return out;
  }
  serve_test::TempDir scratch;
  for (const auto& item : items) {
    Sentence s;
    s.words = item["words"].get<std::vector<std::string>>();
    const std::string voice = item["voice"].get<std::string>();
    s.voice = item["engine"].get<std::string>() + " " + voice;
    std::string text;
    for (const auto& w : s.words) {
      if (!plain_word(w)) ADD_FAILURE() << "unexpected word: " << w;
      text += (text.empty() ? "" : " ") + w;
    }
    if (!plain_word(voice)) {
      ADD_FAILURE() << "unexpected voice: " << voice;
      continue;
    }
    s.pcm.assign(static_cast<std::size_t>(item["lead_ms"].get<int>()) * 16, 0);
    if (item["form"] == "sentence") {
      const auto spoken = speak_sentence(scratch.path(), item, text);
      s.pcm.insert(s.pcm.end(), spoken.begin(), spoken.end());
      out.connected.push_back(std::move(s));
      continue;
    }
    const auto gaps = item["gaps_ms"].get<std::vector<int>>();
    const bool short_gaps = std::all_of(gaps.begin(), gaps.end(), [](int gap) { return gap <= 250; });
    for (std::size_t i = 0; i < s.words.size(); ++i) {
      if (i > 0) s.pcm.insert(s.pcm.end(), static_cast<std::size_t>(gaps.at(i - 1)) * 16, 0);
      const auto clip =
          speak_word(scratch.path(), s.words[i], voice, item["speed"].get<int>(), item["pitch"].get<int>());
      s.pcm.insert(s.pcm.end(), clip.begin(), clip.end());
    }
    (short_gaps ? out.short_gaps : out.apart).push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Word-level edit distance.
std::size_t word_errors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::vector<std::size_t> d(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) d[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    std::size_t previous = d[0];
    d[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      const std::size_t here = std::min({d[j] + 1, d[j - 1] + 1, previous + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      previous = d[j];
      d[j] = here;
    }
  }
  return d[hyp.size()];
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string wav(const std::vector<std::int16_t>& pcm) {
  return parly_testing::mono_wav(pcm);
}

using engine_test::backend_over;

// The word error rates the committed model reaches on the held-out set, with a margin: connected
// sentences by voices never trained on (25.3% uploaded, 26.4% streamed: it hears the espeak-ng
// variants well, flite's slt and festival's us-slt-hts voices far less well), and words said apart
// by espeak-ng variants never trained on (none wrong) (tools/models/tiny-trained/README.md).
constexpr double kConnectedWordErrorRate = 0.32;
constexpr double kApartWordErrorRate = 0.05;
// Words said apart with 120 ms pauses (the earliest model's own held-out set; one wrong of 141).
constexpr double kShortGapWordErrorRate = 0.05;
// Of the first ten of those streamed at real-time pace, at least this many end with the upload's words,
// and their word error rate. The live stream's front end starts with 240 samples of history where the
// upload's has its own 200 of start-up padding, so the stream's mel frames lie 40 samples (2.5 ms)
// earlier in the audio than the upload's: the encoder hears slightly different frames, and a near tie
// between two words can fall the other way.
constexpr std::size_t kStreamsLikeTheUpload = 8;
constexpr double kShortGapStreamWordErrorRate = 0.08;

class TrainedModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { held_ = new HeldOut(held_out_sentences()); }
  static void TearDownTestSuite() {
    delete held_;
    held_ = nullptr;
  }

  // parly-serve on loopback over the committed model.
  std::unique_ptr<serve_test::RunningServer> start_server() {
    serve::Cli cli;
    cli.port = 0;
    cli.model_dir = model_dir();
    serve::ServeHooks hooks;
    hooks.voxparly = &serve::make_voxparly_backend;
    hooks.out = &out_;
    auto server = serve::Server::start(cli, hooks);
    EXPECT_TRUE(server.has_value()) << server.error().chain();
    if (!server) return nullptr;
    return std::make_unique<serve_test::RunningServer>(std::move(*server));
  }

  ReturningMlxErrors mlx_errors;
  serve_test::TempDir tmp;
  serve_test::ScopedEnv runtime{"PARLY_RUNTIME_DIR", (tmp.path() / "run").string()};
  serve_test::ScopedEnv key{"PARLY_API_KEY", std::nullopt};
  std::ostringstream out_;
  static HeldOut* held_;
};

HeldOut* TrainedModel::held_ = nullptr;

// The transcript of a recording sent to POST /v1/audio/transcriptions.
std::string upload(std::uint16_t port, const std::vector<std::int16_t>& pcm) {
  const std::string boundary = "trained-model-boundary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n" +
                           wav(pcm) + "\r\n--" + boundary + "--\r\n";
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/v1/audio/transcriptions", 11};
  request.set(bhttp::field::host, "127.0.0.1");
  request.set(bhttp::field::content_type, "multipart/form-data; boundary=" + boundary);
  request.body() = body;
  request.prepare_payload();
  bhttp::write(stream, request);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  bhttp::read(stream, buffer, response);
  EXPECT_EQ(response.result_int(), 200u) << response.body();
  const auto reply = nlohmann::json::parse(response.body(), nullptr, false);
  return reply.is_object() ? reply.value("text", std::string()) : std::string();
}

// Word errors over a set, with what was said and heard for the failure message.
struct Tally {
  std::size_t errors = 0;
  std::size_t words = 0;
  std::string report;

  void add(const Sentence& s, const std::string& heard) {
    const std::size_t e = word_errors(s.words, words_of(heard));
    errors += e;
    words += s.words.size();
    report += fmt::format("\n  {} ({} errors) said \"{}\", heard \"{}\"", s.voice, e, joined(s.words), heard);
  }
  double rate() const { return words == 0 ? 1.0 : static_cast<double>(errors) / static_cast<double>(words); }
};

TEST_F(TrainedModel, UploadRouteTranscribesHeldOutConnectedSentences) {
  ASSERT_FALSE(held_->connected.empty());
  auto server = start_server();
  ASSERT_TRUE(server);
  Tally tally;
  for (const auto& s : held_->connected) tally.add(s, upload(server->port(), s.pcm));
  EXPECT_LE(tally.rate(), kConnectedWordErrorRate)
      << tally.errors << " word errors in " << tally.words << " words:" << tally.report;
  std::cout << fmt::format("word error rate {:.3f} ({} in {} words):", tally.rate(), tally.errors, tally.words)
            << tally.report << "\n";
}

TEST_F(TrainedModel, UploadRouteTranscribesWordsSaidApart) {
  ASSERT_FALSE(held_->apart.empty());
  ASSERT_FALSE(held_->short_gaps.empty());
  auto server = start_server();
  ASSERT_TRUE(server);
  Tally tally;
  for (const auto& s : held_->apart) tally.add(s, upload(server->port(), s.pcm));
  EXPECT_LE(tally.rate(), kApartWordErrorRate)
      << tally.errors << " word errors in " << tally.words << " words:" << tally.report;
  Tally short_tally;
  for (const auto& s : held_->short_gaps) short_tally.add(s, upload(server->port(), s.pcm));
  EXPECT_LE(short_tally.rate(), kShortGapWordErrorRate)
      << short_tally.errors << " word errors in " << short_tally.words << " words:" << short_tally.report;
}

// A dictation ends with a moment of silence before the stream is closed: the last word is due a
// delay after it ends.
std::vector<std::int16_t> with_trailing_silence(std::vector<std::int16_t> pcm, std::size_t ms = 800) {
  pcm.insert(pcm.end(), 16 * ms, 0);
  return pcm;
}

struct LiveHeard {
  std::string transcript;
  bool done = false;
  std::vector<std::string> errors;
};

// A recording streamed to the realtime route as a microphone gives it: 80 ms of audio every
// 80 ms of wall clock (the pace is what this exercises), a commit after every second append,
// then the final commit; the replies are read as they come until the transcript is done.
LiveHeard stream_at_real_time(std::uint16_t port, const std::vector<std::int16_t>& pcm) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws.handshake("127.0.0.1", "/v1/realtime");
  ws.text(true);
  LiveHeard heard;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        boost::beast::flat_buffer buffer;
        for (;;) {
          buffer.clear();
          auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          const auto event = json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
          const std::string type = event.is_object() ? event.value("type", std::string()) : std::string();
          if (type == "error") heard.errors.push_back(event.dump());
          if (type == "transcription.done") {
            heard.transcript = event.value("transcript", std::string());
            heard.done = true;
            co_return;
          }
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0, n = 0; at < pcm.size(); at += 1280, ++n) {
          const std::size_t end = std::min(pcm.size(), at + 1280);
          const std::string append =
              json{{"type", "input_audio_buffer.append"},
                   {"audio", session_test::pcm_base64({pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                                       pcm.begin() + static_cast<std::ptrdiff_t>(end)})}}
                  .dump();
          co_await ws.async_write(asio::buffer(append), asio::use_awaitable);
          if (n % 2 == 1) {
            const std::string commit = json{{"type", "input_audio_buffer.commit"}}.dump();
            co_await ws.async_write(asio::buffer(commit), asio::use_awaitable);
          }
          next += std::chrono::milliseconds(80);
          timer.expires_at(next);
          co_await timer.async_wait(asio::use_awaitable);
        }
        const std::string final_commit = json{{"type", "input_audio_buffer.commit"}, {"final", true}}.dump();
        co_await ws.async_write(asio::buffer(final_commit), asio::use_awaitable);
      },
      asio::detached);
  // Bounded: the recording's own length and a minute for the server to answer.
  io.run_for(std::chrono::milliseconds(pcm.size() / 16) + std::chrono::seconds(60));
  boost::beast::error_code ignored;
  ws.next_layer().close(ignored);
  return heard;
}

// Each recording streamed at real-time pace, stopping 1.5 s after the last word so the final does
// not depend on words held back; with the upload's words of the same recording beside it.
struct PacedResult {
  Tally tally;
  std::size_t same_as_upload = 0;
  std::string differences;
};

PacedResult stream_all_at_real_time(std::uint16_t port, const std::vector<Sentence>& sentences) {
  PacedResult out;
  for (const auto& s : sentences) {
    SCOPED_TRACE(s.voice + ": " + joined(s.words));
    const auto pcm = with_trailing_silence(s.pcm, 1500);
    const LiveHeard live = stream_at_real_time(port, pcm);
    EXPECT_TRUE(live.done) << "no transcription.done";
    EXPECT_TRUE(live.errors.empty()) << live.errors.front();
    const std::string uploaded = upload(port, pcm);
    if (words_of(live.transcript) == words_of(uploaded)) {
      ++out.same_as_upload;
    } else {
      out.differences += fmt::format("\n  {}: streamed \"{}\", uploaded \"{}\"", s.voice, live.transcript, uploaded);
    }
    out.tally.add(s, live.transcript);
  }
  return out;
}

TEST_F(TrainedModel, RealtimeRouteAtRealTimePaceTranscribesHeldOutConnectedSentences) {
  ASSERT_FALSE(held_->connected.empty());
  auto server = start_server();
  ASSERT_TRUE(server);
  const PacedResult paced = stream_all_at_real_time(server->port(), held_->connected);
  EXPECT_LE(paced.tally.rate(), kConnectedWordErrorRate)
      << paced.tally.errors << " word errors in " << paced.tally.words << " words:" << paced.tally.report;
  // A word said twice or not at all is often a near tie on these voices, and the stream's frames lie
  // 2.5 ms from the upload's (above): the stream and the upload end alike in 22 of the 30.
  std::cout << fmt::format("word error rate {:.3f} ({} in {} words); ", paced.tally.rate(), paced.tally.errors,
                           paced.tally.words)
            << paced.same_as_upload << " of " << held_->connected.size()
            << " streams ended with the upload's words:" << paced.differences << "\n";
}

TEST_F(TrainedModel, RealtimeRouteAtRealTimePaceEndsWithTheUploadsWords) {
  ASSERT_GE(held_->short_gaps.size(), 10u);
  auto server = start_server();
  ASSERT_TRUE(server);
  const std::vector<Sentence> some(held_->short_gaps.begin(), held_->short_gaps.begin() + 10);
  const PacedResult paced = stream_all_at_real_time(server->port(), some);
  // A near tie can fall the other way in a stream decoded piece by piece.
  EXPECT_GE(paced.same_as_upload, kStreamsLikeTheUpload) << paced.differences;
  EXPECT_LE(paced.tally.rate(), kShortGapStreamWordErrorRate)
      << paced.tally.errors << " word errors in " << paced.tally.words << " words:" << paced.tally.report
      << "\nstreams unlike the upload:" << paced.differences;
}

// The session's events for a recording: 80 ms appends, a commit after every second one, then the
// commit that flushes the tail with the right pad (its partial decode reaches the last words,
// which are due a delay after they end) and the final commit.
std::vector<json> stream_events(const std::vector<std::int16_t>& pcm) {
  std::vector<json> events;
  for (std::size_t at = 0, n = 0; at < pcm.size(); at += 1280, ++n) {
    const std::size_t end = std::min(pcm.size(), at + 1280);
    events.push_back({{"type", "input_audio_buffer.append"},
                      {"audio", session_test::pcm_base64({pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                                          pcm.begin() + static_cast<std::ptrdiff_t>(end)})}});
    if (n % 2 == 1) events.push_back({{"type", "input_audio_buffer.commit"}});
  }
  events.push_back({{"type", "input_audio_buffer.commit"}, {"right_pad_flush", true}});
  events.push_back({{"type", "input_audio_buffer.commit"}, {"final", true}});
  return events;
}

struct Streamed {
  std::vector<std::string> deltas;
  std::string transcript;
  std::uint64_t accepted_pads = 0;
};

// The live final is a fresh decode of the whole utterance: without it the final is the stable
// snapshot, whose held tail is released on the wall clock, which a session driven faster than
// real time never gives.
Streamed stream_through_session(const fs::path& dir, const std::vector<std::int16_t>& pcm) {
  Streamed out;

  serve_test::ScopedEnv recompute("PARLY_MLX_LIVE_FINAL_RECOMPUTE", "1");
  WorkerHarness h(backend_over(dir));
  const auto sent = h.run_session(stream_events(pcm), /*paced=*/true);
  for (const auto& s : sent) EXPECT_NE(s.value["type"], "error") << s.value.dump();
  for (const auto& d : of_type(sent, "transcription.delta")) out.deltas.push_back(d["delta"].get<std::string>());
  const auto done = of_type(sent, "transcription.done");
  EXPECT_EQ(done.size(), 1u);
  if (!done.empty()) out.transcript = done[0]["transcript"].get<std::string>();
  // The final response carries the engine's figures as they were before the session's reset.
  if (!sent.empty() && sent.back().value["type"] == "response.done") {
    const json& debug = sent.back().value["response"]["backend_debug"];
    if (debug.is_object() && debug.contains("runtime") && debug["runtime"].contains("realtime")) {
      out.accepted_pads = debug["runtime"]["realtime"].value("specAcceptedTokens", std::uint64_t{0});
    }
  }
  return out;
}

TEST_F(TrainedModel, RealtimeStreamEndsWithTheWholeRecordingsWords) {
  ASSERT_FALSE(held_->short_gaps.empty());
  std::size_t errors = 0;
  std::size_t total = 0;
  std::string report;
  for (std::size_t i = 0; i < std::min<std::size_t>(held_->short_gaps.size(), 6); ++i) {
    const auto& s = held_->short_gaps[i];
    SCOPED_TRACE(joined(s.words));
    const auto pcm = with_trailing_silence(s.pcm);
    const Streamed streamed = stream_through_session(model_dir(), pcm);
    // Deltas only ever add to the text, and what they built is where the final transcript starts:
    // the partials grow towards the final.
    std::string built;
    for (const auto& d : streamed.deltas) built += d;
    EXPECT_FALSE(words_of(built).empty()) << "partial decodes sent words while the audio arrived";
    const auto partial_words = words_of(built);
    const auto final_words = words_of(streamed.transcript);
    ASSERT_LE(partial_words.size(), final_words.size()) << built;
    EXPECT_TRUE(std::equal(partial_words.begin(), partial_words.end(), final_words.begin()))
        << "partials \"" << built << "\", final \"" << streamed.transcript << "\"";

    auto whole = backend_over(model_dir());
    auto text = serve::audio_decode::transcribe_batch_pcm16(*whole, pcm);
    ASSERT_TRUE(text.has_value()) << text.error().chain();
    EXPECT_EQ(words_of(streamed.transcript), words_of(*text));
    errors += word_errors(s.words, words_of(streamed.transcript));
    total += s.words.size();
    report += fmt::format("\n  said \"{}\", streamed \"{}\"", joined(s.words), streamed.transcript);
  }
  EXPECT_LE(static_cast<double>(errors), kShortGapWordErrorRate * static_cast<double>(total))
      << errors << " word errors in " << total << " words:" << report;
}

TEST_F(TrainedModel, SpeculativePadDecodingGivesTheSameWords) {
  ASSERT_FALSE(held_->short_gaps.empty());
  std::uint64_t accepted = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(held_->short_gaps.size(), 3); ++i) {
    const auto& s = held_->short_gaps[i];
    SCOPED_TRACE(joined(s.words));
    Streamed with;
    Streamed without;
    {
      voxparly::switches::ScopedEngineSwitches on([](std::string_view name) -> std::optional<std::string> {
        if (name == "PARLY_VOXPARLY_SPEC_PAD_DECODE_TOKENS") return "8";
        return voxparly::switches::process_environment()(name);
      });
      with = stream_through_session(model_dir(), with_trailing_silence(s.pcm));
    }
    {
      voxparly::switches::ScopedEngineSwitches off([](std::string_view name) -> std::optional<std::string> {
        if (name == "PARLY_VOXPARLY_SPEC_PAD_DECODE_TOKENS") return "0";
        return voxparly::switches::process_environment()(name);
      });
      without = stream_through_session(model_dir(), with_trailing_silence(s.pcm));
    }
    // The partial decodes run the cached decode, where pads are drafted and verified.
    std::string built_with, built_without;
    for (const auto& d : with.deltas) built_with += d;
    for (const auto& d : without.deltas) built_without += d;
    EXPECT_EQ(words_of(built_with), words_of(built_without));
    EXPECT_EQ(words_of(with.transcript), words_of(without.transcript));
    EXPECT_EQ(without.accepted_pads, 0u);
    accepted += with.accepted_pads;
  }
  EXPECT_GT(accepted, 0u) << "a trained model predicts pads with confidence: drafted pads are accepted";
}

// The model emits its pad token only between words: a decode over a sentence and the silence after
// it ends on a pad, and the backend says so; before any decode it cannot.
TEST_F(TrainedModel, ADecodeOverTheSilenceAfterASentenceEndsBetweenWords) {
  ASSERT_FALSE(held_->short_gaps.empty());
  auto backend = backend_over(model_dir());
  const auto stream = backend->open_stream();
  ASSERT_TRUE(stream.has_value());
  EXPECT_FALSE(backend->last_decode_ended_between_words(*stream));
  std::vector<std::int16_t> pcm(backend->left_pad_tokens() * 1280, 0);
  const auto& sentence = held_->short_gaps[0].pcm;
  pcm.insert(pcm.end(), sentence.begin(), sentence.end());
  pcm.resize((pcm.size() / 1280 + 13) * 1280, 0);  // about a second of silence, whole tokens
  ASSERT_TRUE(backend->append_audio(*stream, pcm).has_value());
  const std::size_t budget = pcm.size() / 1280 - *backend->prompt_prefix_len();
  const auto text = backend->decode_partial(*stream, budget, std::nullopt);
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  ASSERT_TRUE(text->has_value());
  EXPECT_FALSE(words_of(**text).empty());
  EXPECT_TRUE(backend->last_decode_ended_between_words(*stream)) << **text;
}

// Busy loops on every core for as long as the object lives: the machine as other programs load it.
class BusyCores {
 public:
  BusyCores() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        std::uint64_t x = i + 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 4096; ++k) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
          sink_.store(x, std::memory_order_relaxed);
        }
      });
    }
  }
  ~BusyCores() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

// The words of `expected` that `heard` lacks, matched in order.
std::vector<std::string> missing_words(const std::vector<std::string>& expected,
                                       const std::vector<std::string>& heard) {
  std::vector<std::string> missing;
  std::size_t at = 0;
  for (const auto& word : expected) {
    std::size_t j = at;
    while (j < heard.size() && heard[j] != word) ++j;
    if (j == heard.size()) {
      missing.push_back(word);
    } else {
      at = j + 1;
    }
  }
  return missing;
}

// What a realtime session showed: its deltas joined, the text shown when each pause flush was
// acknowledged, and the final transcript.
struct Session {
  std::string shown;
  std::vector<std::string> shown_at_pause;
  std::string transcript;
};

// A real parly-serve on loopback over a model folder.
class ServerOver {
 public:
  explicit ServerOver(const fs::path& dir) {
    serve::Cli cli;
    cli.port = 0;
    cli.model_dir = dir;
    serve::ServeHooks hooks;
    hooks.voxparly = &serve::make_voxparly_backend;
    hooks.out = &out_;
    auto server = serve::Server::start(cli, hooks);
    EXPECT_TRUE(server.has_value()) << server.error().chain();
    if (server) running_ = std::make_unique<serve_test::RunningServer>(std::move(*server));
  }
  std::uint16_t port() const { return running_->port(); }
  bool up() const { return running_ != nullptr; }

 private:
  std::ostringstream out_;
  std::unique_ptr<serve_test::RunningServer> running_;
};

// One piece of a client's stream: audio to append (40 ms pieces, a commit after every fifth, as
// parly-cli sends them), or a pause flush with the right pad and a boundary reset.
struct Piece {
  std::vector<std::int16_t> audio;
  bool pause = false;
};

// Streams the pieces and ends with the final commit. Paced: every commit's reply is read before
// the next audio goes out, a real-time pace on a virtual clock (the engine keeps up). Unpaced:
// everything is sent at once, many times faster than real time, and read at the end.
Session stream_session(std::uint16_t port, const std::vector<Piece>& pieces, bool paced,
                       const std::string& mode = "live") {
  Session out;
  live_client::Live live(port);
  if (mode != "live") live.send({{"type", "session.update"}, {"session", {{"mode", mode}}}});
  std::uint64_t commits = 0;
  std::uint64_t answered = 0;
  std::vector<std::uint64_t> pause_commits;
  const auto read_one = [&] {
    const json event = live.read();
    const std::string type = event.value("type", "");
    EXPECT_NE(type, "error") << event.dump();
    if (type == "transcription.delta") out.shown += event["delta"].get<std::string>();
    if (type == "transcription.done") out.transcript = event["transcript"].get<std::string>();
    if (type == "response.done") {
      const std::uint64_t index = event["response"]["commit_index"].get<std::uint64_t>();
      answered = std::max(answered, index);
      if (std::find(pause_commits.begin(), pause_commits.end(), index) != pause_commits.end()) {
        out.shown_at_pause.push_back(out.shown);
      }
    }
    return type;
  };
  const auto wait_answered = [&] {
    while (answered < commits) read_one();
  };
  std::size_t sent = 0;
  for (const auto& piece : pieces) {
    if (piece.pause) {
      ++commits;
      pause_commits.push_back(commits);
      live.send({{"type", "input_audio_buffer.commit"},
                 {"force", true},
                 {"pause", true},
                 {"right_pad_flush", true},
                 {"reset_after_pause", true}});
      if (paced) wait_answered();
      continue;
    }
    for (std::size_t at = 0; at < piece.audio.size(); at += 640) {
      const auto end = std::min(piece.audio.size(), at + 640);
      live.send({{"type", "input_audio_buffer.append"},
                 {"audio", session_test::pcm_base64({piece.audio.begin() + static_cast<std::ptrdiff_t>(at),
                                                     piece.audio.begin() + static_cast<std::ptrdiff_t>(end)})}});
      if (++sent % 5 == 0) {
        ++commits;
        live.send({{"type", "input_audio_buffer.commit"}});
        if (paced) wait_answered();
      }
    }
  }
  live.send({{"type", "input_audio_buffer.commit"}, {"final", true}});
  for (std::string type; type != "transcription.done";) type = read_one();
  return out;
}

std::vector<std::int16_t> with_silence(std::vector<std::int16_t> pcm, std::size_t ms) {
  pcm.insert(pcm.end(), ms * 16, 0);
  return pcm;
}

class TrainedModelServer : public TrainedModel {
 protected:
  serve_test::ScopedEnv runtime{"PARLY_RUNTIME_DIR", (tmp.path() / "run").string()};
  serve_test::ScopedEnv key{"PARLY_API_KEY", std::nullopt};
  // No held tail released by the wall clock: what a session shows depends on its audio alone.
  serve_test::ScopedEnv held{"PARLY_HELD_TAIL_RELEASE_MS", "3600000"};
};

TEST_F(TrainedModelServer, TheFinalHoldsEveryWordWhateverTheStopDelay) {
  ASSERT_FALSE(held_->short_gaps.empty());
  ServerOver server(model_dir());
  ASSERT_TRUE(server.up());
  for (std::size_t i = 0; i < std::min<std::size_t>(held_->short_gaps.size(), 4); ++i) {
    for (const std::size_t stop_ms : {0u, 300u, 1000u}) {
      const auto pcm = with_silence(held_->short_gaps[i].pcm, stop_ms);
      SCOPED_TRACE(
          fmt::format("\"{}\", final commit {} ms after the last word", joined(held_->short_gaps[i].words), stop_ms));
      const auto uploaded = words_of(live_client::upload(server.port(), pcm));
      ASSERT_FALSE(uploaded.empty());
      const Session session = stream_session(server.port(), {Piece{pcm}}, /*paced=*/true);
      const auto final_words = words_of(session.transcript);
      EXPECT_EQ(missing_words(uploaded, final_words), std::vector<std::string>{})
          << "upload \"" << joined(uploaded) << "\", final \"" << session.transcript << "\"";
      // What was shown is where the final starts: no shown word is taken back.
      const auto shown = words_of(session.shown);
      ASSERT_LE(shown.size(), final_words.size()) << session.shown;
      EXPECT_TRUE(std::equal(shown.begin(), shown.end(), final_words.begin()))
          << "shown \"" << session.shown << "\", final \"" << session.transcript << "\"";
    }
  }
}

TEST_F(TrainedModelServer, APauseFlushShowsTheWordsBeforeThePauseAndTheFinalTheRest) {
  ASSERT_GE(held_->short_gaps.size(), 2u);
  ServerOver server(model_dir());
  ASSERT_TRUE(server.up());
  const auto& first = held_->short_gaps[0].pcm;
  const auto& second = held_->short_gaps[1].pcm;
  const auto first_words = words_of(live_client::upload(server.port(), first));
  const auto second_words = words_of(live_client::upload(server.port(), second));
  const Session session = stream_session(server.port(), {Piece{first}, Piece{{}, true}, Piece{second}}, /*paced=*/true);
  ASSERT_EQ(session.shown_at_pause.size(), 1u);
  EXPECT_EQ(missing_words(first_words, words_of(session.shown_at_pause[0])), std::vector<std::string>{})
      << "upload \"" << joined(first_words) << "\", shown at the pause \"" << session.shown_at_pause[0] << "\"";
  EXPECT_EQ(missing_words(second_words, words_of(session.transcript)), std::vector<std::string>{})
      << "upload \"" << joined(second_words) << "\", final \"" << session.transcript << "\"";
}

TEST_F(TrainedModelServer, ALiveSessionStreamedFastOnABusyMachineEndsWithEveryWord) {
  ASSERT_FALSE(held_->short_gaps.empty());
  ServerOver server(model_dir());
  ASSERT_TRUE(server.up());
  // Two sentences, a few seconds: many commits pile up behind the decodes and are merged.
  std::vector<std::int16_t> pcm;
  for (std::size_t i = 0; i < std::min<std::size_t>(held_->short_gaps.size(), 2); ++i) {
    pcm.insert(pcm.end(), held_->short_gaps[i].pcm.begin(), held_->short_gaps[i].pcm.end());
  }
  const auto uploaded = words_of(live_client::upload(server.port(), pcm));
  BusyCores busy;
  for (int run = 0; run < 3; ++run) {
    const Session session = stream_session(server.port(), {Piece{pcm}}, /*paced=*/false);
    EXPECT_EQ(missing_words(uploaded, words_of(session.transcript)), std::vector<std::string>{})
        << "upload \"" << joined(uploaded) << "\", final \"" << session.transcript << "\"";
  }
}

// A batch final is the upload's decode of the session's audio, whatever the partial decodes did:
// with random weights any difference in the audio decoded shows in the text.
TEST(GeneratedModelServer, ABatchSessionStreamedFastOnABusyMachineGivesTheUploadsText) {
  ReturningMlxErrors mlx_errors;
  serve_test::TempDir tmp;
  serve_test::ScopedEnv runtime("PARLY_RUNTIME_DIR", (tmp.path() / "run").string());
  serve_test::ScopedEnv key("PARLY_API_KEY", std::nullopt);
  const fs::path dir = tmp.path() / "seed7";
  parly_tools::TestModelOptions options;
  options.seed = 7;
  ASSERT_TRUE(parly_tools::write_test_model(dir, options).has_value());
  ServerOver server(dir);
  ASSERT_TRUE(server.up());
  std::vector<std::int16_t> pcm(16000 * 3);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(((i * 37) % 4000) - 2000);
  const std::string uploaded = live_client::upload(server.port(), pcm);
  ASSERT_FALSE(uploaded.empty()) << "random weights give some text";
  BusyCores busy;
  for (int run = 0; run < 3; ++run) {
    const Session session = stream_session(server.port(), {Piece{pcm}}, /*paced=*/false, "batch");
    EXPECT_EQ(session.transcript, uploaded) << "run " << run;
  }
}

}  // namespace
