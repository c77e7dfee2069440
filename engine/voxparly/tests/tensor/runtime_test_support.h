// Shared pieces of the runtime and weight tests: a scratch folder per test, generated tiny models,
// small hand-written safetensors files, a returning MLX error handler, environment guards and a
// sink that counts the engine's log events.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "host/voxparly/config/model_config.h"
#include "parly_mlx_testing/returning_mlx_errors.h"
#include "safetensors_writer.h"
#include "tensor/voxparly/engine_log.h"
#include "tensor/voxparly/model.h"
#include "test_runtime.h"
#include "test_model.h"

namespace voxparly::runtime_tests {

// A fresh folder under the test temporary directory, removed with everything in it when dropped.
// mkdtemp gives every test program its own, however many run at once.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix) {
    std::string pattern = std::filesystem::path(::testing::TempDir()) / (std::string(prefix) + "XXXXXX");
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    } else {
      ADD_FAILURE() << "cannot create a folder from " << pattern;
    }
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A folder of the running test's own, named after it so a kept folder shows whose it was.
class ScratchDir : public TempFolder {
 public:
  ScratchDir() : TempFolder(test_prefix()) {}

 private:
  static std::string test_prefix() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        info != nullptr ? std::string(info->test_suite_name()) + "_" + info->name() : std::string("runtime");
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    return "parly_rt_" + name + "_";
  }
};

// MLX failures come back as status codes instead of ending the test program.
using parly_mlx_testing::ReturningMlxErrors;

// Sets (or, with nullopt, unsets) one environment variable and restores it when dropped.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvGuard() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Registers the engine's log target with a sink that keeps every message, for as long as it lives.
class EngineLogCapture {
 public:
  EngineLogCapture() : sink_(std::make_shared<Sink>()) {
    spdlog::drop(std::string(kEngineLogTarget));
    auto logger = std::make_shared<spdlog::logger>(std::string(kEngineLogTarget), sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  ~EngineLogCapture() { spdlog::drop(std::string(kEngineLogTarget)); }
  EngineLogCapture(const EngineLogCapture&) = delete;
  EngineLogCapture& operator=(const EngineLogCapture&) = delete;

  // Messages logged at the level, in order.
  std::vector<std::string> messages(spdlog::level::level_enum level) const {
    std::lock_guard lock(sink_->records_mutex);
    std::vector<std::string> out;
    for (const auto& [lvl, text] : sink_->records) {
      if (lvl == level) out.push_back(text);
    }
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex records_mutex;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> records;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(records_mutex);
      records.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

// A generated model folder and its configuration summary.
struct TinyModel {
  std::filesystem::path weights;
  std::filesystem::path config;
  std::filesystem::path tokenizer;
  config::ModelConfigSummary summary;
};

inline TinyModel write_tiny_model(const std::filesystem::path& dir, const parly_tools::TestModelOptions& options) {
  auto written = parly_tools::write_test_model(dir, options);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().chain());
  TinyModel model{dir / "consolidated.safetensors", dir / "config.json", dir / "tekken.json", {}};
  auto summary = config::read_model_config_summary(model.config);
  EXPECT_TRUE(summary.has_value()) << (summary ? "" : summary.error().message());
  if (summary) model.summary = *summary;
  return model;
}

// The tests' usual tiny model: seed 7, in the given weight form.
inline TinyModel write_tiny_model(const std::filesystem::path& dir, parly_tools::QuantMode quant) {
  parly_tools::TestModelOptions options;
  options.seed = 7;
  options.quant = quant;
  options.threads = 2;
  return write_tiny_model(dir, options);
}

inline std::unique_ptr<TestRuntime> runtime_for(const TinyModel& model) {
  return std::make_unique<TestRuntime>(model.weights, model.config, model.tokenizer, model.summary);
}

inline const char* quant_name(parly_tools::QuantMode quant) {
  return quant == parly_tools::QuantMode::Q4 ? "q4" : "mxfp8";
}

// The default stream of the device the runtime would use, else the CPU's.
inline parly_mlx::Stream device_stream() {
  auto stream = parly_mlx::Stream::default_for_available_device();
  return stream ? std::move(*stream) : parly_mlx::Stream::default_cpu();
}

// One tensor of a hand-written weights file: header type name, shape and raw bytes.
struct TensorBytes {
  std::string name;
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::vector<std::uint8_t> bytes;
};

inline void write_safetensors(const std::filesystem::path& path, const std::vector<TensorBytes>& tensors) {
  std::vector<parly_tools::SafetensorsEntry> entries;
  for (const auto& t : tensors) {
    entries.push_back({t.name, t.dtype, t.shape, t.bytes.size()});
  }
  auto writer = parly_tools::SafetensorsWriter::create(path, entries);
  ASSERT_TRUE(writer.has_value()) << writer.error().chain();
  for (const auto& t : tensors) {
    if (t.bytes.empty()) continue;
    auto done = writer->write(t.name, 0, t.bytes);
    ASSERT_TRUE(done.has_value()) << done.error().chain();
  }
  auto finished = writer->finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().chain();
}

// A tensor of zero bytes of the right size for its type and shape.
inline TensorBytes zero_tensor(std::string name, std::string dtype, std::vector<std::int64_t> shape) {
  std::uint64_t count = 1;
  for (const auto d : shape) count *= static_cast<std::uint64_t>(d);
  const std::uint64_t size = count * parly_tools::safetensors_dtype_size(dtype);
  return TensorBytes{std::move(name), std::move(dtype), std::move(shape), std::vector<std::uint8_t>(size, 0)};
}

// A weights file whose float tensor "decoder.norm.weight" (values 1, 2) starts one byte into the
// data area, after a one-byte "pad" tensor: no tensor layout a mapping could use in place.
inline void write_unaligned_weights(const std::filesystem::path& path) {
  std::string header = R"({"pad":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)"
                       R"("decoder.norm.weight":{"dtype":"F32","shape":[2],"data_offsets":[1,9]}})";
  while ((8 + header.size()) % 8 != 0) header.push_back(' ');
  std::string bytes(8, '\0');
  std::uint64_t length = header.size();
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  bytes += header;
  bytes.push_back('\0');
  const float values[] = {1.0f, 2.0f};
  bytes.append(reinterpret_cast<const char*>(values), sizeof(values));
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

// Fixes the weights-mapping mode (and leaves every other switch at its default) while alive.
inline switches::EngineSwitchValues switches_with(switches::MmapWeightsMode mode) {
  switches::EngineSwitchValues values;
  values.mmap_weights_mode = mode;
  return values;
}

// A configuration summary with only the quantisation set.
inline config::ModelConfigSummary quantized_summary(std::uint64_t bits, std::uint64_t group_size,
                                                    std::optional<std::string> mode) {
  config::ModelConfigSummary summary;
  summary.quantization_bits = bits;
  summary.quantization_group_size = group_size;
  summary.quantization_mode = std::move(mode);
  return summary;
}

}  // namespace voxparly::runtime_tests
