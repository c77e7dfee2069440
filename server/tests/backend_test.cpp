// Backend construction and the engine-independent backend pieces: kinds, tokenizer facts and the
// delay, the placeholder backend, prompt ids, the decoder-window floor and sample conversion.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/backend.h"
#include "serve/engine_thread.h"
#include "server_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// `dir` is initialised from `tmp`, so `tmp` must stay declared before it. The model directory
// itself isn't created here; each test makes it as needed.
class BuildBackend : public ::testing::Test {
 protected:
  serve_test::TempDir tmp;
  fs::path dir = tmp.path() / "m";

  // Resolves afresh on each call, so the result reflects the files a test has written up to that
  // moment.
  serve::ModelArtifacts artifacts() {
    auto a = serve::resolve_model_artifacts_for_paths(dir, std::nullopt);
    EXPECT_TRUE(a.has_value()) << a.error().chain();
    return *a;
  }
  // `audio` is pasted in as raw JSON and so must be a valid value; an empty string leaves the
  // "audio" key out altogether. The two special tokens have ranks 1 and 32, which come back later
  // as the prompt ids.
  void write_tekken(const std::string& audio) {
    serve_test::write_file(
        dir / "tekken.json",
        R"({"special_tokens":[{"rank":1,"token_str":"<s>"},{"rank":32,"token_str":"[STREAMING_PAD]"}])" +
            (audio.empty() ? std::string() : ",\"audio\":" + audio) + "}");
  }
};

// The model directory stays empty, so the outcome depends on the chosen kind and the factory
// alone.
TEST_F(BuildBackend, KindsDecideTheBackend) {
  fs::create_directories(dir);
  auto script = std::make_shared<serve_test::FakeBackend::Script>();
  struct Case {
    serve::BackendChoice choice;
    std::optional<std::string> name;  // none: the build fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {serve::BackendChoice::auto_, "voxparly", ""},
      {serve::BackendChoice::voxparly, "voxparly", ""},
      {serve::BackendChoice::placeholder, "burn", ""},
      {serve::BackendChoice::dedazu, std::nullopt, "dedazu backend is not available in this build"},
  };
  for (const auto& tc : cases) {
    serve::BackendSettings cli;
    cli.backend = tc.choice;
    auto built = serve::build_backend(cli, artifacts(), serve_test::fake_factory(script));
    // Success must match the table before going on, because both branches below read the side of
    // the result that the row promises.
    ASSERT_EQ(built.has_value(), tc.name.has_value()) << serve::to_string(tc.choice);
    if (built) {
      EXPECT_EQ(built->backend->name(), *tc.name);
      EXPECT_EQ(built->transcription_delay_ms, 480u);
    } else {
      EXPECT_EQ(built.error().chain(), tc.error);
    }
  }
  serve::BackendSettings cli;
  // An empty factory stands for a build without the engine. The default choice then fails instead
  // of quietly falling back to the placeholder.
  auto without_engine = serve::build_backend(cli, artifacts(), {});
  ASSERT_FALSE(without_engine.has_value());
  EXPECT_EQ(without_engine.error().chain(), "voxparly backend is not available in this build");
}

