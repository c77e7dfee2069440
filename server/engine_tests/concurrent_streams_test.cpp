// Recordings side by side on one server over a generated tiny model: live sessions, uploads and a
// calibration run each have an engine stream of their own, so none changes what another hears;
// the number of open live sessions is limited, and a dropped session gives its stream back.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tests/calibration_support.h"
#include "../tests/server_support.h"
#include "../tests/session_support.h"
#include "../tests/process_memory.h"
#include "../tests/test_support.h"
#include "live_client.h"
#include "engine_backend/voxparly_backend.h"
#include "engine_test_support.h"
#include "mlx/c/error.h"
#include "mlx/c/memory.h"
#include "serve/calibration/fixture.h"
#include "serve/state.h"
#include "test_model.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using live_client::Live;
using live_client::upload;
using nlohmann::json;

using engine_test::ReturningMlxErrors;

using engine_test::voice;

// What a session heard: every delta, the engine's last token ids after each decode, the final.
struct Heard {
  std::vector<std::string> deltas;
  // One entry per reply that carried engine figures. It tells decodes apart even when they
  // produced no text.
  std::vector<json> token_tails;
  std::string transcript;
  // Compares all three members, so two runs are equal only if the text was also split into the
  // same deltas.
  bool operator==(const Heard&) const = default;
};

// One recording fed token by token, each commit answered before the next is sent.
class Recording {
 public:
  Recording(std::uint16_t port, std::vector<std::int16_t> audio) : live_(port), audio_(std::move(audio)) {}

  bool done() const { return finished_; }

  // One token of audio and its commit, or the final commit; reads up to its response.done.
  void step() {
    // The audio length must be a whole multiple of 1280 samples, because the slice below always
    // takes 1280. A recording of 1280 * 10 samples takes eleven steps: ten with audio and one for
    // the final commit.
    if (at_ < audio_.size()) {
      const std::vector<std::int16_t> token(audio_.begin() + static_cast<std::ptrdiff_t>(at_),
                                            audio_.begin() + static_cast<std::ptrdiff_t>(at_ + 1280));
      at_ += 1280;
      live_.send({{"type", "input_audio_buffer.append"}, {"audio", session_test::pcm_base64(token)}});
      live_.send({{"type", "input_audio_buffer.commit"}});
    } else {
      live_.send({{"type", "input_audio_buffer.commit"}, {"final", true}});
      // Set before the reply is read, so done() turns true even if the reply is an error, and
      // loops over step() end.
      finished_ = true;
    }
    for (;;) {
      const json event = live_.read();
      const std::string type = event.value("type", "");
      // A failed ASSERT leaves only this method, not the test. The caller's loop goes on, and it
      // still ends because at_ has already moved forward.
      ASSERT_NE(type, "error") << event.dump();
      if (type == "transcription.delta") heard_.deltas.push_back(event["delta"]);
      if (type == "transcription.done") heard_.transcript = event["transcript"];
      if (type != "response.done") continue;
      const json& debug = event["response"]["backend_debug"];
      if (debug.is_object()) heard_.token_tails.push_back(debug["runtimeSummary"]["lastForwardGeneratedTokenIdsTail"]);
      return;
    }
  }

  const Heard& heard() const { return heard_; }
  Live& live() { return live_; }

 private:
  Live live_;
  std::vector<std::int16_t> audio_;
  std::size_t at_ = 0;
  bool finished_ = false;
  Heard heard_;
};

// Polls a condition the server reaches on its own threads (bounded).
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the final sleep. The sleeps add up to about ten seconds before the wait is
  // given up.
  return condition();
}

class ConcurrentStreams : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use server and engine
  // without checking them.
  void SetUp() override {
    ASSERT_TRUE(parly_tools::write_test_model(dir, {}).has_value());
    serve_test::write_file(fixture, calibration_test::wav16k(2 * 16000));
    auto started = live_client::start_noting_engine(dir, engine, out);
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    server = std::make_unique<serve_test::RunningServer>(std::move(*started));
  }

  std::uint16_t port() const { return server->port(); }
  std::size_t open_sessions() const { return (**server).state().realtime_slots->open(); }

  // The reference for the other tests: what this audio gives with no other recording beside it.
  // The result is returned by value, since the recording and its connection end with the call.
  Heard alone(const std::vector<std::int16_t>& audio) {
    Recording r(port(), audio);
    while (!r.done()) r.step();
    return r.heard();
  }

  ReturningMlxErrors mlx_errors;
  serve_test::TempDir tmp;
  fs::path dir = tmp.path() / "tiny";
  fs::path fixture = tmp.path() / "fixture.wav";
  // The environment is set by members, before SetUp starts the server that runs under it, and
  // stays set until after the server is destroyed.
  serve_test::ScopedEnv runtime_dir{"PARLY_RUNTIME_DIR", (tmp.path() / "run").string()};
  serve_test::ScopedEnv key{"PARLY_API_KEY", std::nullopt};
  serve_test::ScopedEnv fixture_env{serve::calibration::kFixtureVariable, fixture.string()};
  // A decode on every commit, engine figures on every reply, and no held tail released by time:
  // what a session hears depends on its audio alone.
  serve_test::ScopedEnv every{"PARLY_MLX_PARTIAL_DECODE_EVERY_N_COMMITS", "1"};
  serve_test::ScopedEnv every_after{"PARLY_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS", "1"};
  serve_test::ScopedEnv debug{"PARLY_MLX_RESPONSE_DEBUG_EVERY_COMMIT", "1"};
  // One hour, far longer than a test runs, so a held tail is never released by the clock.
  serve_test::ScopedEnv held{"PARLY_HELD_TAIL_RELEASE_MS", "3600000"};
  std::ostringstream out;
  // Filled in by start_noting_engine and not owned here; the tests use it to count open streams
  // from the engine's side.
  serve::VoxparlyBackend* engine = nullptr;
  // Declared last so that it is destroyed first, while the log stream, the environment and the
  // model directory still exist.
  std::unique_ptr<serve_test::RunningServer> server;
};

