// Shared pieces of the native greedy decode tests: switch sets of the native paths installed for
// a scope, the array-graph decoder's logits along a given token sequence (the reference the native
// tokens are checked against, with the near-tie allowance), and a model copy whose weights lack
// some tensors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream_test_support.h"
#include "tensor/voxparly/greedy_support.h"

namespace voxparly::native_tests {

using runtime_tests::TinyModel;

// The native switches a test turns on; everything else keeps the engine's defaults.
struct NativeSwitches {
  bool prebind = false;
  bool embedding = false;
  bool fused_token = false;
  bool multi_token = false;
  bool chained = false;
  bool ring_cache = true;
  bool float32_session = true;
  bool prewarm = false;
};

inline switches::EngineSwitchValues native_values(const NativeSwitches& n) {
  switches::EngineSwitchValues v = stream_tests::default_switch_values();
  v.native_decoder = true;
  v.native_decoder_logits = true;
  v.native_decoder_layer_step = true;
  v.native_decoder_live = true;
  v.native_decoder_prebind = n.prebind;
  v.native_decoder_embedding = n.embedding;
  v.native_decoder_fused_token = n.fused_token;
  v.native_decoder_multi_token = n.multi_token;
  v.native_decoder_chained_multi_token = n.chained;
  v.native_decoder_ring_cache = n.ring_cache;
  v.native_decoder_prewarm = n.prewarm;
  v.native_decoder_session_dtype = n.float32_session ? switches::kSessionDtypeFloat32 : switches::kSessionDtypeFloat16;
  return v;
}

// Installs the native switch set for its lifetime (the once-computed switches are values of the
// installed set, so this is how a test runs another configuration) and restores the previous one.
class NativeSwitchScope {
 public:
  explicit NativeSwitchScope(const NativeSwitches& n) : scoped_(native_values(n)) {}

 private:
  switches::ScopedEngineSwitches scoped_;
};

// Audio rows of the padded test recording, encoded once per weights file for the whole program
// (the encoder is the slow part of these tests and is not what they test).
inline Array encoded_rows(TestRuntime& rt) {
  static std::map<std::filesystem::path, Array> encoded;
  const std::filesystem::path key = rt.config_state().weights_path.value_or("");
  if (const auto found = encoded.find(key); found != encoded.end()) {
    return found->second.try_clone().value();
  }
  const std::vector<std::int16_t> padded = stream_tests::padded_recording(16000);
  const audio::LogMelChunk mel = stream_tests::whole_mel(padded);
  auto out = rt.encoder_audio_embeddings_arrays_from_mel_values(mel.values, mel.values.size(), mel.n_mels, mel.n_frames,
                                                                4, Stream::default_cpu());
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  Array rows = std::move(out->embeddings);
  EXPECT_TRUE(Array::eval_many({std::cref(rows)}).has_value());
  encoded.insert_or_assign(key, rows.try_clone().value());
  return rows;
}

// The array-graph decoder fed the prefix and then `tokens` one at a time, each with its audio
// row: logits[r] are the logits that choose tokens[r] (r = 0 after the prefix), and the last
// entry those after the final token. With a window, every position attends to at most that many
// positions, as a ring session does.
inline std::vector<std::vector<float>> graph_logits(TestRuntime& rt, std::span<const std::int32_t> prompt,
                                                    const Array& audio, std::uint64_t prefix, std::uint64_t delay,
                                                    std::span<const std::int32_t> tokens,
                                                    std::optional<std::uint64_t> window) {
  const Stream stream = Stream::default_cpu();
  const std::uint64_t layers = *rt.config_state().model_config->n_layers;
  std::vector<std::vector<float>> out;
  auto norm = rt.load_array("decoder.norm.weight");
  auto head = rt.load_quantized_linear("decoder.tok_embeddings");
  EXPECT_TRUE(norm && head);
  if (!norm || !head) return out;
  std::vector<DecoderKvCache> caches;
  std::uint64_t position = 0;  // rows fed so far
  const auto run = [&](const Array& rows) -> bool {
    // A full ring holds fewer rows than were fed: the offset keeps the rotary positions
    // absolute.
    const std::uint64_t offset = caches.empty() ? 0 : position - caches.front().cached_tokens;
    auto hidden = rows.try_clone();
    EXPECT_TRUE(hidden.has_value());
    Array current = std::move(*hidden);
    std::vector<DecoderKvCache> next;
    for (std::uint64_t l = 0; l < layers; ++l) {
      auto r = rt.decoder_layer_output_from_hidden_with_cache(
          rt.state, l, current, caches.empty() ? nullptr : &caches[l], delay, offset, window, stream);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
      if (!r) return false;
      current = std::move(r->first);
      next.push_back(std::move(r->second));
    }
    caches = std::move(next);
    const std::int32_t n = current.shape()[0];
    position += static_cast<std::uint64_t>(n);
    const std::int32_t start[] = {n - 1, 0};
    const std::int32_t stop[] = {n, current.shape()[1]};
    const std::int32_t strides[] = {1, 1};
    auto last = current.slice(start, stop, strides, stream);
    auto normed = last->rms_norm(*norm, 1e-5F, stream);
    auto logits = head->project(*normed, stream);
    auto f32 = logits->astype(DType::Float32, stream);
    auto values = f32->to_vec_f32();
    EXPECT_TRUE(values.has_value());
    if (!values) return false;
    out.push_back(std::move(*values));
    return true;
  };
  auto rows = greedy::prefix_rows(rt, prompt, audio, prefix, stream);
  EXPECT_TRUE(rows.has_value());
  if (!rows || !run(*rows)) return out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto row = rt.decoder_token_embedding_with_audio_row(rt.state, tokens[i], audio, prefix + i, stream);
    EXPECT_TRUE(row.has_value());
    if (!row || !run(*row)) break;
  }
  return out;
}

