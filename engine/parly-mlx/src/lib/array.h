// Owning C++ handles over MLX's C interface: arrays, streams and the name-to-array map. Each
// operation makes one MLX call (gelu makes a few), checks first what the C interface cannot, and
// turns a non-zero status into an MlxError; every handle made on the way is freed on every path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dtype.h"
#include "mlx/c/mlx.h"
#include "mlx_error.h"

namespace parly_mlx {

struct QuantizedMatrix;
struct Mxfp8Matrix;
class Array;

// An owning handle of an MLX stream: the device on which the operations given it are queued.
class Stream {
 public:
  // MLX's default GPU stream when its Metal back end is available, else its default CPU stream.
  // Nothing is cached: each call asks again.
  static MlxResult<Stream> default_for_available_device();
  static Stream default_cpu();
  static Stream default_gpu();
  // Takes ownership of a stream handle.
  static Stream from_raw(mlx_stream raw) { return Stream(raw); }

  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Waits until all work queued on the stream has finished.
  MlxResult<void> synchronize() const;

  mlx_stream raw() const { return raw_; }

 private:
  explicit Stream(mlx_stream raw) : raw_(raw) {}
  mlx_stream raw_;
};

// How scaled_dot_product_attention masks scores: not at all, causally, or with an explicit array.
class AttentionMask {
 public:
  static AttentionMask none() { return AttentionMask(nullptr, false); }
  static AttentionMask causal() { return AttentionMask(nullptr, true); }
  static AttentionMask array(const Array& mask) { return AttentionMask(&mask, false); }

  bool is_causal() const { return causal_; }
  const Array* mask_array() const { return array_; }

 private:
  AttentionMask(const Array* array, bool causal) : array_(array), causal_(causal) {}
  const Array* array_;
  bool causal_;
};

// A list of borrowed arrays, for operations that take several at once.
using ArrayRefs = std::span<const std::reference_wrapper<const Array>>;

// An owning handle of one MLX array. Handles are reference-counted inside MLX, so dropping one
// never frees data another handle or a pending graph node still uses. Move-only: a second handle
// to the same data is made explicitly with try_clone.
class Array {
 public:
  // Takes ownership of an array handle.
  static Array from_raw(mlx_array raw) { return Array(raw); }

  static MlxResult<Array> from_f32_slice(std::span<const float> values, std::span<const int32_t> shape);
  static MlxResult<Array> from_i32_slice(std::span<const int32_t> values, std::span<const int32_t> shape);
  static MlxResult<Array> zeros(std::span<const int32_t> shape, DType dtype, const Stream& stream);
  // A float32 scalar; it cannot fail.
  static Array scalar_f32(float value);
  static MlxResult<Array> concatenate(ArrayRefs arrays, std::optional<int32_t> axis, const Stream& stream);
  static MlxResult<Array> concatenate(std::initializer_list<std::reference_wrapper<const Array>> arrays,
                                      std::optional<int32_t> axis, const Stream& stream) {
    return concatenate(ArrayRefs(arrays.begin(), arrays.size()), axis, stream);
  }
  static MlxResult<Array> concatenate(std::span<const Array> arrays, std::optional<int32_t> axis,
                                      const Stream& stream) {
    return concatenate(ArrayRefs(refs_of(arrays)), axis, stream);
  }

  // Evaluate arrays together; async_eval_many returns once the work is queued. An empty list
  // succeeds without calling MLX.
  static MlxResult<void> eval_many(ArrayRefs arrays);
  static MlxResult<void> eval_many(std::initializer_list<std::reference_wrapper<const Array>> arrays) {
    return eval_many(ArrayRefs(arrays.begin(), arrays.size()));
  }
  static MlxResult<void> async_eval_many(ArrayRefs arrays);
  static MlxResult<void> async_eval_many(std::initializer_list<std::reference_wrapper<const Array>> arrays) {
    return async_eval_many(ArrayRefs(arrays.begin(), arrays.size()));
  }
  static MlxResult<void> eval_many(std::span<const Array> arrays) { return eval_many(ArrayRefs(refs_of(arrays))); }
  static MlxResult<void> async_eval_many(std::span<const Array> arrays) {
    return async_eval_many(ArrayRefs(refs_of(arrays)));
  }

  Array(Array&& other) noexcept;
  Array& operator=(Array&& other) noexcept;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  ~Array();

  // A second owning handle to the same array; no data is copied.
  MlxResult<Array> try_clone() const;

