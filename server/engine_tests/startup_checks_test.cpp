// Start-up checks of the weights and the engine settings: every broken tensor is named with its
// file, a FIFO in the weights' place is refused without being opened, and configurations no model
// works with are refused before the engine is built.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tests/test_support.h"
#include "engine_backend/startup_checks.h"

namespace {

namespace fs = std::filesystem;

// A safetensors file with one tensor "w" described by `meta` over `data_bytes` bytes of data.
void write_weights(const fs::path& path, const nlohmann::json& header, std::size_t data_bytes) {
  const std::string text = header.dump();
  std::ofstream out(path, std::ios::binary);
  // A safetensors file opens with its header length as eight little-endian bytes. Shifting the
  // value out low byte first gives that order whatever the host's own; a 60-byte header is written
  // as 60 and then seven zeros.
  const std::uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>(length >> (8 * i)));
  // Tensor offsets count from the end of the header text, so the data follows it directly. Its
  // size comes from the caller and not from the offsets, which lets a case declare more data than
  // the file holds.
  out << text << std::string(data_bytes, '\0');
}

// The byte count is taken as given, never worked out from dtype and shape, so a case can make them
// disagree. The offsets start at 0, so a second tensor in the same header has to spell out its own
// range.
nlohmann::json tensor(const std::string& dtype, nlohmann::json shape, std::uint64_t bytes) {
  return {{"dtype", dtype}, {"shape", std::move(shape)}, {"data_offsets", {0, bytes}}};
}

TEST(StartupChecks, BrokenTensorsAreRefusedByName) {
  serve_test::TempDir tmp;
  struct Case {
    const char* what;
    nlohmann::json header;
    std::size_t bytes;
    std::string message;  // empty: accepted
  };
  // Sizes by hand: BF16 of 2 by 3 is 6 elements of 2 bytes, 12 in all; F32 of 4 by 4 needs 64
  // bytes, so 60 is refused. In the cut-short case 20 bytes of data cover a, which ends at 16, but
  // not b, which ends at 32; the message must name b although c runs past the end too.
  const Case cases[] = {
      {"a good matrix", {{"w", tensor("BF16", {2, 3}, 12)}}, 12, ""},
      {"float64", {{"w", tensor("F64", {2}, 16)}}, 16, "tensor w: unsupported element type F64"},
      {"size against shape",
       {{"w", tensor("F32", {4, 4}, 60)}},
       60,
       "tensor w: holds 60 bytes where its shape needs 64"},
      {"eight dimensions", {{"w", tensor("F32", {1, 1, 1, 1, 1, 1, 1, 1}, 4)}}, 4, "tensor w: shape of 8 dimensions"},
      {"empty shape", {{"w", tensor("F32", nlohmann::json::array(), 4)}}, 4, "tensor w: shape of 0 dimensions"},
      {"zero dimension", {{"w", tensor("F32", {0, 4}, 0)}}, 0, "tensor w: an empty dimension"},
      {"a file cut short",
       {{"a", tensor("F32", {4}, 16)},
        {"b", {{"dtype", "F32"}, {"shape", {4}}, {"data_offsets", {16, 32}}}},
        {"c", {{"dtype", "F32"}, {"shape", {4}}, {"data_offsets", {32, 48}}}}},
       20,
       "is shorter than its header declares: tensor b ends at byte "},
      {"metadata not an object",
       {{"__metadata__", "x"}, {"w", tensor("F32", {1}, 4)}},
       4,
       "tensor __metadata__: not an object"},
  };
  for (const auto& c : cases) {
    // The path is the same for each case; opening it for writing truncates it, so nothing of the
    // previous case remains.
    const fs::path file = tmp.path() / "consolidated.safetensors";
    write_weights(file, c.header, c.bytes);
    const auto checked = serve::check_weights_file(file);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted result.
      EXPECT_TRUE(checked.has_value()) << c.what << ": " << checked.error().chain();
      continue;
    }
    // ASSERT leaves the test here, since the lines below read an error that an accepted file does
    // not have.
    ASSERT_FALSE(checked.has_value()) << c.what;
    EXPECT_NE(checked.error().chain().find(c.message), std::string::npos) << c.what << ": " << checked.error().chain();
    EXPECT_NE(checked.error().chain().find(file.string()), std::string::npos) << c.what;
  }
}

