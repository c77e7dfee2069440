// Every refusal of the quantised weight loaders, each with the weight it names: unsupported
// quantisation settings, missing or surplus tensors, wrong shapes and element types, bias tensors
// of the wrong rank, and the parameter checks of the 4-bit matrix operations. Small hand-written
// files and hand-built maps show faults a generated model cannot have.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mlx/c/mlx.h"
#include "runtime_test_support.h"

namespace voxparly::runtime_tests {
namespace {

using parly_mlx::DType;
using parly_mlx::MlxError;
using parly_mlx::QuantizedMatrix;

// An array of zeros with the given MLX element type and shape.
Array zeros_of(mlx_dtype dtype, std::vector<int32_t> shape) {
  // The product starts at 1, so an empty shape counts one element, and a zero dimension makes the
  // count 0.
  std::size_t count = 1;
  for (const int32_t d : shape) count *= static_cast<std::size_t>(d);
  // A shape such as {0} needs no bytes, yet at least one is allocated so that data() still points
  // at real storage. Zero bytes read as the value 0 in the integer and float types used here, so
  // one buffer serves them all.
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(count * mlx_dtype_size(dtype), 1), 0);
  return Array::from_raw(mlx_array_new_data(bytes.data(), shape.data(), static_cast<int>(shape.size()), dtype));
}

// Unwraps the result without checking it, so the caller must pass as many values as the shape
// holds, such as eight for {2, 4}.
Array f32_array(std::vector<float> values, std::vector<int32_t> shape) {
  return std::move(*Array::from_f32_slice(values, shape));
}

// A failed insert is recorded with EXPECT rather than ASSERT, because ASSERT needs a function
// returning void; the map is returned either way and the test is still marked failed.
ArrayMap map_of(std::vector<std::pair<std::string, Array>> entries) {
  ArrayMap map = ArrayMap::new_empty();
  for (const auto& [name, array] : entries) {
    EXPECT_TRUE(map.insert(name, array).has_value());
  }
  return map;
}

// Converts to float32 first, so a result of another float type can be compared too, then asks for
// a row-major contiguous copy so that the values come out in index order. A failed final read
// gives an empty vector, which does not match the non-empty expectations of the callers.
std::vector<float> read_f32(const Array& a, const Stream& stream) {
  auto f = a.astype(DType::Float32, stream);
  auto c = f->contiguous(false, stream);
  return c->to_vec_f32().value_or(std::vector<float>{});
}

// Copies the floats in the byte order of the host. Safetensors data is little-endian, so this
// matches the file format on a little-endian machine.
std::vector<std::uint8_t> f32_bytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// ---- The runtime's loaders over small weights files ----

struct LoaderCase {
  // Becomes the suffix of the test name, so it must be unique in the table and use letters, digits
  // and underscores only.
  const char* name;
  std::vector<TensorBytes> tensors;
  config::ModelConfigSummary summary;
  std::string prefix;  // "" asks for the token embedding
  // Compared as the whole text, not as a part of it, so a change of wording in the loader must be
  // made here too.
  std::string message;
  std::size_t built_by_load = 0;  // the file's complete matrices, which the load keeps
};

// Each row pairs one file with one configuration and the exact refusal expected. A row that leaves
// out the last field expects no matrix to be kept by the load.
std::vector<LoaderCase> loader_cases() {
  // Builds a 4-bit matrix of two rows. One 32-bit word holds eight 4-bit values, so the weight
  // shape {2, 1} means 8 inputs per row; with group size 8 that is one group, which makes {2, 1}
  // the fitting scales shape. Other scale shapes passed in create the shape and range faults.
  const auto q4_parts = [](const std::string& p, std::vector<std::int64_t> scale_shape) {
    return std::vector<TensorBytes>{zero_tensor(p + ".weight", "U32", {2, 1}),
                                    zero_tensor(p + ".scales", "BF16", scale_shape),
                                    zero_tensor(p + ".biases", "BF16", scale_shape)};
  };
  const auto q4 = quantized_summary(4, 8, "affine");
  const auto mx = quantized_summary(8, 32, "mxfp8");
  // Fits in all but the surplus biases: 8 words of 4 bytes give 32 inputs per row, which is one
  // group of 32 and so one scale per row.
  std::vector<TensorBytes> mx_with_biases = {zero_tensor("mxb.weight", "U32", {2, 8}),
                                             zero_tensor("mxb.scales", "U8", {2, 1}),
                                             zero_tensor("mxb.biases", "BF16", {2, 1})};
  // The numeric limits sit just past int32. The group size 2147483648 is 2^31, one more than the
  // largest int32. In the two "beyond_i32" dimension rows the group size 2^30 fits by itself, but
  // two groups of it give 2 * 2^30 = 2^31. The 12-word row has 12 * 4 = 48 inputs, which leaves 16
  // over after one group of 32. The missing weight row asks for a name the file lacks while its
  // matrix "p" is complete, so that one is kept and the count is 1.
  return {
      {"no_quantization", q4_parts("p", {2, 1}), config::ModelConfigSummary{}, "p",
       "runtime requires config.quantization bits/group_size"},
      {"group_beyond_i32", q4_parts("p", {2, 1}), quantized_summary(4, 2147483648u, "affine"), "p",
       "invalid quantization group_size: 2147483648"},
      {"bits4_mode_mxfp8", q4_parts("p", {2, 1}), quantized_summary(4, 8, "mxfp8"), "p",
       "unsupported quantization config for p"},
      {"bits4_other_mode", q4_parts("p", {2, 1}), quantized_summary(4, 8, "nf4"), "p",
       "unsupported quantization config for p"},
      {"bits8_group64", q4_parts("p", {2, 1}), quantized_summary(8, 64, "mxfp8"), "p",
       "unsupported quantization config for p"},
      {"bits8_mode_affine", q4_parts("p", {2, 1}), quantized_summary(8, 32, "affine"), "p",
       "unsupported quantization config for p"},
      {"bits3", q4_parts("p", {2, 1}), quantized_summary(3, 32, "affine"), "p",
       "unsupported quantization config for p"},
      {"q4_missing_weight", q4_parts("p", {2, 1}), q4, "absent", "missing packed weight for absent", 1},
      {"q4_scales_1d", q4_parts("s1d", {2}), q4, "s1d", "unexpected scales shape for s1d: [2]"},
      {"q4_in_dim_beyond_i32", q4_parts("big", {2, 2}), quantized_summary(4, 1u << 30, "affine"), "big",
       "invalid quantized in_dim for big"},
      {"mxfp8_biases", mx_with_biases, mx, "mxb", "unexpected MXFP8 biases for mxb"},
      {"mxfp8_missing_scales", {zero_tensor("mxs.weight", "U32", {2, 8})}, mx, "mxs", "missing MXFP8 scales for mxs"},
      {"mxfp8_packed_12",
       {zero_tensor("m12.weight", "U32", {2, 12}), zero_tensor("m12.scales", "U8", {2, 1})},
       mx,
       "m12",
       "MXFP8 input dim 48 is not divisible by group_size 32 for m12"},
      {"embedding_scales_1d", q4_parts("decoder.tok_embeddings", {2}), q4, "",
       "unexpected embedding scales shape for decoder.tok_embeddings: [2]"},
      {"embedding_dim_beyond_i32", q4_parts("decoder.tok_embeddings", {2, 2}), quantized_summary(4, 1u << 30, "affine"),
       "", "invalid quantized embedding dim for decoder.tok_embeddings"},
      {"embedding_unsupported", q4_parts("decoder.tok_embeddings", {2, 1}), quantized_summary(8, 64, "mxfp8"), "",
       "unsupported quantization config for decoder.tok_embeddings"},
  };
}

// Members are built in the order written and destroyed in reverse, after the test body ends. The
// switches are therefore in force before the body creates its runtime, and the directory outlives
// the runtime that reads from it.
class LoaderErrorTest : public ::testing::TestWithParam<LoaderCase> {
 protected:
  ReturningMlxErrors errors;
  // These are the checks of the array-map branch; a mapping would check the layout first.
  switches::ScopedEngineSwitches array_map_only{switches_with(switches::MmapWeightsMode::Off)};
  ScratchDir dir;
};

// Writes the file of the row, makes one request that must fail, then looks at what the runtime
// holds afterwards.
TEST_P(LoaderErrorTest, FailsNamingTheWeightAndCachesNothing) {
  const LoaderCase& c = GetParam();
  const auto weights = dir.path() / "weights.safetensors";
  write_safetensors(weights, c.tensors);
  TestRuntime runtime(weights, std::nullopt, std::nullopt, c.summary);
  // The embedding loader takes no prefix, so the empty string serves as the marker for it.
  if (c.prefix.empty()) {
    auto embedding = runtime.load_quantized_embedding();
    // ASSERT ends the test here if the load succeeded, because the next line reads an error that
    // would not exist.
    ASSERT_FALSE(embedding.has_value());
    EXPECT_EQ(embedding.error().message(), c.message);
  } else {
    auto linear = runtime.load_quantized_linear(c.prefix);
    ASSERT_FALSE(linear.has_value());
    EXPECT_EQ(linear.error().message(), c.message);
  }
  // The refusal concerns one matrix only: the weights file itself still counts as loaded.
  EXPECT_TRUE(runtime.weights_loaded());
  // The refused matrix must not enter the cache. What may be there is what the load built by
  // itself, so the expected count comes from the row and not from a fixed zero.
  EXPECT_EQ(runtime.quantized_linear_cache_size(), c.built_by_load);
  EXPECT_EQ(runtime.quantized_embedding_cache_size(), 0u);
}

// Without this name function the tests would be numbered by position, and inserting a row would
// rename those after it.
INSTANTIATE_TEST_SUITE_P(Table, LoaderErrorTest, ::testing::ValuesIn(loader_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Tensor lookups on a hand-built map ----

TEST(QuantizedPartsTest, Q4PartsReportTheFirstMissingTensor) {
  ReturningMlxErrors errors;
  struct Case {
    std::vector<std::string> present;
    std::string message;
  };
  // The first three rows leave out one tensor each. The empty map lacks all three and must name
  // the weight, which fixes that the weight is looked up first.
  const std::vector<Case> cases = {
      {{"p.scales", "p.biases"}, "missing packed weight for p"},
      {{"p.weight", "p.biases"}, "missing scales for p"},
      {{"p.weight", "p.scales"}, "missing biases for p"},
      {{}, "missing packed weight for p"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, Array>> entries;
    // Type and shape are the same for each name, since these rows fail on absence alone.
    for (const auto& name : c.present) entries.emplace_back(name, zeros_of(MLX_UINT32, {2, 1}));
    const ArrayMap map = map_of(std::move(entries));
    auto parts = load_q4_affine_parts(map, "p");
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error().message(), c.message);
  }
  // The control: with all three names present the same lookup succeeds, so the refusals above come
  // from the missing names.
  std::vector<std::pair<std::string, Array>> all;
  all.emplace_back("p.weight", zeros_of(MLX_UINT32, {2, 1}));
  all.emplace_back("p.scales", zeros_of(MLX_BFLOAT16, {2, 1}));
  all.emplace_back("p.biases", zeros_of(MLX_BFLOAT16, {2, 1}));
  const ArrayMap complete = map_of(std::move(all));
  EXPECT_TRUE(load_q4_affine_parts(complete, "p").has_value());
}

TEST(QuantizedPartsTest, Mxfp8PartsNeedWeightAndScalesAndNoBiases) {
  ReturningMlxErrors errors;
  struct Case {
    std::vector<std::string> present;
    std::string message;  // empty: succeeds
  };
  // The third row has everything needed plus biases, and must be refused for the surplus. The last
  // row is the same set without them and succeeds.
  const std::vector<Case> cases = {
      {{"p.scales"}, "missing MXFP8 packed weight for p"},
      {{"p.weight"}, "missing MXFP8 scales for p"},
      {{"p.weight", "p.scales", "p.biases"}, "unexpected MXFP8 biases for p"},
      {{"p.weight", "p.scales"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, Array>> entries;
    // A {2, 1} uint8 weight could not fill a group of 32, yet the last row succeeds with it. The
    // lookup therefore goes by names, and types and shapes are left to mxfp8_dims.
    for (const auto& name : c.present) entries.emplace_back(name, zeros_of(MLX_UINT8, {2, 1}));
    const ArrayMap map = map_of(std::move(entries));
    auto parts = load_mxfp8_parts(map, "p");
    if (c.message.empty()) {
      EXPECT_TRUE(parts.has_value());
    } else {
      ASSERT_FALSE(parts.has_value());
      EXPECT_EQ(parts.error().message(), c.message);
    }
  }
}

// Passes arrays straight to mxfp8_dims, so no file or runtime takes part and each fault reaches
// the check it is meant for.
TEST(QuantizedPartsTest, Mxfp8DimsChecksInOrder) {
  ReturningMlxErrors errors;
  struct Case {
    const char* name;
    mlx_dtype weight_dtype;
    std::vector<int32_t> weight_shape;
    mlx_dtype scale_dtype;
    std::vector<int32_t> scale_shape;
    int32_t group_size;
    std::string message;  // empty: (in_dim, out_dim) = (64, 2)
  };
  // The packed width counts 32-bit words, four inputs each. In the valid row 16 words give 64
  // inputs, and 64 / 32 = 2 groups, so the scales are {2, 2} and the result is (64, 2). In
  // "scales_wide" 8 words give 32 inputs and one group, hence the expected [2, 1]. The row
  // "group_before_dtype" has two faults, a group size of 16 and a float weight, and must report
  // the group size.
  const std::vector<Case> cases = {
      {"group", MLX_UINT32, {2, 16}, MLX_UINT8, {2, 2}, 64, "MXFP8 group_size mismatch for p: 64"},
      {"group_before_dtype", MLX_FLOAT32, {2, 16}, MLX_UINT8, {2, 2}, 16, "MXFP8 group_size mismatch for p: 16"},
      {"weight_dtype", MLX_FLOAT32, {2, 16}, MLX_UINT8, {2, 2}, 32, "MXFP8 dtype mismatch for p"},
      {"scale_dtype", MLX_UINT32, {2, 16}, MLX_BFLOAT16, {2, 2}, 32, "MXFP8 dtype mismatch for p"},
      {"scales_1d", MLX_UINT32, {2, 8}, MLX_UINT8, {2}, 32, "MXFP8 shape mismatch for p: packed=[2, 8], scales=[2]"},
      {"weight_3d",
       MLX_UINT32,
       {1, 2, 8},
       MLX_UINT8,
       {2, 1},
       32,
       "MXFP8 shape mismatch for p: packed=[1, 2, 8], scales=[2, 1]"},
      {"packed_12",
       MLX_UINT32,
       {2, 12},
       MLX_UINT8,
       {2, 1},
       32,
       "MXFP8 input dim 48 is not divisible by group_size 32 for p"},
      {"scales_wide",
       MLX_UINT32,
       {2, 8},
       MLX_UINT8,
       {2, 2},
       32,
       "MXFP8 scales shape mismatch for p: got [2, 2], expected [2, 1]"},
      {"scales_rows",
       MLX_UINT32,
       {2, 16},
       MLX_UINT8,
       {3, 2},
       32,
       "MXFP8 scales shape mismatch for p: got [3, 2], expected [2, 2]"},
      {"valid", MLX_UINT32, {2, 16}, MLX_UINT8, {2, 2}, 32, ""},
  };
  for (const auto& c : cases) {
    const Array weight = zeros_of(c.weight_dtype, c.weight_shape);
    const Array scales = zeros_of(c.scale_dtype, c.scale_shape);
    auto dims = mxfp8_dims(weight, scales, "p", c.group_size);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the assertion fails, so a success does not read
      // an error it does not have.
      ASSERT_TRUE(dims.has_value()) << c.name << ": " << dims.error().message();
      // The outer parentheses keep the commas of the pair from being taken as separators of macro
      // arguments.
      EXPECT_EQ(*dims, (std::pair<int32_t, int32_t>{64, 2})) << c.name;
    } else {
      ASSERT_FALSE(dims.has_value()) << c.name;
      EXPECT_EQ(dims.error().message(), c.message) << c.name;
    }
  }
}

// ---- Optional biases ----

TEST(AddOptionalBiasTest, AddsARowBiasLeavesAbsentOnesAndRefusesOtherRanks) {
  ReturningMlxErrors errors;
  ScratchDir dir;
  const auto weights = dir.path() / "weights.safetensors";
  // Both tensors hold the same four values and differ in rank only. A {1, 4} bias would broadcast
  // over {2, 4} rows just as well, so its refusal below can come only from an explicit rank check.
  write_safetensors(weights, {TensorBytes{"enc.bias", "F32", {4}, f32_bytes({1, 2, 3, 4})},
                              TensorBytes{"enc.bias_2d", "F32", {1, 4}, f32_bytes({1, 2, 3, 4})}});
  // The last argument is the model configuration. It is left out, as adding a bias needs no
  // quantisation settings.
  TestRuntime runtime(weights, std::nullopt, std::nullopt, std::nullopt);
  const Stream stream = Stream::default_cpu();
  const std::vector<float> x = {10, 20, 30, 40, 50, 60, 70, 80};

  // A missing bias is a success that leaves the values as they were, not an error.
  auto absent = runtime.add_optional_bias(f32_array(x, {2, 4}), "enc.missing", stream);
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_EQ(read_f32(*absent, stream), x);

  auto added = runtime.add_optional_bias(f32_array(x, {2, 4}), "enc.bias", stream);
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(added->shape(), (std::vector<int32_t>{2, 4}));
  // The bias is added along the last dimension and repeated for each row: 10 + 1 = 11 and 40 + 4 =
  // 44 in the first, 50 + 1 = 51 and 80 + 4 = 84 in the second.
  EXPECT_EQ(read_f32(*added, stream), (std::vector<float>{11, 22, 33, 44, 51, 62, 73, 84}));

  auto refused = runtime.add_optional_bias(f32_array(x, {2, 4}), "enc.bias_2d", stream);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "bias tensor shape mismatch for enc.bias_2d: [1, 4]");
}

// A norm's scale or a bias kept as float32: its stored values widened, the same on every call,
// none for an absent name, and the rank checked as for biases.
TEST(Float32VectorTest, WidensOnceGivesNoneForAbsentAndRefusesOtherRanks) {
  ReturningMlxErrors errors;
  ScratchDir dir;
  const auto weights = dir.path() / "weights.safetensors";
  // bfloat16 1.5, -2, 0.25, 3 (the high halves of the float32 patterns).
  const std::vector<std::uint8_t> bf16 = {0xC0, 0x3F, 0x00, 0xC0, 0x80, 0x3E, 0x40, 0x40};
  write_safetensors(weights, {TensorBytes{"enc.scale", "BF16", {4}, bf16},
                              TensorBytes{"enc.bias_2d", "F32", {1, 4}, f32_bytes({1, 2, 3, 4})}});
  TestRuntime runtime(weights, std::nullopt, std::nullopt, std::nullopt);
  const Stream stream = Stream::default_cpu();
  // The second pass asks for the same name again and must get the same type and values as the
  // first.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto kept = runtime.float32_vector("enc.scale");
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    // Two layers are checked: the outer one tells whether the lookup failed, the inner one whether
    // the tensor exists.
    ASSERT_TRUE(kept->has_value());
    EXPECT_EQ((*kept)->dtype(), parly_mlx::DType::Float32);
    // These values are exact in both bfloat16 and float32, so they can be compared for equality
    // without a tolerance.
    EXPECT_EQ(read_f32(**kept, stream), (std::vector<float>{1.5f, -2.0f, 0.25f, 3.0f}));
  }
  auto absent = runtime.float32_vector("enc.missing");
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  // Absence arrives as a successful result holding nothing, so a caller must test the inner value
  // before using it.
  EXPECT_FALSE(absent->has_value());
  auto refused = runtime.float32_vector("enc.bias_2d");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "vector tensor shape mismatch for enc.bias_2d: [1, 4]");
}

// ---- Parameter checks of the 4-bit matrix operations ----

QuantizedMatrix q4_matrix(int32_t rows, int32_t dim, int32_t group_size, int32_t bits,
                          mlx_dtype scale_dtype = MLX_BFLOAT16) {
  // A group size of zero or less would make the division invalid or the count negative, so one
  // group is used instead. The weight needs dim / 8 words, as eight 4-bit values fill one: dim 32
  // gives 4. Both divisions drop remainders, so dim should be a multiple of 8 and of the group
  // size.
  const int32_t groups = group_size > 0 ? dim / group_size : 1;
  return QuantizedMatrix{zeros_of(MLX_UINT32, {rows, dim / 8}), zeros_of(scale_dtype, {rows, groups}),
                         zeros_of(scale_dtype, {rows, groups}), group_size, bits};
}

TEST(QuantizedMatrixChecksTest, DequantizeRefusesOtherThanFourBits) {
  ReturningMlxErrors errors;
  const Stream stream = Stream::default_cpu();
  // The unchanged matrix must work first, which shows that the refusals below come from the
  // altered parameters. Its 4 words per row unpack to 32 values, hence the shape {2, 32}.
  auto out = q4_matrix(2, 32, 32, 4).dequantize_q4_affine(stream);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->shape(), (std::vector<int32_t>{2, 32}));
  // A zero group size, a bit count other than four and a negative group size must all give the
  // same parameter error.
  for (const auto& [group, bits] : {std::pair{0, 4}, std::pair{32, 8}, std::pair{-32, 4}}) {
    // The matrix is built with valid settings and altered afterwards, so its tensors keep
    // consistent shapes and only the parameters are at fault.
    QuantizedMatrix bad = q4_matrix(2, 32, 32, 4);
    bad.group_size = group;
    bad.bits = bits;
    auto refused = bad.dequantize_q4_affine(stream);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), MlxError::check("QuantizedMatrix::dequantize_q4_affine params"));
  }
}

