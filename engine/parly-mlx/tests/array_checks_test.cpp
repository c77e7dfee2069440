// Argument checks the bridge makes before any MLX call: each failure carries code -1 and the
// check's name, and the runtime never sees (nor reports) the bad arguments.
#include <functional>
#include <limits>

#include "array_test_support.h"
#include "lib/quantized_matrix.h"

namespace parly_mlx::array_tests {
namespace {

// Drives a table of small bridge calls through one parameterised test. Each CheckCase builds its
// own arrays, makes one call and names the error context it expects, or null for success; the test
// body compares the result and then requires that no runtime message was recorded. Two plain tests
// follow, for the scalar shape and for the factories of the quantised records. The helpers build
// arguments that are wrong in a chosen way, so a failure points at one check.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// The name becomes part of the GoogleTest name, so it must be unique and use only letters, digits
// and underscores. The call is stored as a function because the table is built before a test has a
// stream to give it.
struct CheckCase {
  const char* name;
  std::function<MlxResult<Array>(const Stream&)> call;
  const char* context;  // nullptr: the call must succeed
};

class ArrayCheckTest : public ArrayTest, public ::testing::WithParamInterface<CheckCase> {};

Array scalar(float v) {
  return Array::scalar_f32(v);
}

// Dereferenced unchecked, since six values always match 2 x 3. Its two axes are what make
// one-entry and three-entry lists wrong in the cases below.
Array matrix_2x3() {
  return *Array::from_f32_slice(std::vector<float>(6, 1.0f), std::vector<int32_t>{2, 3});
}

// Fills the struct directly because from_parts_q4_affine would refuse the bad parameters, and they
// have to reach the check inside the product call. Scalars suffice as arrays, as that check should
// fail before they are used.
QuantizedMatrix q4(int32_t group_size, int32_t bits) {
  return QuantizedMatrix{scalar(0), scalar(0), scalar(0), group_size, bits};
}

// Goes around from_parts_mxfp8 for the same reason.
Mxfp8Matrix mxfp8(int32_t group_size, int32_t bits) {
  return Mxfp8Matrix{scalar(0), scalar(0), group_size, bits};
}

// Count and shape are separate so that a case can make them disagree.
MlxResult<Array> f32_of(std::size_t count, std::vector<int32_t> shape) {
  return Array::from_f32_slice(std::vector<float>(count, 0.5f), shape);
}

MlxResult<Array> i32_of(std::size_t count, std::vector<int32_t> shape) {
  return Array::from_i32_slice(std::vector<int32_t>(count, 3), shape);
}

// Cases with a null context mark legal edges, such as zero-sized arrays and scalars, so that a
// check made too strict fails here as well.
const CheckCase kCases[] = {
    {"f32_matching_shape",
     [](const Stream&) {
       return f32_of(6, {2, 3});
     },
     nullptr},
    {"f32_too_few_values",
     [](const Stream&) {
       return f32_of(6, {3, 3});
     },
     "Array::from_f32_slice shape"},
    {"f32_negative_dim",
     [](const Stream&) {
       return f32_of(6, {-1, 6});
     },
     "Array::from_f32_slice shape"},
    {"f32_negative_pair_with_matching_product",
     [](const Stream&) {
       // (-2) * (-3) = 6 equals the count, so comparing products alone would accept it; the sign
       // of each dimension has to be checked.
       return f32_of(6, {-2, -3});
     },
     "Array::from_f32_slice shape"},
    // 65536^4 = 2^64 wraps to 0 in unchecked 64-bit arithmetic, matching an empty list.
    {"f32_product_wraps_to_count",
     [](const Stream&) {
       return f32_of(0, {65536, 65536, 65536, 65536});
     },
     "Array::from_f32_slice shape"},
    {"f32_product_overflows",
     [](const Stream&) {
       // Three factors near 2^31 give about 2^93, beyond 64 bits.
       return f32_of(1, {kMax, kMax, kMax});
     },
     "Array::from_f32_slice shape"},
    {"f32_scalar_one_value", [](const Stream&) { return f32_of(1, {}); }, nullptr},
    {"f32_scalar_no_value", [](const Stream&) { return f32_of(0, {}); }, "Array::from_f32_slice shape"},
    {"f32_scalar_two_values", [](const Stream&) { return f32_of(2, {}); }, "Array::from_f32_slice shape"},
    {"f32_zero_sized",
     [](const Stream&) {
       return f32_of(0, {0, 3});
     },
     nullptr},
    {"i32_matching_shape",
     [](const Stream&) {
       return i32_of(6, {3, 2});
     },
     nullptr},
    {"i32_mismatch",
     [](const Stream&) {
       return i32_of(5, {3, 2});
     },
     "Array::from_i32_slice shape"},
    {"i32_negative_dim",
     [](const Stream&) {
       // The product 0 * -1 equals the count of 0, so again only the sign gives this shape away.
       return i32_of(0, {0, -1});
     },
     "Array::from_i32_slice shape"},
    {"zeros_negative_dim",
     [](const Stream& s) {
       return Array::zeros(std::vector<int32_t>{2, -1}, DType::Float32, s);
     },
     "Array::zeros shape"},
    {"zeros_empty_dim",
     [](const Stream& s) {
       return Array::zeros(std::vector<int32_t>{2, 0}, DType::Float16, s);
     },
     nullptr},
    {"slice_short_strides",
     [](const Stream& s) {
       // Start and stop fit the two axes and only the strides are short; the next two cases
       // shorten stop and start in turn.
       return matrix_2x3().slice(std::vector<int32_t>{0, 0}, std::vector<int32_t>{1, 1}, std::vector<int32_t>{1}, s);
     },
     "Array::slice shape"},
    {"slice_short_stop",
     [](const Stream& s) {
       return matrix_2x3().slice(std::vector<int32_t>{0, 0}, std::vector<int32_t>{1}, std::vector<int32_t>{1, 1}, s);
     },
     "Array::slice shape"},
    {"slice_update_short_start",
     [](const Stream& s) {
       return matrix_2x3().slice_update(scalar(1), std::vector<int32_t>{0}, std::vector<int32_t>{1, 1},
                                        std::vector<int32_t>{1, 1}, s);
     },
     "Array::slice_update shape"},
    {"pad_one_pair_on_matrix",
     [](const Stream& s) {
       const std::pair<int32_t, int32_t> pads[] = {{1, 1}};
       return matrix_2x3().pad_constant(pads, scalar(0), s);
     },
     "Array::pad_constant pads"},
    {"pad_three_pairs_on_matrix",
     [](const Stream& s) {
       // The pads are all zero, so nothing but their number can be refused.
       const std::pair<int32_t, int32_t> pads[] = {{0, 0}, {0, 0}, {0, 0}};
       return matrix_2x3().pad_constant(pads, scalar(0), s);
     },
     "Array::pad_constant pads"},
    {"concatenate_nothing", [](const Stream& s) { return Array::concatenate(ArrayRefs{}, 0, s); },
     "Array::concatenate arrays"},
    {"concatenate_nothing_no_axis", [](const Stream& s) { return Array::concatenate(ArrayRefs{}, std::nullopt, s); },
     "Array::concatenate arrays"},
    {"q4_group_zero", [](const Stream& s) { return scalar(1).quantized_matmul_q4_affine(q4(0, 4), true, s); },
     "Array::quantized_matmul_q4_affine params"},
    {"q4_group_negative", [](const Stream& s) { return scalar(1).quantized_matmul_q4_affine(q4(-64, 4), true, s); },
     "Array::quantized_matmul_q4_affine params"},
    {"q4_bits_8", [](const Stream& s) { return scalar(1).quantized_matmul_q4_affine(q4(64, 8), true, s); },
     "Array::quantized_matmul_q4_affine params"},
    {"mxfp8_group_16", [](const Stream& s) { return scalar(1).quantized_matmul_mxfp8(mxfp8(16, 8), true, s); },
     "Array::quantized_matmul_mxfp8 params"},
    {"mxfp8_bits_4", [](const Stream& s) { return scalar(1).quantized_matmul_mxfp8(mxfp8(32, 4), true, s); },
     "Array::quantized_matmul_mxfp8 params"},
};

// Legal cases go through the message check too, so a call that succeeds after the runtime reported
// an error still fails the test.
TEST_P(ArrayCheckTest, FailsBeforeAnyMlxCall) {
  const CheckCase& c = GetParam();
  auto result = c.call(cpu);
  if (c.context == nullptr) {
    // The streamed error() is evaluated only when the expectation fails, which matters because
    // calling it on a result that holds a value is undefined.
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    // ASSERT leaves the test here, since the next line reads error().
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (MlxError{-1, c.context}));
  }
  EXPECT_TRUE(errors.messages.empty()) << errors.messages.front();
}

INSTANTIATE_TEST_SUITE_P(Checks, ArrayCheckTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty shape has a product of 1, not 0, so exactly one value is needed and size() is 1.
TEST_F(ArrayTest, ScalarShapeIsEmptyAndHoldsOneValue) {
  auto a = Array::from_f32_slice(std::vector<float>{2.5f}, std::vector<int32_t>{});
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->shape().empty());
  EXPECT_EQ(a->size(), 1u);
  EXPECT_EQ(read(*a), std::vector<float>{2.5f});
}

// Each bad call has a single wrong parameter: bits 3 beside a valid group size of 64, then group
// size 64 beside valid bits of 8. The same arrays with good parameters pass, which shows that the
// factories look at the numbers and not at the arrays.
TEST_F(ArrayTest, QuantizedRecordFactoriesCheckTheirParameters) {
  auto bad_q4 =
      QuantizedMatrix::from_parts_q4_affine(Array::scalar_f32(0), Array::scalar_f32(0), Array::scalar_f32(0), 64, 3);
  ASSERT_FALSE(bad_q4.has_value());
  EXPECT_EQ(bad_q4.error(), MlxError::check("QuantizedMatrix::from_parts_q4_affine params"));
  EXPECT_TRUE(
      QuantizedMatrix::from_parts_q4_affine(Array::scalar_f32(0), Array::scalar_f32(0), Array::scalar_f32(0), 64, 4)
          .has_value());

  auto bad_mx = Mxfp8Matrix::from_parts_mxfp8(Array::scalar_f32(0), Array::scalar_f32(0), 64, 8);
  ASSERT_FALSE(bad_mx.has_value());
  EXPECT_EQ(bad_mx.error(), MlxError::check("Mxfp8Matrix::from_parts_mxfp8 params"));
  EXPECT_TRUE(Mxfp8Matrix::from_parts_mxfp8(Array::scalar_f32(0), Array::scalar_f32(0), 32, 8).has_value());
}

}  // namespace
}  // namespace parly_mlx::array_tests
