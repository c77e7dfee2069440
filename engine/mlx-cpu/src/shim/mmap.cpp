// Mapped weights in the native shim: one read-only private mapping per weights file, a device
// buffer laid over it without copying (the check that the device takes the memory as it is), and
// arrays whose data pointer lies inside the mapping and whose deleter leaves it alone.
#include "mlx/c/parly/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "device/device.h"
#include "mlx/c/error.h"

struct mlx_parly_mmap_buffer_probe_ {
  void* base = nullptr;
  uint64_t length = 0;
  device::Buffer buffer;
  device::CommandQueue queue;
};

namespace {

// Element sizes by MLX type code; the codes are part of the C interface, so they are fixed here.
constexpr uint64_t kElementSize[14] = {1, 1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8, 2, 8};

std::string system_text(int error) {
  return std::system_category().message(error);
}

// The mapped memory outlives every array made over it (its owner sees to that), so an array's
// release has nothing to do.
void leave_mapping_alone(void*) {}

// Whatever a failed create has made so far, released when it goes out of scope unless taken.
struct PartialMapping {
  int fd = -1;
  void* base = MAP_FAILED;
  std::size_t length = 0;
  device::Buffer buffer;
  device::CommandQueue queue;

  ~PartialMapping() {
    queue = device::CommandQueue();
    buffer = device::Buffer();
    if (base != MAP_FAILED) ::munmap(base, length);
    if (fd >= 0) ::close(fd);
  }
};

// Runs a shim body; anything it throws (memory exhaustion, say) is reported from here and fails
// the call, so no exception crosses the C interface.
template <class F>
int32_t reported(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    mlx_error("[malloc] Unable to allocate memory");
  } catch (const std::exception& e) {
    mlx_error("%s", e.what());
  } catch (...) {
    mlx_error("unknown failure");
  }
  return 1;
}

int32_t probe_create(mlx_parly_mmap_buffer_probe** out, mlx_parly_mmap_buffer_probe_report* report, const char* path,
                     mlx_stream stream) {
  if (out == nullptr || report == nullptr || path == nullptr) {
    mlx_error("mlx_parly_mmap_buffer_probe_create received null input");
    return 1;
  }
  *out = nullptr;
  *report = mlx_parly_mmap_buffer_probe_report{};

  PartialMapping partial;
  // Not blocking on open, so a FIFO cannot hang the probe; the type is checked below.
  partial.fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (partial.fd < 0) {
    const std::string message = "open failed: " + system_text(errno);
    mlx_error("%s", message.c_str());
    return 1;
  }
  struct stat status {};
  if (::fstat(partial.fd, &status) != 0) {
    const std::string message = "fstat failed: " + system_text(errno);
    mlx_error("%s", message.c_str());
    return 1;
  }
  if (!S_ISREG(status.st_mode)) {
    mlx_error("safetensors file is not a regular file");
    return 1;
  }
  if (status.st_size < 1) {
    mlx_error("safetensors file is empty");
    return 1;
  }
  partial.length = static_cast<std::size_t>(status.st_size);
  // Read-only and private: nothing done through the mapping can reach the file, and a write by
  // mistake faults instead of changing the weights.
  partial.base = ::mmap(nullptr, partial.length, PROT_READ, MAP_PRIVATE, partial.fd, 0);
  const int map_error = errno;
  ::close(partial.fd);
  partial.fd = -1;
  if (partial.base == MAP_FAILED) {
    const std::string message = "mmap failed: " + system_text(map_error);
    mlx_error("%s", message.c_str());
    return 1;
  }
  if (stream.ctx == nullptr) {
    mlx_error("expected a non-empty mlx_stream");
    return 1;
  }
  const device::Device dev = device::system_default_device();
  auto buffer = dev.new_buffer_no_copy(partial.base, partial.length);
  if (!buffer || !*buffer) {
    mlx_error("Metal newBuffer(bytesNoCopy) returned null");
    return 1;
  }
  partial.buffer = std::move(*buffer);
  auto queue = dev.new_command_queue();
  if (!queue || !*queue) {
    mlx_error("Metal newCommandQueue returned null");
    return 1;
  }
  partial.queue = std::move(*queue);

  auto* probe = new mlx_parly_mmap_buffer_probe_();
  probe->base = partial.base;
  probe->length = partial.length;
  probe->buffer = std::move(partial.buffer);
  probe->queue = std::move(partial.queue);
  partial.base = MAP_FAILED;

  report->ok = 1;
  report->mapped_length = probe->length;
  report->buffer_length = probe->buffer.length();
  report->base = probe->base;
  report->buffer = &probe->buffer;
  *out = probe;
  return 0;
}

int32_t array_create(mlx_array* out, const mlx_parly_mmap_buffer_probe* probe, uint64_t offset, const int32_t* shape,
                     int32_t ndim, int32_t dtype) {
  if (out == nullptr || probe == nullptr || shape == nullptr || ndim < 0 || dtype < 0 || dtype > 13) {
    mlx_error("mlx_parly_mmap_array_create received invalid input");
    return 1;
  }
  const std::vector<int> dims(shape, shape + ndim);
  uint64_t count = 1;
  bool too_many = false;
  for (const int d : dims) {
    if (d < 0) {
      mlx_error("negative shape in mmap array create");
      return 1;
    }
    too_many = too_many || __builtin_mul_overflow(count, static_cast<uint64_t>(d), &count);
  }
  uint64_t bytes = 0;
  too_many = too_many || __builtin_mul_overflow(count, kElementSize[dtype], &bytes);
  if (too_many || offset > probe->length || bytes > probe->length - offset) {
    mlx_error("mmap array create source range is out of bounds");
    return 1;
  }
  // The runtime never writes into an array it has handed out, which is what makes a read-only
  // mapping a valid home for array data.
  void* data = static_cast<std::byte*>(probe->base) + offset;
  const mlx_array made =
      mlx_array_new_data_managed(data, dims.data(), ndim, static_cast<mlx_dtype>(dtype), &leave_mapping_alone);
  if (made.ctx == nullptr) {
    // The runtime has reported why.
    return 1;
  }
  if (out->ctx != nullptr) mlx_array_free(*out);
  *out = made;
  return 0;
}

}  // namespace

extern "C" int32_t mlx_parly_mmap_buffer_probe_create(mlx_parly_mmap_buffer_probe** out,
                                                      mlx_parly_mmap_buffer_probe_report* report, const char* path,
                                                      mlx_stream stream) {
  return reported([&] { return probe_create(out, report, path, stream); });
}

extern "C" void mlx_parly_mmap_buffer_probe_free(mlx_parly_mmap_buffer_probe* probe) {
  if (probe == nullptr) return;
  probe->queue = device::CommandQueue();
  probe->buffer = device::Buffer();
  if (probe->base != nullptr && probe->length != 0) {
    ::munmap(probe->base, static_cast<std::size_t>(probe->length));
  }
  delete probe;
}

extern "C" int32_t mlx_parly_mmap_array_create(mlx_array* out, const mlx_parly_mmap_buffer_probe* probe,
                                               uint64_t offset, const int32_t* shape, int32_t ndim, int32_t dtype) {
  return reported([&] { return array_create(out, probe, offset, shape, ndim, dtype); });
}