TEST(QuantizedMatrixChecksTest, EmbeddingFromTokenChecksInOrder) {
  ReturningMlxErrors errors;
  const Stream stream = Stream::default_cpu();
  struct Case {
    const char* name;
    QuantizedMatrix matrix;
    Array token;
    Array audio;
    uint64_t row;
    // A view of a string literal, which lives as long as the program, so the cases need not own
    // the text.
    std::string_view context;  // empty: succeeds
  };
  // Makes a new one-element token array for each case, since a case owns its arrays.
  const auto token1 = [] { return zeros_of(MLX_INT32, {1}); };
  std::vector<Case> cases;
  // Starts as a valid case with an empty context; the two lines after it put in the fault and the
  // expected context together.
  cases.push_back({"group", q4_matrix(4, 32, 32, 4), token1(), zeros_of(MLX_FLOAT32, {2, 32}), 0, ""});
  cases.back().matrix.group_size = 0;
  cases.back().context = "q4_embedding_from_token params";
  cases.push_back({"bits", q4_matrix(4, 32, 32, 4), token1(), zeros_of(MLX_FLOAT32, {2, 32}), 0, ""});
  cases.back().matrix.bits = 8;
  cases.back().context = "q4_embedding_from_token params";
  // 2^31 is the first row index that no longer fits int32. It is refused as a parameter, although
  // a row past the audio is otherwise accepted.
  cases.push_back({"row_beyond_i32", q4_matrix(4, 32, 32, 4), token1(), zeros_of(MLX_FLOAT32, {2, 32}),
                   uint64_t{1} << 31, "q4_embedding_from_token params"});
  cases.push_back({"empty_token", q4_matrix(4, 32, 32, 4), zeros_of(MLX_INT32, {0}), zeros_of(MLX_FLOAT32, {2, 32}), 0,
                   "q4_embedding_from_token token shape"});
  // Built by hand because q4_matrix always makes scales with two dimensions.
  cases.push_back(
      {"scales_1d",
       QuantizedMatrix{zeros_of(MLX_UINT32, {4, 4}), zeros_of(MLX_BFLOAT16, {4}), zeros_of(MLX_BFLOAT16, {4}), 32, 4},
       token1(), zeros_of(MLX_FLOAT32, {2, 32}), 0, "q4_embedding_from_token scales shape"});
  // The dimension follows from the scales as groups times group size: 2 * 2^30 = 2^31, one past
  // the int32 range, though each factor fits.
  cases.push_back({"dim_beyond_i32",
                   QuantizedMatrix{zeros_of(MLX_UINT32, {4, 1}), zeros_of(MLX_BFLOAT16, {4, 2}),
                                   zeros_of(MLX_BFLOAT16, {4, 2}), 1 << 30, 4},
                   token1(), zeros_of(MLX_FLOAT32, {2, 32}), 0, "q4_embedding_from_token dim"});
  cases.push_back({"audio_1d", q4_matrix(4, 32, 32, 4), token1(), zeros_of(MLX_FLOAT32, {32}), 0,
                   "q4_embedding_from_token audio shape"});
  // Row 1 lies within the two audio rows and would be added, so its width of 16 against the
  // embedding width of 32 must be refused.
  cases.push_back({"audio_width", q4_matrix(4, 32, 32, 4), token1(), zeros_of(MLX_FLOAT32, {2, 16}), 1,
                   "q4_embedding_from_token audio dim"});
  // Past the audio rows no row is added, so its width does not matter.
  cases.push_back({"audio_width_unread", q4_matrix(4, 32, 32, 4), token1(), zeros_of(MLX_FLOAT32, {2, 16}), 2, ""});
  cases.push_back({"plain", q4_matrix(4, 32, 32, 4), token1(), zeros_of(MLX_FLOAT32, {2, 32}), 1, ""});
  for (const auto& c : cases) {
    auto out = c.matrix.q4_embedding_with_audio_from_token(c.token, c.audio, c.row, stream);
    if (c.context.empty()) {
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error();
      // One token gives one row of the full embedding width.
      EXPECT_EQ(out->shape(), (std::vector<int32_t>{1, 32})) << c.name;
    } else {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(out.error(), MlxError::check(c.context)) << c.name;
    }
  }
}

TEST(QuantizedMatrixChecksTest, EmbeddingFromTokenWorksInFloat16WithFloat16Scales) {
  ReturningMlxErrors errors;
  const Stream stream = Stream::default_cpu();
  // The other tests use bfloat16 scales; this one passes float16 for both scales and biases.
  const QuantizedMatrix matrix = q4_matrix(4, 32, 32, 4, MLX_FLOAT16);
  auto out =
      matrix.q4_embedding_with_audio_from_token(zeros_of(MLX_INT32, {1}), zeros_of(MLX_FLOAT32, {2, 32}), 0, stream);
  ASSERT_TRUE(out.has_value()) << out.error();
  // Row 0 exists in the float32 audio and is added, yet the result stays in the type of the scales
  // and is not widened to float32.
  EXPECT_EQ(out->dtype().value(), DType::Float16);
}

}  // namespace
}  // namespace voxparly::runtime_tests
