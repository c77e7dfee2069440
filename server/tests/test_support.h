// Shared test helpers: scoped environment variables, a temporary folder per test, and writers of
// the small model files the server inspects (header-only safetensors, configuration, index).
#pragma once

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

// Sets (or unsets, with nullopt) a variable for the scope and restores the previous value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("parly-serve-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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
