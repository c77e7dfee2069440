// Streams, device availability and evaluation. Work runs when an operation is called, so
// synchronising has nothing to wait for and evaluation only reads deferred (lazily loaded) data.
#include <cstdlib>
#include <cstring>

#include "mlx/c/metal.h"
#include "mlx/c/stream.h"
#include "mlx/c/transforms.h"
#include "runtime/array_impl.h"
#include "runtime/handles.h"

namespace parly::mlxrt {

// A null handle is a valid stream and counts as the CPU.
mlx_device_type device_of(mlx_stream s) {
  auto* h = static_cast<StreamHandle*>(s.ctx);
  return h ? h->device : MLX_CPU;
}

namespace {

// Shared by the blocking and the async entry points. Null entries are skipped, and a failure stops
// the loop, leaving the arrays before it materialized.
int eval_all(const mlx_vector_array& outputs) {
  return guarded([&] {
    for (const ArrayPtr& a : arrays_of(outputs)) {
      if (a) a->materialize();
    }
  });
}

}  // namespace
}  // namespace parly::mlxrt

using parly::mlxrt::StreamHandle;

extern "C" {

mlx_stream mlx_stream_new(void) {
  return mlx_stream{nullptr};
}

int mlx_stream_free(mlx_stream stream) {
  delete static_cast<StreamHandle*>(stream.ctx);
  return 0;
}

// Copies the value, so both handles stay separately owned. A null src frees the destination's
// handle and leaves it null; otherwise an existing handle is overwritten in place.
int mlx_stream_set(mlx_stream* stream, const mlx_stream src) {
  return parly::mlxrt::guarded([&] {
    if (!stream) parly::mlxrt::fail("[stream] null result pointer");
    auto* from = static_cast<StreamHandle*>(src.ctx);
    auto* to = static_cast<StreamHandle*>(stream->ctx);
    if (!from) {
      delete to;
      stream->ctx = nullptr;
    } else if (to) {
      *to = *from;
    } else {
      stream->ctx = new StreamHandle(*from);
    }
  });
}

// A null handle equals only another null handle. It therefore differs from a {MLX_CPU, 0} stream,
// although device_of answers MLX_CPU for both.
bool mlx_stream_equal(mlx_stream lhs, mlx_stream rhs) {
  auto* a = static_cast<StreamHandle*>(lhs.ctx);
  auto* b = static_cast<StreamHandle*>(rhs.ctx);
  if (!a || !b) return a == b;
  return a->device == b->device && a->index == b->index;
}

mlx_device_type mlx_stream_device_type(mlx_stream stream) {
  return parly::mlxrt::device_of(stream);
}

mlx_stream mlx_default_gpu_stream_new(void) {
  return mlx_stream{new StreamHandle{MLX_GPU, 0}};
}

mlx_stream mlx_default_cpu_stream_new(void) {
  return mlx_stream{new StreamHandle{MLX_CPU, 0}};
}

int mlx_synchronize(mlx_stream) {
  return 0;
}

int mlx_metal_is_available(bool* res) {
  return parly::mlxrt::guarded([&] {
    if (!res) parly::mlxrt::fail("[metal] null result pointer");
    // Read on every call, so one process can test both answers.
    const char* off = std::getenv("PARLY_MLX_SYS_METAL_UNAVAILABLE");
    *res = !(off && std::strcmp(off, "1") == 0);
  });
}

int mlx_eval(const mlx_vector_array outputs) {
  return parly::mlxrt::eval_all(outputs);
}

// Does the same work as mlx_eval before returning, so deferred data has been read and any read
// error is reported by this call.
int mlx_async_eval(const mlx_vector_array outputs) {
  return parly::mlxrt::eval_all(outputs);
}

}  // extern "C"
