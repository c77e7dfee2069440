// The array functions of the C interface: handle lifetime, creation over host or external
// memory, shape queries and host data access.
#include <cstring>

#include "mlx/c/array.h"
#include "runtime/array_impl.h"
#include "runtime/handles.h"

using namespace parly::mlxrt;

namespace {

// Creation functions cannot return a status: a failure is reported and the handle is empty.
template <class F>
mlx_array create_or_empty(F&& make) {
  mlx_array out{nullptr};
  guarded([&] { out = new_handle(make()); });
  return out;
}

Shape shape_from(const int* shape, int dim) {
  if (dim < 0) fail("[array] negative number of dimensions " + std::to_string(dim));
  if (dim > 0 && !shape) fail("[array] null shape");
  return Shape(shape, shape + dim);
}

template <class T>
mlx_array scalar(T value, mlx_dtype dtype) {
  return create_or_empty([&] { return make_array_from(&value, {}, dtype); });
}

const ArrayImpl* peek(mlx_array arr) {
  auto* h = static_cast<ArrayHandle*>(arr.ctx);
  return h ? h->impl.get() : nullptr;
}

// Data pointers are handed out only for the asked element type, so a caller can never read
// more bytes than the array holds. A type mismatch or an empty handle is an answer (null) that
// the caller turns into its own error; only a failed read of deferred data is reported.
template <class T>
const T* data_as(mlx_array arr, mlx_dtype dtype) {
  const ArrayImpl* a = peek(arr);
  if (!a || a->dtype != dtype) return nullptr;
  // Callers read size() elements from the pointer; a view that starts near the end of its
  // buffer (reversed slices) would make that read run past it.
  if (a->offset < 0 || (static_cast<size_t>(a->offset) + a->size()) * sizeof(T) > a->buffer->size()) {
    return nullptr;
  }
  const T* out = nullptr;
  guarded([&] { out = a->data<T>(); });
  return out;
}

template <class T>
int item_as(T* res, mlx_array arr, mlx_dtype dtype) {
  return guarded([&] {
    if (!res) fail("[item] null result pointer");
    const ArrayPtr& a = array_of(arr);
    if (a->size() != 1) fail("[item] the array has " + std::to_string(a->size()) + " elements, not one");
    if (a->dtype != dtype) {
      fail(std::string("[item] a ") + dtype_name(a->dtype) + " array read as " + dtype_name(dtype));
    }
    *res = *a->data<T>();
  });
}

}  // namespace

