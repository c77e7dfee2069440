// The test-model generator read back through the engine's own readers: the weights header with
// the safetensors catalog (every tensor the engine asks for, with its form's dtypes and shapes),
// the configuration and tokenizer with the model-file readers, and the echo embedding's promise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/voxparly/config/model_config.h"
#include "host/voxparly/config/tekken_prompt.h"
#include "host/voxparly/tekken_tokenizer.h"
#include "lib/safetensors_catalog.h"
#include "number_formats.h"
#include "test_model.h"

namespace parly_tools {
namespace {

namespace fs = std::filesystem;

// Gives each test a scratch folder of its own under the system's temporary directory, created
// before the test body and removed after it, so tests can write complete models without tidying up
// themselves.
class TestModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two runs of the test binary apart, and the test name keeps tests of one
    // run apart, so tests may run in parallel processes without sharing a folder.
    dir_ = fs::temp_directory_path() / ("test_model_test." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed never reached TearDown, and process ids are reused, so the folder may
    // exist with old models in it. Removing a path that does not exist is not an error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// The names the engine reads, written out independently of the generator's own list: plain
// tensors and quantised prefixes, with the logical (rows, cols) of each quantised matrix.
struct ExpectedModel {
  // Full tensor names, each with the exact shape the file's header must list.
  std::map<std::string, std::vector<int64_t>> plain;
  // Keys are prefixes without ".weight", ".scales" or ".biases". The pair is the matrix before
  // packing: 64 columns are listed here as 64, though the 4-bit file stores them as 8 words.
  std::map<std::string, std::pair<int64_t, int64_t>> quantized;
};

// The widths are typed in rather than taken from test_model_dims, so a change of the Tiny preset
// fails the tests instead of moving the expectation along with it. The numbers must be edited by
// hand when the preset changes on purpose.
ExpectedModel expected_tiny_model() {
  ExpectedModel m;
  // The attention widths are heads times head size: q is 4 * 16 = 64, and kv is 2 * 16 = 32
  // because the decoder has half as many key/value heads. The encoder uses the full 64 for keys
  // and values too.
  const int64_t enc = 64, dim = 64, q = 64, kv = 32, ffn = 128, enc_ffn = 128, ada = 8;
  // Convolution weights are laid out as (output channels, kernel, input channels): the first takes
  // the 128 mel bins, the second the first one's output.
  m.plain["encoder.conv_layers_0_conv.conv.weight"] = {enc, 3, 128};
  m.plain["encoder.conv_layers_0_conv.conv.bias"] = {enc};
  m.plain["encoder.conv_layers_1_conv.conv.weight"] = {enc, 3, enc};
  m.plain["encoder.conv_layers_1_conv.conv.bias"] = {enc};
  for (int i = 0; i < 32; ++i) {
    const std::string p = "encoder.transformer_layers." + std::to_string(i);
    m.plain[p + ".attention_norm.weight"] = {enc};
    m.plain[p + ".ffn_norm.weight"] = {enc};
    // In the encoder just wq, wv, wo and feed_forward_w2 carry a bias; wk, w1 and w3 have none,
    // and neither do the decoder's projections. An extra bias in the file would break the tensor
    // count the test compares.
    m.plain[p + ".attention.wq.bias"] = {enc};
    m.plain[p + ".attention.wv.bias"] = {enc};
    m.plain[p + ".attention.wo.bias"] = {enc};
    m.plain[p + ".feed_forward_w2.bias"] = {enc};
    m.quantized[p + ".attention.wq"] = {enc, enc};
    m.quantized[p + ".attention.wk"] = {enc, enc};
    m.quantized[p + ".attention.wv"] = {enc, enc};
    m.quantized[p + ".attention.wo"] = {enc, enc};
    m.quantized[p + ".feed_forward_w1"] = {enc_ffn, enc};
    m.quantized[p + ".feed_forward_w3"] = {enc_ffn, enc};
    m.quantized[p + ".feed_forward_w2"] = {enc, enc_ffn};
  }
  m.plain["encoder.transformer_norm.weight"] = {enc};
  // The adapter's input is four encoder frames side by side, hence 4 * 64 = 256 columns.
  m.quantized["encoder.audio_language_projection_0"] = {dim, 4 * enc};
  m.quantized["encoder.audio_language_projection_2"] = {dim, dim};
  for (int i = 0; i < 2; ++i) {
    const std::string p = "decoder.layers." + std::to_string(i);
    m.plain[p + ".attention_norm.weight"] = {dim};
    m.plain[p + ".ffn_norm.weight"] = {dim};
    // The time-conditioning pair narrows 64 values to 8 and widens them again. Both stay plain
    // tensors even in a quantised model.
    m.plain[p + ".ada_rms_norm_t_cond.ada_down.weight"] = {ada, dim};
    m.plain[p + ".ada_rms_norm_t_cond.ada_up.weight"] = {dim, ada};
    m.quantized[p + ".attention.wq"] = {q, dim};
    m.quantized[p + ".attention.wk"] = {kv, dim};
    m.quantized[p + ".attention.wv"] = {kv, dim};
    m.quantized[p + ".attention.wo"] = {dim, q};
    m.quantized[p + ".feed_forward_w1"] = {ffn, dim};
    m.quantized[p + ".feed_forward_w3"] = {ffn, dim};
    m.quantized[p + ".feed_forward_w2"] = {dim, ffn};
  }
  m.plain["decoder.norm.weight"] = {dim};
  // One row per token of the 384-entry vocabulary. No separate output matrix is listed, because
  // the same rows also serve as the decoder's output head.
  m.quantized["decoder.tok_embeddings"] = {384, dim};
  return m;
}

struct FormCase {
  const char* label;
  QuantMode quant;
  std::uint32_t group;
  StoredFloat plain;
};

TEST_F(TestModelTest, TinyModelHasEveryTensorInBothForms) {
  // The labels double as folder names, so they must stay distinct and valid in a path. The middle
  // case changes the group size and the plain element type together.
  const std::vector<FormCase> cases = {
      {"q4 group 64", QuantMode::Q4, 64, StoredFloat::BF16},
      {"q4 group 32, f32 plain", QuantMode::Q4, 32, StoredFloat::F32},
      {"mxfp8", QuantMode::Mxfp8, 32, StoredFloat::BF16},
  };
  const ExpectedModel expected = expected_tiny_model();
  for (const auto& c : cases) {
    TestModelOptions options;
    options.quant = c.quant;
    options.group_size = c.group;
    options.plain_dtype = c.plain;
    const fs::path dir = dir_ / c.label;
    const auto written = write_test_model(dir, options);
    ASSERT_TRUE(written) << c.label << ": " << written.error().chain();
    const auto catalog = parly_mlx::SafetensorsCatalog::load(dir / "consolidated.safetensors");
    ASSERT_TRUE(catalog) << c.label << ": " << catalog.error();

    // A 4-bit matrix is stored as weight, scales and biases, an MXFP8 one as weight and scales.
    // With 206 plain tensors and 241 matrices that makes 206 + 3 * 241 = 929 tensors, or 206 + 2 *
    // 241 = 688. Since each expected name is also looked up below, an equal count means the file
    // holds no tensor beyond the list.
    const std::size_t parts = c.quant == QuantMode::Q4 ? 3 : 2;
    EXPECT_EQ(catalog->tensors.size(), expected.plain.size() + parts * expected.quantized.size()) << c.label;
    const std::string plain_dtype = c.plain == StoredFloat::BF16 ? "BF16" : "F32";
    for (const auto& [name, shape] : expected.plain) {
      const auto info = catalog->tensor(name);
      ASSERT_TRUE(info) << c.label << ": " << name;
      EXPECT_EQ(info->dtype, plain_dtype) << name;
      EXPECT_EQ(info->shape, shape) << name;
      // The byte length must follow from the shape: {64, 3, 128} is 24576 elements, so 49152 bytes
      // as bfloat16 and 98304 as float32.
      std::uint64_t count = 1;
      for (auto d : shape) count *= static_cast<std::uint64_t>(d);
      EXPECT_EQ(info->byte_len(), count * (plain_dtype == "BF16" ? 2 : 4)) << name;
      // Widest-first layout keeps every tensor aligned to its element size.
      EXPECT_EQ(info->file_range.first % (plain_dtype == "BF16" ? 2 : 4), 0u) << name;
    }
    for (const auto& [prefix, dims] : expected.quantized) {
      if (c.quant == QuantMode::Q4) {
        // The catalog works the logical size back out of the packed shapes, so a wrong word count
        // or a wrong number of groups shows up here as a wrong in_dim or as an error.
        const auto q4 = catalog->q4_tensor(prefix, c.group);
        ASSERT_TRUE(q4) << c.label << ": " << prefix << ": " << q4.error();
        EXPECT_EQ(q4->out_dim, static_cast<std::uint64_t>(dims.first)) << prefix;
        EXPECT_EQ(q4->in_dim, static_cast<std::uint64_t>(dims.second)) << prefix;
        EXPECT_EQ(q4->weight.file_range.first % 4, 0u) << prefix;
      } else {
        const auto mx = catalog->mxfp8_tensor(prefix, 32, 8);
        ASSERT_TRUE(mx) << c.label << ": " << prefix << ": " << mx.error();
        EXPECT_EQ(mx->out_dim, static_cast<std::uint64_t>(dims.first)) << prefix;
        EXPECT_EQ(mx->in_dim, static_cast<std::uint64_t>(dims.second)) << prefix;
        EXPECT_FALSE(catalog->tensor(prefix + ".biases")) << prefix;
      }
    }
    // The data area is exactly the tensors, back to back.
    std::uint64_t total = 0;
    // Unused bytes between tensors or after the last one would make the file longer than this sum.
    // The start of the data area is checked separately for a multiple of 8, so a tensor aligned
    // within that area is aligned in the file as well.
    for (const auto& t : catalog->tensors) total += t.byte_len();
    EXPECT_EQ(catalog->data_start + total, catalog->file_len) << c.label;
    EXPECT_EQ(catalog->data_start % 8, 0u) << c.label;
  }
}

TEST_F(TestModelTest, ConfigurationAndTokenizerReadBack) {
  struct Case {
    const char* label;
    TestModelOptions options;
    std::uint64_t group;
    const char* mode;
  };
  // The two cases between them cover both configuration file names and both quantisation modes.
  // Neither sets group_size, so the 64 and 32 expected below are the defaults of each form
  // reaching the written configuration.
  TestModelOptions q4;
  q4.delay_ms = 960;
  q4.config_file = "params.json";
  TestModelOptions mx;
  mx.quant = QuantMode::Mxfp8;
  // Ranks other than the defaults 2 and 32 show that the tokenizer file carries the chosen ranks,
  // which a reader or writer with built-in numbers would miss.
  mx.eos_rank = 5;
  mx.pad_rank = 6;
  const std::vector<Case> cases = {{"q4 params", q4, 64, "affine"}, {"mxfp8 config", mx, 32, "mxfp8"}};
  for (const auto& c : cases) {
    const fs::path dir = dir_ / c.label;
    ASSERT_TRUE(write_test_model(dir, c.options)) << c.label;
    const auto summary = voxparly::config::read_model_config_summary(dir / c.options.config_file);
    ASSERT_TRUE(summary) << c.label << ": " << summary.error().message();
    EXPECT_EQ(summary->dim, 64u);
    EXPECT_EQ(summary->n_layers, 2u);
    EXPECT_EQ(summary->n_heads, 4u);
    EXPECT_EQ(summary->n_kv_heads, 2u);
    EXPECT_EQ(summary->head_dim, 16u);
    EXPECT_EQ(summary->hidden_dim, 128u);
    EXPECT_EQ(summary->vocab_size, 384u);
    EXPECT_EQ(summary->mel_bins, 128u);
    EXPECT_EQ(summary->downsample_factor, 4u);
    // A token stands for 80 ms of audio: the first case's 960 ms must read back as 12 tokens, the
    // second's default 480 ms as 6.
    EXPECT_EQ(summary->default_delay_tokens, c.options.delay_ms / 80);
    EXPECT_EQ(summary->quantization_group_size, c.group);
    EXPECT_EQ(summary->quantization_mode, std::string(c.mode));
    EXPECT_EQ(summary->source_file, c.options.config_file);

    const auto prompt = voxparly::config::load_tekken_prompt_info(dir / "tekken.json");
    ASSERT_TRUE(prompt) << c.label << ": " << prompt.error().message();
    EXPECT_EQ(prompt->bos_id, 1u);
    EXPECT_EQ(prompt->streaming_pad_id, c.options.pad_rank);
    EXPECT_EQ(prompt->transcription_delay_ms(), static_cast<float>(c.options.delay_ms));
    EXPECT_EQ(prompt->streaming_n_left_pad_tokens(), 32u);

    const auto tokenizer = voxparly::TekkenTokenizer::from_file(dir / "tekken.json");
    ASSERT_TRUE(tokenizer) << tokenizer.error().chain();
    EXPECT_EQ(tokenizer->vocab_size(), 384u);
    // The id of a special token is its rank, so the rank given in the options can be compared
    // directly.
    EXPECT_EQ(tokenizer->control_token_id("</s>"), c.options.eos_rank);
  }
}

// Reads a quantised matrix back and dequantises it to rows of floats.
std::vector<std::vector<float>> read_matrix(const parly_mlx::SafetensorsCatalog& catalog, const std::string& prefix,
                                            QuantMode quant, std::uint64_t group) {
  std::ifstream file(catalog.path, std::ios::binary);
  // Offsets in file_range count from the start of the file, not from the data area, so they can be
  // passed to seekg as they are.
  auto read = [&](const parly_mlx::SafetensorsTensorInfo& t) {
    std::vector<char> bytes(t.byte_len());
    file.seekg(static_cast<std::streamoff>(t.file_range.first));
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  };
  std::vector<std::vector<float>> rows;
  if (quant == QuantMode::Q4) {
    const auto q4 = catalog.q4_tensor(prefix, group);
    const auto w = read(q4->weight), s = read(q4->scales), b = read(q4->biases);
    // A 32-bit word holds eight 4-bit codes, and each group of columns has one scale and one bias.
    // A 64-column row is therefore 8 words, with one group at group size 64 and two at 32.
    const std::size_t words = q4->in_dim / 8, groups = q4->in_dim / group;
    for (std::size_t r = 0; r < q4->out_dim; ++r) {
      std::vector<std::uint32_t> packed(words);
      std::memcpy(packed.data(), w.data() + r * words * 4, words * 4);
      std::vector<float> scales(groups), biases(groups);
      for (std::size_t g = 0; g < groups; ++g) {
        // Scales and biases are read as 2-byte bfloat16, so this helper fits models written with
        // scale_dtype left at BF16, as the tests here do. Copying with memcpy avoids reading the
        // char buffer through a pointer of another type.
        std::uint16_t sb, bb;
        std::memcpy(&sb, s.data() + (r * groups + g) * 2, 2);
        std::memcpy(&bb, b.data() + (r * groups + g) * 2, 2);
        scales[g] = f32_from_bf16(sb);
        biases[g] = f32_from_bf16(bb);
      }
      std::vector<float> row(q4->in_dim);
      for (std::size_t k = 0; k < row.size(); ++k) {
        row[k] = dequantize_q4_affine(packed, scales, biases, group, k);
      }
      rows.push_back(std::move(row));
    }
  } else {
    const auto mx = catalog.mxfp8_tensor(prefix, 32, 8);
    const auto w = read(mx->weight), s = read(mx->scales);
    // MXFP8 packs four 8-bit codes into a word and has a one-byte scale for each 32 columns: 64
    // columns take 16 words and 2 scales.
    const std::size_t words = mx->in_dim / 4, groups = mx->in_dim / 32;
    for (std::size_t r = 0; r < mx->out_dim; ++r) {
      std::vector<std::uint32_t> packed(words);
      std::memcpy(packed.data(), w.data() + r * words * 4, words * 4);
      // The copy turns the file's char values into unsigned bytes, so a scale byte above 127 does
      // not arrive as a negative number.
      std::vector<std::uint8_t> scales(s.begin() + static_cast<std::ptrdiff_t>(r * groups),
                                       s.begin() + static_cast<std::ptrdiff_t>((r + 1) * groups));
      std::vector<float> row(mx->in_dim);
      for (std::size_t k = 0; k < row.size(); ++k) row[k] = dequantize_mxfp8(packed, scales, k);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Checks the property that echo models rest on directly on the stored embedding, without running a
// decoder. If EchoDecoderRepeatsItsInput fails while this passes, the cause lies in the layers or
// the adapter rather than in the embedding rows.
TEST_F(TestModelTest, EchoEmbeddingScoresEveryTokenHighestAgainstItself) {
  for (const QuantMode quant : {QuantMode::Q4, QuantMode::Mxfp8}) {
    TestModelOptions options;
    options.weights = WeightsMode::Echo;
    options.quant = quant;
    options.seed = 7;
    const fs::path dir = dir_ / (quant == QuantMode::Q4 ? "q4" : "mxfp8");
    ASSERT_TRUE(write_test_model(dir, options));
    const auto catalog = parly_mlx::SafetensorsCatalog::load(dir / "consolidated.safetensors");
    ASSERT_TRUE(catalog);
    const auto e = read_matrix(*catalog, "decoder.tok_embeddings", quant, test_model_group_size(options));
    ASSERT_EQ(e.size(), 384u);
    // The tied head scores the normed input row against every embedding: each row must win
    // against all others by a clear margin, after quantisation.
    for (std::size_t i = 0; i < e.size(); ++i) {
      // Raw dot products are enough here: dividing a row by its root mean square multiplies its
      // scores against all tokens by the same positive factor, which leaves their order unchanged.
      float self = 0.0f, best_other = -1e30f;
      for (std::size_t j = 0; j < e.size(); ++j) {
        float dot = 0.0f;
        for (std::size_t k = 0; k < e[i].size(); ++k) dot += e[i][k] * e[j][k];
        if (j == i)
          self = dot;
        else
          best_other = std::max(best_other, dot);
      }
      // With entries of size one in 64 columns a row scores 64 against itself, so no other row may
      // reach about 42.7. The gap is what absorbs the small changes that audio rows and decoder
      // layers add to the embedding.
      ASSERT_GT(self, best_other * 1.5f) << "token " << i;
    }
    // The residual writers are small next to the unit-sized embedding entries.
    const auto wo = read_matrix(*catalog, "decoder.layers.0.attention.wo", quant, test_model_group_size(options));
    float largest = 0.0f;
    for (const auto& row : wo)
      for (float v : row) largest = std::max(largest, std::fabs(v));
    EXPECT_LT(largest, 0.01f);
  }
}

// A plain plain-tensor read (bf16 or f32) into floats.
std::vector<float> read_plain(const parly_mlx::SafetensorsCatalog& catalog, const std::string& name) {
  const auto info = catalog.tensor(name);
  EXPECT_TRUE(info) << name;
  std::ifstream file(catalog.path, std::ios::binary);
  std::vector<char> bytes(info->byte_len());
  file.seekg(static_cast<std::streamoff>(info->file_range.first));
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::vector<float> out;
  if (info->dtype == "BF16") {
    // Each bfloat16 value takes two bytes and is widened one at a time; float32 data needs no
    // conversion and is copied whole.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      std::uint16_t b;
      std::memcpy(&b, bytes.data() + i, 2);
      out.push_back(f32_from_bf16(b));
    }
  } else {
    out.resize(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), bytes.size());
  }
  return out;
}

using Rows = std::vector<std::vector<float>>;

// x W^T for a matrix stored as rows (out x in).
std::vector<float> project(const std::vector<float>& x, const Rows& w) {
  // The result has one entry per matrix row, the dot product of x with that row, so x must be as
  // long as a row. Given the embedding as the matrix, it yields one score per token. Summing in
  // double keeps rounding error out of the reference.
  std::vector<float> y(w.size(), 0.0f);
  for (std::size_t o = 0; o < w.size(); ++o) {
    double acc = 0.0;
    for (std::size_t k = 0; k < x.size(); ++k) acc += static_cast<double>(x[k]) * w[o][k];
    y[o] = static_cast<float>(acc);
  }
  return y;
}

// Scales by the root mean square without subtracting a mean, then applies the learned weight per
// entry. For {3, 4} the mean square is 12.5, so with weights of one the result is about {0.85,
// 1.13}. The 1e-5 under the root keeps a row of zeros from dividing by zero.
std::vector<float> rms_norm(const std::vector<float>& x, const std::vector<float>& w) {
  double sq = 0.0;
  for (float v : x) sq += static_cast<double>(v) * v;
  const float inv = static_cast<float>(1.0 / std::sqrt(sq / static_cast<double>(x.size()) + 1e-5));
  std::vector<float> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * w[i];
  return y;
}

// Greedy ids of a plain float re-implementation of the text decoder (full causal attention over
// the rows, rotary positions, time-conditioned feed-forward norm, tied head), fed with the given
// tokens plus one audio row each from the model's own adapter.
std::vector<int> reference_greedy(const parly_mlx::SafetensorsCatalog& catalog, QuantMode quant, std::uint32_t group,
                                  const std::vector<int>& tokens, float t) {
  // The dimensions are fixed to the Tiny preset, so the catalog passed in must come from a model
  // of that size.
  const TestModelDims d = test_model_dims(DimsPreset::Tiny);
  const Rows e = read_matrix(catalog, "decoder.tok_embeddings", quant, group);
  const Rows a0 = read_matrix(catalog, "encoder.audio_language_projection_0", quant, group);
  const Rows a2 = read_matrix(catalog, "encoder.audio_language_projection_2", quant, group);
  const std::size_t n = tokens.size();
  const auto dim = static_cast<std::size_t>(d.dim);
  // One row per position, all carried through the layers together. The given tokens are fed at
  // each position, not the predicted ids, so one wrong prediction does not disturb the next.
  Rows x(n);
  for (std::size_t r = 0; r < n; ++r) {
    // A stacked row of unit-scale normalised encoder frames through the adapter.
    std::vector<float> stacked(a0[0].size());
    // Sine values of amplitude 1.4 have a root mean square of about 1, like a normalised frame.
    // The shift by 11 * r gives each position different audio while keeping the run repeatable.
    for (std::size_t k = 0; k < stacked.size(); ++k)
      stacked[k] = std::sin(0.37f * static_cast<float>(k + 11 * r)) * 1.4f;
    auto h = project(stacked, a0);
    // The exact GELU, x * Phi(x), written with erf; the constant is 1 / sqrt(2).
    for (float& v : h) v = 0.5f * v * (1.0f + std::erf(v * 0.70710677f));
    const auto audio = project(h, a2);
    x[r] = e[static_cast<std::size_t>(tokens[r])];
    for (std::size_t k = 0; k < dim; ++k) x[r][k] += audio[k];
  }
  const auto hd = static_cast<std::size_t>(d.head_dim);
  const auto nh = static_cast<std::size_t>(d.n_heads);
  const auto nkv = static_cast<std::size_t>(d.n_kv_heads);
  for (int l = 0; l < d.n_layers; ++l) {
    const std::string p = "decoder.layers." + std::to_string(l);
    const auto attn_norm = read_plain(catalog, p + ".attention_norm.weight");
    const Rows wq = read_matrix(catalog, p + ".attention.wq", quant, group);
    const Rows wk = read_matrix(catalog, p + ".attention.wk", quant, group);
    const Rows wv = read_matrix(catalog, p + ".attention.wv", quant, group);
    const Rows wo = read_matrix(catalog, p + ".attention.wo", quant, group);
    // Queries, keys and values of all rows are computed before any row of x is updated. The update
    // loop below can then write x[r] in place without later rows seeing keys or values from a
    // changed input.
    Rows q(n), k(n), v(n);
    for (std::size_t r = 0; r < n; ++r) {
      const auto xn = rms_norm(x[r], attn_norm);
      q[r] = project(xn, wq);
      k[r] = project(xn, wk);
      v[r] = project(xn, wv);
      // Queries and keys are rotated by position, values are not. Stepping in blocks of the head
      // size covers both lengths, 64 for q[r] and 32 for k[r].
      for (auto* m : {&q[r], &k[r]}) {
        for (std::size_t base = 0; base < m->size(); base += hd) {
          for (std::size_t j = 0; j < hd / 2; ++j) {
            // Each adjacent pair of entries turns by its own angle, which grows with the position
            // and shrinks with j. Row 0 is not rotated, and the first pair of row r turns by r
            // radians whatever rope_theta is.
            const double angle = static_cast<double>(r) *
                                 std::pow(d.rope_theta, -2.0 * static_cast<double>(j) / static_cast<double>(hd));
            const float c = static_cast<float>(std::cos(angle)), s = static_cast<float>(std::sin(angle));
            const float a = (*m)[base + 2 * j], b = (*m)[base + 2 * j + 1];
            (*m)[base + 2 * j] = a * c - b * s;
            (*m)[base + 2 * j + 1] = a * s + b * c;
          }
        }
      }
    }
    for (std::size_t r = 0; r < n; ++r) {
      std::vector<float> out(nh * hd, 0.0f);
      for (std::size_t h = 0; h < nh; ++h) {
        // Neighbouring query heads share a key/value head: with 4 and 2, heads 0 and 1 use
        // key/value head 0, heads 2 and 3 use head 1. This needs n_heads to be a multiple of
        // n_kv_heads.
        const std::size_t kvh = h / (nh / nkv);
        // Row r has r + 1 weights, for itself and the rows before it. That length is the causal
        // mask, so no separate one is applied.
        std::vector<double> w(r + 1);
        double top = -1e300;
        for (std::size_t s = 0; s <= r; ++s) {
          double dot = 0.0;
          for (std::size_t i = 0; i < hd; ++i) dot += static_cast<double>(q[r][h * hd + i]) * k[s][kvh * hd + i];
          w[s] = dot / std::sqrt(static_cast<double>(hd));
          top = std::max(top, w[s]);
        }
        double total = 0.0;
        // Stores each exponential back into w while summing. Subtracting the largest score first
        // makes the largest term exactly 1, so nothing overflows and total is never zero.
        for (auto& ws : w) total += (ws = std::exp(ws - top));
        for (std::size_t s = 0; s <= r; ++s) {
          for (std::size_t i = 0; i < hd; ++i) out[h * hd + i] += static_cast<float>(w[s] / total) * v[s][kvh * hd + i];
        }
      }
      const auto o = project(out, wo);
      for (std::size_t i = 0; i < dim; ++i) x[r][i] += o[i];
    }
    // Time conditioning: 1 + up(gelu(down(sinusoid(t)))).
    const auto down = read_plain(catalog, p + ".ada_rms_norm_t_cond.ada_down.weight");
    const auto up = read_plain(catalog, p + ".ada_rms_norm_t_cond.ada_up.weight");
    const auto c = static_cast<std::size_t>(d.ada_dim);
    // The sinusoid holds cosines in its first half and sines in the second, over 32 frequencies
    // that fall from 1 towards 1/10000 when dim is 64.
    std::vector<float> sinus(dim, 0.0f);
    for (std::size_t j = 0; j < dim / 2; ++j) {
      const float freq = std::pow(10000.0f, -static_cast<float>(j) / static_cast<float>(dim / 2));
      sinus[j] = std::cos(freq * t);
      sinus[dim / 2 + j] = std::sin(freq * t);
    }
    // m starts at one, so a conditioning output of zero leaves the normalised row unchanged. It
    // depends on the layer and on t but not on the position, so it is worked out once and reused
    // for each row.
    std::vector<float> u(c, 0.0f), m(dim, 1.0f);
    for (std::size_t i = 0; i < c; ++i) {
      for (std::size_t k2 = 0; k2 < dim; ++k2) u[i] += down[i * dim + k2] * sinus[k2];
      u[i] = 0.5f * u[i] * (1.0f + std::erf(u[i] * 0.70710677f));
    }
    for (std::size_t k2 = 0; k2 < dim; ++k2) {
      for (std::size_t i = 0; i < c; ++i) m[k2] += up[k2 * c + i] * u[i];
    }
    const auto ffn_norm = read_plain(catalog, p + ".ffn_norm.weight");
    const Rows w1 = read_matrix(catalog, p + ".feed_forward_w1", quant, group);
    const Rows w3 = read_matrix(catalog, p + ".feed_forward_w3", quant, group);
    const Rows w2 = read_matrix(catalog, p + ".feed_forward_w2", quant, group);
    // Runs after attention has been added to x, so the feed-forward part sees the updated row. The
    // conditioning factor goes between the norm and the projections.
    for (std::size_t r = 0; r < n; ++r) {
      auto f = rms_norm(x[r], ffn_norm);
      for (std::size_t i = 0; i < dim; ++i) f[i] *= m[i];
      auto gate = project(f, w1);
      const auto upv = project(f, w3);
      // A gated feed-forward: SiLU of the w1 branch, x / (1 + e^-x), times the w3 branch, entry by
      // entry. Both branches must have the same width, 128 here.
      for (std::size_t i = 0; i < gate.size(); ++i) gate[i] = gate[i] / (1.0f + std::exp(-gate[i])) * upv[i];
      const auto down_out = project(gate, w2);
      for (std::size_t i = 0; i < dim; ++i) x[r][i] += down_out[i];
    }
  }
  const auto final_norm = read_plain(catalog, "decoder.norm.weight");
  std::vector<int> ids;
  for (std::size_t r = 0; r < n; ++r) {
    // The embedding rows are reused as the output matrix, so the position of a score is the token
    // id. On a tie max_element returns the first, which is the lower id.
    const auto logits = project(rms_norm(x[r], final_norm), e);
    ids.push_back(static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
  }
  return ids;
}

TEST_F(TestModelTest, EchoDecoderRepeatsItsInput) {
  // The prompt (BOS, pads), control tokens, byte and word tokens, the last vocabulary id.
  const std::vector<int> tokens = {1, 32, 32, 32, 2, 40, 41, 140, 295, 300, 383, 32, 200, 200, 7};
  for (const QuantMode quant : {QuantMode::Q4, QuantMode::Mxfp8}) {
    TestModelOptions options;
    options.weights = WeightsMode::Echo;
    options.quant = quant;
    const fs::path dir = dir_ / (quant == QuantMode::Q4 ? "q4" : "mxfp8");
    ASSERT_TRUE(write_test_model(dir, options));
    const auto catalog = parly_mlx::SafetensorsCatalog::load(dir / "consolidated.safetensors");
    ASSERT_TRUE(catalog);
    EXPECT_EQ(reference_greedy(*catalog, quant, test_model_group_size(options), tokens, 6.0f), tokens);
  }
  // Random weights do not echo: the check above is not vacuous.
  TestModelOptions random;
  ASSERT_TRUE(write_test_model(dir_ / "random", random));
  const auto catalog = parly_mlx::SafetensorsCatalog::load(dir_ / "random" / "consolidated.safetensors");
  ASSERT_TRUE(catalog);
  EXPECT_NE(reference_greedy(*catalog, QuantMode::Q4, 64, tokens, 6.0f), tokens);
}

TEST_F(TestModelTest, RandomWeightsHaveFanInScale) {
  TestModelOptions options;
  options.seed = 3;
  ASSERT_TRUE(write_test_model(dir_, options));
  const auto catalog = parly_mlx::SafetensorsCatalog::load(dir_ / "consolidated.safetensors");
  ASSERT_TRUE(catalog);
  struct Case {
    const char* prefix;
    double fan_in;
  };
  // fan_in is the column count of each matrix: 128 for the feed-forward output, 64 for an encoder
  // query, 4 * 64 = 256 for the adapter's input. Three different values show that the scale
  // follows the width.
  for (const Case c :
       {Case{"decoder.layers.1.feed_forward_w2", 128.0}, Case{"encoder.transformer_layers.31.attention.wq", 64.0},
        Case{"encoder.audio_language_projection_0", 256.0}}) {
    const auto rows = read_matrix(*catalog, c.prefix, QuantMode::Q4, 64);
    double sum = 0.0, sq = 0.0, n = 0.0;
    for (const auto& row : rows) {
      for (float v : row) {
        ASSERT_TRUE(std::isfinite(v));
        sum += v;
        sq += static_cast<double>(v) * v;
        n += 1.0;
      }
    }
    const double mean = sum / n;
    const double sd = std::sqrt(sq / n - mean * mean);
    // Multiplying by sqrt(fan_in) brings each case to an expected value of 1; for 128 columns the
    // raw deviation is about 0.088. The tolerance has to cover both sampling and quantisation, as
    // the values are read back from the stored form.
    EXPECT_NEAR(sd * std::sqrt(c.fan_in), 1.0, 0.15) << c.prefix;
    EXPECT_NEAR(mean, 0.0, 0.2 / std::sqrt(c.fan_in)) << c.prefix;
  }
}

TEST_F(TestModelTest, SameSeedSameBytes) {
  auto bytes_of = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  TestModelOptions a;
  a.seed = 11;
  a.threads = 1;
  // b differs from a just in its thread count and c just in its seed, so a mismatch points to one
  // cause. The tokenizer file must not depend on the seed.
  TestModelOptions b = a;
  b.threads = 4;  // the split over threads must not matter
  TestModelOptions c = a;
  c.seed = 12;
  ASSERT_TRUE(write_test_model(dir_ / "a", a));
  ASSERT_TRUE(write_test_model(dir_ / "b", b));
  ASSERT_TRUE(write_test_model(dir_ / "c", c));
  const auto wa = bytes_of(dir_ / "a" / "consolidated.safetensors");
  EXPECT_EQ(wa, bytes_of(dir_ / "b" / "consolidated.safetensors"));
  EXPECT_NE(wa, bytes_of(dir_ / "c" / "consolidated.safetensors"));
  EXPECT_EQ(bytes_of(dir_ / "a" / "tekken.json"), bytes_of(dir_ / "c" / "tekken.json"));
}

TEST_F(TestModelTest, OptionsThatCannotWork) {
  struct Case {
    const char* label;
    TestModelOptions options;
  };
  // Starts from default options and changes just what a case names. The defaults matter to the
  // clashes: "eos on pad" works because pad_rank is 32, and "eos on bos" because "<s>" is fixed at
  // rank 1.
  auto with = [](auto edit) {
    TestModelOptions o;
    edit(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"group larger than a width", with([](auto& o) { o.group_size = 128; })},
      {"group not dividing", with([](auto& o) { o.group_size = 48; })},
      {"group zero", with([](auto& o) { o.group_size = 0; })},
      {"mxfp8 group 16", with([](auto& o) {
         o.quant = QuantMode::Mxfp8;
         o.group_size = 16;
       })},
      {"mxfp8 group 64", with([](auto& o) {
         o.quant = QuantMode::Mxfp8;
         o.group_size = 64;
       })},
      {"pad outside specials", with([](auto& o) { o.pad_rank = 40; })},
      {"eos on bos", with([](auto& o) { o.eos_rank = 1; })},
      {"eos on pad", with([](auto& o) { o.eos_rank = 32; })},
      {"other config name", with([](auto& o) { o.config_file = "model.json"; })},
  };
  for (const auto& c : cases) {
    const auto planned = plan_test_model_tensors(c.options);
    ASSERT_FALSE(planned) << c.label;
    EXPECT_EQ(planned.error().kind(), parly::common::ErrorKind::invalid_input) << c.label;
    // The cases share one folder, so a weights file left behind by any refused write would also
    // show in the cases after it.
    EXPECT_FALSE(write_test_model(dir_ / "x", c.options)) << c.label;
    EXPECT_FALSE(fs::exists(dir_ / "x" / "consolidated.safetensors")) << c.label;
  }
  // Without "</s>" its rank may be anything; the slot becomes an ordinary special token.
  TestModelOptions no_eos;
  no_eos.no_eos = true;
  // This is the rank refused above as "eos on pad"; without an end token there is nothing to
  // collide with the pad.
  no_eos.eos_rank = 32;
  EXPECT_TRUE(plan_test_model_tensors(no_eos));
}

TEST(TestModelArgsTest, CommandLine) {
  auto parse = [](std::vector<std::string_view> args) { return parse_test_model_args(args); };
  const auto full =
      parse({"out", "--seed", "9", "--quant", "mxfp8", "--weights", "echo", "--eos-rank", "3", "--pad-rank", "4",
             "--delay-ms", "160", "--dims", "wide", "--plain-dtype", "f32", "--config-file", "params.json"});
  ASSERT_TRUE(full) << full.error().chain();
  EXPECT_EQ(full->out_dir, "out");
  EXPECT_EQ(full->options.seed, 9u);
  EXPECT_EQ(full->options.quant, QuantMode::Mxfp8);
  // The parser leaves the group size unset instead of filling in a number, so the default is
  // chosen from the quantisation mode in one place, test_model_group_size.
  EXPECT_FALSE(full->options.group_size);
  EXPECT_EQ(test_model_group_size(full->options), 32u);  // the MXFP8 group when none is given
  EXPECT_EQ(full->options.weights, WeightsMode::Echo);
  EXPECT_EQ(full->options.eos_rank, 3u);
  EXPECT_EQ(full->options.pad_rank, 4u);
  EXPECT_EQ(full->options.delay_ms, 160u);
  EXPECT_EQ(full->options.dims, DimsPreset::Wide);
  EXPECT_EQ(full->options.plain_dtype, StoredFloat::F32);
  EXPECT_EQ(full->options.config_file, "params.json");

  const auto defaults = parse({"dir", "--no-eos", "--group-size", "32"});
  ASSERT_TRUE(defaults) << defaults.error().chain();
  EXPECT_TRUE(defaults->options.no_eos);
  EXPECT_EQ(defaults->options.quant, QuantMode::Q4);
  EXPECT_EQ(test_model_group_size(defaults->options), 32u);
  EXPECT_EQ(defaults->options.dims, DimsPreset::Tiny);

  // Covers a missing folder, values outside the known names, a seed that is no number, an unknown
  // flag, and help. Each ends with the usage text, so help needs no separate path through the
  // parser.
  for (const auto& bad : std::vector<std::vector<std::string_view>>{{},
                                                                    {"out", "--quant", "q8"},
                                                                    {"out", "--dims", "huge"},
                                                                    {"out", "--seed", "x"},
                                                                    {"out", "--bogus"},
                                                                    {"--help"}}) {
    const auto refused = parse(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), parly::common::ErrorKind::invalid_input);
    EXPECT_TRUE(refused.error().message().ends_with(test_model_usage())) << refused.error().message();
  }
}

TEST(TestModelVocabTest, BytesThenPiecesThenWords) {
  const auto vocab = test_model_vocab(344);
  ASSERT_EQ(vocab.size(), 344u);
  // The string is built with an explicit length, so token 0 is one NUL byte and not an empty
  // string.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(vocab[b], std::string(1, static_cast<char>(b)));
  // A set drops duplicates, so equal sizes prove that no byte string belongs to two ranks.
  EXPECT_EQ(std::set<std::string>(vocab.begin(), vocab.end()).size(), vocab.size());
  // Multi-byte characters whole and in pieces are part of it.
  for (const char* piece : {"é", "日本語", "😀", "\xF0\x9F\x98"}) {
    EXPECT_NE(std::find(vocab.begin(), vocab.end(), piece), vocab.end()) << piece;
  }
  // A count far beyond the bytes and pieces must still be filled exactly, which rests on the
  // filler words not running out.
  EXPECT_EQ(test_model_vocab(131072 - 1000).size(), 130072u);
}

}  // namespace
}  // namespace parly_tools
