// Operations that rearrange or select elements: reshape, transposes, slices and slice updates,
// padding, concatenation, gathering along an axis, argmax, and fresh zero arrays. Reshapes of
// row-contiguous arrays, transposes and slices are views over the same buffer.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "mlx/c/ops.h"
#include "kernels/thread_pool.h"
#include "runtime/array_impl.h"

namespace parly::mlxrt {
namespace {

// Implements C entry points that change an array's layout or pick elements from it. Each entry
// point runs its body inside guarded, and hands over its result with set_result only once the
// checks and the work are done. View results are just a new shape, strides and offset, all counted
// in elements; the other operations allocate an output and fill it through a view of it or with
// direct loops over a contiguous source. In-place slice updates depend on reference counts, so
// there the order in which references are taken matters.
std::span<const int> int_list(const int* data, size_t n, const char* op, const char* what) {
  // A null pointer is accepted when n is 0, as for the shape of a scalar. The span only borrows
  // the caller's memory, so it must not be kept after the call.
  if (n && !data) fail(std::string("[") + op + "] null " + what + " list");
  return {data, n};
}

// Returns a shape whose product equals a.size(), with at most one -1 filled in. For 12 elements,
// {3, -1} has known = 3 and becomes {3, 4}, while {5, -1} fails because 12 % 5 is 2.
Shape resolve_reshape(const ArrayImpl& a, std::span<const int> want) {
  Shape shape(want.begin(), want.end());
  int infer = -1;
  // Starting at 1 makes an empty list describe one element, so {} is accepted just for arrays of
  // size 1.
  size_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) fail("[reshape] Can only infer one dimension.");
      infer = static_cast<int>(i);
    } else if (shape[i] < 0) {
      fail("[reshape] Invalid negative dimension " + std::to_string(shape[i]) + ".");
    } else {
      known *= static_cast<size_t>(shape[i]);
    }
  }
  const size_t size = a.size();
  if (infer >= 0) {
    // With a zero among the known dimensions the -1 has no single answer, and the modulo below
    // would divide by zero.
    if (known == 0) fail("[reshape] Cannot infer the shape of an empty array");
    if (size % known != 0) {
      fail("[reshape] Cannot reshape array of size " + std::to_string(size) + " into shape " + shape_to_string(want) +
           ".");
    }
    const size_t inferred = size / known;
    // Dimensions are stored as int, so a larger quotient would be cut by the cast.
    if (inferred > static_cast<size_t>(INT32_MAX)) fail("[reshape] inferred dimension is too large");
    shape[static_cast<size_t>(infer)] = static_cast<int>(inferred);
  } else if (known != size) {
    fail("[reshape] Cannot reshape array of size " + std::to_string(size) + " into shape " + shape_to_string(want) +
         ".");
  }
  return shape;
}

// Output dimension i takes the length and stride of input dimension axes[i], and no element moves.
// Shape {2, 3} with strides {3, 1} under axes {1, 0} becomes {3, 2} with strides {1, 3}.
ArrayPtr permute(const ArrayPtr& a, std::span<const int> axes, const char* op) {
  if (axes.size() != a->ndim()) {
    fail(std::string("[") + op + "] Received " + std::to_string(axes.size()) + " axes for array with " +
         std::to_string(a->ndim()) + " dimensions.");
  }
  std::vector<bool> seen(a->ndim(), false);
  Shape shape(a->ndim());
  Strides strides(a->ndim());
  for (size_t i = 0; i < axes.size(); ++i) {
    const int ax = normalize_axis(axes[i], a->ndim(), op);
    // Together with the count check above, this makes axes a true permutation: without repeats, no
    // dimension can be left out.
    if (seen[static_cast<size_t>(ax)]) fail(std::string("[") + op + "] Repeat axes not allowed.");
    seen[static_cast<size_t>(ax)] = true;
    shape[i] = a->shape[static_cast<size_t>(ax)];
    strides[i] = a->strides[static_cast<size_t>(ax)];
  }
  return make_view(*a, std::move(shape), std::move(strides), a->offset);
}

