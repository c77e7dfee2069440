// The loopback stand-in for the Hugging Face hub (shared with the desktop application's tests), and
// a small model in the publisher's release layout written from the converter's own table.
#pragma once

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/number_formats.h"
#include "common/safetensors_writer.h"
#include "parly_testing/fake_hub.h"
#include "serve/model/release.h"

namespace hub_test {

namespace fs = std::filesystem;

using parly_testing::FakeHub;
using parly_testing::HubReply;
using parly_testing::HubRequest;

// The widths of a small release the converter accepts (every quantised width a multiple of 64).
inline serve::model::ReleaseDims small_release_dims() {
  return {.dim = 64,
          .n_layers = 1,
          .n_heads = 2,
          .n_kv_heads = 1,
          .head_dim = 32,
          .hidden_dim = 128,
          .vocab_size = 64,
          .ada_dim = 8,
          .enc_dim = 64,
          .enc_layers = 2,
          .enc_heads = 2,
          .enc_kv_heads = 2,
          .enc_head_dim = 32,
          .enc_hidden_dim = 128,
          .mel_bins = 16,
          .downsample = 4};
}

// Changes to the release the refusal tests make.
struct ReleaseEdits {
  std::string drop;                                           // a tensor left out
  std::string extra;                                          // a tensor the table does not name
  std::map<std::string, std::vector<std::int64_t>> reshaped;  // tensors stored with another shape
  std::string dtype = "BF16";
};

// params.json, tekken.json and a BF16 consolidated.safetensors of small seeded values.
inline void write_small_release(const fs::path& dir, const ReleaseEdits& edits = {}) {
  const auto dims = small_release_dims();
  fs::create_directories(dir);
  std::ofstream(dir / "params.json") << parly::common::release_params_json(dims).dump(2);
  std::ofstream(dir / "tekken.json")
      << R"({"config": {"default_vocab_size": 64, "default_num_special_tokens": 40}, "vocab": [], )"
         R"("special_tokens": [{"rank": 1, "token_str": "<s>"}, {"rank": 2, "token_str": "</s>"}, )"
         R"({"rank": 32, "token_str": "[STREAMING_PAD]"}], "audio": {"transcription_delay_ms": 480}})";
  std::vector<parly::common::SafetensorsEntry> entries;
  const std::uint64_t elem = edits.dtype == "F32" ? 4 : 2;
  auto add = [&](const std::string& name, std::vector<std::int64_t> shape) {
    std::uint64_t n = 1;
    for (auto v : shape) n *= static_cast<std::uint64_t>(v);
    entries.push_back({name, edits.dtype, std::move(shape), n * elem});
  };
  for (const auto& t : serve::model::release_tensor_table(dims)) {
    if (t.release_name == edits.drop) continue;
    const auto reshaped = edits.reshaped.find(t.release_name);
    add(t.release_name, reshaped != edits.reshaped.end() ? reshaped->second : t.shape);
  }
  if (!edits.extra.empty()) add(edits.extra, {4});
  auto writer = parly::common::SafetensorsWriter::create(dir / "consolidated.safetensors", entries);
  ASSERT_TRUE(writer.has_value()) << writer.error().chain();
  std::uint32_t state = 12345;
  for (const auto& e : entries) {
    std::vector<std::uint8_t> bytes(e.byte_size);
    for (std::size_t i = 0; i < bytes.size() / elem; ++i) {
      state = state * 1664525u + 1013904223u;
      const float v = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.2f;
      if (elem == 2) {
        const std::uint16_t bits = parly::common::bf16_from_f32(v);
        std::memcpy(bytes.data() + 2 * i, &bits, 2);
      } else {
        std::memcpy(bytes.data() + 4 * i, &v, 4);
      }
    }
    ASSERT_TRUE(writer->write(e.name, 0, bytes).has_value());
  }
  ASSERT_TRUE(writer->finish().has_value());
}

}  // namespace hub_test
