// Owning handles over MLX's C interface. Every MLX call's result handle is wrapped in an Array
// straight away, so the handles made on the way are freed on every path, failures included.
#include "array.h"

#include <cstring>
#include <limits>

#include "mlx/c/parly/add_rms_norm.h"
#include "mlx/c/parly/silu_multiply.h"
#include "quantized_matrix.h"

namespace parly_mlx {
namespace {

// A handle with a null ctx refers to no array and needs no free. It is passed by value where an
// argument is absent: no mask, no sinks, or no biases.
constexpr mlx_array kEmptyArray{nullptr};

// The code is the nonzero status MLX returned, or -1 for a check made in this file. The context
// names the MLX function or the check that failed.
std::unexpected<MlxError> fail(int32_t code, std::string_view context) {
  return std::unexpected(MlxError{code, context});
}

// Runs one MLX call that writes an array into its first argument; the handle is freed when the
// call fails and owned by the returned Array when it succeeds.
template <typename Call>
MlxResult<Array> call_array(std::string_view context, Call&& call) {
  mlx_array res = mlx_array_new();
  // The callable runs before this function returns and is not kept, so the lambdas passed in may
  // capture their arguments by reference.
  const int status = call(&res);
  if (status != 0) {
    mlx_array_free(res);
    return fail(status, context);
  }
  return Array::from_raw(res);
}

// An MLX vector over borrowed handles; the vector holds its own references and is freed here.
class VectorGuard {
 public:
  // MLX wants one contiguous run of raw handles, so they are gathered first. The temporary list
  // may die with the constructor because the MLX vector does not depend on it afterwards.
  explicit VectorGuard(ArrayRefs arrays) {
    std::vector<mlx_array> handles;
    handles.reserve(arrays.size());
    for (const Array& a : arrays) {
      handles.push_back(a.raw());
    }
    vec_ = mlx_vector_array_new_data(handles.data(), handles.size());
  }
  // A copy would free the same vec_ a second time in its destructor.
  VectorGuard(const VectorGuard&) = delete;
  VectorGuard& operator=(const VectorGuard&) = delete;
  ~VectorGuard() { mlx_vector_array_free(vec_); }
  mlx_vector_array get() const { return vec_; }