TEST_F(ConcurrentStreams, TwoSessionsAtOnceHearWhatTheyHearAlone) {
  const auto first = voice(1280 * 10, 53, 1500);
  const auto second = voice(1280 * 12, 211, 4000);
  const Heard first_alone = alone(first);
  const Heard second_alone = alone(second);
  // Two empty records would compare equal, so the test first makes sure that decodes left token
  // ids to compare.
  ASSERT_FALSE(first_alone.token_tails.empty());
  ASSERT_NE(first_alone, second_alone) << "two recordings that differ";

  Recording a(port(), first);
  Recording b(port(), second);
  // The sessions take turns, one token each, so each decode finds the other session's stream open
  // with state of its own. The second recording is two tokens longer and ends alone, after the
  // first has finished.
  while (!a.done() || !b.done()) {
    if (!a.done()) a.step();
    if (!b.done()) b.step();
  }
  EXPECT_EQ(a.heard(), first_alone);
  EXPECT_EQ(b.heard(), second_alone);
}

TEST_F(ConcurrentStreams, AnUploadAndACalibrationRunLeaveALiveSessionAlone) {
  const auto recording = voice(1280 * 10, 53, 1500);
  const auto file = voice(16000, 97, 3000);
  const Heard expected = alone(recording);
  const std::string idle_upload = upload(port(), file);

  Recording live(port(), recording);
  // Four of the ten tokens, so the upload meets a session that already has decoder state to lose.
  for (int i = 0; i < 4; ++i) live.step();
  EXPECT_EQ(upload(port(), file), idle_upload) << "an upload beside a live session hears what it hears alone";
  live.step();
  const auto accepted =
      serve_test::http_request(port(), boost::beast::http::verb::post, "/v1/calibrate/live", {},
                               R"({"fastLiveRtf":1,"steadyLiveRtf":1,"stableLiveRtf":1,"safeLiveRtf":1})");
  // 202 means only that the job was accepted; it goes on in the background while the session
  // continues.
  ASSERT_EQ(accepted.status, 202u) << accepted.body;
  while (!live.done()) live.step();  // these commits wait while the calibration holds the engine
  EXPECT_EQ(live.heard(), expected);
  // The job may outlast the session, so the test waits for its end before the fixture takes the
  // server down.
  ASSERT_TRUE(eventually([&] {
    return json::parse(serve_test::http_get(port(), "/v1/calibrate/live/status").body)["state"] != "running";
  }));
}

TEST_F(ConcurrentStreams, AFifthSessionIsRefusedUntilOneCloses) {
  std::vector<std::unique_ptr<Live>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<Live>(port()));
    open.back()->send({{"type", "session.update"}});
    // Waiting for the reply makes sure the session is really open before the next one connects and
    // the count is read.
    EXPECT_EQ(open.back()->read()["type"], "session.updated");
  }
  EXPECT_EQ(open_sessions(), 4u);

  Live fifth(port());
  const json busy = {{"type", "error"},
                     {"error", {{"code", "server_busy"}, {"message", "too many open realtime sessions (4)"}}}};
  // The refusal arrives without the client sending anything, and is followed by a normal close,
  // not a dropped connection.
  EXPECT_EQ(fifth.read(), busy);
  EXPECT_EQ(fifth.read_end(), websocket::error::closed);
  EXPECT_EQ(fifth.ws().reason().code, websocket::close_code::normal);

  open.front()->ws().close(websocket::close_code::normal);
  open.erase(open.begin());
  // The slot is given back on the server's own threads some time after the close, so a new session
  // may connect only once the count has dropped.
  ASSERT_TRUE(eventually([&] { return open_sessions() == 3; }));
  Live again(port());
  again.send({{"type", "session.update"}});
  EXPECT_EQ(again.read()["type"], "session.updated");
  // Three remaining sessions and the new one. A stream left behind by the closed session would
  // make five.
  EXPECT_EQ(engine->open_stream_count(), 4u);
}