// How `chosen` stands against the reference logits: the first largest logit, or within 1e-3 of
// it (a near tie, where either token is a faithful greedy choice).
inline bool acceptable_choice(const std::vector<float>& logits, std::int32_t chosen) {
  if (chosen < 0 || static_cast<std::size_t>(chosen) >= logits.size()) return false;
  const float best = *std::max_element(logits.begin(), logits.end());
  return logits[static_cast<std::size_t>(chosen)] >= best - 1e-3F;
}

// Every generated token, and the pending one when given, is the reference's greedy choice up to
// near ties.
inline void expect_graph_tokens(const std::vector<std::vector<float>>& reference,
                                std::span<const std::int32_t> generated, std::optional<std::int32_t> pending) {
  ASSERT_GE(reference.size(), generated.size());
  for (std::size_t i = 0; i < generated.size(); ++i) {
    EXPECT_TRUE(acceptable_choice(reference[i], generated[i])) << "token " << i;
  }
  if (pending && reference.size() > generated.size()) {
    EXPECT_TRUE(acceptable_choice(reference[generated.size()], *pending)) << "pending token";
  }
}

// Copies a model folder, leaving the named tensors out of its weights.
inline void copy_model_without(const TinyModel& from, const std::filesystem::path& to,
                               const std::vector<std::string>& drop) {
  std::filesystem::create_directories(to);
  std::filesystem::copy_file(from.config, to / "config.json");
  std::filesystem::copy_file(from.tokenizer, to / "tekken.json");
  std::ifstream in(from.weights, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(file.size(), 8U);
  std::uint64_t header_len = 0;
  std::memcpy(&header_len, file.data(), 8);
  const auto header =
      nlohmann::json::parse(file.begin() + 8, file.begin() + 8 + static_cast<std::ptrdiff_t>(header_len));
  const std::size_t data_start = 8 + header_len;
  std::vector<runtime_tests::TensorBytes> tensors;
  for (const auto& [name, info] : header.items()) {
    if (name == "__metadata__") continue;
    if (std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
    const auto begin = info["data_offsets"][0].get<std::size_t>();
    const auto end = info["data_offsets"][1].get<std::size_t>();
    tensors.push_back(runtime_tests::TensorBytes{
        name, info["dtype"].get<std::string>(), info["shape"].get<std::vector<std::int64_t>>(),
        std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(data_start + begin),
                                  file.begin() + static_cast<std::ptrdiff_t>(data_start + end))});
  }
  runtime_tests::write_safetensors(to / "consolidated.safetensors", tensors);
}

// The ada tensors of one decoder layer.
inline std::vector<std::string> ada_tensors(int layer) {
  const std::string p = "decoder.layers." + std::to_string(layer) + ".ada_rms_norm_t_cond.";
  return {p + "ada_down.weight", p + "ada_up.weight"};
}

}  // namespace voxparly::native_tests
