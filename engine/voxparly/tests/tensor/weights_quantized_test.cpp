// Quantised weight handles over generated tiny models in both stored forms: they load with the
// model's widths, a projection equals dequantising then multiplying, a lookup returns the table's
// rows, the device-token lookup adds the audio row only when the audio has it, and the caches hand
// out the same data until the next weight load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mlx/c/mlx.h"
#include "runtime_test_support.h"

namespace voxparly::runtime_tests {
namespace {

using parly_mlx::DType;
using parly_tools::QuantMode;

// Failures here are recorded with EXPECT and give an empty vector, because gtest's ASSERT macros
// need a function that returns void. The contiguous step comes before the copy so that the values
// arrive in row-major order, which the index arithmetic of the tests relies on.
std::vector<float> read_f32(const Array& a, const Stream& stream) {
  auto f = a.astype(DType::Float32, stream);
  EXPECT_TRUE(f.has_value());
  if (!f) return {};
  auto c = f->contiguous(false, stream);
  EXPECT_TRUE(c.has_value());
  if (!c) return {};
  auto v = c->to_vec_f32();
  EXPECT_TRUE(v.has_value());
  return v.value_or(std::vector<float>{});
}

// The whole matrix of a projection weight as float32 [out_dim, in_dim], through MLX's own
// dequantisation of the stored form.
std::vector<float> dequantized(const RuntimeQuantizedLinearWeight& w, const Stream& stream) {
  mlx_array out = mlx_array_new();
  // An empty handle that stands for "no biases" in the call below; only the affine form has biases
  // to pass.
  mlx_array none = mlx_array_new();
  const bool q4 = w.kind() == QuantizedWeightKind::Q4Affine;
  // Group size and bits come from the handle, so the reference follows whatever layout the weight
  // was stored with. Asking for float32 keeps the result independent of the type of the scales.
  const int status = mlx_dequantize(&out, w.weight().raw(), w.scales().raw(), q4 ? w.biases()->raw() : none,
                                    mlx_optional_int{w.group_size(), true}, mlx_optional_int{w.bits(), true},
                                    q4 ? "affine" : "mxfp8", mlx_optional_dtype{MLX_FLOAT32, true}, stream.raw());
  EXPECT_EQ(status, 0);
  Array matrix = Array::from_raw(out);
  return status == 0 ? read_f32(matrix, stream) : std::vector<float>{};
}

Array random_rows(int32_t rows, int32_t cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  // The cast comes before the product, so the size is computed in size_t and not in 32-bit int.
  std::vector<float> values(static_cast<std::size_t>(rows) * cols);
  for (auto& v : values) v = dist(rng);
  const int32_t shape[] = {rows, cols};
  return std::move(*Array::from_f32_slice(values, shape));
}

// MLX arrays are lazy and have no buffer before evaluation, hence the eval. The pointer serves
// only as the identity of the buffer and is never read through, so the element type in the
// accessor's name does not matter.
const void* data_address(const Array& a) {
  EXPECT_EQ(mlx_array_eval(a.raw()), 0);
  return mlx_array_data_uint32(a.raw());
}

struct QuantCase {
  // Becomes the suffix of the generated test name, so it must be unique within a suite and hold
  // only letters, digits and underscores.
  const char* name;
  QuantMode quant;
  // The kind the handles must report for this quant mode. The two are paired by hand in the suites
  // below.
  QuantizedWeightKind kind;
  // Off reads the loaded array map; Auto maps the generated file, which is already aligned.
  switches::MmapWeightsMode mapping;
};

class QuantizedWeightsTest : public ::testing::TestWithParam<QuantCase> {
 protected:
  void SetUp() override {
    model = write_tiny_model(dir.path(), GetParam().quant);
    runtime = runtime_for(model);
    dims = parly_tools::test_model_dims(parly_tools::DimsPreset::Tiny);
  }