TEST_F(BuildBackend, TokenizerFactsAndDelay) {
  struct Case {
    const char* what;
    std::string audio;  // the tokenizer's audio object, empty for none; "-" for no tokenizer file
    std::optional<std::uint32_t> explicit_delay;
    std::size_t left_pad;
    std::uint32_t delay;
    // The prompt is one start token, the left padding and one token per 80 ms of delay: 32 +
    // 480/80 + 1 = 39, and with 16 pads and 560 ms it is 16 + 7 + 1 = 24.
    std::size_t prefix_len;
    std::string error;
  };
  // A delay from the tokenizer is forgiving: 159.9995 is taken as 160, and an unusable 100 falls
  // back to 480. The same 100 given explicitly is an error, since an explicit value is never
  // replaced.
  const std::vector<Case> cases = {
      {"no tokenizer file", "-", std::nullopt, 32, 480, 39, ""},
      {"no audio settings", "", std::nullopt, 32, 480, 39, ""},
      {"tokenizer delay and pad", R"({"transcription_delay_ms":560.0,"streaming_n_left_pad_tokens":16})", std::nullopt,
       16, 560, 24, ""},
      {"delay close to a whole number", R"({"transcription_delay_ms":159.9995})", std::nullopt, 32, 160, 35, ""},
      {"unusable tokenizer delay", R"({"transcription_delay_ms":100.0})", std::nullopt, 32, 480, 39, ""},
      {"explicit wins", R"({"transcription_delay_ms":560.0})", 2400, 32, 2400, 63, ""},
      {"explicit refused", "", 100, 0, 0, 0,
       "invalid transcription delay ms=100; expected multiples of 80 in [80..1200], or 2400"},
  };
  for (const auto& tc : cases) {
    // Clearing the directory keeps the tekken.json of one row from reaching the next, above all
    // the row that wants no tokenizer file.
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (tc.audio != "-") write_tekken(tc.audio);
    serve::BackendSettings cli;
    cli.transcription_delay_ms = tc.explicit_delay;
    auto settings = serve::resolve_voxparly_settings(cli, artifacts());
    if (!tc.error.empty()) {
      ASSERT_FALSE(settings.has_value()) << tc.what;
      EXPECT_EQ(settings.error().chain(), tc.error) << tc.what;
      continue;
    }
    ASSERT_TRUE(settings.has_value()) << tc.what << ": " << settings.error().chain();
    EXPECT_EQ(settings->left_pad_tokens, tc.left_pad) << tc.what;
    EXPECT_EQ(settings->transcription_delay_ms, tc.delay) << tc.what;
    EXPECT_EQ(settings->left_pad_tokens + settings->delay_tokens() + 1, tc.prefix_len) << tc.what;
    // Prompt ids exist exactly when there is a tokenizer file; a missing file is accepted and
    // leaves them unset.
    EXPECT_EQ(settings->prompt_token_ids.has_value(), tc.audio != "-") << tc.what;
  }
}

TEST_F(BuildBackend, BadTokenizerFailsTheBuildForVoxparlyButNotForBurn) {
  fs::create_directories(dir);
  // Valid JSON that lacks the padding token, so the failure comes from the token lookup and not
  // from parsing.
  serve_test::write_file(dir / "tekken.json", R"({"special_tokens":[{"rank":1,"token_str":"<s>"}]})");
  serve::BackendSettings cli;
  auto script = std::make_shared<serve_test::FakeBackend::Script>();
  auto built = serve::build_backend(cli, artifacts(), serve_test::fake_factory(script));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().chain(), "tekken special token [STREAMING_PAD] not found");
  // The same broken tokenizer file is still in place; the placeholder builds regardless, and takes
  // the explicit 800 ms.
  cli.backend = serve::BackendChoice::placeholder;
  cli.transcription_delay_ms = 800;
  auto burn = serve::build_backend(cli, artifacts(), {});
  ASSERT_TRUE(burn.has_value());
  EXPECT_EQ(burn->transcription_delay_ms, 800u);
}

TEST_F(BuildBackend, EngineGetsTheModelFiles) {
  serve_test::write_complete_model(dir);
  // Written after the complete model, so the tokenizer with the known ranks 1 and 32 is the one
  // that gets resolved.
  write_tekken("");
  // The fake factory stores the settings it receives here, so the test can look at what a real
  // engine would be given.
  auto seen = std::make_shared<serve::VoxparlySettings>();
  serve::BackendSettings cli;
  auto built = serve::build_backend(
      cli, artifacts(), serve_test::fake_factory(std::make_shared<serve_test::FakeBackend::Script>(), seen));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(seen->weights_path, dir / "consolidated.safetensors");
  EXPECT_EQ(seen->config_path, dir / "config.json");
  EXPECT_EQ(seen->tokenizer_path, dir / "tekken.json");
  EXPECT_EQ(seen->prompt_token_ids, (std::pair<std::uint32_t, std::uint32_t>{1, 32}));
  ASSERT_TRUE(seen->model_config.has_value());
  EXPECT_EQ(seen->model_config->dim, 64u);
}

TEST(PlaceholderBackend, DefaultsAndRefusals) {
  serve::PlaceholderBackend burn(480);
  // Calls go through the base interface, as the server's would, so defaults inherited from it are
  // checked along with the overrides.
  serve::RealtimeBackend& backend = burn;
  EXPECT_EQ(backend.name(), "burn");
  EXPECT_EQ(backend.left_pad_tokens(), 32u);
  EXPECT_EQ(backend.right_pad_tokens(), 17u);
  EXPECT_FALSE(backend.prompt_prefix_len().has_value());
  EXPECT_FALSE(backend.debug_stats(1).has_value());
  EXPECT_FALSE(backend.realtime_engine_total_us(1).has_value());
  EXPECT_FALSE(backend.wants_realtime_ingest());
  EXPECT_EQ(backend.transcription_delay_ms(), 480u);
  auto stream = backend.open_stream();
  ASSERT_TRUE(stream.has_value());
  EXPECT_NE(backend.open_stream().value(), *stream) << "every stream has its own number";
  backend.reset_stream(*stream);
  // 1280 samples are 80 ms at 16 kHz, the span of one delay token. The audio is well formed, so
  // the refusals below are due to the backend alone.
  const std::vector<std::int16_t> pcm(1280, 1);
  const std::string message = "burn backend not implemented yet (WIP): planned for non-macOS platform path";
  const serve::TranscribeResult refused[] = {
      backend.decode_partial(*stream, 8, std::nullopt),
      backend.decode_final(*stream, 8, std::nullopt),
      backend.transcribe_recording(*stream, pcm, 8),
  };
  for (const auto& result : refused) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain(), message);
  }
  auto appended = backend.append_audio(*stream, pcm);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().chain(), message);
  backend.close_stream(*stream);
}