extern "C" {

size_t mlx_dtype_size(mlx_dtype dtype) {
  return dtype_size(dtype);
}

mlx_array mlx_array_new(void) {
  return mlx_array{nullptr};
}

int mlx_array_free(mlx_array arr) {
  delete static_cast<ArrayHandle*>(arr.ctx);
  return 0;
}

int mlx_array_set(mlx_array* arr, const mlx_array src) {
  return guarded([&] { set_result(arr, array_of(src)); });
}

mlx_array mlx_array_new_bool(bool val) {
  return scalar(val, MLX_BOOL);
}
mlx_array mlx_array_new_int(int val) {
  return scalar(static_cast<int32_t>(val), MLX_INT32);
}
mlx_array mlx_array_new_float32(float val) {
  return scalar(val, MLX_FLOAT32);
}
mlx_array mlx_array_new_float(float val) {
  return scalar(val, MLX_FLOAT32);
}
mlx_array mlx_array_new_float64(double val) {
  return scalar(val, MLX_FLOAT64);
}

mlx_array mlx_array_new_data(const void* data, const int* shape, int dim, mlx_dtype dtype) {
  return create_or_empty([&] { return make_array_from(data, shape_from(shape, dim), dtype); });
}

mlx_array mlx_array_new_data_managed(void* data, const int* shape, int dim, mlx_dtype dtype, void (*dtor)(void*)) {
  return create_or_empty([&] {
    Shape s;
    size_t n = 0;
    try {
      s = shape_from(shape, dim);
      check_dtype(dtype, "array");
      n = checked_element_count(s, dtype_size(dtype));
    } catch (...) {
      // The memory was handed over; it is released even when no array is made of it.
      if (dtor) dtor(data);
      throw;
    }
    auto a = std::make_shared<ArrayImpl>();
    a->buffer = Buffer::wrap_external(data, n * dtype_size(dtype), dtor);
    a->strides = row_major_strides(s);
    a->shape = std::move(s);
    a->dtype = dtype;
    return a;
  });
}

size_t mlx_array_itemsize(const mlx_array arr) {
  const ArrayImpl* a = peek(arr);
  return a ? a->itemsize() : 0;
}

size_t mlx_array_size(const mlx_array arr) {
  const ArrayImpl* a = peek(arr);
  return a ? a->size() : 0;
}

size_t mlx_array_nbytes(const mlx_array arr) {
  const ArrayImpl* a = peek(arr);
  return a ? a->nbytes() : 0;
}

size_t mlx_array_ndim(const mlx_array arr) {
  const ArrayImpl* a = peek(arr);
  return a ? a->ndim() : 0;
}

const int* mlx_array_shape(const mlx_array arr) {
  const ArrayImpl* a = peek(arr);
  return a ? a->shape.data() : nullptr;
}

const size_t* mlx_array_strides(const mlx_array arr) {
  const ArrayImpl* a = peek(arr);
  if (!a) return nullptr;
  a->c_strides.assign(a->strides.begin(), a->strides.end());
  return a->c_strides.data();
}

int mlx_array_dim(const mlx_array arr, int dim) {
  int out = 0;
  guarded([&] {
    const ArrayPtr& a = array_of(arr);
    out = a->shape[static_cast<size_t>(normalize_axis(dim, a->ndim(), "array_dim"))];
  });
  return out;
}

mlx_dtype mlx_array_dtype(const mlx_array arr) {
  const ArrayImpl* a = peek(arr);
  return a ? a->dtype : MLX_FLOAT32;
}

int mlx_array_eval(mlx_array arr) {
  return guarded([&] { array_of(arr)->materialize(); });
}

int mlx_array_item_bool(bool* res, const mlx_array arr) {
  return item_as(res, arr, MLX_BOOL);
}
int mlx_array_item_int32(int32_t* res, const mlx_array arr) {
  return item_as(res, arr, MLX_INT32);
}
int mlx_array_item_uint32(uint32_t* res, const mlx_array arr) {
  return item_as(res, arr, MLX_UINT32);
}
int mlx_array_item_float32(float* res, const mlx_array arr) {
  return item_as(res, arr, MLX_FLOAT32);
}

const bool* mlx_array_data_bool(const mlx_array arr) {
  return data_as<bool>(arr, MLX_BOOL);
}
const uint8_t* mlx_array_data_uint8(const mlx_array arr) {
  return data_as<uint8_t>(arr, MLX_UINT8);
}
const uint16_t* mlx_array_data_uint16(const mlx_array arr) {
  return data_as<uint16_t>(arr, MLX_UINT16);
}
const uint32_t* mlx_array_data_uint32(const mlx_array arr) {
  return data_as<uint32_t>(arr, MLX_UINT32);
}
const uint64_t* mlx_array_data_uint64(const mlx_array arr) {
  return data_as<uint64_t>(arr, MLX_UINT64);
}
const int8_t* mlx_array_data_int8(const mlx_array arr) {
  return data_as<int8_t>(arr, MLX_INT8);
}
const int16_t* mlx_array_data_int16(const mlx_array arr) {
  return data_as<int16_t>(arr, MLX_INT16);
}
const int32_t* mlx_array_data_int32(const mlx_array arr) {
  return data_as<int32_t>(arr, MLX_INT32);
}
const int64_t* mlx_array_data_int64(const mlx_array arr) {
  return data_as<int64_t>(arr, MLX_INT64);
}
const float* mlx_array_data_float32(const mlx_array arr) {
  return data_as<float>(arr, MLX_FLOAT32);
}
const double* mlx_array_data_float64(const mlx_array arr) {
  return data_as<double>(arr, MLX_FLOAT64);
}

}  // extern "C"