  // Member order matters. The switches are constructed before SetUp builds the runtime, and
  // members are destroyed in reverse, so the runtime goes before the directory that holds its
  // weight file and before the switches.
  ReturningMlxErrors errors;
  switches::ScopedEngineSwitches mapping{switches_with(GetParam().mapping)};
  ScratchDir dir;
  TinyModel model;
  std::unique_ptr<TestRuntime> runtime;
  parly_tools::TestModelDims dims;
  Stream stream = Stream::default_cpu();
};

TEST_P(QuantizedWeightsTest, LoadsWithTheModelWidths) {
  ASSERT_TRUE(runtime->load().has_value());
  // Without this check a mapped case that fell back to the array map would still pass, and the
  // mapped source would go untested.
  EXPECT_EQ(runtime->mmap_weights_loaded(), GetParam().mapping == switches::MmapWeightsMode::Auto);
  struct Expect {
    std::string prefix;
    int64_t in_dim;
    int64_t out_dim;
  };
  // Widths are logical element counts, not those of the packed storage. The wk row uses n_kv_heads
  // where wq uses n_heads, and w2 runs from ffn back to dim, the reverse of w1. The embedding
  // table loads as a linear weight too: dim in, vocab_size out.
  const std::vector<Expect> expected = {
      {"decoder.layers.0.attention.wq", dims.dim, dims.n_heads * dims.head_dim},
      {"decoder.layers.1.attention.wk", dims.dim, dims.n_kv_heads * dims.head_dim},
      {"decoder.layers.0.feed_forward_w1", dims.dim, dims.ffn},
      {"decoder.layers.0.feed_forward_w2", dims.ffn, dims.dim},
      {"decoder.tok_embeddings", dims.dim, dims.vocab_size},
  };
  for (const auto& e : expected) {
    auto w = runtime->load_quantized_linear(e.prefix);
    ASSERT_TRUE(w.has_value()) << e.prefix << ": " << w.error().message();
    EXPECT_EQ(w->kind(), GetParam().kind) << e.prefix;
    EXPECT_EQ(w->in_dim, e.in_dim) << e.prefix;
    EXPECT_EQ(w->out_dim, e.out_dim) << e.prefix;
    EXPECT_EQ(w->biases() != nullptr, GetParam().kind == QuantizedWeightKind::Q4Affine);
  }
  auto embedding = runtime->load_quantized_embedding();
  ASSERT_TRUE(embedding.has_value()) << embedding.error().message();
  EXPECT_EQ(embedding->vocab_size, dims.vocab_size);
  EXPECT_EQ(embedding->dim, dims.dim);
  EXPECT_EQ(embedding->kind(), GetParam().kind);
}

// The reference is a plain double-precision product over the dequantised matrix, so it shares no
// multiplication code with project.
TEST_P(QuantizedWeightsTest, ProjectEqualsDequantiseThenMultiply) {
  for (const char* prefix :
       {"decoder.layers.0.attention.wq", "decoder.layers.0.feed_forward_w2", "decoder.tok_embeddings"}) {
    auto w = runtime->load_quantized_linear(prefix);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    const Array x = random_rows(3, w->in_dim, 11);
    auto projected = w->project(x, stream);
    ASSERT_TRUE(projected.has_value()) << projected.error().message();
    EXPECT_EQ(projected->shape(), (std::vector<int32_t>{3, w->out_dim}));
    const std::vector<float> got = read_f32(*projected, stream);
    const std::vector<float> matrix = dequantized(*w, stream);
    const std::vector<float> xs = read_f32(x, stream);
    // Also stops the test before the loops index an empty vector left by a failed read.
    ASSERT_EQ(matrix.size(), static_cast<std::size_t>(w->in_dim) * w->out_dim);
    for (int r = 0; r < 3; ++r) {
      for (int o = 0; o < w->out_dim; ++o) {
        double want = 0.0;
        // The tolerance follows the sum of the absolute terms, not the result, because terms can
        // cancel. Terms 3 and -3 give want 0 and scale 6, so the allowed error is 6e-5 + 1e-6; a
        // bound relative to want would leave only the small constant.
        double scale = 0.0;
        for (int i = 0; i < w->in_dim; ++i) {
          const double term =
              static_cast<double>(xs[r * w->in_dim + i]) * matrix[static_cast<std::size_t>(o) * w->in_dim + i];
          want += term;
          scale += std::fabs(term);
        }
        ASSERT_NEAR(got[r * w->out_dim + o], want, 1e-5 * scale + 1e-6) << prefix << " row " << r << " column " << o;
      }
    }
  }
}

// Exact equality is right here, unlike in the projection test: a lookup only dequantises stored
// values and adds nothing up, so there is no rounding that depends on summation order.
TEST_P(QuantizedWeightsTest, LookupReturnsTheTableRows) {
  auto table = runtime->load_quantized_linear("decoder.tok_embeddings");
  ASSERT_TRUE(table.has_value());
  const std::vector<float> matrix = dequantized(*table, stream);
  auto embedding = runtime->load_quantized_embedding();
  ASSERT_TRUE(embedding.has_value());
  // The first and last valid ids and a repeated one. Three distinct ids must give four rows in the
  // order asked, so a lookup that sorted or merged duplicates would fail.
  const std::vector<int32_t> ids = {0, 5, static_cast<int32_t>(dims.vocab_size - 1), 5};
  auto rows = embedding->lookup(ids, stream);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->shape(), (std::vector<int32_t>{4, embedding->dim}));
  EXPECT_EQ(rows->dtype().value(), DType::Float32);
  const std::vector<float> got = read_f32(*rows, stream);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (int c = 0; c < embedding->dim; ++c) {
      ASSERT_EQ(got[i * embedding->dim + c], matrix[static_cast<std::size_t>(ids[i]) * embedding->dim + c])
          << "id " << ids[i] << " column " << c;
    }
  }
}