TEST_F(ConcurrentStreams, ASessionDroppedMidDecodeGivesItsStreamBack) {
  // Gone without a close frame while its decode is under way.
  const auto drop_mid_decode = [&] {
    Live dropping(port());
    dropping.send(
        {{"type", "input_audio_buffer.append"}, {"audio", session_test::pcm_base64(voice(1280 * 40, 7, 2000))}});
    dropping.send({{"type", "input_audio_buffer.commit"}});
    // Waits for the stream to exist, so that there is something to give back. This relies on no
    // other stream being open when the lambda is called.
    ASSERT_TRUE(eventually([&] { return engine->open_stream_count() == 1; }));
    boost::system::error_code ignored;
    // Closes the TCP socket under the WebSocket, which skips the closing handshake; the server
    // sees only a lost connection.
    dropping.ws().next_layer().close(ignored);
  };
  const auto released = [&] { return engine->open_stream_count() == 0 && open_sessions() == 0; };

  // A session whose decode runs to its end fills the model's weight caches for this length of
  // audio; a dropped one may go before its decode starts and fill nothing.
  {
    Live warm(port());
    warm.send({{"type", "input_audio_buffer.append"}, {"audio", session_test::pcm_base64(voice(1280 * 40, 7, 2000))}});
    warm.send({{"type", "input_audio_buffer.commit"}});
    while (warm.read()["type"] != "response.done") {
    }
  }
  ASSERT_TRUE(eventually(released));
  // One drop before the baseline is taken, so that anything a first drop allocates for good is
  // already counted and the second drop is measured alone.
  drop_mid_decode();
  ASSERT_TRUE(eventually(released));
  std::size_t baseline = 0;
  ASSERT_EQ(mlx_get_active_memory(&baseline), 0);

  drop_mid_decode();
  ASSERT_TRUE(eventually(released));
  std::size_t after = 0;
  std::size_t cache = 0;
  ASSERT_EQ(mlx_get_active_memory(&after), 0);
  // MLX keeps freed buffers in a cache that does not count as active memory, so both figures are
  // needed to show that the memory was given back.
  ASSERT_EQ(mlx_get_cache_memory(&cache), 0);
  EXPECT_LE(after, baseline) << "the stream's arrays are freed";
  EXPECT_EQ(cache, 0u) << "the block cache is emptied with the last stream";
}

using serve_test::resident_bytes;

TEST_F(ConcurrentStreams, AClientThatNeverReadsIsClosedWith1008AndEngineMemoryIsGivenBack) {
  const json append = {{"type", "input_audio_buffer.append"},
                       {"audio", session_test::pcm_base64(voice(1280 * 20, 7, 2000))}};
  const auto released = [&] { return engine->open_stream_count() == 0 && open_sessions() == 0; };
  {
    // A session that reads fills the weight caches for this audio.
    Live warm(port());
    warm.send(append);
    warm.send({{"type", "input_audio_buffer.commit"}});
    while (warm.read()["type"] != "response.done") {
    }
  }
  ASSERT_TRUE(eventually(released));
  std::size_t baseline = 0;
  ASSERT_EQ(mlx_get_active_memory(&baseline), 0);
  const std::size_t resident_before = resident_bytes();

  {
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().open(asio::ip::tcp::v4());
    // A small receive buffer fills quickly, so unread replies soon back up into the server. It is
    // set between open and connect because the size affects the window agreed when connecting.
    const int small = 4096;
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port()});
    timeval timeout{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ws.handshake("127.0.0.1", "/v1/realtime");
    ws.text(true);
    // Audio and a decode on the engine, then events the client never reads the answers to.
    ws.write(asio::buffer(append.dump()));
    ws.write(asio::buffer(json{{"type", "input_audio_buffer.commit"}}.dump()));
    // Each event is a little over 4 KiB. All 60000 together would be about 246 MB, well above the
    // 64 MiB of growth allowed below. The loop stops early once a write fails.
    const std::string unknown = json{{"type", std::string(4096, 'u')}}.dump();
    beast::error_code ec;
    for (int i = 0; i < 60000 && !ec; ++i) ws.write(asio::buffer(unknown), ec);
    // Reading starts only when the writing is over. It works through the replies already sent
    // until the close frame, which Beast reports as error::closed and whose code it leaves in
    // reason().
    while (!ec) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
    }
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(ws.reason().code, websocket::close_code::policy_error);
  }
  ASSERT_TRUE(eventually(released));
  std::size_t active = 0;
  std::size_t cache = 0;
  ASSERT_EQ(mlx_get_active_memory(&active), 0);
  ASSERT_EQ(mlx_get_cache_memory(&cache), 0);
  EXPECT_LE(active, baseline) << "the closed session's arrays are freed";
  EXPECT_EQ(cache, 0u) << "the block cache is emptied with the last stream";
  const std::size_t resident_after = resident_bytes();
  // The sizes are unsigned, so a process that shrank is counted as zero growth; a plain
  // subtraction would wrap to a huge number.
  EXPECT_LT(resident_after > resident_before ? resident_after - resident_before : 0, std::size_t{64} << 20)
      << "the queue of unread events is bounded";
  // Closing the stalled client must not have stopped the server from answering others.
  EXPECT_EQ(serve_test::http_get(port(), "/v1/health").status, 200u);
}

}  // namespace
