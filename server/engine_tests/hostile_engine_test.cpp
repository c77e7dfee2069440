// Hostile local clients against a server over the real engine (the small trained model): sessions
// that close while their stream still waits behind the engine, and audio sent faster than the
// engine takes it.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tests/server_support.h"
#include "../tests/session_support.h"
#include "../tests/test_support.h"
#include "engine_backend/voxparly_backend.h"
#include "live_client.h"
#include "engine_test_support.h"
#include "mlx/c/error.h"
#include "test_model.h"
#include "serve/lifecycle.h"
#include "serve/session/realtime_session.h"
#include "serve/state.h"

namespace {

namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using live_client::Live;
using nlohmann::json;

using engine_test::ReturningMlxErrors;

fs::path trained_model_dir() {
  return PARLY_TRAINED_MODEL_DIR;
}

using engine_test::voice;

// Polls a condition the server reaches on its own threads (bounded).
template <typename Condition>
bool eventually(Condition condition, int rounds = 6000) {
  for (int i = 0; i < rounds; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class HostileEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = live_client::start_noting_engine(trained_model_dir(), engine, out);
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    server = std::make_unique<serve_test::RunningServer>(std::move(*started));
  }

  std::uint16_t port() const { return server->port(); }
  std::size_t open_sessions() const { return (**server).state().realtime_slots->open(); }

  ReturningMlxErrors mlx_errors;
  serve_test::TempDir tmp;
  serve_test::ScopedEnv runtime_dir{"PARLY_RUNTIME_DIR", (tmp.path() / "run").string()};
  serve_test::ScopedEnv key{"PARLY_API_KEY", std::nullopt};
  std::ostringstream out;
  serve::VoxparlyBackend* engine = nullptr;
  std::unique_ptr<serve_test::RunningServer> server;
};

// Four sessions that hand over audio and close while their stream's open still waits behind a
// long upload give their slots back at once, and their open is skipped when its turn comes: four
// newcomers are all served, none told the server is busy, before an upload queued after them is
// answered. Rounds do not add up.
TEST_F(HostileEngine, SessionsClosedWhileOpeningGiveTheirSlotsBackAtOnce) {
  const auto long_recording = voice(90 * 16000, 53, 3000);
  const auto short_recording = voice(16000, 97, 3000);
  const json append = {{"type", "input_audio_buffer.append"},
                       {"audio", session_test::pcm_base64(voice(60 * 16000, 7, 2000))}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto busy = std::async(std::launch::async, [&] { return live_client::upload(port(), long_recording); });
    // The upload's stream is open: its one engine call (open, transcribe, close) has begun.
    ASSERT_TRUE(eventually([&] { return engine->open_stream_count() == 1; }));

    for (int i = 0; i < 4; ++i) {
      Live closing(port());
      closing.send({{"type", "session.update"}});
      closing.send(append);
      closing.send({{"type", "input_audio_buffer.commit"}});
      closing.ws().close(websocket::close_code::normal);
    }
    ASSERT_TRUE(eventually([&] { return open_sessions() == 0; })) << "the closed sessions hold their slots";
    ASSERT_NE(busy.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the upload ended before the sessions closed: the engine was not busy";

    std::vector<std::unique_ptr<Live>> newcomers;
    for (int i = 0; i < 4; ++i) {
      newcomers.push_back(std::make_unique<Live>(port()));
      newcomers.back()->send({{"type", "session.update"}});
    }
    ASSERT_TRUE(eventually([&] { return open_sessions() == 4; }));
    // Queued on the engine after the newcomers' opens.
    std::atomic<int> stamp = 0;
    std::atomic<int> later_upload_at = -1;
    auto later = std::async(std::launch::async, [&] {
      live_client::upload(port(), short_recording);
      later_upload_at = stamp++;
    });
    std::vector<int> updated_at(4, -1);
    std::vector<json> first_events(4);
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&, i] {
        first_events[i] = newcomers[i]->read();
        updated_at[i] = stamp++;
      });
    }
    for (auto& reader : readers) reader.join();
    later.get();
    (void)busy.get();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(first_events[i].value("type", ""), "session.updated") << first_events[i].dump();
      EXPECT_LT(updated_at[i], later_upload_at.load()) << "newcomer " << i << " waited past the next engine call";
    }
    for (auto& newcomer : newcomers) newcomer->ws().close(websocket::close_code::normal);
    newcomers.clear();
    ASSERT_TRUE(eventually([&] { return open_sessions() == 0 && engine->open_stream_count() == 0; }))
        << "sessions " << open_sessions() << ", streams " << engine->open_stream_count();
  }
}

std::size_t peak_resident_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) / 1024;
  }
  return 0;
}

