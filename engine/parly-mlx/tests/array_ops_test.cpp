// Operations of the array handle against values worked out by hand: each checks that the bridge
// hands MLX the right call with its arguments in the right places (operand order, axes, strides,
// pads, mask choice, group sizes), and that failures name the failing call.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "array_test_support.h"
#include "lib/quantized_matrix.h"

namespace parly_mlx::array_tests {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::Pointwise;

// Pointwise hands the matcher a pair of actual and expected value. The tolerance is absolute, and
// a NaN on either side fails because its comparison is false.
MATCHER_P(FloatsNear, tolerance, "") {
  return std::fabs(std::get<0>(arg) - std::get<1>(arg)) <= tolerance;
}

// A raw-typed array for element types the bridge only meets in weights files.
template <typename T>
Array typed(const std::vector<T>& values, const std::vector<int32_t>& shape, mlx_dtype dtype) {
  // Only the data pointer is passed on, so values must hold as many elements as the shape
  // multiplies out to. Callers pass temporaries, which works because mlx_array_new_data copies the
  // buffer.
  return Array::from_raw(mlx_array_new_data(values.data(), shape.data(), static_cast<int>(shape.size()), dtype));
}

// The exact form is x times the normal distribution function at x. For x = 1 that is 1 *
// 0.8413447, and for x = -1 it is -1 * (1 - 0.8413447) = -0.15865526.
TEST_F(ArrayTest, GeluIsTheErfForm) {
  struct Case {
    float x;
    float expected;
  };
  // The tanh approximation differs from these by more than 1e-4 near |x| = 1 and 2.
  const Case cases[] = {
      {0.0f, 0.0f},       {1.0f, 0.8413447f},   {-1.0f, -0.15865526f},
      {2.0f, 1.9544997f}, {-3.0f, -0.0040496f}, {0.5f, 0.34573123f},
  };
  for (const auto& c : cases) {
    auto y = f32({c.x}, {1}).gelu(cpu);
    EXPECT_THAT(read(y), ElementsAre(FloatNear(c.expected, 2e-6f))) << "x = " << c.x;
  }
  EXPECT_TRUE(errors.messages.empty());
}

// For example, x = -2 gives -2 / (1 + e^2) = -0.2384058.
TEST_F(ArrayTest, SiluIsXTimesSigmoid) {
  auto y = f32({0.0f, 1.0f, -2.0f, 6.0f}, {4}).silu(cpu);
  EXPECT_THAT(read(y), Pointwise(FloatsNear(2e-6f), std::vector<float>{0.0f, 0.7310586f, -0.23840584f, 5.985164f}));
}

TEST_F(ArrayTest, SiluMultiplyIsSiluTimesUp) {
  const Array gate = f32({0.0f, 1.0f, -2.0f, 6.0f}, {2, 2});
  const Array up = f32({3.0f, -1.5f, 0.25f, 2.0f}, {2, 2});
  auto fused = gate.silu_multiply(up, cpu);
  auto apart = gate.silu(cpu)->multiply(up, cpu);
  EXPECT_EQ(fused->shape(), (std::vector<int32_t>{2, 2}));
  // The comparison is exact, with no tolerance: the combined call must give bit for bit what silu
  // followed by multiply gives.
  EXPECT_EQ(read(fused), read(apart));
  // A length of 3 cannot be broadcast against a last axis of 2, so the call must return an error.
  EXPECT_FALSE(gate.silu_multiply(f32({1, 2, 3}, {3}), cpu).has_value());
}

TEST_F(ArrayTest, ElementOperationsKeepOperandOrder) {
  struct Case {
    const char* name;
    std::function<MlxResult<Array>(const Array&, const Array&, const Stream&)> op;
    std::vector<float> expected;
  };
  const Array a = f32({1, 4, -2, 9}, {4});
  const Array b = f32({2, 2, 3, 3}, {4});
  // Division is tested both ways round because add, multiply and maximum give the same result with
  // swapped operands. With 4 and 2 in second place, divide gives 2 and divide_reversed 0.5. The
  // last row broadcasts a scalar over all four elements.
  const Case cases[] = {
      {"add", [](auto& x, auto& y, auto& s) { return x.add(y, s); }, {3, 6, 1, 12}},
      {"multiply", [](auto& x, auto& y, auto& s) { return x.multiply(y, s); }, {2, 8, -6, 27}},
      {"divide", [](auto& x, auto& y, auto& s) { return x.divide(y, s); }, {0.5f, 2.0f, -2.0f / 3.0f, 3.0f}},
      {"divide_reversed", [](auto& x, auto& y, auto& s) { return y.divide(x, s); }, {2.0f, 0.5f, -1.5f, 1.0f / 3.0f}},
      {"maximum", [](auto& x, auto& y, auto& s) { return x.maximum(y, s); }, {2, 4, 3, 9}},
      {"square", [](auto& x, auto&, auto& s) { return x.square(s); }, {1, 16, 4, 81}},
      {"add_scalar",
       [](auto& x, auto&, auto& s) { return x.add(Array::scalar_f32(0.5f), s); },
       {1.5f, 4.5f, -1.5f, 9.5f}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(read(c.op(a, b, cpu)), Pointwise(FloatsNear(1e-6f), c.expected)) << c.name;
  }
  EXPECT_THAT(read(f32({1, 10, 100, 0.001f}, {4}).log10(cpu)),
              Pointwise(FloatsNear(1e-6f), std::vector<float>{0, 1, 2, -3}));
}

TEST_F(ArrayTest, FailedMlxCallNamesTheCall) {
  // The last axes are 3 and 4, which cannot be broadcast. The recording handler lets the failure
  // come back as a result instead of ending the process.
  auto sum = f32({1, 2, 3, 4, 5, 6}, {2, 3}).add(f32({1, 2, 3, 4}, {4}), cpu);
  ASSERT_FALSE(sum.has_value());
  EXPECT_EQ(sum.error().context, "mlx_add");
  // The code must be a real failure code handed back by MLX, so both 0 for success and the -1
  // sentinel are ruled out.
  EXPECT_NE(sum.error().code, 0);
  EXPECT_NE(sum.error().code, -1);
  ASSERT_EQ(errors.messages.size(), 1u);
  EXPECT_NE(errors.messages[0].find(" at "), std::string::npos) << errors.messages[0];

  // The inner dimensions, 3 and 2, do not match.
  auto product = f32({1, 2, 3, 4, 5, 6}, {2, 3}).matmul(f32({1, 2}, {2, 1}), cpu);
  ASSERT_FALSE(product.has_value());
  EXPECT_EQ(product.error().context, "mlx_matmul");
}

// The host copies do not convert: reading int32 data as float, or the reverse, is an error named
// after the accessor that was refused. Callers need astype first.
TEST_F(ArrayTest, HostCopiesReadTheStoredType) {
  auto ints = i32({1, 2}, {2}).to_vec_f32();
  ASSERT_FALSE(ints.has_value());
  EXPECT_EQ(ints.error(), MlxError::check("mlx_array_data_float32"));
  auto floats = f32({1, 2}, {2}).to_vec_i32();
  ASSERT_FALSE(floats.has_value());
  EXPECT_EQ(floats.error(), MlxError::check("mlx_array_data_int32"));

  // A zero-length axis leaves no elements. This must count as a successful empty copy and not as a
  // failed read.
  auto empty = f32({}, {0, 4}).to_vec_f32();
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST_F(ArrayTest, TypesShapesAndClones) {
  const Array a = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(a.dtype(), DType::Float32);
  EXPECT_EQ(i32({1}, {1}).dtype(), DType::Int32);
  EXPECT_EQ(a.shape(), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(a.ndim(), 2u);
  EXPECT_EQ(a.size(), 6u);

  auto half = a.astype(DType::Float16, cpu);
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->dtype(), DType::Float16);
  EXPECT_EQ(read(*half), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(read_i32(f32({3, -2}, {2}).astype(DType::Int32, cpu)), (std::vector<int32_t>{3, -2}));

  // The original handle is destroyed when the lambda returns, so reading the clone afterwards
  // proves that it keeps the data alive itself.
  auto clone = [&] {
    Array original = f32({7, 8}, {2});
    auto c = original.try_clone();
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }();
  EXPECT_EQ(read(clone), (std::vector<float>{7, 8}));

  auto zeros = Array::zeros(std::vector<int32_t>{2, 2}, DType::Float16, cpu);
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(zeros->dtype(), DType::Float16);
  // read converts to Float32 first, which is why a Float16 array can be compared here.
  EXPECT_EQ(read(*zeros), (std::vector<float>{0, 0, 0, 0}));
}

TEST_F(ArrayTest, EvaluationOfListsAndStreams) {
  // An empty list is valid input and must succeed without any work.
  EXPECT_TRUE(Array::eval_many(ArrayRefs{}).has_value());
  EXPECT_TRUE(Array::async_eval_many(ArrayRefs{}).has_value());
  const Array a = f32({1}, {1});
  const Array b = f32({2}, {1});
  EXPECT_TRUE(Array::eval_many({a, b}).has_value());
  // async_eval_many only schedules work, and synchronize then waits for what is queued on its
  // stream.
  EXPECT_TRUE(Array::async_eval_many({a, b}).has_value());
  EXPECT_TRUE(cpu.synchronize().has_value());
  EXPECT_TRUE(Stream::default_gpu().synchronize().has_value());
  EXPECT_TRUE(errors.messages.empty());
}

TEST_F(ArrayTest, LayoutOperations) {
  const Array m = f32({1, 2, 3, 4, 5, 6}, {2, 3});

  auto t = m.transpose(cpu);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->shape(), (std::vector<int32_t>{3, 2}));
  // A transpose can be a view over the same buffer with other strides. contiguous(false) asks for
  // row-major order, and since to_vec_f32 reads the result directly, a buffer left in column-major
  // order would give 1, 2, 3, 4, 5, 6 here.
  auto packed = t->contiguous(false, cpu);
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(packed->to_vec_f32(), (std::vector<float>{1, 4, 2, 5, 3, 6}));

  auto cube = m.reshape(std::vector<int32_t>{1, 2, 3}, cpu);
  ASSERT_TRUE(cube.has_value());
  // Result axis i comes from source axis axes[i], so {1, 2, 3} becomes {3, 1, 2}. Applying the
  // inverse permutation would give {2, 3, 1}, which the shape check catches.
  auto moved = cube->transpose_axes(std::vector<int32_t>{2, 0, 1}, cpu);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->shape(), (std::vector<int32_t>{3, 1, 2}));
  EXPECT_EQ(read(*moved), (std::vector<float>{1, 4, 2, 5, 3, 6}));

  auto reshaped = m.reshape(std::vector<int32_t>{3, 2}, cpu);
  ASSERT_TRUE(reshaped.has_value());
  EXPECT_EQ(reshaped->shape(), (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(read(*reshaped), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST_F(ArrayTest, SlicesAndUpdates) {
  const Array m = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  using V = std::vector<int32_t>;
  struct Case {
    V start, stop, strides;
    V shape;
    std::vector<float> expected;
  };
  // Stops are exclusive and each vector has one entry per axis. In the second row, columns 0 to 3
  // with stride 2 pick columns 0 and 2: 1 and 3 from the first row, 4 and 6 from the second.
  const Case cases[] = {
      {{0, 1}, {2, 3}, {1, 1}, {2, 2}, {2, 3, 5, 6}},
      {{0, 0}, {2, 3}, {1, 2}, {2, 2}, {1, 3, 4, 6}},
      {{1, 0}, {2, 3}, {1, 1}, {1, 3}, {4, 5, 6}},
  };
  for (const auto& c : cases) {
    auto s = m.slice(c.start, c.stop, c.strides, cpu);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->shape(), c.shape);
    EXPECT_EQ(read(*s), c.expected);
  }

  // The region is row 1, columns 1 and 2, so 9 and 8 replace 5 and 6. The update returns a new
  // array.
  auto updated = m.slice_update(f32({9, 8}, {1, 2}), V{1, 1}, V{2, 3}, V{1, 1}, cpu);
  EXPECT_EQ(read(updated), (std::vector<float>{1, 2, 3, 4, 9, 8}));
  EXPECT_EQ(read(m), (std::vector<float>{1, 2, 3, 4, 5, 6})) << "the source must not change";
}

TEST_F(ArrayTest, PadConstantUsesLowAndHighPerAxis) {
  // One pair per axis, as (before, after). Axis 0 grows from 1 to 2 with a row below, and axis 1
  // from 2 to 4 with two columns on the left. The uneven pairs expose swapped axes or swapped
  // sides.
  const std::pair<int32_t, int32_t> pads[] = {{0, 1}, {2, 0}};
  auto padded = f32({1, 2}, {1, 2}).pad_constant(pads, Array::scalar_f32(7), cpu);
  ASSERT_TRUE(padded.has_value()) << padded.error();
  EXPECT_EQ(padded->shape(), (std::vector<int32_t>{2, 4}));
  EXPECT_EQ(read(*padded), (std::vector<float>{7, 7, 1, 2, 7, 7, 7, 7}));
}

TEST_F(ArrayTest, ConcatenateWithAndWithoutAxis) {
  const Array a = f32({1, 2}, {1, 2});
  const Array b = f32({3, 4}, {1, 2});
  // With no axis given the arrays are joined along axis 0, so two 1x2 rows become 2x2.
  auto rows = Array::concatenate({a, b}, std::nullopt, cpu);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->shape(), (std::vector<int32_t>{2, 2}));
  auto cols = Array::concatenate({a, b}, 1, cpu);
  ASSERT_TRUE(cols.has_value());
  EXPECT_EQ(cols->shape(), (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(read(*cols), (std::vector<float>{1, 2, 3, 4}));
  // A negative axis counts from the end, so -1 means axis 1 here.
  auto last = Array::concatenate({a, b}, -1, cpu);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->shape(), (std::vector<int32_t>{1, 4}));
  auto single = Array::concatenate({a}, 0, cpu);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(read(*single), (std::vector<float>{1, 2}));

  // A vector that owns its arrays must be accepted like a list of references. The lengths 1 and 2
  // may differ because they lie along the joined axis.
  std::vector<Array> owned;
  owned.push_back(f32({5}, {1}));
  owned.push_back(f32({6, 7}, {2}));
  EXPECT_EQ(read(Array::concatenate(owned, 0, cpu)), (std::vector<float>{5, 6, 7}));
  EXPECT_TRUE(Array::eval_many(owned).has_value());
}

TEST_F(ArrayTest, TakeAndArgmax) {
  const Array table = f32({1, 2, 3, 4, 5, 6}, {3, 2});
  // On axis 0 the indices select whole rows in the order given, row 2 and then row 0. On axis 1,
  // index 1 selects the second column.
  EXPECT_EQ(read(table.take_axis(i32({2, 0}, {2}), 0, cpu)), (std::vector<float>{5, 6, 1, 2}));
  EXPECT_EQ(read(table.take_axis(i32({1}, {1}), 1, cpu)), (std::vector<float>{2, 4, 6}));

  const Array scores = f32({1, 5, 2, 7, 0, 7}, {2, 3});
  auto flat = scores.argmax_axis(1, false, cpu);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->shape(), (std::vector<int32_t>{2}));
  EXPECT_EQ(read_i32(flat), (std::vector<int32_t>{1, 0})) << "the first of equal maxima wins";
  // Axis 0 compares within columns: (1, 7), (5, 0) and (2, 7) give 1, 0, 1. The true flag keeps
  // the reduced axis with length 1, where false removes it.
  auto kept = scores.argmax_axis(0, true, cpu);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->shape(), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(read_i32(kept), (std::vector<int32_t>{1, 0, 1}));
}

TEST_F(ArrayTest, MatmulAndConvolution) {
  EXPECT_EQ(read(f32({1, 2, 3, 4}, {2, 2}).matmul(f32({5, 6}, {2, 1}), cpu)), (std::vector<float>{17, 39}));

  struct Case {
    int32_t stride, padding, dilation;
    std::vector<float> expected;
  };
  const Array signal = f32({1, 2, 3, 4}, {1, 4, 1});
  const Array pair_sum = f32({1, 1}, {1, 2, 1});
  // The filter of two ones adds pairs of samples. Padding 1 adds a zero at both ends, giving 0+1,
  // 1+2, 2+3, 3+4 and 4+0. Dilation 2 pairs samples two apart, giving 1+3 and 2+4. The results all
  // differ, so swapped stride, padding and dilation arguments are noticed.
  const Case cases[] = {
      {1, 0, 1, {3, 5, 7}},
      {2, 0, 1, {3, 7}},
      {1, 1, 1, {1, 3, 5, 7, 4}},
      {1, 0, 2, {4, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(signal.conv1d(pair_sum, c.stride, c.padding, c.dilation, 1, cpu)), c.expected)
        << "stride " << c.stride << " padding " << c.padding << " dilation " << c.dilation;
  }
  // Two groups of one channel each: every channel has its own filter.
  const Array two_channels = f32({1, 10, 2, 20}, {1, 2, 2});
  EXPECT_EQ(read(two_channels.conv1d(f32({2, 3}, {2, 1, 1}), 1, 0, 1, 2, cpu)), (std::vector<float>{2, 30, 4, 60}));
}

TEST_F(ArrayTest, RmsNormPassesWeightAndEpsilon) {
  const Array x = f32({3, 4}, {1, 2});
  const Array w = f32({1, 2}, {2});
  // The mean square is (9 + 16) / 2 = 12.5 and its root 3.5355, so the result is 3 / 3.5355 * 1
  // and 4 / 3.5355 * 2.
  EXPECT_THAT(read(x.rms_norm(w, 0.0f, cpu)),
              Pointwise(FloatsNear(1e-5f), std::vector<float>{0.84852815f, 2.2627418f}));
  // eps 12.5 makes the mean square 25.
  EXPECT_THAT(read(x.rms_norm(w, 12.5f, cpu)), Pointwise(FloatsNear(1e-5f), std::vector<float>{0.6f, 1.6f}));
}

TEST_F(ArrayTest, AddRmsNormGivesTheSumAndItsNorm) {
  const Array x = f32({1, 2, -3, 0.5f}, {2, 2});
  const Array y = f32({2, 2, 7, 2.5f}, {2, 2});
  const Array w = f32({1, 2}, {2});
  auto both = x.add_rms_norm(y, w, 1e-5f, cpu);
  ASSERT_TRUE(both.has_value());
  auto sum = x.add(y, cpu);
  // Both halves of the pair are compared exactly with the separate calls, in the order sum first
  // and norm second.
  EXPECT_EQ(read(both->first), read(sum));
  EXPECT_EQ(read(both->second), read(sum->rms_norm(w, 1e-5f, cpu)));
  // The weight needs one entry per element of the last axis, which is 2 here, so a weight of
  // length 3 must fail.
  EXPECT_FALSE(x.add_rms_norm(y, f32({1, 2, 3}, {3}), 1e-5f, cpu).has_value());
}

TEST_F(ArrayTest, RopeRotatesByPositionTimesScale) {
  const Array x = f32({1, 0}, {1, 1, 1, 2});
  struct Case {
    float scale;
    int32_t offset;
    float angle;
  };
  // The sequence has one position, so its index is the offset and the angle is scale times offset.
  // Rotating (1, 0) by it gives (cos, sin). The row with scale 2 and offset 1 expects angle 2, so
  // an ignored scale shows up.
  const Case cases[] = {{1.0f, 0, 0.0f}, {1.0f, 1, 1.0f}, {2.0f, 1, 2.0f}, {1.0f, 3, 3.0f}};
  for (const auto& c : cases) {
    const std::vector<float> expected{std::cos(c.angle), std::sin(c.angle)};
    EXPECT_THAT(read(x.rope(2, false, 10000.0f, c.scale, c.offset, nullptr, cpu)),
                Pointwise(FloatsNear(1e-5f), expected))
        << "scale " << c.scale << " offset " << c.offset;
  }
  // With two dimensions the only frequency is 1 whatever the base, so an explicit frequency of
  // 1 must rotate the same way.
  const Array freqs = f32({1}, {1});
  // MLX takes either a base or explicit frequencies, not both, so the base is left out here.
  EXPECT_THAT(read(x.rope(2, false, std::nullopt, 1.0f, 1, &freqs, cpu)),
              Pointwise(FloatsNear(1e-5f), std::vector<float>{std::cos(1.0f), std::sin(1.0f)}));
}

TEST_F(ArrayTest, AttentionMaskChoices) {
  // One head, two positions, width 1: the scores of row r are q_r * k.
  const Array q = f32({1, 1}, {1, 1, 2, 1});
  const Array k = f32({1, 2}, {1, 1, 2, 1});
  const Array v = f32({10, 20}, {1, 1, 2, 1});
  // The scores are 1 and 2, so softmax gives the weights 1 / (1 + e) and e / (1 + e), about 0.269
  // and 0.731. Applied to the values 10 and 20 this makes about 17.31.
  const float both = 10.0f / (1.0f + std::exp(1.0f)) + 20.0f * std::exp(1.0f) / (1.0f + std::exp(1.0f));
  const float lowest = std::numeric_limits<float>::lowest();

  EXPECT_THAT(read(q.scaled_dot_product_attention(k, v, 1.0f, AttentionMask::none(), nullptr, cpu)),
              Pointwise(FloatsNear(1e-4f), std::vector<float>{both, both}));
  // Under the causal mask the first position sees only the first key and returns 10 exactly, while
  // the second sees both.
  EXPECT_THAT(read(q.scaled_dot_product_attention(k, v, 1.0f, AttentionMask::causal(), nullptr, cpu)),
              Pointwise(FloatsNear(1e-4f), std::vector<float>{10.0f, both}));
  // The additive mask is added to the scores. The lowest float pushes the second key's weight to
  // zero in row 0, which reproduces the causal result without an infinity.
  const Array additive = f32({0, lowest, 0, 0}, {2, 2});
  EXPECT_THAT(read(q.scaled_dot_product_attention(k, v, 1.0f, AttentionMask::array(additive), nullptr, cpu)),
              Pointwise(FloatsNear(1e-4f), std::vector<float>{10.0f, both}));
  // Scale 0 makes every score equal: a plain mean of the values.
  EXPECT_THAT(read(q.scaled_dot_product_attention(k, v, 0.0f, AttentionMask::none(), nullptr, cpu)),
              Pointwise(FloatsNear(1e-4f), std::vector<float>{15.0f, 15.0f}));
}

TEST_F(ArrayTest, QuantizedProductsPassGroupSizeAndMode) {
  // 4-bit affine, 16 columns in two groups of 8; every stored value is 3, so the first group
  // dequantises to 3 * 2 - 1 = 5 and the second to 3 * 1 + 0 = 3.
  QuantizedMatrix q4{typed<uint32_t>({0x33333333u, 0x33333333u}, {1, 2}, MLX_UINT32), f32({2, 1}, {1, 2}),
                     f32({-1, 0}, {1, 2}), 8, 4};
  const Array ones16 = f32(std::vector<float>(16, 1.0f), {1, 16});
  EXPECT_THAT(read(ones16.quantized_matmul_q4_affine(q4, true, cpu)),
              Pointwise(FloatsNear(1e-4f), std::vector<float>{64.0f}));

  // MXFP8, 32 columns: byte 0x38 is 1.0 in E4M3FN and scale byte 128 is 2^1.
  Mxfp8Matrix mx{typed<uint32_t>(std::vector<uint32_t>(8, 0x38383838u), {1, 8}, MLX_UINT32),
                 typed<uint8_t>({128}, {1, 1}, MLX_UINT8), 32, 8};
  const Array ones32 = f32(std::vector<float>(32, 1.0f), {1, 32});
  EXPECT_THAT(read(ones32.quantized_matmul_mxfp8(mx, true, cpu)),
              Pointwise(FloatsNear(1e-4f), std::vector<float>{64.0f}));
  EXPECT_TRUE(errors.messages.empty());
}

}  // namespace
}  // namespace parly_mlx::array_tests

namespace parly_mlx::array_tests {
namespace {

// Active memory leaves out freed buffers that MLX keeps in its cache for reuse, so a released
// array no longer counts even if its buffer is not returned to the system.
std::size_t active_bytes() {
  std::size_t bytes = 0;
  EXPECT_EQ(mlx_get_active_memory(&bytes), 0);
  return bytes;
}

TEST_F(ArrayTest, EveryHandleIsReleasedOnSuccessAndFailure) {
  const Array x = f32(std::vector<float>(4096, 0.25f), {64, 64});
  // The baseline is taken after x exists, so x's own buffer is in both measurements. The inner
  // block then drops every other handle, from successes and failures alike, before the second one.
  const std::size_t before = active_bytes();
  {
    auto g = x.gelu(cpu);
    auto s = x.silu(cpu);
    auto clone = x.try_clone();
    auto bad_add = x.add(f32({1, 2, 3}, {3}), cpu);
    auto bad_matmul = x.matmul(f32({1, 2, 3}, {3, 1}), cpu);
    // Ten values cannot fill a 3x3 shape, so this covers a failure while an array is being built.
    auto bad_shape = Array::from_f32_slice(std::vector<float>(10), std::vector<int32_t>{3, 3});
    auto r = f32({1, 0}, {1, 1, 1, 2}).rope(2, false, 10000.0f, 1.0f, 0, nullptr, cpu);
    ArrayMap map = ArrayMap::new_empty();
    ASSERT_TRUE(map.insert("x", x).has_value());
    auto hit = map.get("x");
    auto miss = map.get("y");
    // miss counts as a success here: an absent key gives a result that holds no array.
    ASSERT_TRUE(g && s && clone && r && hit && miss);
    ASSERT_FALSE(bad_add || bad_matmul || bad_shape);
    // MLX evaluates lazily, so the pending results keep their input arrays alive. The rise shows
    // that the counter does react to handles, without which the equality below would prove little.
    EXPECT_GT(active_bytes(), before);
  }
  // The match must be exact. A leaked handle would leave its buffer counted, and one released too
  // often could free x, which is still held here.
  EXPECT_EQ(active_bytes(), before);
}

}  // namespace
}  // namespace parly_mlx::array_tests
