// What the native shim's functions share inside the library (C++ only): the session record, the
// failure convention (a check throws, the function boundary reports the text with the shim's
// source position and returns 1), array checks and zero-copy binding of arrays, library and
// kernel lookup, the launch geometries of the kernel catalogue, and env_flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "device/device.h"
#include "mlx/c/parly/decoder_session.h"
#include "runtime/array_impl.h"

struct mlx_parly_decoder_session_ {
  mlx_parly_decoder_session_config config{};
  device::CommandQueue queue;
  device::Buffer hidden_buffer;
  device::Buffer scratch_buffer;
  device::Buffer kv_cache;
  device::Buffer logits_buffer;  // absent until a logits stage needs it
  device::Buffer argmax_index;
  device::Buffer argmax_value;
  device::Buffer token_history;
  device::Buffer rope_cos;
  device::Buffer rope_sin;
  uint64_t hidden_bytes = 0;
  uint64_t scratch_bytes = 0;
  uint64_t kv_cache_bytes = 0;
  uint64_t token_history_bytes = 0;
  uint64_t rope_bytes = 0;
  int32_t logits_capacity = 0;
};

namespace parly::shim {

// A failed check or operation: its text and where the shim noticed it.
struct Failure {
  std::string message;
  const char* file;
  int line;
};

[[noreturn]] inline void fail(std::string message, std::source_location where = std::source_location::current()) {
  throw Failure{std::move(message), where.file_name(), static_cast<int>(where.line())};
}

// Runs a shim function's body: 0 when it completes; otherwise reports the failure (its own text
// for anything thrown inside) through MLX's error handler and returns 1. Nothing crosses the C
// boundary.
template <class Body>
int32_t guarded(Body&& body, std::source_location where = std::source_location::current()) noexcept;

// Reports a message with the shim's relative source path ("engine/mlx-cpu/...").
int32_t report(std::string_view message, const char* file, int line) noexcept;

// The array behind a handle; "expected a non-empty mlx_array" for an empty one.
const parly::mlxrt::ArrayPtr& array(mlx_array a);
void require_stream(mlx_stream s);
// Waits for the work queued earlier on the stream (the arrays it produced are complete then).
void synchronize(mlx_stream s);

bool is_evaluated(const parly::mlxrt::ArrayImpl& a);

// An array's storage as a device buffer (no copy; the buffer keeps the storage alive) and the
// byte offset of its first element. Empty storage is bound as a small placeholder.
struct BoundArray {
  device::Buffer buffer;
  std::size_t offset = 0;
};
BoundArray bind(const parly::mlxrt::ArrayImpl& a);

// Element size of a session's float type (2 for float16, 4 for float32).
inline uint64_t element_size(int32_t dtype) {
  return dtype == 9 ? 2 : 4;
}

// Libraries and kernels of the catalogue (registered on first use).
device::Library library(std::string_view name);
device::Kernel kernel(const device::Library& library, std::string_view name);

// Launch geometries of the catalogue, from the kernel's maximum threads per threadgroup.
void dispatch_grid(device::ComputeEncoder& e, const device::Kernel& k, uint64_t threads);
void dispatch_rows(device::ComputeEncoder& e, const device::Kernel& k, uint64_t rows);
// One threadgroup of T threads (T the largest power of two within min(max, 256)) with T x 4
// bytes of threadgroup memory at each of `memories` indices.
void dispatch_single_group(device::ComputeEncoder& e, const device::Kernel& k, uint32_t memories);
uint64_t head_threads(const device::Kernel& k, int32_t head_dim);

// Commits the command buffer and, when asked, waits and turns an error status into a failure
// with the command buffer's error text.
void commit(device::CommandBuffer& cb, bool wait);

// The session's body of load_q4_embedding; `wait` false commits without waiting.
int32_t load_q4_embedding_impl(mlx_parly_decoder_session* session, mlx_array w, mlx_array scales, mlx_array biases,
                               mlx_array audio, int32_t rows, int32_t hidden_dim, int32_t group_size, int32_t token_id,
                               int32_t audio_rows, int32_t audio_dim, int32_t audio_row, int32_t slot,
                               mlx_stream stream, bool wait);

// A PARLY_VOXPARLY_* switch as the stage functions read it, on every call: unset or empty gives
// `fallback`; exactly "1", "true", "yes", "on" give true and "0", "false", "no", "off" false;
// any other text (other case, blanks around) gives `fallback`.
bool env_flag_value(std::optional<std::string_view> value, bool fallback);
bool env_flag(const char* name, bool fallback);

template <class Body>
int32_t guarded(Body&& body, std::source_location where) noexcept {
  try {
    body();
    return 0;
  } catch (const Failure& f) {
    return report(f.message, f.file, f.line);
  } catch (const std::exception& e) {
    return report(e.what(), where.file_name(), static_cast<int>(where.line()));
  } catch (...) {
    return report("unknown failure", where.file_name(), static_cast<int>(where.line()));
  }
}

}  // namespace parly::shim