// An hour of audio sent as fast as the client can, a minute per append and a commit after each:
// the session holds at most ten minutes that the engine has not finished with, so the appends
// past that are refused with an error as the bound is reached, the final still comes, and the
// server's memory stays below 1 GiB (one engine call never takes more than the bound, fed to the
// engine in small pieces).
TEST_F(HostileEngine, AnHourSentFasterThanTheEngineTakesItStopsAtTheBound) {
  const std::string append =
      json{{"type", "input_audio_buffer.append"}, {"audio", session_test::pcm_base64(voice(60 * 16000, 7, 2000))}}
          .dump();
  const std::string commit = json{{"type", "input_audio_buffer.commit"}}.dump();
  Live live(port());
  for (int minute = 0; minute < 60; ++minute) {
    live.ws().text(true);
    live.ws().write(boost::asio::buffer(append));
    live.ws().write(boost::asio::buffer(commit));
  }
  live.send({{"type", "input_audio_buffer.commit"}, {"final", true}});
  int refused = 0;
  int answered = 0;
  for (;;) {
    const json event = live.read();
    const std::string type = event.value("type", "");
    if (type == "transcription.done") break;
    if (type == "response.done") ++answered;
    if (type == "error") {
      ASSERT_EQ(event["error"].value("message", ""),
                std::string("failed processing client event: ") + serve::session::kAudioBufferFull)
          << event.dump();
      ++refused;
    }
  }
  EXPECT_GT(refused, 0) << "an hour at once is past the bound";
  EXPECT_LT(refused, 60);
  EXPECT_GT(answered, 0);
  const std::size_t peak = peak_resident_mib();
  std::cout << "peak resident memory " << peak << " MiB, " << refused << " of 60 appends refused\n";
  EXPECT_LT(peak, 1024u);
}

// SIGTERM while the real engine decodes a long upload, with a batch session's final queued behind
// it: after the grace the whole-recording decode stops at its next encoder layer or decoder step,
// the upload gets 503 "server shutting down", the batch session its error event and the 1001
// close, and the server ends, on the small trained model and on one with the real dimensions.
TEST(HostileEngineStop, SigtermStopsTheWholeRecordingDecodeOfTheRealEngine) {
  ReturningMlxErrors mlx_errors;
  serve_test::TempDir tmp;
  serve_test::ScopedEnv runtime_dir{"PARLY_RUNTIME_DIR", (tmp.path() / "run").string()};
  serve_test::ScopedEnv key{"PARLY_API_KEY", std::nullopt};
  const fs::path real = tmp.path() / "real";
  parly_tools::TestModelOptions options;
  options.dims = parly_tools::DimsPreset::Real;
  ASSERT_TRUE(parly_tools::write_test_model(real, options).has_value());
  struct Case {
    const char* name;
    fs::path model;
    std::size_t upload_seconds;  // far longer to decode than the grace
  };
  const Case cases[] = {{"small trained model", trained_model_dir(), 590}, {"real dimensions", real, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve::VoxparlyBackend* engine = nullptr;
    std::ostringstream out;
    auto started = live_client::start_noting_engine(c.model, engine, out);
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    const std::uint16_t port = (*started)->port();
    auto running = std::async(std::launch::async, [&] { return (*started)->run().has_value(); });

    // A batch session with its audio in, before the engine is taken.
    Live batch(port);
    batch.send({{"type", "session.update"}, {"session", {{"mode", "batch"}}}});
    ASSERT_EQ(batch.read()["type"], "session.updated");
    batch.send(
        {{"type", "input_audio_buffer.append"}, {"audio", session_test::pcm_base64(voice(20 * 16000, 7, 2000))}});

    const std::string boundary = "stop-test-boundary";
    const std::string body = live_client::upload_body(voice(c.upload_seconds * 16000, 53, 3000), boundary);
    std::string reply;
    std::thread upload([&] {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket socket(io);
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
      const std::string head =
          "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
          "Content-Type: multipart/form-data; boundary=" +
          boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      boost::asio::write(socket, boost::asio::buffer(head));
      boost::asio::write(socket, boost::asio::buffer(body));
      boost::system::error_code ec;
      boost::asio::streambuf got;
      boost::asio::read(socket, got, ec);
      reply = boost::beast::buffers_to_string(got.data());
    });
    // The upload's own stream beside the session's: its one engine call has begun.
    ASSERT_TRUE(eventually([&] { return engine->open_stream_count() == 2; }));
    batch.send({{"type", "input_audio_buffer.commit"}, {"final", true}});
    batch.send({{"type", "session.update"}});  // answered once the final is queued
    ASSERT_EQ(batch.read()["type"], "session.updated");

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    std::vector<json> events;
    boost::beast::error_code ended;
    std::thread reading([&] {
      for (;;) {
        boost::beast::flat_buffer buffer;
        batch.ws().read(buffer, ended);
        if (ended) break;
        events.push_back(json::parse(boost::beast::buffers_to_string(buffer.data())));
      }
    });
    const bool stopped = running.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::cout << c.name << ": the server ended " << seconds << " s after SIGTERM\n";
    if (!stopped) (*started)->stop();  // ends the test instead of hanging it
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(running.get());
    started->reset();  // as the process would end: the last sockets close with it
    upload.join();
    reading.join();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply.substr(0, 200);
    EXPECT_NE(reply.find(serve::kServerShuttingDown), std::string::npos) << reply.substr(0, 400);
    EXPECT_EQ(ended, websocket::error::closed) << ended.message();
    EXPECT_EQ(batch.ws().reason().code, websocket::close_code::going_away);
    const bool told = std::any_of(events.begin(), events.end(), [](const json& event) {
      return event.value("type", "") == "error" && event["error"].value("message", "") == serve::kServerShuttingDown;
    });
    EXPECT_TRUE(told) << json(events).dump();
  }
}

}  // namespace