 private:
  mlx_vector_array vec_;
};

// The dimensions must be non-negative and their product, without overflow, the value count.
bool shape_matches(std::span<const int32_t> shape, std::size_t count) {
  // The rank is later narrowed to int for mlx_array_new_data, so a larger one is refused here.
  if (shape.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  // Starting from 1 makes an empty shape a scalar that needs exactly one value. Shape {2, 3} needs
  // 6 values, and {0, 5} matches an empty span.
  uint64_t product = 1;
  for (int32_t dim : shape) {
    if (dim < 0) {
      return false;
    }
    // A wrapped product could match by accident: four dimensions of 65536 multiply to 2^64, which
    // would wrap to 0 and accept an empty span.
    if (__builtin_mul_overflow(product, static_cast<uint64_t>(dim), &product)) {
      return false;
    }
  }
  return product == count;
}

// T and dtype must describe the same element type; nothing here compares them, so each caller
// pairs them by hand. The check text becomes the error context when the shape does not fit.
template <typename T>
MlxResult<Array> from_slice(std::span<const T> values, std::span<const int32_t> shape, mlx_dtype dtype,
                            std::string_view check) {
  if (!shape_matches(shape, values.size())) {
    return fail(-1, check);
  }
  // MLX copies from the pointer; an empty span may have none, so give it a valid one.
  static const T kNothing{};
  const T* data = values.empty() ? &kNothing : values.data();
  mlx_array raw = mlx_array_new_data(data, shape.data(), static_cast<int>(shape.size()), dtype);
  // This constructor returns a handle and no status, so failure shows as a null ctx and the code 1
  // is supplied here.
  if (raw.ctx == nullptr) {
    return fail(1, "mlx_array_new_data");
  }
  return Array::from_raw(raw);
}

// MLX arrays are lazy, so the data pointer is asked for only after evaluation has succeeded.
// data_fn is the accessor for T, and the elements are copied so that the vector does not depend on
// the array's lifetime.
template <typename T, typename DataFn>
MlxResult<std::vector<T>> copy_out(mlx_array raw, DataFn data_fn, std::string_view context) {
  const int status = mlx_array_eval(raw);
  if (status != 0) {
    return fail(status, "mlx_array_eval");
  }
  const std::size_t count = mlx_array_size(raw);
  const T* data = data_fn(raw);
  if (data == nullptr) {
    // A zero-size array has nothing to read; anything else without data is a failure.
    if (count == 0) {
      return std::vector<T>{};
    }
    return fail(-1, context);
  }
  return std::vector<T>(data, data + count);
}

// The three lists describe the same axes, so they must be equally long. Whether that length fits
// the array's rank is left to MLX.
bool lengths_match(std::span<const int32_t> a, std::span<const int32_t> b, std::span<const int32_t> c) {
  return a.size() == b.size() && b.size() == c.size();
}

}  // namespace

// ---- Stream ---------------------------------------------------------------------------------

MlxResult<Stream> Stream::default_for_available_device() {
  // Only a failed query is an error. A query that succeeds and finds no Metal device selects the
  // CPU stream.
  bool available = false;
  const int status = mlx_metal_is_available(&available);
  if (status != 0) {
    return fail(status, "mlx_metal_is_available");
  }
  return available ? default_gpu() : default_cpu();
}

Stream Stream::default_cpu() {
  return Stream(mlx_default_cpu_stream_new());
}
Stream Stream::default_gpu() {
  return Stream(mlx_default_gpu_stream_new());
}

// Taking the handle and clearing the source's ctx leaves one owner. The destructors test ctx for
// null, and Array and ArrayMap follow the same convention.
Stream::Stream(Stream&& other) noexcept : raw_(other.raw_) {
  other.raw_.ctx = nullptr;
}

Stream& Stream::operator=(Stream&& other) noexcept {
  // Without this test a self-move would free the handle and then keep using it.
  if (this != &other) {
    if (raw_.ctx != nullptr) {
      mlx_stream_free(raw_);
    }
    raw_ = other.raw_;
    other.raw_.ctx = nullptr;
  }
  return *this;
}

Stream::~Stream() {
  if (raw_.ctx != nullptr) {
    mlx_stream_free(raw_);
  }
}

// Blocks until the work already submitted to this stream has finished.
MlxResult<void> Stream::synchronize() const {
  const int status = mlx_synchronize(raw_);
  if (status != 0) {
    return fail(status, "mlx_synchronize");
  }
  return {};
}

// ---- Array: lifetime ------------------------------------------------------------------------

Array::Array(Array&& other) noexcept : raw_(other.raw_) {
  other.raw_.ctx = nullptr;
}

// The old array is released before the new handle is taken over, and the source is left empty, so
// it can still be destroyed or assigned to.
Array& Array::operator=(Array&& other) noexcept {
  if (this != &other) {
    if (raw_.ctx != nullptr) {
      mlx_array_free(raw_);
    }
    raw_ = other.raw_;
    other.raw_.ctx = nullptr;
  }
  return *this;
}

Array::~Array() {
  if (raw_.ctx != nullptr) {
    mlx_array_free(raw_);
  }
}

// Callable only on an rvalue, because the Array gives up its handle. The caller must free the
// result with mlx_array_free; clearing ctx keeps this destructor from freeing it too.
mlx_array Array::into_raw() && {
  mlx_array raw = raw_;
  raw_.ctx = nullptr;
  return raw;
}

// Gives a second handle to the same array, with a lifetime of its own. It goes through an MLX call
// that can fail, hence a result type in place of a copy constructor.
MlxResult<Array> Array::try_clone() const {
  return call_array("mlx_array_set", [&](mlx_array* res) { return mlx_array_set(res, raw_); });
}

// ---- Array: construction --------------------------------------------------------------------

MlxResult<Array> Array::from_f32_slice(std::span<const float> values, std::span<const int32_t> shape) {
  return from_slice(values, shape, MLX_FLOAT32, "Array::from_f32_slice shape");
}

MlxResult<Array> Array::from_i32_slice(std::span<const int32_t> values, std::span<const int32_t> shape) {
  return from_slice(values, shape, MLX_INT32, "Array::from_i32_slice shape");
}

MlxResult<Array> Array::zeros(std::span<const int32_t> shape, DType dtype, const Stream& stream) {
  for (int32_t dim : shape) {
    // Only negative dimensions are refused. A zero dimension passes and gives an array without
    // elements.
    if (dim < 0) {
      return fail(-1, "Array::zeros shape");
    }
  }
  return call_array("mlx_zeros", [&](mlx_array* res) {
    return mlx_zeros(res, shape.data(), shape.size(), static_cast<mlx_dtype>(dtype_code(dtype)), stream.raw());
  });
}

Array Array::scalar_f32(float value) {
  return Array(mlx_array_new_float32(value));
}

MlxResult<Array> Array::concatenate(ArrayRefs arrays, std::optional<int32_t> axis, const Stream& stream) {
  // There is no result to give for an empty list, so it is an error here, while eval_many and
  // async_eval_many treat one as nothing to do.
  if (arrays.empty()) {
    return fail(-1, "Array::concatenate arrays");
  }
  // The guard outlives both calls below, so the vector is valid while MLX reads it and is freed on
  // either return.
  VectorGuard vec(arrays);
  if (axis) {
    return call_array("mlx_concatenate_axis",
                      [&](mlx_array* res) { return mlx_concatenate_axis(res, vec.get(), *axis, stream.raw()); });
  }
  return call_array("mlx_concatenate", [&](mlx_array* res) { return mlx_concatenate(res, vec.get(), stream.raw()); });
}

MlxResult<void> Array::eval_many(ArrayRefs arrays) {
  if (arrays.empty()) {
    return {};
  }
  // All arrays go into one evaluation, so graph nodes they share are computed once.
  VectorGuard vec(arrays);
  const int status = mlx_eval(vec.get());
  if (status != 0) {
    return fail(status, "mlx_eval");
  }
  return {};
}

// Success means that the work was submitted, not that it has finished. Reading the values through
// to_vec_f32 or to_vec_i32 evaluates the array first.
MlxResult<void> Array::async_eval_many(ArrayRefs arrays) {
  if (arrays.empty()) {
    return {};
  }
  VectorGuard vec(arrays);
  const int status = mlx_async_eval(vec.get());
  if (status != 0) {
    return fail(status, "mlx_async_eval");
  }
  return {};
}

// ---- Array: element operations --------------------------------------------------------------

#define PARLY_BINARY_OP(method, fn)                                                                  \
  MlxResult<Array> Array::method(const Array& other, const Stream& stream) const {                   \
    return call_array(#fn, [&](mlx_array* res) { return fn(res, raw_, other.raw_, stream.raw()); }); \
  }

// Each line below defines one method, and the MLX function's own name becomes its error context.
// This one makes add call mlx_add with this array on the left and other on the right.
PARLY_BINARY_OP(add, mlx_add)
PARLY_BINARY_OP(multiply, mlx_multiply)
PARLY_BINARY_OP(divide, mlx_divide)
PARLY_BINARY_OP(maximum, mlx_maximum)
PARLY_BINARY_OP(matmul, mlx_matmul)
#undef PARLY_BINARY_OP

MlxResult<Array> Array::square(const Stream& stream) const {
  return call_array("mlx_square", [&](mlx_array* res) { return mlx_square(res, raw_, stream.raw()); });
}

MlxResult<Array> Array::log10(const Stream& stream) const {
  return call_array("mlx_log10", [&](mlx_array* res) { return mlx_log10(res, raw_, stream.raw()); });
}

MlxResult<Array> Array::astype(DType dtype, const Stream& stream) const {
  return call_array("mlx_astype", [&](mlx_array* res) {
    return mlx_astype(res, raw_, static_cast<mlx_dtype>(dtype_code(dtype)), stream.raw());
  });
}

// Without a list of axes MLX reverses them all: (2, 3, 4) becomes (4, 3, 2).
MlxResult<Array> Array::transpose(const Stream& stream) const {
  return call_array("mlx_transpose", [&](mlx_array* res) { return mlx_transpose(res, raw_, stream.raw()); });
}

// Entry i names the source axis that becomes axis i: {0, 2, 1} turns (2, 3, 4) into (2, 4, 3).
MlxResult<Array> Array::transpose_axes(std::span<const int32_t> axes, const Stream& stream) const {
  return call_array("mlx_transpose_axes", [&](mlx_array* res) {
    return mlx_transpose_axes(res, raw_, axes.data(), axes.size(), stream.raw());
  });
}

// The shape goes to MLX unchecked, because one dimension may be -1 and is then inferred: 24
// elements reshaped to {4, -1} give (4, 6).
MlxResult<Array> Array::reshape(std::span<const int32_t> shape, const Stream& stream) const {
  return call_array("mlx_reshape",
                    [&](mlx_array* res) { return mlx_reshape(res, raw_, shape.data(), shape.size(), stream.raw()); });
}

MlxResult<Array> Array::contiguous(bool allow_col_major, const Stream& stream) const {
  return call_array("mlx_contiguous",
                    [&](mlx_array* res) { return mlx_contiguous(res, raw_, allow_col_major, stream.raw()); });
}

// With keep_dims the reduced axis stays with length 1; without it the axis is dropped. MLX gives
// the indices as uint32.
MlxResult<Array> Array::argmax_axis(int32_t axis, bool keep_dims, const Stream& stream) const {
  return call_array("mlx_argmax_axis",
                    [&](mlx_array* res) { return mlx_argmax_axis(res, raw_, axis, keep_dims, stream.raw()); });
}

// MLX puts channels last: input (batch, length, channels), weight (out channels, kernel, in
// channels / groups). Length 3000 with kernel 3, stride 2, padding 1 and dilation 1 gives (3000 +
// 2 - 2 - 1) / 2 + 1 = 1500, the division rounding down.
MlxResult<Array> Array::conv1d(const Array& weight, int32_t stride, int32_t padding, int32_t dilation, int32_t groups,
                               const Stream& stream) const {
  return call_array("mlx_conv1d", [&](mlx_array* res) {
    return mlx_conv1d(res, raw_, weight.raw_, stride, padding, dilation, groups, stream.raw());
  });
}

// Divides by the root of the mean square over the last axis, with eps added under the root, then
// scales by weight. For [3, 4] the mean square is 12.5, so with unit weight and a negligible eps
// the result is about [0.85, 1.13].
MlxResult<Array> Array::rms_norm(const Array& weight, float eps, const Stream& stream) const {
  return call_array("mlx_fast_rms_norm",
                    [&](mlx_array* res) { return mlx_fast_rms_norm(res, raw_, weight.raw_, eps, stream.raw()); });
}

MlxResult<Array> Array::rope(int32_t dims, bool traditional, std::optional<float> base, float scale, int32_t offset,
                             const Array* freqs, const Stream& stream) const {
  // Without frequencies MLX takes an empty handle; wrapping it frees it after the call.
  Array no_freqs(mlx_array_new());
  const mlx_array freqs_raw = freqs != nullptr ? freqs->raw_ : no_freqs.raw_;
  // The 0.0 is only a filler when base is absent; has_value tells MLX whether to use it. MLX
  // expects exactly one of base and freqs.
  const mlx_optional_float base_opt{base.value_or(0.0f), base.has_value()};
  return call_array("mlx_fast_rope", [&](mlx_array* res) {
    return mlx_fast_rope(res, raw_, dims, traditional, base_opt, scale, offset, freqs_raw, stream.raw());
  });
}

MlxResult<Array> Array::scaled_dot_product_attention(const Array& keys, const Array& values, float scale,
                                                     const AttentionMask& mask, const Array* sinks,
                                                     const Stream& stream) const {
  // This array supplies the queries. A causal mask is passed by name in the mode string, an
  // explicit one as a handle. Mask and sinks are borrowed for the call, so their Arrays keep
  // ownership.
  const char* mode = mask.is_causal() ? "causal" : "";
  const mlx_array mask_raw = mask.mask_array() != nullptr ? mask.mask_array()->raw_ : kEmptyArray;
  const mlx_array sinks_raw = sinks != nullptr ? sinks->raw_ : kEmptyArray;
  return call_array("mlx_fast_scaled_dot_product_attention", [&](mlx_array* res) {
    return mlx_fast_scaled_dot_product_attention(res, raw_, keys.raw_, values.raw_, scale, mode, mask_raw, sinks_raw,
                                                 stream.raw());
  });
}

// Picks whole slices by index: a (V, D) table with indices of shape (1, 3) on axis 0 gives (1, 3,
// D), as in an embedding lookup.
MlxResult<Array> Array::take_axis(const Array& indices, int32_t axis, const Stream& stream) const {
  return call_array("mlx_take_axis",
                    [&](mlx_array* res) { return mlx_take_axis(res, raw_, indices.raw_, axis, stream.raw()); });
}

// ---- Array: checked operations --------------------------------------------------------------

MlxResult<Array> Array::slice(std::span<const int32_t> start, std::span<const int32_t> stop,
                              std::span<const int32_t> strides, const Stream& stream) const {
  // Each stop is exclusive: start {0, 2}, stop {1, 6}, strides {1, 2} takes row 0, columns 2 and
  // 4.
  if (!lengths_match(start, stop, strides)) {
    return fail(-1, "Array::slice shape");
  }
  return call_array("mlx_slice", [&](mlx_array* res) {
    return mlx_slice(res, raw_, start.data(), start.size(), stop.data(), stop.size(), strides.data(), strides.size(),
                     stream.raw());
  });
}

MlxResult<Array> Array::slice_update(const Array& update, std::span<const int32_t> start, std::span<const int32_t> stop,
                                     std::span<const int32_t> strides, const Stream& stream) const {
  // The result is a new array with the region replaced by update; this array keeps its value, so
  // the caller must go on with the returned one.
  if (!lengths_match(start, stop, strides)) {
    return fail(-1, "Array::slice_update shape");
  }
  return call_array("mlx_slice_update", [&](mlx_array* res) {
    return mlx_slice_update(res, raw_, update.raw_, start.data(), start.size(), stop.data(), stop.size(),
                            strides.data(), strides.size(), stream.raw());
  });
}

MlxResult<Array> Array::pad_constant(std::span<const std::pair<int32_t, int32_t>> pads, const Array& value,
                                     const Stream& stream) const {
  // One (low, high) pair is needed for every axis, with {0, 0} for an axis that stays as it is.
  if (pads.size() != ndim()) {
    return fail(-1, "Array::pad_constant pads");
  }
  if (pads.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return fail(-1, "Array::pad_constant_axes pads");
  }
  // MLX takes three parallel lists instead of pairs. For shape (4, 5), pads {0, 0} and {1, 2}
  // become axes {0, 1}, low {0, 1}, high {0, 2}, and the result is (4, 8).
  std::vector<int> axes(pads.size());
  std::vector<int> low(pads.size());
  std::vector<int> high(pads.size());
  for (std::size_t i = 0; i < pads.size(); ++i) {
    axes[i] = static_cast<int>(i);
    low[i] = pads[i].first;
    high[i] = pads[i].second;
  }
  return call_array("mlx_pad", [&](mlx_array* res) {
    return mlx_pad(res, raw_, axes.data(), axes.size(), low.data(), low.size(), high.data(), high.size(), value.raw_,
                   "constant", stream.raw());
  });
}

MlxResult<Array> Array::quantized_matmul_q4_affine(const QuantizedMatrix& weight, bool transpose,
                                                   const Stream& stream) const {
  // The call below passes a literal 4 for the bits, so a matrix of another width must be stopped
  // here. The group size is passed on and need only be positive.
  if (weight.group_size <= 0 || weight.bits != 4) {
    return fail(-1, "Array::quantized_matmul_q4_affine params");
  }
  return call_array("mlx_quantized_matmul", [&](mlx_array* res) {
    return mlx_quantized_matmul(res, raw_, weight.weight.raw_, weight.scales.raw_, weight.biases.raw_, transpose,
                                mlx_optional_int{weight.group_size, true}, mlx_optional_int{4, true}, "affine",
                                stream.raw());
  });
}

MlxResult<Array> Array::quantized_matmul_mxfp8(const Mxfp8Matrix& weight, bool transpose, const Stream& stream) const {
  // This mode is called with fixed parameters, 32 values per group and 8 bits, so a matrix that
  // says otherwise is refused. It has no biases, hence the empty handle in their place.
  if (weight.group_size != 32 || weight.bits != 8) {
    return fail(-1, "Array::quantized_matmul_mxfp8 params");
  }
  return call_array("mlx_quantized_matmul", [&](mlx_array* res) {
    return mlx_quantized_matmul(res, raw_, weight.weight.raw_, weight.scales.raw_, kEmptyArray, transpose,
                                mlx_optional_int{32, true}, mlx_optional_int{8, true}, "mxfp8", stream.raw());
  });
}

// ---- Array: composite operations ------------------------------------------------------------

MlxResult<Array> Array::gelu(const Stream& stream) const {
  // The scalars are made in this order; 0.70710677 is 1/sqrt(2) rounded to float (0x3F3504F3).
  const Array half = scalar_f32(0.5f);
  const Array one = scalar_f32(1.0f);
  const Array inv_sqrt2 = scalar_f32(0.70710677f);
  // Computes (x / 2) * (1 + erf(x / sqrt(2))), the exact form and not the tanh approximation. For
  // x = 1, erf(0.7071) is about 0.6827, so the result is 0.5 * 1.6827, about 0.841. The first
  // failing step returns its own error, and the Arrays made so far free themselves.
  auto t = multiply(inv_sqrt2, stream);
  if (!t) return std::unexpected(t.error());
  auto e = call_array("mlx_erf", [&](mlx_array* res) { return mlx_erf(res, t->raw_, stream.raw()); });
  if (!e) return std::unexpected(e.error());
  auto u = e->add(one, stream);
  if (!u) return std::unexpected(u.error());
  auto h = multiply(half, stream);
  if (!h) return std::unexpected(h.error());
  return h->multiply(*u, stream);
}

// Multiplies x by sigmoid(x): for x = 1 that is about 0.731.
MlxResult<Array> Array::silu(const Stream& stream) const {
  auto s = call_array("mlx_sigmoid", [&](mlx_array* res) { return mlx_sigmoid(res, raw_, stream.raw()); });
  if (!s) return std::unexpected(s.error());
  return multiply(*s, stream);
}

MlxResult<Array> Array::silu_multiply(const Array& up, const Stream& stream) const {
  return call_array("mlx_parly_silu_multiply",
                    [&](mlx_array* res) { return mlx_parly_silu_multiply(res, raw_, up.raw_, stream.raw()); });
}

MlxResult<std::pair<Array, Array>> Array::add_rms_norm(const Array& other, const Array& weight, float eps,
                                                       const Stream& stream) const {
  // Two results come back from one call, so call_array does not fit and the handles are managed by
  // hand: both are freed on failure, both are owned on success. The pair holds the sum first, then
  // the normed array.
  mlx_array sum = mlx_array_new();
  mlx_array normed = mlx_array_new();
  const int status = mlx_parly_add_rms_norm(&sum, &normed, raw_, other.raw_, weight.raw_, eps, stream.raw());
  if (status != 0) {
    mlx_array_free(sum);
    mlx_array_free(normed);
    return fail(status, "mlx_parly_add_rms_norm");
  }
  return std::pair<Array, Array>(Array::from_raw(sum), Array::from_raw(normed));
}

// ---- Array: queries and host copies ---------------------------------------------------------

std::vector<int32_t> Array::shape() const {
  const std::size_t n = mlx_array_ndim(raw_);
  const int* dims = mlx_array_shape(raw_);
  // A scalar has no dimensions and gives an empty vector. The pointer belongs to the array, so the
  // values are copied out.
  if (n == 0 || dims == nullptr) {
    return {};
  }
  return std::vector<int32_t>(dims, dims + n);
}

std::size_t Array::ndim() const {
  return mlx_array_ndim(raw_);
}

std::size_t Array::size() const {
  return mlx_array_size(raw_);
}

MlxResult<DType> Array::dtype() const {
  const auto dtype = dtype_from_code(static_cast<int64_t>(mlx_array_dtype(raw_)));
  // A type code that DType does not cover is reported as an error, not mapped to a near match.
  if (!dtype) {
    return fail(-1, "mlx_array_dtype unknown");
  }
  return *dtype;
}

// Nothing is converted here: an array of another type must go through astype first.
MlxResult<std::vector<float>> Array::to_vec_f32() const {
  return copy_out<float>(raw_, mlx_array_data_float32, "mlx_array_data_float32");
}

MlxResult<std::vector<int32_t>> Array::to_vec_i32() const {
  return copy_out<int32_t>(raw_, mlx_array_data_int32, "mlx_array_data_int32");
}

// ---- ArrayMap -------------------------------------------------------------------------------

ArrayMap ArrayMap::new_empty() {
  return ArrayMap(mlx_map_string_to_array_new());
}

ArrayMap::ArrayMap(ArrayMap&& other) noexcept : raw_(other.raw_) {
  other.raw_.ctx = nullptr;
}

ArrayMap& ArrayMap::operator=(ArrayMap&& other) noexcept {
  if (this != &other) {
    if (raw_.ctx != nullptr) {
      mlx_map_string_to_array_free(raw_);
    }
    raw_ = other.raw_;
    other.raw_.ctx = nullptr;
  }
  return *this;
}

ArrayMap::~ArrayMap() {
  if (raw_.ctx != nullptr) {
    mlx_map_string_to_array_free(raw_);
  }
}

MlxResult<std::optional<Array>> ArrayMap::get(std::string_view key) const {
  // The C interface ends a key at its first NUL, so a key of "a", NUL, "b" would be looked up as
  // "a".
  if (key.find('\0') != std::string_view::npos) {
    return fail(-1, "ArrayMap::get key");
  }
  // A string_view need not end in a NUL, so the key is copied to get one.
  const std::string ckey(key);
  mlx_array value = mlx_array_new();
  const int status = mlx_map_string_to_array_get(&value, raw_, ckey.c_str());
  if (status != 0) {
    mlx_array_free(value);
    // Status 2 means that the key is not in the map. That is a normal answer, returned as an empty
    // optional, while other nonzero statuses are failures.
    if (status == 2) {
      return std::optional<Array>{};
    }
    return fail(status, "mlx_map_string_to_array_get");
  }
  return std::optional<Array>(Array::from_raw(value));
}

MlxResult<void> ArrayMap::insert(std::string_view key, const Array& array) {
  // The same refusal as in get, so that two different keys cannot fall together on one shortened
  // entry.
  if (key.find('\0') != std::string_view::npos) {
    return fail(-1, "ArrayMap::insert key");
  }
  const std::string ckey(key);
  const int status = mlx_map_string_to_array_insert(raw_, ckey.c_str(), array.raw());
  if (status != 0) {
    return fail(status, "mlx_map_string_to_array_insert");
  }
  return {};
}

// ---- paths ----------------------------------------------------------------------------------

namespace {

// UTF-8 with every maximal invalid subsequence replaced by U+FFFD, the common lossy decoding.
std::string utf8_lossy(std::string_view in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(in[i]);
    // ASCII is copied as it is. That includes NUL, which is why path_to_cstring still has to look
    // for it afterwards.
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // need counts the continuation bytes the lead byte calls for. lo and hi narrow the range of
    // the first one only; later ones may be anything from 0x80 to 0xBF.
    int need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      // A lower second byte would be an overlong form of a code point below U+0800.
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      // Second bytes from 0xA0 up would encode the surrogates U+D800 to U+DFFF, which UTF-8 does
      // not allow.
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      // A lower second byte would be an overlong form of a code point below U+10000.
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      // A higher second byte would go past U+10FFFF, the last code point.
      need = 3, hi = 0x8F;
    } else {
      // A stray continuation byte or a byte that can start no sequence is replaced on its own.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      const unsigned char lower = k == 0 ? lo : 0x80;
      const unsigned char upper = k == 0 ? hi : 0xBF;
      // The input ends inside a sequence; what is there of it becomes a single replacement.
      if (j >= n) {
        ok = false;
        break;
      }
      const auto c = static_cast<unsigned char>(in[j]);
      if (c < lower || c > upper) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // On failure j stands at the byte that did not fit, which is then read again as a possible
    // start. For E2 82 41 the first two bytes give one replacement and the 41 survives as "A". j
    // is at least i + 1, so the loop always advances.
    i = j;
  }
  return out;
}

}  // namespace

// The text equals the path's bytes only when they are valid UTF-8; otherwise it holds replacement
// characters and no longer spells the same name.
MlxResult<std::string> path_to_cstring(const std::filesystem::path& path) {
  std::string text = utf8_lossy(path.native());
  // A C function would stop reading at an embedded NUL and see a shorter path, so such a path is
  // refused.
  if (text.find('\0') != std::string::npos) {
    return fail(-1, "path_to_cstring");
  }
  return text;
}

}  // namespace parly_mlx