TEST(DecoderWindow, FloorFromTheEnvironment) {
  struct Case {
    std::optional<std::string> text;
    std::size_t floor;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 384}, {"", 384},     {"0", 384},    {"-5", 384},    {"abc", 384},
      {" 500", 384},       {"500 ", 384}, {"+500", 500}, {"1000", 1000}, {"99999999999999999999999", 384},
      {"++5", 384},
  };
  for (const auto& tc : cases) {
    serve_test::ScopedEnv env(serve::kMinDecoderWindowVariable, tc.text);
    EXPECT_EQ(serve::min_decoder_window_tokens(), tc.floor) << tc.text.value_or("<unset>");
  }
  // The larger of the configured window and the floor wins, so 100 becomes 384 and 1000 stays. A
  // window that isn't set stays unset instead of turning into the floor.
  EXPECT_EQ(serve::effective_decoder_window(100, 384), 384u);
  EXPECT_EQ(serve::effective_decoder_window(1000, 384), 1000u);
  EXPECT_EQ(serve::effective_decoder_window(std::nullopt, 384), std::nullopt);
}

TEST(EngineThread, CallsRunInOrderAndPoisonOnEscape) {
  auto script = std::make_shared<serve_test::FakeBackend::Script>();
  auto mutex = std::make_shared<serve::BackendMutex>(std::make_unique<serve_test::FakeBackend>(script));
  boost::asio::io_context io;
  serve::EngineThread engine(mutex);
  // Only completion callbacks write to this, and they run inside io.run() on the test's own
  // thread, so it needs no lock.
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    engine.async_call<int>(
        io.get_executor(),
        [i](serve::RealtimeBackend& backend) {
          // The length tags the call: the first appends one sample, the second two and the third
          // three, which lets the script's record show the order in which the backend saw them.
          const std::vector<std::int16_t> pcm(static_cast<std::size_t>(i + 1), 0);
          (void)backend.append_audio(1, pcm);
          return i;
        },
        [&order](const std::expected<int, serve::Error>& r) {
          order.push_back(r ? std::to_string(*r) : r.error().chain());
        });
  }
  // An exception that escapes a call arrives as an error in its own callback and doesn't end the
  // engine thread. It also marks the backend as poisoned, because its state can no longer be
  // relied on.
  engine.async_call<void>(
      io.get_executor(), [](serve::RealtimeBackend&) { throw std::runtime_error("engine blew up"); },
      [&order](const std::expected<void, serve::Error>& r) { order.push_back(r ? "ok" : r.error().chain()); });
  // The route tells the poisoned backend apart from other engine failures by its kind.
  parly::common::ErrorKind poisoned_kind = parly::common::ErrorKind::general;
  // This function would return 7 but is never run: the poisoned backend answers with an error
  // instead.
  engine.async_call<int>(
      io.get_executor(), [](serve::RealtimeBackend&) { return 7; },
      [&order, &poisoned_kind](const std::expected<int, serve::Error>& r) {
        order.push_back(r ? "7" : r.error().chain());
        if (!r) poisoned_kind = r.error().kind();
      });
  // The completions arrive on the I/O context, which runs until all five are delivered.
  io.run();
  EXPECT_EQ(order,
            (std::vector<std::string>{"0", "1", "2", "engine call failed: engine blew up", "backend lock poisoned"}));
  EXPECT_EQ(poisoned_kind, parly::common::ErrorKind::unavailable);
  // The engine thread still exists and shares the script, so its record is read under the script's
  // mutex.
  std::lock_guard lock(script->mutex);
  // Only the three appends left a record; neither the throwing call nor the refused one reached a
  // backend method.
  ASSERT_EQ(script->calls.size(), 3u);
  EXPECT_EQ(script->calls[2].samples, 3u);
}

}  // namespace
