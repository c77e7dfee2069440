// Reshape, transposes, contiguity, slices, slice updates, padding, concatenation, gathers,
// argmax and zeros, checked element by element; views must share data, writes must not leak
// into the arrays they came from.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>

#include "runtime_support.h"

namespace rt_test {
namespace {

// Gives from, from + 1 and so on. With the default start each value equals its flat position, so
// the expected lists below can be read as source positions.
std::vector<float> iota(size_t n, float from = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Wraps a braced list in a call. The parentheses keep its commas from splitting the arguments of
// the EXPECT macros.
std::vector<double> dvec(std::initializer_list<double> v) {
  return v;
}

class RuntimeLayout : public RuntimeTest {};

TEST_F(RuntimeLayout, ReshapeOfContiguousDataIsAView) {
  Arr a = f32(iota(6), {2, 3});
  Arr r;
  // The -1 is worked out from the element count: 6 / 3 = 2.
  const int shape[] = {3, -1};
  ASSERT_EQ(mlx_reshape(r.out(), a.get(), shape, 2, stream_.get()), 0);
  EXPECT_EQ(r.shape(), (std::vector<int>{3, 2}));
  EXPECT_EQ(mlx_array_data_float32(r.get()), mlx_array_data_float32(a.get()));
  EXPECT_EQ(values(r), values(a));
}

TEST_F(RuntimeLayout, ReshapeOfAStridedViewReadsInLogicalOrder) {
  Arr a = f32(iota(6), {2, 3});
  Arr t, r;
  ASSERT_EQ(mlx_transpose(t.out(), a.get(), stream_.get()), 0);
  const int shape[] = {6};
  ASSERT_EQ(mlx_reshape(r.out(), t.get(), shape, 1, stream_.get()), 0);
  // The transposed rows are (0, 3), (1, 4) and (2, 5). Reading the buffer in memory order would
  // give 0 to 5 instead, so a reshape that ignored the strides would fail here.
  EXPECT_EQ(values(r), dvec({0, 3, 1, 4, 2, 5}));
}

TEST_F(RuntimeLayout, ReshapeRefusesImpossibleShapes) {
  Arr a = f32(iota(6), {2, 3});
  Arr z = f32({}, {0, 3});
  // In order: 4 elements cannot hold 6, two dimensions cannot both be inferred, -2 is no valid
  // length, and 6 does not divide by 4.
  const std::vector<std::vector<int>> bad = {{4}, {-1, -1}, {-2, 3}, {4, -1}};
  for (const auto& shape : bad) {
    Arr r;
    EXPECT_NE(mlx_reshape(r.out(), a.get(), shape.data(), shape.size(), stream_.get()), 0) << shape.size();
  }
  // With a zero in the shape, every length multiplied by 0 gives 0 elements, so the -1 has no
  // single answer and must be refused.
  const int infer[] = {-1, 0};
  Arr r;
  EXPECT_NE(mlx_reshape(r.out(), z.get(), infer, 2, stream_.get()), 0);
  EXPECT_EQ(errors_.size(), 5u);
}

TEST_F(RuntimeLayout, TransposeAxesPermutes) {
  Arr a = f32(iota(24), {2, 3, 4});
  Arr t;
  // Axis -2 of three is axis 1, so the order is (2, 0, 1) and lengths (2, 3, 4) become (4, 2, 3).
  const int axes[] = {2, 0, -2};
  ASSERT_EQ(mlx_transpose_axes(t.out(), a.get(), axes, 3, stream_.get()), 0);
  EXPECT_EQ(t.shape(), (std::vector<int>{4, 2, 3}));
  // The result is read in row-major order, where shape (4, 2, 3) puts element [k][i][j] at 6k + 3i
  // + j.
  const auto v = values(t);
  // t[k][i][j] = a[i][j][k] = 12 i + 4 j + k
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(v[static_cast<size_t>(k * 6 + i * 3 + j)], 12 * i + 4 * j + k);
  // One axis too few, a repeated axis, and axis 3 of an array that ends at axis 2.
  const std::vector<std::vector<int>> bad = {{0, 1}, {0, 0, 1}, {0, 1, 3}};
  for (const auto& ax : bad) {
    Arr r;
    EXPECT_NE(mlx_transpose_axes(r.out(), a.get(), ax.data(), ax.size(), stream_.get()), 0);
  }
  EXPECT_EQ(errors_.size(), 3u);
}

TEST_F(RuntimeLayout, ContiguousCopiesOnlyWhenNeeded) {
  Arr a = f32(iota(6), {2, 3});
  Arr t, row, col, same;
  ASSERT_EQ(mlx_transpose(t.out(), a.get(), stream_.get()), 0);
  ASSERT_EQ(mlx_contiguous(row.out(), t.get(), false, stream_.get()), 0);
  ASSERT_EQ(mlx_contiguous(col.out(), t.get(), true, stream_.get()), 0);
  ASSERT_EQ(mlx_contiguous(same.out(), a.get(), false, stream_.get()), 0);
  EXPECT_EQ(values(row), dvec({0, 3, 1, 4, 2, 5}));
  // Strides count elements, not bytes: a row-major (3, 2) array steps by 2 between rows and by 1
  // within a row.
  const size_t* rs = mlx_array_strides(row.get());
  EXPECT_EQ(rs[0], 2u);
  EXPECT_EQ(rs[1], 1u);
  // Column-major allowed: the transposed view itself.
  EXPECT_EQ(mlx_array_strides(col.get())[0], 1u);
  // An array that is already row-major comes back on the same buffer, without a copy.
  EXPECT_EQ(mlx_array_data_float32(same.get()), mlx_array_data_float32(a.get()));
}

// One slice of a six-element array. The expected values also fix the expected length, which the
// test takes from their count.
struct SliceCase {
  int start, stop, step;
  std::vector<double> expected;
};

TEST_F(RuntimeLayout, SliceFollowsPythonBounds) {
  Arr a = f32(iota(6), {6});
  // Negative bounds have 6 added, then are clamped. So 0:-1:3 stops before 5 and gives 0 and 3,
  // -100:100:2 becomes 0:6:2, and stop -7 with a negative step lands just before element 0, so
  // element 0 is included.
  const SliceCase cases[] = {
      {0, 6, 1, {0, 1, 2, 3, 4, 5}},
      {1, 5, 2, {1, 3}},
      {-2, 6, 1, {4, 5}},
      {0, -1, 3, {0, 3}},
      {-100, 100, 2, {0, 2, 4}},
      {4, 2, 1, {}},
      {5, 0, -2, {5, 3, 1}},
      {-1, -7, -1, {5, 4, 3, 2, 1, 0}},
      {6, 10, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ":" + std::to_string(c.stop) + ":" + std::to_string(c.step));
    Arr r;
    ASSERT_EQ(mlx_slice(r.out(), a.get(), &c.start, 1, &c.stop, 1, &c.step, 1, stream_.get()), 0);
    EXPECT_EQ(r.shape(), std::vector<int>{static_cast<int>(c.expected.size())});
    EXPECT_EQ(values(r), c.expected);
  }
  // Empty results such as 4:2:1 are ordinary answers, not errors.
  EXPECT_TRUE(errors_.empty());
}

TEST_F(RuntimeLayout, SliceOfRowsSharesTheBuffer) {
  Arr a = f32(iota(12), {4, 3});
  Arr r;
  // Rows 1 and 2 with all columns. The first one starts 1 * 3 = 3 elements into the buffer, which
  // is the pointer offset checked below.
  const int start[] = {1, 0}, stop[] = {3, 3}, step[] = {1, 1};
  ASSERT_EQ(mlx_slice(r.out(), a.get(), start, 2, stop, 2, step, 2, stream_.get()), 0);
  EXPECT_EQ(mlx_array_data_float32(r.get()), mlx_array_data_float32(a.get()) + 3);
  EXPECT_EQ(values(r), dvec({3, 4, 5, 6, 7, 8}));
  // A column of a 2-D array: a strided view read in order.
  const int cstart[] = {0, 2}, cstop[] = {4, 3};
  Arr c;
  ASSERT_EQ(mlx_slice(c.out(), a.get(), cstart, 2, cstop, 2, step, 2, stream_.get()), 0);
  EXPECT_EQ(values(c), dvec({2, 5, 8, 11}));
}

TEST_F(RuntimeLayout, SliceRefusesBadArguments) {
  Arr a = f32(iota(6), {2, 3});
  // The list named one gives a single step for two axes; the one named zero has a step of 0 on
  // axis 1, which would never advance.
  const int two[] = {0, 0}, stop[] = {2, 3}, one[] = {1}, zero[] = {1, 0};
  Arr r;
  EXPECT_NE(mlx_slice(r.out(), a.get(), two, 2, stop, 2, one, 1, stream_.get()), 0);
  EXPECT_NE(mlx_slice(r.out(), a.get(), two, 2, stop, 2, zero, 2, stream_.get()), 0);
  EXPECT_NE(last_error().find("step"), std::string::npos) << last_error();
  EXPECT_TRUE(r.empty());
}

TEST_F(RuntimeLayout, SliceUpdateWritesACopy) {
  Arr src = f32(iota(12), {3, 4});
  Arr upd = typed({-1, -2}, {2}, MLX_FLOAT16);  // broadcast over rows, converted to float32
  Arr out;
  // Selects rows 0 and 2 and columns 1 and 3, a (2, 2) region at flat positions 1, 3, 9 and 11.
  // The two update values repeat for each selected row.
  const int start[] = {0, 1}, stop[] = {3, 4}, step[] = {2, 2};
  ASSERT_EQ(mlx_slice_update(out.out(), src.get(), upd.get(), start, 2, stop, 2, step, 2, stream_.get()), 0);
  EXPECT_EQ(out.dtype(), MLX_FLOAT32);
  EXPECT_EQ(values(out), dvec({0, -1, 2, -2, 4, 5, 6, 7, 8, -1, 10, -2}));
  EXPECT_EQ(values(src), dvec({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  Arr wrong = f32({1, 2, 3}, {3});
  Arr bad;
  // Three values cannot be broadcast to a region two columns wide.
  EXPECT_NE(mlx_slice_update(bad.out(), src.get(), wrong.get(), start, 2, stop, 2, step, 2, stream_.get()), 0);
}

TEST_F(RuntimeLayout, SliceUpdateOfACacheRow) {
  // The pattern of a key/value ring: one new row written into a (1, 4, 2) cache at slot 2.
  Arr cache = f32(std::vector<float>(8, 0.0f), {1, 4, 2});
  Arr row = f32({5, 6}, {1, 1, 2});
  Arr out;
  // Slot 2 begins at flat position 2 * 2 = 4, so the new row lands in elements 4 and 5.
  const int start[] = {0, 2, 0}, stop[] = {1, 3, 2}, step[] = {1, 1, 1};
  ASSERT_EQ(mlx_slice_update(out.out(), cache.get(), row.get(), start, 3, stop, 3, step, 3, stream_.get()), 0);
  EXPECT_EQ(values(out), dvec({0, 0, 0, 0, 5, 6, 0, 0}));
}

// An update whose result replaces the source's own handle writes into the source's storage when
// nothing else can see it; any other holder of the array or of its storage keeps the old values.
TEST_F(RuntimeLayout, SliceUpdateIntoItsOwnHandleIsInPlaceOnlyWhenUnshared) {
  const int start[] = {0, 1, 0}, stop[] = {1, 2, 2}, step[] = {1, 1, 1};
  // Passes the same Arr as source and as destination, the one form that may write in place. It
  // returns the status so that each caller can assert it.
  const auto write_row = [&](Arr& cache) {
    Arr row = f32({5, 6}, {1, 1, 2});
    return mlx_slice_update(cache.out(), cache.get(), row.get(), start, 3, stop, 3, step, 3, stream_.get());
  };
  // The write goes to slot 1, flat positions 2 and 3, so 3 and 4 turn into 5 and 6 and the rest
  // stays.
  const std::vector<double> before = dvec({1, 2, 3, 4, 7, 8});
  const std::vector<double> after = dvec({1, 2, 5, 6, 7, 8});

  {
    Arr cache = f32({1, 2, 3, 4, 7, 8}, {1, 3, 2});
    // A raw pointer holds no reference, so keeping it does not make the cache shared.
    const float* storage = mlx_array_data_float32(cache.get());
    ASSERT_EQ(write_row(cache), 0);
    EXPECT_EQ(mlx_array_data_float32(cache.get()), storage) << "an unshared cache is written in place";
    EXPECT_EQ(values(cache), after);
  }

  // Each case leaves one other holder of the old cache; it must still read `before`.
  struct Case {
    const char* name;
    // Returns the Arr that keeps the old storage in use. It has to stay alive during the write, or
    // the cache would count as unshared again.
    std::function<Arr(Arr&)> hold;
  };
  // Covers the whole array, so the slice starts at the cache's own first element and the pointer
  // comparison at the end of the loop is meaningful.
  const int all_start[] = {0, 0, 0}, all_stop[] = {1, 3, 2}, all_step[] = {1, 1, 1};
  const int flat[] = {6};
  const std::vector<Case> cases = {
      {"second handle",
       [](Arr& c) {
         Arr o;
         EXPECT_EQ(mlx_array_set(o.out(), c.get()), 0);
         return o;
       }},
      {"slice view",
       [&](Arr& c) {
         Arr o;
         EXPECT_EQ(mlx_slice(o.out(), c.get(), all_start, 3, all_stop, 3, all_step, 3, stream_.get()), 0);
         return o;
       }},
      {"reshaped view",
       [&](Arr& c) {
         Arr o;
         EXPECT_EQ(mlx_reshape(o.out(), c.get(), flat, 1, stream_.get()), 0);
         return o;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arr cache = f32({1, 2, 3, 4, 7, 8}, {1, 3, 2});
    Arr other = c.hold(cache);
    ASSERT_EQ(write_row(cache), 0);
    EXPECT_EQ(values(cache), after);
    EXPECT_EQ(values(other), before);
    // The holder keeps the old storage and the cache moves to a new one. Equal pointers would mean
    // both still share a buffer.
    EXPECT_NE(mlx_array_data_float32(other.get()), mlx_array_data_float32(cache.get()));
  }

  {
    // A result in a handle of its own never touches the source, shared or not.
    Arr cache = f32({1, 2, 3, 4, 7, 8}, {1, 3, 2});
    Arr row = f32({5, 6}, {1, 1, 2});
    Arr out;
    ASSERT_EQ(mlx_slice_update(out.out(), cache.get(), row.get(), start, 3, stop, 3, step, 3, stream_.get()), 0);
    EXPECT_EQ(values(out), after);
    EXPECT_EQ(values(cache), before);
  }
  {
    // The update read from the target itself: the region is copied, not overwritten while read.
    Arr cache = f32({1, 2, 3, 4, 7, 8}, {1, 3, 2});
    // Source, update and destination are one array here, and the region is all of it, so a correct
    // result equals the starting values.
    ASSERT_EQ(
        mlx_slice_update(cache.out(), cache.get(), cache.get(), all_start, 3, all_stop, 3, all_step, 3, stream_.get()),
        0);
    EXPECT_EQ(values(cache), before);
  }
  {
    // Memory the caller owns stays the caller's: its bytes are never written.
    std::vector<float> mine = {1, 2, 3, 4, 7, 8};
    const int shape[] = {1, 3, 2};
    // This cache has no second holder, so being unshared is not enough: writing in place also
    // requires memory that the runtime allocated itself.
    Arr cache(mlx_array_new_data_managed(mine.data(), shape, 3, MLX_FLOAT32, nullptr));
    ASSERT_EQ(write_row(cache), 0);
    EXPECT_EQ(values(cache), after);
    EXPECT_EQ(mine, (std::vector<float>{1, 2, 3, 4, 7, 8}));
  }
}

TEST_F(RuntimeLayout, PadConstantAndEdge) {
  Arr a = f32({1, 2, 3, 4}, {2, 2});
  Arr value = f32({9}, {});
  // One row is added above and two columns on the right, so (2, 2) becomes (3, 4).
  const int axes[] = {0, 1}, low[] = {1, 0}, high[] = {0, 2};
  Arr c, e;
  ASSERT_EQ(mlx_pad(c.out(), a.get(), axes, 2, low, 2, high, 2, value.get(), "constant", stream_.get()), 0);
  EXPECT_EQ(c.shape(), (std::vector<int>{3, 4}));
  EXPECT_EQ(values(c), dvec({9, 9, 9, 9, 1, 2, 9, 9, 3, 4, 9, 9}));
  ASSERT_EQ(mlx_pad(e.out(), a.get(), axes, 2, low, 2, high, 2, value.get(), "edge", stream_.get()), 0);
  // Edge mode repeats the nearest element: row (1, 2) widens to (1, 2, 2, 2) and is copied upwards
  // as the new first row. The 9 is passed but does not appear.
  EXPECT_EQ(values(e), dvec({1, 2, 2, 2, 1, 2, 2, 2, 3, 4, 4, 4}));
}

TEST_F(RuntimeLayout, PadOfAStridedHalfArray) {
  // Frames padded on the left of the time axis, from a transposed f16 view.
  Arr a = typed({1, 2, 3, 4, 5, 6}, {3, 2}, MLX_FLOAT16);
  Arr t;
  ASSERT_EQ(mlx_transpose(t.out(), a.get(), stream_.get()), 0);  // (2, 3)
  Arr zero = f32({0}, {});
  // Axis 0 is listed with no padding and axis 1 gains two elements in front, giving (2, 5). The
  // float32 pad value must not promote the half-precision result.
  const int axes[] = {0, 1}, low[] = {0, 2}, high[] = {0, 0};
  Arr p;
  ASSERT_EQ(mlx_pad(p.out(), t.get(), axes, 2, low, 2, high, 2, zero.get(), "constant", stream_.get()), 0);
  EXPECT_EQ(p.dtype(), MLX_FLOAT16);
  // The view's rows are (1, 3, 5) and (2, 4, 6). A copy that ignored its strides would put 1, 2, 3
  // in the first row.
  EXPECT_EQ(values(p), dvec({0, 0, 1, 3, 5, 0, 0, 2, 4, 6}));
}

TEST_F(RuntimeLayout, PadRefusesBadArguments) {
  Arr a = f32({1, 2, 3, 4}, {2, 2});
  Arr value = f32({0}, {});
  Arr two = f32({0, 1}, {2});
  // Each call below breaks one rule: a low list shorter than the axes, a negative amount, a
  // repeated axis, an unsupported mode, and a pad value that is not a single element.
  const int axes[] = {0, 1}, low[] = {1, 1}, high[] = {1, 1}, neg[] = {-1, 0}, rep[] = {0, 0};
  Arr r;
  EXPECT_NE(mlx_pad(r.out(), a.get(), axes, 2, low, 1, high, 2, value.get(), "constant", stream_.get()), 0);
  EXPECT_NE(mlx_pad(r.out(), a.get(), axes, 2, neg, 2, high, 2, value.get(), "constant", stream_.get()), 0);
  EXPECT_NE(mlx_pad(r.out(), a.get(), rep, 2, low, 2, high, 2, value.get(), "constant", stream_.get()), 0);
  EXPECT_NE(mlx_pad(r.out(), a.get(), axes, 2, low, 2, high, 2, value.get(), "reflect", stream_.get()), 0);
  EXPECT_NE(mlx_pad(r.out(), a.get(), axes, 2, low, 2, high, 2, two.get(), "constant", stream_.get()), 0);
  EXPECT_EQ(errors_.size(), 5u);
  EXPECT_TRUE(r.empty());
}

TEST_F(RuntimeLayout, ConcatenateJoinsAndPromotes) {
  Arr a = f32({1, 2, 3, 4}, {2, 2});
  Arr b = typed({5, 6}, {1, 2}, MLX_FLOAT16);
  Arr c = i32({7, 8}, {2, 1});
  {
    Vec v({&a, &b});
    Arr r;
    ASSERT_EQ(mlx_concatenate_axis(r.out(), v.get(), 0, stream_.get()), 0);
    EXPECT_EQ(r.dtype(), MLX_FLOAT32);
    EXPECT_EQ(values(r), dvec({1, 2, 3, 4, 5, 6}));
    Arr n;
    // Without an axis the join runs along axis 0, so lengths 2 and 1 add up to 3 rows.
    ASSERT_EQ(mlx_concatenate(n.out(), v.get(), stream_.get()), 0);
    EXPECT_EQ(n.shape(), (std::vector<int>{3, 2}));
  }
  {
    Arr t;
    ASSERT_EQ(mlx_transpose(t.out(), a.get(), stream_.get()), 0);
    // A strided float32 view next to an int32 column. Each output row takes two values from the
    // view and then one from c: (1, 3, 7) and (2, 4, 8).
    Vec v({&t, &c});
    Arr r;
    ASSERT_EQ(mlx_concatenate_axis(r.out(), v.get(), -1, stream_.get()), 0);
    EXPECT_EQ(r.shape(), (std::vector<int>{2, 3}));
    EXPECT_EQ(values(r), dvec({1, 3, 7, 2, 4, 8}));
  }
  {
    Vec v({&a, &c});
    Vec empty({});
    Arr r;
    EXPECT_NE(mlx_concatenate_axis(r.out(), v.get(), 0, stream_.get()), 0);  // widths 2 and 1
    // Two-dimensional inputs end at axis 1, so axis 2 is refused, and an empty vector offers
    // nothing to take a shape from.
    EXPECT_NE(mlx_concatenate_axis(r.out(), v.get(), 2, stream_.get()), 0);
    EXPECT_NE(mlx_concatenate(r.out(), empty.get(), stream_.get()), 0);
    EXPECT_EQ(errors_.size(), 3u);
  }
}

TEST_F(RuntimeLayout, TakeGathersAlongAnAxis) {
  Arr table = typed(iota(12), {4, 3}, MLX_BFLOAT16);
  // Index -1 means the last row, 4 - 1 = 3, so row 3 is gathered twice.
  Arr ids = i32({3, 0, -1}, {3});
  Arr rows, cols;
  ASSERT_EQ(mlx_take_axis(rows.out(), table.get(), ids.get(), 0, stream_.get()), 0);
  EXPECT_EQ(rows.dtype(), MLX_BFLOAT16);
  EXPECT_EQ(rows.shape(), (std::vector<int>{3, 3}));
  EXPECT_EQ(values(rows), dvec({9, 10, 11, 0, 1, 2, 9, 10, 11}));
  // The shape of the indices replaces the chosen axis: (4, 3) taken along axis 1 with (2, 2) gives
  // (4, 2, 2).
  Arr ids2 = i32({2, 0, 1, 1}, {2, 2});
  ASSERT_EQ(mlx_take_axis(cols.out(), table.get(), ids2.get(), 1, stream_.get()), 0);
  EXPECT_EQ(cols.shape(), (std::vector<int>{4, 2, 2}));
  EXPECT_EQ(values(cols)[0], 2);
  // The last element is row 3 with the last index, 1, so the value is 3 * 3 + 1 = 10.
  EXPECT_EQ(values(cols)[15], 10);
}

TEST_F(RuntimeLayout, TakeNeverReadsOutsideTheArray) {
  Arr table = f32(iota(6), {3, 2});
  Arr r;
  // Valid indices for length 3 run from -3 to 2, so 3 and -4 are the first ones outside. The
  // largest int32 would overflow if multiplied by the row width in 32 bits. A valid 0 comes first
  // each time, so checking one index is not enough.
  for (int32_t bad : {3, -4, std::numeric_limits<int32_t>::max()}) {
    Arr ids = i32({0, bad}, {2});
    EXPECT_NE(mlx_take_axis(r.out(), table.get(), ids.get(), 0, stream_.get()), 0) << bad;
  }
  Arr float_ids = f32({0}, {1});
  EXPECT_NE(mlx_take_axis(r.out(), table.get(), float_ids.get(), 0, stream_.get()), 0);
  EXPECT_EQ(errors_.size(), 4u);
  EXPECT_TRUE(r.empty());
}

TEST_F(RuntimeLayout, ArgmaxPicksTheFirstLargest) {
  // Both rows hold their maximum twice, at positions 1 and 2, and the earlier one must win.
  Arr a = f32({1, 5, 5, 0, -1, 2, 2, -3}, {2, 4});
  Arr last, first, kept;
  ASSERT_EQ(mlx_argmax_axis(last.out(), a.get(), -1, false, stream_.get()), 0);
  EXPECT_EQ(last.dtype(), MLX_UINT32);
  EXPECT_EQ(values(last), dvec({1, 1}));
  ASSERT_EQ(mlx_argmax_axis(first.out(), a.get(), 0, false, stream_.get()), 0);
  EXPECT_EQ(values(first), dvec({0, 0, 0, 0}));
  ASSERT_EQ(mlx_argmax_axis(kept.out(), a.get(), 1, true, stream_.get()), 0);
  EXPECT_EQ(kept.shape(), (std::vector<int>{2, 1}));
  // Half precision, strided, and NaN counted as the largest.
  Arr h = typed({0.5f, std::numeric_limits<float>::quiet_NaN(), 3.0f, 7.0f}, {2, 2}, MLX_FLOAT16);
  Arr ht, hr;
  ASSERT_EQ(mlx_transpose(ht.out(), h.get(), stream_.get()), 0);
  ASSERT_EQ(mlx_argmax_axis(hr.out(), ht.get(), 1, false, stream_.get()), 0);
  // The transposed rows are (0.5, 3) and (NaN, 7), so the answers are 1 and 0.
  EXPECT_EQ(values(hr), dvec({1, 0}));
  // An axis of length 0 has no largest element to point at, so this is an error and not an empty
  // result.
  Arr empty = f32({}, {2, 0});
  Arr r;
  EXPECT_NE(mlx_argmax_axis(r.out(), empty.get(), 1, false, stream_.get()), 0);
  EXPECT_NE(mlx_argmax_axis(r.out(), a.get(), 2, false, stream_.get()), 0);
}

// A vocabulary-long row is scanned in spans side by side: the answer is still the first of the
// largest values, wherever the spans cut.
TEST_F(RuntimeLayout, ArgmaxOfALongRowPicksTheFirstLargest) {
  constexpr int kN = 131072;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    // The pairs need not be in index order: one case lists 70000 before 9000, and the lowest index
    // must still win.
    std::vector<std::pair<int, float>> set;  // index, value over a row of zeros
    double expected;
  };
  // The expected index is the lowest one holding the maximum. With 8191 and 8192 equal, the tie
  // falls across two spans and the earlier must win; with NaN at 90000 and 120000, the first NaN
  // beats the 9 at index 3.
  const std::vector<Case> cases = {
      {"last element", {{kN - 1, 2.0f}}, kN - 1},
      {"equal values in different spans", {{70000, 3.0f}, {9000, 3.0f}, {130000, 3.0f}}, 9000},
      {"equal values at a span's edges", {{8191, 1.0f}, {8192, 1.0f}}, 8191},
      {"a later span's larger value", {{5, 1.0f}, {100000, 1.5f}}, 100000},
      {"NaN in a later span beats every number", {{3, 9.0f}, {90000, nan}, {120000, nan}}, 90000},
      {"all equal", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> row(kN, 0.0f);
    for (auto [i, v] : c.set) row[static_cast<size_t>(i)] = v;
    Arr a = f32(row, {1, kN});
    Arr r;
    ASSERT_EQ(mlx_argmax_axis(r.out(), a.get(), -1, false, stream_.get()), 0);
    EXPECT_EQ(values(r), dvec({c.expected}));
  }
}

TEST_F(RuntimeLayout, ZerosGivesEachArrayItsOwnBuffer) {
  const int shape[] = {2, 3};
  Arr a, b;
  ASSERT_EQ(mlx_zeros(a.out(), shape, 2, MLX_FLOAT32, stream_.get()), 0);
  ASSERT_EQ(mlx_zeros(b.out(), shape, 2, MLX_FLOAT32, stream_.get()), 0);
  EXPECT_EQ(values(a), std::vector<double>(6, 0.0));
  // The getter returns a const pointer, so the cast is needed to write through it.
  auto* pa = const_cast<float*>(mlx_array_data_float32(a.get()));
  // Stops the test before the write if both arrays share one buffer of zeros, since the write
  // would then show up in b too.
  ASSERT_NE(pa, mlx_array_data_float32(b.get()));
  pa[4] = 3.0f;  // a native kernel writes its output this way
  EXPECT_EQ(values(a)[4], 3.0);
  EXPECT_EQ(values(b)[4], 0.0);
  Arr h;
  ASSERT_EQ(mlx_zeros(h.out(), shape, 2, MLX_FLOAT16, stream_.get()), 0);
  // Six elements of two bytes each.
  EXPECT_EQ(mlx_array_nbytes(h.get()), 12u);
  const int neg[] = {2, -1};
  Arr r;
  EXPECT_NE(mlx_zeros(r.out(), neg, 2, MLX_FLOAT32, stream_.get()), 0);
  EXPECT_NE(mlx_zeros(r.out(), shape, 2, static_cast<mlx_dtype>(14), stream_.get()), 0);
}

}  // namespace
}  // namespace rt_test