TEST_P(QuantizedWeightsTest, LookupRefusesTheFirstIdOutsideTheVocabulary) {
  auto embedding = runtime->load_quantized_embedding();
  ASSERT_TRUE(embedding.has_value());
  const int32_t vocab = embedding->vocab_size;
  struct Case {
    std::vector<int32_t> ids;
    std::string message;
  };
  // The first bad id in list order is the one reported. In the first case 5 is valid, vocab is one
  // past the last id and is named, and the -1 after it is not; in the second, -1 comes first and
  // wins.
  const std::vector<Case> cases = {
      {{5, vocab, -1}, "token id out of range: " + std::to_string(vocab)},
      {{-1, vocab}, "token id out of range: -1"},
      {{vocab + 100}, "token id out of range: " + std::to_string(vocab + 100)},
  };
  for (const auto& c : cases) {
    auto rows = embedding->lookup(c.ids, stream);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().message(), c.message);
  }
}

TEST_P(QuantizedWeightsTest, DeviceTokenLookupAddsTheAudioRowOnlyWhenPresent) {
  auto embedding = runtime->load_quantized_embedding();
  ASSERT_TRUE(embedding.has_value());
  const int32_t token_id = 7;
  auto plain = embedding->lookup(std::vector<int32_t>{token_id}, stream);
  ASSERT_TRUE(plain.has_value());
  const std::vector<float> plain_row = read_f32(*plain, stream);
  // Three rows, so 2 is the last audio row and 3 the first one missing.
  const Array audio = random_rows(3, embedding->dim, 5);
  const std::vector<float> audio_values = read_f32(audio, stream);
  const int32_t token_shape[] = {1};
  const int32_t token_values[] = {token_id};
  const Array token = std::move(*Array::from_i32_slice(token_values, token_shape));

  struct Case {
    uint64_t row;
    bool adds_audio;
  };
  // A row past the end is not an error: the call must still succeed and return the plain token
  // embedding, both just past the end and far beyond it.
  for (const Case c : {Case{0, true}, Case{2, true}, Case{3, false}, Case{100, false}}) {
    auto row = embedding->lookup_gpu_token_with_audio_row(token, audio, c.row, stream);
    ASSERT_TRUE(row.has_value()) << "row " << c.row << ": " << row.error().message();
    EXPECT_EQ(row->shape(), (std::vector<int32_t>{1, embedding->dim}));
    const std::vector<float> got = read_f32(*row, stream);
    for (int i = 0; i < embedding->dim; ++i) {
      // The audio value is indexed only when the row exists, so rows 3 and 100 never reach past
      // audio_values. Row 2 reads from offset 2 * dim.
      const float want = c.adds_audio ? plain_row[i] + audio_values[c.row * embedding->dim + i] : plain_row[i];
      ASSERT_FLOAT_EQ(got[i], want) << "row " << c.row << " column " << i;
    }
  }
}

