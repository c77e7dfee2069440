// Shared test helpers: scoped environment variables, a temporary folder per test, and writers of
// the small model files the server inspects (header-only safetensors, configuration, index).
#pragma once

#include "parly_testing/scratch.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace serve_test {

namespace fs = std::filesystem;
using parly_testing::ScopedEnv;
using parly_testing::TempDir;

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A safetensors file whose header names the given tensors (each one f32 element of real data).
inline void write_safetensors(const fs::path& path, const std::vector<std::string>& names) {
  nlohmann::json header = nlohmann::json::object();
  std::uint64_t offset = 0;
  for (const auto& name : names) {
    header[name] = {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {offset, offset + 4}}};
    offset += 4;
  }
  header["__metadata__"] = {{"format", "pt"}};
  const std::string text = header.dump();
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
  bytes += text;
  bytes.append(offset, '\0');
  write_file(path, bytes);
}

inline void write_index(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& map) {
  nlohmann::json doc;
  doc["metadata"] = {{"total_size", 0}};
  doc["weight_map"] = nlohmann::json::object();
  for (const auto& [tensor, shard] : map) doc["weight_map"][tensor] = shard;
  write_file(path, doc.dump(2));
}

inline const std::vector<std::string>& release_names() {
  static const std::vector<std::string> names = {"layers.0.attention.wq.weight", "tok_embeddings.weight"};
  return names;
}

inline const std::vector<std::string>& converted_names() {
  static const std::vector<std::string> names = {"decoder.tok_embeddings.weight", "encoder.conv_layers_0_conv.weight"};
  return names;
}

// A complete model folder: tekken.json, a configuration file and consolidated weights.
inline void write_complete_model(const fs::path& dir, bool converted = true) {
  write_file(dir / "tekken.json", R"({"special_tokens": []})");
  write_file(dir / (converted ? "config.json" : "params.json"),
             R"({"dim": 64, "n_layers": 2, "quantization": {"bits": 4, "group_size": 64}})");
  write_safetensors(dir / "consolidated.safetensors", converted ? converted_names() : release_names());
}

}  // namespace serve_test
