// The runtime's array: a reference-counted buffer seen through a strided view (shape, strides
// and offset in elements, element type). Operations of the C interface are written on top of
// these helpers; the compute kernels (nn_*.cpp) use the same ones.
//
// Writing an operation:
//   extern "C" int mlx_example(mlx_array* res, const mlx_array x, const mlx_stream s) {
//     return parly::mlxrt::guarded([&] {
//       using namespace parly::mlxrt;
//       ArrayPtr in = contiguous_as(array_of(x), MLX_FLOAT32);   // row-major float32
//       ArrayPtr out = make_array(in->shape, MLX_FLOAT32);       // fresh, uninitialised
//       const float* src = in->data<float>();
//       float* dst = out->mutable_data<float>();
//       ...
//       if (bad) fail("[example] message");                      // reported, status 1
//       set_result(res, std::move(out));
//     });
//   }
// Arrays are immutable once handed out, except a fresh output that nothing else shares yet
// (make_array, make_zeros). Streams are accepted and ignored: everything runs when called.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "mlx/c/array.h"
#include "mlx/c/stream.h"
#include "mlx/c/vector.h"
#include "runtime/allocator.h"
#include "runtime/dtype.h"
#include "runtime/error_report.h"

namespace parly::mlxrt {

using Shape = std::vector<int>;        // dimensions, signed 32-bit as in the C interface
using Strides = std::vector<int64_t>;  // in elements

// Storage of array data. Three kinds: blocks of the runtime's allocator (counted in the memory
// figures), external memory released by the caller's deleter (not counted), and deferred
// blocks filled by a loader on first use (counted once read).
class Buffer {
 public:
  // Fills dst (size() bytes); throws RuntimeError on failure, and may be called again later.
  using Loader = std::function<void(std::byte* dst, size_t bytes)>;

  static std::shared_ptr<Buffer> allocate(size_t bytes);  // uninitialised
  static std::shared_ptr<Buffer> allocate_zeroed(size_t bytes);
  static std::shared_ptr<Buffer> wrap_external(void* data, size_t bytes, void (*dtor)(void*));
  static std::shared_ptr<Buffer> deferred(size_t bytes, Loader loader);

  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  size_t size() const { return size_; }
  bool is_external() const { return external_; }
  // A materialized block of the runtime's allocator (not external memory, not a pending load).
  bool is_owned_by_allocator() const { return is_materialized() && owned_by_allocator_; }
  bool is_materialized() const;
  // Runs the loader of a deferred buffer once (throws its error); no-op otherwise.
  void materialize();
  // The bytes; null only before materialize() of a deferred buffer. Never null for size 0.
  std::byte* data() const { return data_; }

 private:
  Buffer() = default;
  std::byte* data_ = nullptr;
  size_t size_ = 0;
  bool external_ = false;
  bool owned_by_allocator_ = false;
  void (*dtor_)(void*) = nullptr;
  Loader loader_;
  void* external_data_ = nullptr;  // exactly what the deleter gets back
  std::mutex load_mutex_;
  std::atomic<bool> loaded_{true};
};

struct ArrayImpl {
  std::shared_ptr<Buffer> buffer;
  Shape shape;
  Strides strides;     // one per dimension, in elements
  int64_t offset = 0;  // of element 0, in elements from the buffer's start
  mlx_dtype dtype = MLX_FLOAT32;

  size_t ndim() const { return shape.size(); }
  size_t size() const;  // product of the dimensions (1 for a scalar)
  size_t itemsize() const { return dtype_size(dtype); }
  size_t nbytes() const { return size() * itemsize(); }
  bool is_row_contiguous() const;
  bool is_col_contiguous() const;

  // Reads deferred data (throws on failure). Every accessor below calls it.
  void materialize() const { buffer->materialize(); }
  // Element 0 of the view as T (the storage type of dtype; no check is made).
  template <class T>
  const T* data() const {
    materialize();
    return reinterpret_cast<const T*>(buffer->data()) + offset;
  }
  // Writable access, for fresh outputs only.
  template <class T>
  T* mutable_data() const {
    materialize();
    return reinterpret_cast<T*>(buffer->data()) + offset;
  }
  const std::byte* raw_data() const {
    materialize();
    return buffer->data() + offset * static_cast<int64_t>(itemsize());
  }

  // Backing store of the strides that the C interface hands out as size_t.
  mutable std::vector<size_t> c_strides;
};

using ArrayPtr = std::shared_ptr<ArrayImpl>;

Strides row_major_strides(std::span<const int> shape);
// Product of the dimensions; fails on a negative dimension or when the byte size of an array
// of this element size would overflow.
size_t checked_element_count(std::span<const int> shape, size_t itemsize = 1);

// A fresh row-contiguous array on a new buffer of the runtime's allocator.
ArrayPtr make_array(Shape shape, mlx_dtype dtype);
ArrayPtr make_zeros(Shape shape, mlx_dtype dtype);
// Copies size(shape) elements of dtype from host memory.
ArrayPtr make_array_from(const void* data, Shape shape, mlx_dtype dtype);
// Another view of base's buffer.
ArrayPtr make_view(const ArrayImpl& base, Shape shape, Strides strides, int64_t offset);

// Writes a's elements in row-major order, converted to dtype, to dst (a.size() elements).
void copy_to(const ArrayImpl& a, mlx_dtype dtype, void* dst);
// Writes src's elements into the view dst (any strides, dst's element type), broadcasting src's
// trailing dimensions to dst's shape. dst must be a fresh output: nothing else may share it.
void copy_into(const ArrayImpl& src, const ArrayImpl& dst);
// Strides of a seen with shape `to` (trailing dimensions aligned; broadcast dimensions get 0).
// Fails when a's shape does not broadcast to `to`.
Strides broadcast_strides(const ArrayImpl& a, std::span<const int> to, const char* op);
// The shape two shapes broadcast to; fails naming op.
Shape broadcast_shapes(std::span<const int> a, std::span<const int> b, const char* op);
// a itself when already row-contiguous with that element type, else a converted copy.
ArrayPtr contiguous_as(const ArrayPtr& a, mlx_dtype dtype);
// Row-contiguous in a's own element type.
ArrayPtr contiguous(const ArrayPtr& a);
// a's elements converted to dtype, always row-contiguous (a itself when nothing changes).
ArrayPtr astype(const ArrayPtr& a, mlx_dtype dtype);

// Handles. array_of fails on an empty handle; optional_array_of gives null for one (the
// "absent" optional argument).
const ArrayPtr& array_of(mlx_array a);
ArrayPtr optional_array_of(mlx_array a);
// Stores value in *res: an empty handle gets a new reference, an existing one is re-pointed
// (its previous array released). Fails on a null res.
void set_result(mlx_array* res, ArrayPtr value);
// A new handle owning one reference to value.
mlx_array new_handle(ArrayPtr value);
// The arrays of a vector handle (fails on an empty vector handle).
const std::vector<ArrayPtr>& arrays_of(mlx_vector_array v);
void set_result(mlx_vector_array* res, std::vector<ArrayPtr> values);

// Axis in [-ndim, ndim) to [0, ndim); fails otherwise, naming op in the message.
int normalize_axis(int axis, size_t ndim, const char* op);
// Fails unless dtype is one of the codes 0-13.
void check_dtype(mlx_dtype dtype, const char* op);
std::string shape_to_string(std::span<const int> shape);  // "(2,3)"

// Device of a stream handle (MLX_CPU for an empty one).
mlx_device_type device_of(mlx_stream s);

// Number of reads made from safetensors files so far (all files of the process).
uint64_t safetensors_read_count();

}  // namespace parly::mlxrt