  // Element operations.
  MlxResult<Array> add(const Array& other, const Stream& stream) const;
  MlxResult<Array> multiply(const Array& other, const Stream& stream) const;
  MlxResult<Array> divide(const Array& divisor, const Stream& stream) const;
  MlxResult<Array> maximum(const Array& other, const Stream& stream) const;
  MlxResult<Array> matmul(const Array& rhs, const Stream& stream) const;
  MlxResult<Array> square(const Stream& stream) const;
  MlxResult<Array> log10(const Stream& stream) const;
  MlxResult<Array> astype(DType dtype, const Stream& stream) const;
  MlxResult<Array> transpose(const Stream& stream) const;
  MlxResult<Array> transpose_axes(std::span<const int32_t> axes, const Stream& stream) const;
  MlxResult<Array> reshape(std::span<const int32_t> shape, const Stream& stream) const;
  MlxResult<Array> contiguous(bool allow_col_major, const Stream& stream) const;
  MlxResult<Array> argmax_axis(int32_t axis, bool keep_dims, const Stream& stream) const;
  MlxResult<Array> conv1d(const Array& weight, int32_t stride, int32_t padding, int32_t dilation, int32_t groups,
                          const Stream& stream) const;
  MlxResult<Array> rms_norm(const Array& weight, float eps, const Stream& stream) const;
  MlxResult<Array> rope(int32_t dims, bool traditional, std::optional<float> base, float scale, int32_t offset,
                        const Array* freqs, const Stream& stream) const;
  MlxResult<Array> scaled_dot_product_attention(const Array& keys, const Array& values, float scale,
                                                const AttentionMask& mask, const Array* sinks,
                                                const Stream& stream) const;
  MlxResult<Array> take_axis(const Array& indices, int32_t axis, const Stream& stream) const;

  // Operations that check their arguments before calling MLX.
  MlxResult<Array> slice(std::span<const int32_t> start, std::span<const int32_t> stop,
                         std::span<const int32_t> strides, const Stream& stream) const;
  MlxResult<Array> slice_update(const Array& update, std::span<const int32_t> start, std::span<const int32_t> stop,
                                std::span<const int32_t> strides, const Stream& stream) const;
  // One (low, high) pair per dimension.
  MlxResult<Array> pad_constant(std::span<const std::pair<int32_t, int32_t>> pads, const Array& value,
                                const Stream& stream) const;
  // this @ weight (transposed when asked) for a 4-bit affine matrix.
  MlxResult<Array> quantized_matmul_q4_affine(const QuantizedMatrix& weight, bool transpose,
                                              const Stream& stream) const;
  // this @ weight (transposed when asked) for an MXFP8 matrix.
  MlxResult<Array> quantized_matmul_mxfp8(const Mxfp8Matrix& weight, bool transpose, const Stream& stream) const;

  // Composite operations.
  // The exact GELU, 0.5 x (1 + erf(x / sqrt 2)).
  MlxResult<Array> gelu(const Stream& stream) const;
  // x times sigmoid(x).
  MlxResult<Array> silu(const Stream& stream) const;
  // silu(x) times `up` in one pass: the same values as silu(stream) then multiply(up, stream),
  // without their intermediate arrays (the feed-forward activation of a gated layer).
  MlxResult<Array> silu_multiply(const Array& up, const Stream& stream) const;
  // (this + other, rms_norm of that sum) in one pass: the same values as add(other, stream)
  // then rms_norm(weight, eps, stream) on the sum (a residual sum and the next block's input).
  MlxResult<std::pair<Array, Array>> add_rms_norm(const Array& other, const Array& weight, float eps,
                                                  const Stream& stream) const;

  // Dimensions (empty for a scalar).
  std::vector<int32_t> shape() const;
  std::size_t ndim() const;
  // Number of elements.
  std::size_t size() const;
  MlxResult<DType> dtype() const;

  // Evaluate, then copy the stored elements out as they lie: the caller converts the element
  // type and makes the array row-contiguous first.
  MlxResult<std::vector<float>> to_vec_f32() const;
  MlxResult<std::vector<int32_t>> to_vec_i32() const;

  mlx_array raw() const { return raw_; }
  // Gives up ownership of the handle.
  mlx_array into_raw() &&;

 private:
  explicit Array(mlx_array raw) : raw_(raw) {}
  static std::vector<std::reference_wrapper<const Array>> refs_of(std::span<const Array> arrays) {
    return {arrays.begin(), arrays.end()};
  }
  mlx_array raw_;
};

// An owning handle of MLX's map from text key to array, as produced by safetensors loading.
class ArrayMap {
 public:
  static ArrayMap new_empty();
  // Takes ownership of a map handle.
  static ArrayMap from_raw(mlx_map_string_to_array raw) { return ArrayMap(raw); }

  ArrayMap(ArrayMap&& other) noexcept;
  ArrayMap& operator=(ArrayMap&& other) noexcept;
  ArrayMap(const ArrayMap&) = delete;
  ArrayMap& operator=(const ArrayMap&) = delete;
  ~ArrayMap();

  // The array stored under the key, sharing its data, or none when the key is absent.
  MlxResult<std::optional<Array>> get(std::string_view key) const;
  // Stores a reference to the array under the key, replacing any earlier entry.
  MlxResult<void> insert(std::string_view key, const Array& array);

  mlx_map_string_to_array raw() const { return raw_; }
  // For MLX calls that fill the map in place.
  mlx_map_string_to_array* raw_mut() { return &raw_; }

 private:
  explicit ArrayMap(mlx_map_string_to_array raw) : raw_(raw) {}
  mlx_map_string_to_array raw_;
};

// The path's bytes as UTF-8 (invalid sequences become U+FFFD), NUL-terminated for MLX's file
// functions. A NUL byte inside the path fails.
MlxResult<std::string> path_to_cstring(const std::filesystem::path& path);

}  // namespace parly_mlx