// The small trained model's weights, cut short as an interrupted download leaves them.
TEST(StartupChecks, ATruncatedModelFileSaysSo) {
  serve_test::TempDir tmp;
  const fs::path source = fs::path(PARLY_TRAINED_MODEL_DIR) / "consolidated.safetensors";
  const fs::path file = tmp.path() / "consolidated.safetensors";
  fs::copy_file(source, file);
  const auto size = fs::file_size(file);
  // The cut comes off the end, so the header at the front still declares the full sizes. The file
  // must be larger than 1000 bytes, or the unsigned subtraction would wrap.
  fs::resize_file(file, size - 1000);
  const auto checked = serve::check_weights_file(file);
  ASSERT_FALSE(checked.has_value());
  const std::string text = checked.error().chain();
  // The expected text stops before the tensor's name, which depends on how the weights are laid
  // out.
  EXPECT_NE(text.find("weights file " + file.string() + " is shorter than its header declares: tensor "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(", the file has " + std::to_string(size - 1000) + " bytes"), std::string::npos) << text;
}

TEST(StartupChecks, OnlyRegularFilesAreWeights) {
  serve_test::TempDir tmp;
  const fs::path fifo = tmp.path() / "consolidated.safetensors";
  // Without the FIFO in place the path would not exist, and a refusal would say nothing about file
  // types.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto checked = serve::check_weights_file(fifo);  // would block forever if opened
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().chain().find("is not a regular file"), std::string::npos);
}

TEST(StartupChecks, ConfigurationsNoModelWorksWithAreRefused) {
  // Builds settings around a small configuration that passes, then applies one change, so a
  // refusal can be traced to that change alone.
  auto settings_with = [](auto change) {
    serve::VoxparlySettings settings;
    serve::ModelConfigSummary config;
    config.dim = 64;
    config.n_layers = 2;
    config.vocab_size = 100;
    config.quantization_bits = 4;
    config.source_file = "config.json";
    change(settings, config);
    // The configuration is copied in after the change has run; copied earlier, it would miss the
    // edits.
    settings.model_config = config;
    return settings;
  };
  using S = serve::VoxparlySettings;
  using C = serve::ModelConfigSummary;
  struct Case {
    const char* what;
    serve::VoxparlySettings settings;
    std::string message;
  };
  const Case cases[] = {
      {"usable", settings_with([](S&, C&) {}), ""},
      {"empty config", settings_with([](S&, C& c) {
         c = C{};
         // The reset above also cleared the file name, so it is set again and only the model's
         // figures are left out.
         c.source_file = "config.json";
       }),
       "dim and n_layers are required"},
      {"100000 layers", settings_with([](S&, C& c) { c.n_layers = 100000; }), "n_layers 100000 is outside 1 to 512"},
      {"3-bit", settings_with([](S&, C& c) { c.quantization_bits = 3; }), "3-bit quantisation is not supported"},
      {"empty vocabulary", settings_with([](S&, C& c) { c.vocab_size = 0; }), "the vocabulary is empty"},
      {"absurd left pad", settings_with([](S& s, C&) { s.left_pad_tokens = 1u << 30; }),
       "streaming_n_left_pad_tokens 1073741824 is above the limit of 1024"},
  };
  for (const auto& c : cases) {
    const auto checked = serve::check_engine_settings(c.settings);
    if (c.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.what;
    EXPECT_NE(checked.error().chain().find(c.message), std::string::npos) << c.what << ": " << checked.error().chain();
  }
}

}  // namespace