// Handles made over a mapping must not outlive it, and this test keeps one across a reload: it
// runs on the array map only.
using QuantizedWeightCacheTest = QuantizedWeightsTest;

TEST_P(QuantizedWeightCacheTest, CacheHandsOutTheSameDataUntilTheNextLoad) {
  const std::string prefix = "decoder.layers.1.feed_forward_w3";
  auto first = runtime->load_quantized_linear(prefix);
  ASSERT_TRUE(first.has_value());
  auto embedding = runtime->load_quantized_embedding();
  ASSERT_TRUE(embedding.has_value());
  // The load built every matrix of the file, not only the one asked for.
  const std::size_t built = runtime->quantized_linear_cache_size();
  EXPECT_GT(built, 1u);
  EXPECT_EQ(runtime->quantized_embedding_cache_size(), 1u);

  auto second = runtime->load_quantized_linear(prefix);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(runtime->quantized_linear_cache_size(), built);
  // Equal addresses show that the second handle shares the cached buffers; equal values alone
  // could come from a second read of the file.
  EXPECT_EQ(data_address(second->weight()), data_address(first->weight()));
  EXPECT_EQ(data_address(second->scales()), data_address(first->scales()));

  ASSERT_TRUE(runtime->load().has_value());
  // Checked before anything is requested again, so the reload itself must have filled both caches.
  EXPECT_EQ(runtime->quantized_linear_cache_size(), built);
  EXPECT_EQ(runtime->quantized_embedding_cache_size(), 1u);

  auto rebuilt = runtime->load_quantized_linear(prefix);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(runtime->quantized_linear_cache_size(), built);
  // This comparison needs `first` to be alive still: while it holds its buffer, the allocator
  // cannot place the new one at the same address.
  EXPECT_NE(data_address(rebuilt->weight()), data_address(first->weight()));
  // The rebuilt entry reads the same file, so the values agree.
  EXPECT_EQ(dequantized(*rebuilt, stream), dequantized(*first, stream));
}

using switches::MmapWeightsMode;

INSTANTIATE_TEST_SUITE_P(
    BothFormsBothSources, QuantizedWeightsTest,
    ::testing::Values(QuantCase{"q4_array_map", QuantMode::Q4, QuantizedWeightKind::Q4Affine, MmapWeightsMode::Off},
                      QuantCase{"mxfp8_array_map", QuantMode::Mxfp8, QuantizedWeightKind::Mxfp8, MmapWeightsMode::Off},
                      QuantCase{"q4_mapped", QuantMode::Q4, QuantizedWeightKind::Q4Affine, MmapWeightsMode::Auto},
                      QuantCase{"mxfp8_mapped", QuantMode::Mxfp8, QuantizedWeightKind::Mxfp8, MmapWeightsMode::Auto}),
    [](const auto& info) { return std::string(info.param.name); });

// The alias shares the fixture class, but gtest keys suites by the name given to TEST_P. The cache
// test therefore runs for these two cases only and not for the mapped ones above.
INSTANTIATE_TEST_SUITE_P(
    BothForms, QuantizedWeightCacheTest,
    ::testing::Values(QuantCase{"q4", QuantMode::Q4, QuantizedWeightKind::Q4Affine, MmapWeightsMode::Off},
                      QuantCase{"mxfp8", QuantMode::Mxfp8, QuantizedWeightKind::Mxfp8, MmapWeightsMode::Off}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voxparly::runtime_tests
