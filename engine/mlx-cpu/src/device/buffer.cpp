// Device buffers: zeroed allocations of the device's own, or windows on memory the caller owns
// (a file mapping, a runtime allocation) that are never copied and are handed back through the
// caller's deleter when the last holder lets go.
#include <cstdlib>
#include <cstring>
#include <new>

#include "device/internal.h"

namespace device {
namespace detail {

BufferStorage::~BufferStorage() {
  if (owned) {
    std::free(data);
  } else if (deleter) {
    deleter(data, length);
  }
}

}  // namespace detail

namespace {
// Cache-line alignment, enough for any vector load a kernel does.
constexpr std::size_t kAlignment = 64;
}  // namespace

std::expected<Buffer, Error> Device::new_buffer(std::size_t length) const {
  if (length == 0) return std::unexpected(Error{"device buffer length must be positive"});
  if (length > SIZE_MAX - kAlignment) {
    return std::unexpected(Error{"device buffer of " + std::to_string(length) + " bytes could not be allocated"});
  }
  const std::size_t rounded = (length + kAlignment - 1) / kAlignment * kAlignment;
  void* data = std::aligned_alloc(kAlignment, rounded);
  if (data == nullptr) {
    return std::unexpected(Error{"device buffer of " + std::to_string(length) + " bytes could not be allocated"});
  }
  std::memset(data, 0, rounded);
  auto storage = std::make_shared<detail::BufferStorage>();
  storage->data = data;
  storage->length = length;
  storage->owned = true;
  return Buffer(std::move(storage));
}

std::expected<Buffer, Error> Device::new_buffer_no_copy(void* data, std::size_t length, Buffer::Deleter deleter) const {
  if (data == nullptr) return std::unexpected(Error{"device buffer over null memory"});
  if (length == 0) return std::unexpected(Error{"device buffer length must be positive"});
  auto storage = std::make_shared<detail::BufferStorage>();
  storage->data = data;
  storage->length = length;
  storage->deleter = std::move(deleter);
  return Buffer(std::move(storage));
}

void* Buffer::contents() const {
  return storage_ ? storage_->data : nullptr;
}
std::size_t Buffer::length() const {
  return storage_ ? storage_->length : 0;
}

Device system_default_device() {
  return Device{};
}

}  // namespace device