// One dimension of a slice after negative indices wrap and bounds clamp, Python style.
struct SliceDim {
  // Index of the first selected element, or 0 when the slice is empty.
  int64_t start;
  int64_t length;
  // Never zero; a negative step walks down from start.
  int64_t step;
};

// Resolves one dimension of length n. With n = 10, start = -3, stop = 10 and step = 2, start
// becomes 7 and the length is (3 + 2 - 1) / 2 = 2, which selects indices 7 and 9.
SliceDim normalize_slice(int64_t n, int64_t start, int64_t stop, int64_t step, const char* op) {
  if (step == 0) fail(std::string("[") + op + "] slice step cannot be zero");
  if (start < 0) start += n;
  if (stop < 0) stop += n;
  int64_t length = 0;
  if (step > 0) {
    start = std::clamp<int64_t>(start, 0, n);
    stop = std::clamp<int64_t>(stop, 0, n);
    if (stop > start) length = (stop - start + step - 1) / step;
  } else {
    // Walking down, -1 means the position before the first element, so the range is one lower than
    // in the upward case. Since negative input wraps first, reaching element 0 takes a stop below
    // -n: for n = 5, start = 4, stop = -6 and step = -1, stop becomes -1 and all 5 elements are
    // selected.
    start = std::clamp<int64_t>(start, -1, n - 1);
    stop = std::clamp<int64_t>(stop, -1, n - 1);
    if (start > stop) length = (start - stop + (-step) - 1) / (-step);
  }
  // After clamping, the start of an empty slice may be n or -1, which is no element's index, so it
  // is replaced with 0.
  return {length > 0 ? start : 0, length, step};
}

// The view of a that a slice selects.
ArrayPtr slice_view(const ArrayImpl& a, std::span<const int> start, std::span<const int> stop,
                    std::span<const int> strides, const char* op) {
  if (start.size() != a.ndim() || stop.size() != a.ndim() || strides.size() != a.ndim()) {
    fail(std::string("[") + op + "] Invalid number of indices or strides for array with dimension " +
         std::to_string(a.ndim()) + ".");
  }
  Shape shape(a.ndim());
  Strides st(a.ndim());
  // Begins at a's own offset, so slicing a view still addresses the right elements of the shared
  // buffer.
  int64_t offset = a.offset;
  for (size_t i = 0; i < a.ndim(); ++i) {
    const SliceDim d = normalize_slice(a.shape[i], start[i], stop[i], strides[i], op);
    shape[i] = static_cast<int>(d.length);
    // A negative step gives a negative stride, and the offset then points at the highest selected
    // element. Reversing 5 elements of stride 1 gives stride -1 and offset 4.
    st[i] = a.strides[i] * d.step;
    if (d.length > 0) offset += d.start * a.strides[i];
  }
  return make_view(a, std::move(shape), std::move(st), offset);
}

// Whether a slice update may write into src's own storage. Only when the caller replaces src's
// handle with the result (res is that handle) and nothing else can see the old values: no other
// handle, vector or view holds the array, its storage is no other array's, and it is a block of
// the runtime's allocator laid out row-contiguously (so no element is seen twice). External
// memory (a caller's or a mapped file's) and pending loads are always copied.
bool updatable_in_place(const mlx_array* res, const mlx_array src) {
  if (res == nullptr || res->ctx == nullptr || res->ctx != src.ctx) return false;
  // Bound by reference on purpose: a copied ArrayPtr would raise use_count to 2, and the test
  // below could never succeed.
  const ArrayPtr& held = array_of(src);
  // The first count covers holders of this array object, the second covers arrays sharing its
  // storage; both must be 1. The buffer is tested for null before it is dereferenced.
  return held.use_count() == 1 && held->buffer && held->buffer.use_count() == 1 &&
         held->buffer->is_owned_by_allocator() && held->is_row_contiguous();
}

// A fresh row-contiguous copy of a that the caller may write into.
ArrayPtr writable_copy(const ArrayPtr& a) {
  ArrayPtr out = make_array(a->shape, a->dtype);
  copy_to(*a, a->dtype, out->buffer->data());
  return out;
}

