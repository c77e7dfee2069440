// Writes complete model folders in the converted layout the engine runs (configuration JSON,
// tekken.json, consolidated.safetensors), with seeded random or "echo" weights, so tests and
// benchmarks have models without downloading real weights. The C++ API is what tests call; the
// make-test-model program is a thin command line over it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace parly_tools {

enum class QuantMode { Q4, Mxfp8 };
// Random: seeded weights with ~1/sqrt(fan_in) scales. Echo: greedy decoding returns the input
// token (see test_model.cpp for how the weights are built).
enum class WeightsMode { Random, Echo };
enum class DimsPreset { Tiny, Wide, Real };
enum class StoredFloat { BF16, F32 };

struct TestModelOptions {
  std::uint64_t seed = 0;
  QuantMode quant = QuantMode::Q4;
  // Columns per scale: 64 for the 4-bit form unless given; MXFP8 takes only 32.
  std::optional<std::uint32_t> group_size;
  WeightsMode weights = WeightsMode::Random;
  // Special-token ranks of "</s>" and "[STREAMING_PAD]"; "<s>" is always rank 1.
  std::uint32_t eos_rank = 2;
  std::uint32_t pad_rank = 32;
  bool no_eos = false;
  std::uint32_t delay_ms = 480;
  std::uint32_t left_pad_tokens = 32;
  DimsPreset dims = DimsPreset::Tiny;
  StoredFloat plain_dtype = StoredFloat::BF16;
  // Element type of the 4-bit scales and biases (the mapped-weights path needs bfloat16).
  StoredFloat scale_dtype = StoredFloat::BF16;
  // "config.json" or "params.json".
  std::string config_file = "config.json";
  // Worker threads for the weights; 0 picks the hardware concurrency.
  unsigned threads = 0;
};

// Every width of a generated model. The encoder's attention uses the decoder's head count, as the
// engine derives the encoder's heads from the configured `n_heads` when it divides the widths.
struct TestModelDims {
  std::int64_t mel_bins = 128;
  std::int64_t conv_kernel = 3;
  std::int64_t downsample = 4;
  std::int64_t enc_dim = 0;
  std::int64_t enc_layers = 32;
  std::int64_t enc_heads = 0;
  std::int64_t enc_kv_heads = 0;
  std::int64_t enc_head_dim = 0;
  std::int64_t enc_ffn = 0;
  std::int64_t enc_sliding_window = 750;
  std::int64_t dim = 0;
  std::int64_t n_layers = 0;
  std::int64_t n_heads = 0;
  std::int64_t n_kv_heads = 0;
  std::int64_t head_dim = 0;
  std::int64_t ffn = 0;
  std::int64_t ada_dim = 0;
  std::int64_t vocab_size = 0;
  std::int64_t num_special_tokens = 0;
  std::int64_t dec_sliding_window = 8192;
  double rope_theta = 1000000.0;
  double enc_rope_theta = 1000000.0;
};

TestModelDims test_model_dims(DimsPreset preset);

// The group size the options give (the form's default when none is set).
std::uint32_t test_model_group_size(const TestModelOptions& options);

// One tensor of the weights file as the header lists it.
struct PlannedTensor {
  std::string name;
  std::string dtype;  // the header's element type name, e.g. "U32", "BF16"
  std::vector<std::int64_t> shape;
  std::uint64_t byte_size = 0;
};

// Every tensor the engine reads, in name order, with the dtypes and shapes the options give.
// Fails when the options do not fit the dimensions (a group size that does not divide a width,
// special-token ranks that collide or fall outside the special range), an error of kind invalid_input.
std::expected<std::vector<PlannedTensor>, parly::common::Error> plan_test_model_tensors(
    const TestModelOptions& options);

// The configuration document and the tokenizer file of a model with these options.
nlohmann::json test_model_config_json(const TestModelOptions& options);
std::expected<nlohmann::json, parly::common::Error> test_model_tekken_json(const TestModelOptions& options);

// Byte strings of the ordinary (non-special) tokens, in rank order: the 256 single bytes, then
// multi-byte pieces (some of them only part of a UTF-8 character), then filler words.
std::vector<std::string> test_model_vocab(std::int64_t count);

// Writes the folder (created when missing): the configuration file, tekken.json and
// consolidated.safetensors. The weights are generated and written a block of rows at a time, so
// even the real-size model never sits in memory.
std::expected<void, parly::common::Error> write_test_model(const std::filesystem::path& dir,
                                                           const TestModelOptions& options);

// Command-line options of make-test-model (program name excluded). The first value is the output
// folder; "--help" gives an error whose text is the usage (errors of kind invalid_input).
struct TestModelCommand {
  std::filesystem::path out_dir;
  TestModelOptions options;
};
std::expected<TestModelCommand, parly::common::Error> parse_test_model_args(std::span<const std::string_view> args);
std::string test_model_usage();

}  // namespace parly_tools