// Works in two passes: the first checks the arrays and settles the joined length and common type,
// so that the output is allocated once, and the second copies each array into its own region.
// Shapes {2, 3} and {4, 3} on axis 0 give {6, 3}, with regions starting at rows 0 and 2.
ArrayPtr concatenate(const std::vector<ArrayPtr>& arrays, int axis_in) {
  if (arrays.empty()) fail("[concatenate] No arrays provided for concatenation");
  for (const auto& a : arrays) {
    // Done for the whole list before the first array is dereferenced below.
    if (!a) fail("[concatenate] empty array handle in the list");
  }
  const ArrayImpl& first = *arrays.front();
  if (first.ndim() == 0) fail("[concatenate] Cannot concatenate scalars (0-dimensional arrays)");
  const int axis = normalize_axis(axis_in, first.ndim(), "concatenate");
  mlx_dtype dtype = first.dtype;
  Shape shape = first.shape;
  // Summed in 64 bits, so the total cannot wrap before it is compared with INT32_MAX.
  int64_t total = 0;
  for (const auto& a : arrays) {
    check_dtype(a->dtype, "concatenate");
    if (a->ndim() != first.ndim()) {
      fail("[concatenate] All the input arrays must have the same number of dimensions.");
    }
    for (size_t d = 0; d < a->ndim(); ++d) {
      if (static_cast<int>(d) != axis && a->shape[d] != first.shape[d]) {
        fail(
            "[concatenate] All the input array dimensions must match exactly except for the concatenation axis. "
            "However, the provided shapes are " +
            shape_to_string(first.shape) + " and " + shape_to_string(a->shape) + ".");
      }
    }
    total += a->shape[static_cast<size_t>(axis)];
    // The common type is built up pair by pair: int32 followed by float16 gives float16, and
    // copy_into converts the parts that differ from it.
    dtype = promote_types(dtype, a->dtype);
  }
  if (total > INT32_MAX) fail("[concatenate] the joined axis is too long");
  shape[static_cast<size_t>(axis)] = static_cast<int>(total);
  ArrayPtr out = make_array(shape, dtype);
  int64_t at = 0;
  for (const auto& a : arrays) {
    Shape part = out->shape;
    part[static_cast<size_t>(axis)] = a->shape[static_cast<size_t>(axis)];
    // The region keeps the output's strides and is shorter only along the axis. Joining {2, 3} and
    // {2, 2} on axis 1 gives output strides {5, 1}, so the second region has shape {2, 2} and
    // offset 3 * 1 = 3.
    ArrayPtr region = make_view(*out, std::move(part), out->strides, at * out->strides[static_cast<size_t>(axis)]);
    copy_into(*a, *region);
    at += a->shape[static_cast<size_t>(axis)];
  }
  return out;
}

// Elements per task of an argmax over a long row.
constexpr int64_t kArgmaxSpan = 8192;

// A strict comparison: equal values give false, so a scan that replaces its best only on true
// keeps the earliest one. Half floats are compared as float.
template <class S>
bool greater(const S& a, const S& b) {
  using C = compute_t<S>;
  const C x = C(a);
  const C y = C(b);
  if constexpr (std::is_floating_point_v<C>) {
    // NaN counts as the largest value; the first NaN wins.
    if (std::isnan(y)) return false;
    // Here y is known to be a number, so a NaN in x beats it. When both are NaN, the test above
    // has already kept the earlier one.
    if (std::isnan(x)) return true;
  }
  if constexpr (std::is_same_v<C, Complex64>) {
    return false;  // refused before any comparison is made
  } else {
    return x > y;
  }
}

}  // namespace
}  // namespace parly::mlxrt

using namespace parly::mlxrt;

extern "C" {

int mlx_reshape(mlx_array* res, const mlx_array a, const int* shape, size_t shape_num, const mlx_stream) {
  return guarded([&] {
    ArrayPtr in = array_of(a);
    Shape s = resolve_reshape(*in, int_list(shape, shape_num, "reshape", "shape"));
    // Row-major strides describe the elements correctly only if they already lie in row order, so
    // a transposed or stepped input is copied first. Otherwise the result shares the input's
    // buffer.
    if (!in->is_row_contiguous()) in = contiguous(in);
    // Must be computed before s is moved into the view.
    Strides st = row_major_strides(s);
    set_result(res, make_view(*in, std::move(s), std::move(st), in->offset));
  });
}

int mlx_transpose(mlx_array* res, const mlx_array a, const mlx_stream) {
  return guarded([&] {
    ArrayPtr in = array_of(a);
    std::vector<int> axes(in->ndim());
    // Reverses the dimensions: three of them give axes {2, 1, 0}.
    for (size_t i = 0; i < axes.size(); ++i) axes[i] = static_cast<int>(axes.size() - 1 - i);
    set_result(res, permute(in, axes, "transpose"));
  });
}

int mlx_transpose_axes(mlx_array* res, const mlx_array a, const int* axes, size_t axes_num, const mlx_stream) {
  return guarded([&] {
    ArrayPtr in = array_of(a);
    set_result(res, permute(in, int_list(axes, axes_num, "transpose", "axes"), "transpose"));
  });
}

int mlx_contiguous(mlx_array* res, const mlx_array a, bool allow_col_major, const mlx_stream) {
  return guarded([&] {
    ArrayPtr in = array_of(a);
    // An array already in an accepted order is handed back itself rather than copied, so res and a
    // then refer to the same array.
    if (in->is_row_contiguous() || (allow_col_major && in->is_col_contiguous())) {
      in->materialize();
      set_result(res, in);
    } else {
      set_result(res, contiguous(in));
    }
  });
}

// The result shares a's buffer, and as long as it lives updatable_in_place refuses to overwrite
// that storage.
int mlx_slice(mlx_array* res, const mlx_array a, const int* start, size_t start_num, const int* stop, size_t stop_num,
              const int* strides, size_t strides_num, const mlx_stream) {
  return guarded([&] {
    ArrayPtr in = array_of(a);
    set_result(res,
               slice_view(*in, int_list(start, start_num, "slice", "start"), int_list(stop, stop_num, "slice", "stop"),
                          int_list(strides, strides_num, "slice", "strides"), "slice"));
  });
}

// The result has src's shape and type whatever the update's type is. Both ways of getting out end
// in the same write through a view of it.
int mlx_slice_update(mlx_array* res, const mlx_array src, const mlx_array update, const int* start, size_t start_num,
                     const int* stop, size_t stop_num, const int* strides, size_t strides_num, const mlx_stream) {
  return guarded([&] {
    ArrayPtr upd = array_of(update);
    check_dtype(array_of(src)->dtype, "slice_update");
    check_dtype(upd->dtype, "slice_update");
    // Must be asked before in takes its own reference, which would raise the count and force a
    // copy each time. upd is already held at this point, so an update that is the same array as
    // src raises the count too and gets a copy, and the write never reads from storage it is
    // changing.
    const bool in_place = updatable_in_place(res, src);
    ArrayPtr in = array_of(src);
    ArrayPtr out = in_place ? std::move(in) : writable_copy(in);
    // Writing to region writes to out's storage. Bad index lists or a zero step fail here, before
    // an element of src has been changed in the in-place case.
    ArrayPtr region = slice_view(*out, int_list(start, start_num, "slice_update", "start"),
                                 int_list(stop, stop_num, "slice_update", "stop"),
                                 int_list(strides, strides_num, "slice_update", "strides"), "slice_update");
    // The update must broadcast to the selected region; copy_into checks and converts.
    copy_into(*upd, *region);
    set_result(res, std::move(out));
  });
}

int mlx_pad(mlx_array* res, const mlx_array a, const int* axes, size_t axes_num, const int* low_pad_size,
            size_t low_pad_size_num, const int* high_pad_size, size_t high_pad_size_num, const mlx_array pad_value,
            const char* mode, const mlx_stream) {
  return guarded([&] {
    ArrayPtr in = array_of(a);
    check_dtype(in->dtype, "pad");
    const auto ax = int_list(axes, axes_num, "pad", "axes");
    const auto low = int_list(low_pad_size, low_pad_size_num, "pad", "low padding");
    const auto high = int_list(high_pad_size, high_pad_size_num, "pad", "high padding");
    // The three lists are parallel: entry i of each describes the same axis.
    if (ax.size() != low.size() || ax.size() != high.size()) {
      fail("[pad] Invalid number of padding sizes passed to pad with axes of size " + std::to_string(ax.size()));
    }
    // A null mode becomes an empty string, which the next check refuses.
    const std::string_view how = mode ? mode : "";
    if (how != "constant" && how != "edge") fail("[pad] Invalid padding mode \"" + std::string(how) + "\".");
    const size_t nd = in->ndim();
    // Padding is re-sorted by dimension here; dimensions that axes does not name keep 0 on both
    // sides.
    std::vector<int64_t> lo(nd, 0), hi(nd, 0);
    std::vector<bool> seen(nd, false);
    for (size_t i = 0; i < ax.size(); ++i) {
      const size_t d = static_cast<size_t>(normalize_axis(ax[i], nd, "pad"));
      if (seen[d]) fail("[pad] Repeat axes not allowed.");
      seen[d] = true;
      if (low[i] < 0 || high[i] < 0) {
        fail("[pad] Invalid padding (" + std::to_string(low[i]) + "," + std::to_string(high[i]) + ") for axis " +
             std::to_string(ax[i]) + ": padding must be non-negative.");
      }
      lo[d] = low[i];
      hi[d] = high[i];
    }
    Shape shape = in->shape;
    for (size_t d = 0; d < nd; ++d) {
      // The int64_t operands make this a 64-bit sum, so an oversized dimension is caught instead
      // of wrapping.
      const int64_t n = shape[d] + lo[d] + hi[d];
      if (n > INT32_MAX) fail("[pad] padded dimension is too large");
      // An empty axis has no edge element to repeat, and the clamp in the edge loop would get an
      // upper bound of -1, below its lower bound.
      if (how == "edge" && shape[d] == 0 && n > 0) fail("[pad] Cannot pad an empty axis with edge values.");
      shape[d] = static_cast<int>(n);
    }
    ArrayPtr out = make_array(shape, in->dtype);
    if (how == "constant") {
      ArrayPtr value = array_of(pad_value);
      check_dtype(value->dtype, "pad");
      // The value's own shape does not matter, because the view below drops its dimensions. Kept
      // as {1, 1}, it could not broadcast into a one-dimensional output.
      if (value->size() != 1) fail("[pad] the pad value must hold exactly one element");
      // Fill with the value, then place the input inside.
      ArrayPtr scalar_value = make_view(*value, {}, {}, value->offset);
      copy_into(*scalar_value, *out);
      Strides st = out->strides;
      int64_t offset = 0;
      // Finds where input element 0 lands in the output. Padding {2, 3} by 1 on every side gives
      // shape {4, 5} with strides {5, 1}, so the offset is 1 * 5 + 1 * 1 = 6.
      for (size_t d = 0; d < nd; ++d) offset += lo[d] * st[d];
      // Input shape with output strides: the copy steps over the padding at the end of each row
      // and leaves the fill value there.
      ArrayPtr interior = make_view(*out, in->shape, std::move(st), offset);
      copy_into(*in, *interior);
    } else {
      // Each output element reads the input at its index clamped into the input's range.
      const ArrayPtr src = contiguous(in);
      const size_t item = src->itemsize();
      const std::byte* base = src->raw_data();
      std::byte* dst = out->buffer->data();
      const size_t total = out->size();
      // Multi-dimensional index of output element e, kept in step with e so that no division is
      // needed.
      std::vector<int64_t> idx(nd, 0);
      for (size_t e = 0; e < total; ++e) {
        int64_t off = 0;
        for (size_t d = 0; d < nd; ++d) {
          // For an axis of length 3 with 2 low and 1 high padding, output indices 0 to 5 read
          // input indices 0, 0, 0, 1, 2, 2.
          const int64_t i = std::clamp<int64_t>(idx[d] - lo[d], 0, in->shape[d] - 1);
          off += i * src->strides[d];
        }
        // Offsets are in elements, hence the scaling by item. The output is filled in row-major
        // order, so e alone gives the target.
        std::memcpy(dst + e * item, base + off * static_cast<int64_t>(item), item);
        // Advances idx like an odometer: the last dimension moves first, and one that reaches its
        // length returns to 0 and carries into the one before.
        for (size_t d = nd; d-- > 0;) {
          if (++idx[d] < shape[d]) break;
          idx[d] = 0;
        }
      }
    }
    set_result(res, std::move(out));
  });
}

int mlx_concatenate(mlx_array* res, const mlx_vector_array arrays, const mlx_stream) {
  return guarded([&] { set_result(res, concatenate(arrays_of(arrays), 0)); });
}

int mlx_concatenate_axis(mlx_array* res, const mlx_vector_array arrays, int axis, const mlx_stream) {
  return guarded([&] { set_result(res, concatenate(arrays_of(arrays), axis)); });
}

int mlx_take_axis(mlx_array* res, const mlx_array a, const mlx_array indices, int axis_in, const mlx_stream) {
  return guarded([&] {
    ArrayPtr in = array_of(a);
    ArrayPtr idx = array_of(indices);
    check_dtype(in->dtype, "take");
    // Bool indices are refused as well, since is_integral does not count bool.
    if (!is_integral(idx->dtype)) fail(std::string("[take] indices must be integers, not ") + dtype_name(idx->dtype));
    if (in->ndim() == 0) fail("[take] Cannot do a non-empty take with an array of dimension 0.");
    const size_t axis = static_cast<size_t>(normalize_axis(axis_in, in->ndim(), "take"));
    // The axis is replaced by the whole shape of the indices: {4, 5, 6} on axis 1 with indices of
    // shape {2, 3} gives {4, 2, 3, 6}. Scalar indices simply remove the axis.
    Shape shape(in->shape.begin(), in->shape.begin() + static_cast<int64_t>(axis));
    shape.insert(shape.end(), idx->shape.begin(), idx->shape.end());
    shape.insert(shape.end(), in->shape.begin() + static_cast<int64_t>(axis) + 1, in->shape.end());
    const ArrayPtr ids = contiguous_as(idx, MLX_INT64);
    const int64_t n = in->shape[axis];
    const size_t count = ids->size();
    // Every index is checked: a gather never reads outside the array.
    std::vector<int64_t> rows(count);
    const int64_t* id = ids->data<int64_t>();
    for (size_t j = 0; j < count; ++j) {
      // A negative index counts from the end, once: with n = 5, -2 becomes 3, but -6 becomes -1
      // and is refused.
      const int64_t i = id[j] < 0 ? id[j] + n : id[j];
      if (i < 0 || i >= n) {
        fail("[take] index " + std::to_string(id[j]) + " is out of bounds for axis " + std::to_string(axis_in) +
             " with size " + std::to_string(n));
      }
      rows[j] = i;
    }
    ArrayPtr out = make_array(std::move(shape), in->dtype);
    // Leaves early when there is nothing to copy; bad indices have already been reported by then,
    // even if the output is empty.
    if (out->size() == 0) {
      set_result(res, std::move(out));
      return;
    }
    const ArrayPtr src = contiguous(in);
    // Views the input as outer blocks of n rows with inner elements each. For {4, 5, 6} on axis 1
    // that is 4 blocks of 5 rows of 6 elements, so a float32 row takes 24 bytes and a block 120.
    size_t outer = 1, inner = 1;
    for (size_t d = 0; d < axis; ++d) outer *= static_cast<size_t>(in->shape[d]);
    for (size_t d = axis + 1; d < in->ndim(); ++d) inner *= static_cast<size_t>(in->shape[d]);
    const size_t row_bytes = inner * src->itemsize();
    const std::byte* base = src->raw_data();
    std::byte* dst = out->buffer->data();
    for (size_t o = 0; o < outer; ++o) {
      const std::byte* block = base + o * static_cast<size_t>(n) * row_bytes;
      for (size_t j = 0; j < count; ++j) {
        std::memcpy(dst, block + static_cast<size_t>(rows[j]) * row_bytes, row_bytes);
        // The output's order is block, then index, then row contents, exactly the order of these
        // loops, so dst just moves forward.
        dst += row_bytes;
      }
    }
    set_result(res, std::move(out));
  });
}

int mlx_argmax_axis(mlx_array* res, const mlx_array a, int axis_in, bool keepdims, const mlx_stream) {
  return guarded([&] {
    ArrayPtr in = array_of(a);
    check_dtype(in->dtype, "argmax");
    if (in->dtype == MLX_COMPLEX64) fail("[argmax] complex values have no order");
    const size_t axis = static_cast<size_t>(normalize_axis(axis_in, in->ndim(), "argmax"));
    const int64_t n = in->shape[axis];
    // Without elements along the axis there is no winner to report, and the scan below would read
    // index 0 regardless.
    if (n == 0) fail("[argmax] Cannot argmax reduce zero size array");
    Shape shape = in->shape;
    if (keepdims) {
      shape[axis] = 1;
    } else {
      shape.erase(shape.begin() + static_cast<int64_t>(axis));
    }
    // Indices are returned as uint32 whatever the input type; n comes from an int dimension, so
    // they fit.
    ArrayPtr out = make_array(std::move(shape), MLX_UINT32);
    const ArrayPtr src = contiguous(in);
    size_t outer = 1, inner = 1;
    for (size_t d = 0; d < axis; ++d) outer *= static_cast<size_t>(in->shape[d]);
    for (size_t d = axis + 1; d < in->ndim(); ++d) inner *= static_cast<size_t>(in->shape[d]);
    uint32_t* dst = out->mutable_data<uint32_t>();
    visit_dtype(src->dtype, [&]<class S>() {
      const S* x = src->data<S>();
      // The first index of the largest value in [k0, k1) of the row at p.
      const auto first_best = [&](const S* p, int64_t k0, int64_t k1) {
        int64_t best = k0;
        for (int64_t k = k0 + 1; k < k1; ++k) {
          // Neighbours along the axis lie inner elements apart, hence the factor. Replacing only
          // on strictly greater keeps the first of equal values.
          if (greater(p[static_cast<size_t>(k) * inner], p[static_cast<size_t>(best) * inner])) best = k;
        }
        return best;
      };
      for (size_t o = 0; o < outer; ++o) {
        for (size_t i = 0; i < inner; ++i) {
          // Start of one row along the axis. For {2, 3, 4} on axis 1, o = 1 and i = 2 give 1 * 3 *
          // 4 + 2 = 14, and the row is elements 14, 18 and 22.
          const S* p = x + o * static_cast<size_t>(n) * inner + i;
          int64_t best = 0;
          // Limited to inner == 1 because the merge below indexes p without the inner factor, and
          // to rows of at least two full spans so there is work to share.
          if (inner == 1 && n >= 2 * kArgmaxSpan) {
            // A vocabulary of logits, just written by every core: spans are scanned side by side,
            // and the spans' winners compared in order keep the first of equal values.
            const int64_t spans = (n + kArgmaxSpan - 1) / kArgmaxSpan;
            // Each task writes only its own slot, so no lock is needed. For n = 20000 there are 3
            // spans, the last covering 16384 to 19999.
            std::vector<int64_t> winners(static_cast<size_t>(spans));
            kernels::parallel_for(static_cast<size_t>(spans), [&](size_t t) {
              const int64_t k0 = static_cast<int64_t>(t) * kArgmaxSpan;
              winners[t] = first_best(p, k0, std::min(n, k0 + kArgmaxSpan));
            });
            // Winners are indices into the whole row, not into their span, so they can be compared
            // and returned directly.
            best = winners[0];
            for (size_t t = 1; t < winners.size(); ++t) {
              if (greater(p[static_cast<size_t>(winners[t])], p[static_cast<size_t>(best)])) best = winners[t];
            }
          } else {
            best = first_best(p, 0, n);
          }
          dst[o * inner + i] = static_cast<uint32_t>(best);
        }
      }
    });
    set_result(res, std::move(out));
  });
}

int mlx_zeros(mlx_array* res, const int* shape, size_t shape_num, mlx_dtype dtype, const mlx_stream) {
  return guarded([&] {
    const auto dims = int_list(shape, shape_num, "zeros", "shape");
    // A count of 0 gives an empty shape, that is, a zero-dimensional array.
    set_result(res, make_zeros(Shape(dims.begin(), dims.end()), dtype));
  });
}

}  // extern "C"
