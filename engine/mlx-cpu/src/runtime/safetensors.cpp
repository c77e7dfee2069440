// Loading safetensors files: the header (8-byte little-endian length, then JSON) is read and
// checked completely at load; every tensor becomes an array whose bytes are read from the file
// the first time the array is used. The file stays open while a tensor is still unread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "mlx/c/io.h"
#include "runtime/array_impl.h"
#include "runtime/handles.h"

namespace parly::mlxrt {
namespace {

// Counts calls to OpenFile::read_at, not system calls or bytes. Relaxed ordering is enough because
// the number guards no other data.
std::atomic<uint64_t> g_reads{0};

// Headers beyond this are refused before anything is allocated for them.
constexpr uint64_t kMaxHeaderBytes = 100ull << 20;

// Owns one read-only descriptor for a regular file. The loader holds it through a shared_ptr that
// each deferred tensor read also captures, so the descriptor closes when the last of them lets go.
class OpenFile {
 public:
  explicit OpenFile(std::string path) : path_(std::move(path)) {
    // Not blocking on open, and checked before any read: a FIFO would hang the load, a device
    // (a link to /dev/zero) would be read without end.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) fail("[load_safetensors] Failed to open file " + path_ + ": " + std::strerror(errno));
    // A throw here skips the destructor: the descriptor is closed first.
    const auto refuse = [this](const std::string& message) {
      ::close(fd_);
      fd_ = -1;
      fail(message);
    };
    // The word struct is needed because the function stat hides the type of the same name.
    struct stat st {};
    // The message, errno text included, is built before refuse runs, so the close inside it cannot
    // replace the error being reported.
    if (::fstat(fd_, &st) != 0) refuse("[load_safetensors] Failed to stat " + path_ + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) refuse("[load_safetensors] " + path_ + " is not a regular file");
    // O_NONBLOCK was wanted for the open alone. It is cleared once the file is known to be
    // regular, leaving the other status flags as they were.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      refuse("[load_safetensors] Failed to set up " + path_ + ": " + std::strerror(errno));
    }
  }
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would hold the same descriptor number, and the two destructors would close it twice.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  uint64_t size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail("[load_safetensors] Failed to stat " + path_ + ": " + std::strerror(errno));
    return static_cast<uint64_t>(st.st_size);
  }

  // Reads exactly n bytes at offset; a file that ends early is an error.
  void read_at(std::byte* dst, size_t n, uint64_t offset) const {
    // Counted once per call however many preads follow, and also when n is 0 and the loop is
    // skipped.
    g_reads.fetch_add(1, std::memory_order_relaxed);
    size_t done = 0;
    while (done < n) {
      // pread takes an explicit offset and leaves the shared file position alone, so tensors read
      // at the same time through one descriptor do not disturb each other. It may return fewer
      // bytes than asked for, hence the loop.
      const ssize_t got = ::pread(fd_, dst + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        fail("[load_safetensors] Failed to read " + path_ + ": " + std::strerror(errno));
      }
      if (got == 0) {
        fail("[load_safetensors] " + path_ + " ended before the tensor data at byte " + std::to_string(offset + done));
      }
      done += static_cast<size_t>(got);
    }
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// The dtype names accepted in a header; any other name fails the load. The table is built on the
// first call, which the language makes thread-safe for a local static.
const std::map<std::string, mlx_dtype, std::less<>>& dtype_table() {
  static const std::map<std::string, mlx_dtype, std::less<>> table = {
      {"BOOL", MLX_BOOL},   {"U8", MLX_UINT8},    {"U16", MLX_UINT16},    {"U32", MLX_UINT32},    {"U64", MLX_UINT64},
      {"I8", MLX_INT8},     {"I16", MLX_INT16},   {"I32", MLX_INT32},     {"I64", MLX_INT64},     {"F16", MLX_FLOAT16},
      {"F32", MLX_FLOAT32}, {"F64", MLX_FLOAT64}, {"BF16", MLX_BFLOAT16}, {"C64", MLX_COMPLEX64},
  };
  return table;
}

// The JSON parser marks only non-negative integers that fit 64 bits as unsigned, so -1, 4.0 and
// "4" are all refused here instead of being converted.
uint64_t json_u64(const nlohmann::json& v, const std::string& what) {
  if (!v.is_number_unsigned()) fail("[load_safetensors] " + what + " must be a non-negative integer");
  return v.get<uint64_t>();
}

struct TensorEntry {
  mlx_dtype dtype;
  Shape shape;
  // Counted from the start of the data section, not of the file; the loader adds data_start.
  uint64_t begin;
  uint64_t bytes;
};

// Turns one header entry into a TensorEntry or fails with the tensor's name in the message. On
// return the range lies inside the data section and its length equals element size times the
// product of the dimensions.
TensorEntry parse_entry(const std::string& name, const nlohmann::json& v, uint64_t data_size) {
  const std::string where = "tensor \"" + name + "\"";
  if (!v.is_object()) fail("[load_safetensors] " + where + " is not an object");
  auto dt = v.find("dtype");
  if (dt == v.end() || !dt->is_string()) fail("[load_safetensors] " + where + " has no dtype");
  auto found = dtype_table().find(dt->get_ref<const std::string&>());
  if (found == dtype_table().end()) {
    fail("[load_safetensors] " + where + " has the unsupported dtype " + dt->get<std::string>());
  }
  TensorEntry e{found->second, {}, 0, 0};
  auto sh = v.find("shape");
  if (sh == v.end() || !sh->is_array()) fail("[load_safetensors] " + where + " has no shape");
  for (const auto& d : *sh) {
    const uint64_t dim = json_u64(d, where + " shape");
    if (dim > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
      fail("[load_safetensors] " + where + " has a dimension beyond 32 bits");
    }
    e.shape.push_back(static_cast<int>(dim));
  }
  auto offs = v.find("data_offsets");
  // The size test must come before the two index reads below, since indexing a const JSON array
  // does no bounds check.
  if (offs == v.end() || !offs->is_array() || offs->size() != 2) {
    fail("[load_safetensors] " + where + " needs data_offsets [begin, end]");
  }
  const uint64_t begin = json_u64((*offs)[0], where + " data_offsets");
  const uint64_t end = json_u64((*offs)[1], where + " data_offsets");
  // Rejecting begin > end here keeps the later end - begin from wrapping. Equal offsets pass and
  // describe a tensor without bytes.
  if (begin > end || end > data_size) {
    fail("[load_safetensors] " + where + " data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
         "] lie outside the " + std::to_string(data_size) + " data bytes");
  }
  // The byte size, computed without overflow: it can never match the offsets when it is that big.
  uint64_t need = dtype_size(e.dtype);
  // For F32 [2, 3] and 24 data bytes, need goes 4, 8, 24: 4 is within 24/2+1 = 13 and 8 within
  // 24/3+1 = 9. For F32 [1000], 4 exceeds 24/1000+1 = 1, so need becomes the maximum and the
  // comparison below refuses it. A zero dimension skips the division.
  for (int d : e.shape) {
    if (d != 0 && need > data_size / static_cast<uint64_t>(d) + 1) {
      need = std::numeric_limits<uint64_t>::max();
      break;
    }
    need *= static_cast<uint64_t>(d);
  }
  if (end - begin != need) {
    fail("[load_safetensors] " + where + " holds " + std::to_string(end - begin) + " bytes, not the size of " +
         "its shape " + shape_to_string(e.shape));
  }
  e.begin = begin;
  e.bytes = end - begin;
  return e;
}

}  // namespace

// A successful load accounts for two of these by itself, the length and the header; reading a
// tensor's bytes later adds to the count.
uint64_t safetensors_read_count() {
  return g_reads.load(std::memory_order_relaxed);
}

}  // namespace parly::mlxrt

using namespace parly::mlxrt;

extern "C" int mlx_load_safetensors(mlx_map_string_to_array* res_0, mlx_map_string_to_string* res_1, const char* file,
                                    const mlx_stream) {
  return guarded([&] {
    if (!res_0 || !res_1) fail("[load_safetensors] null result pointer");
    if (!file) fail("[load_safetensors] null file name");
    auto src = std::make_shared<OpenFile>(file);
    const uint64_t file_size = src->size();
    // Must precede the header check, where file_size - 8 would otherwise wrap for a shorter file.
    if (file_size < 8) fail("[load_safetensors] " + src->path() + " is too small to hold a header");
    unsigned char len_bytes[8];
    src->read_at(reinterpret_cast<std::byte*>(len_bytes), 8, 0);
    uint64_t header_len = 0;
    // Starts at the most significant byte, which is stored last: bytes 10 01 00 ... (hex) give
    // 0x0110 = 272 on any host byte order.
    for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | len_bytes[i];
    if (header_len > kMaxHeaderBytes || header_len > file_size - 8) {
      fail("[load_safetensors] " + src->path() + " declares a header of " + std::to_string(header_len) +
           " bytes, beyond the file or the allowed size");
    }
    std::string text(header_len, '\0');
    src->read_at(reinterpret_cast<std::byte*>(text.data()), text.size(), 8);
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // test turns into an error naming the file.
    const auto header = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (header.is_discarded() || !header.is_object()) {
      fail("[load_safetensors] " + src->path() + " has a header that is not a JSON object");
    }
    // With a 272-byte header the data starts at byte 280, so a tensor whose begin is 16 is read
    // from file offset 296.
    const uint64_t data_start = 8 + header_len;
    const uint64_t data_size = file_size - data_start;

    std::map<std::string, ArrayPtr> arrays;
    std::map<std::string, std::string> metadata;
    for (const auto& [name, value] : header.items()) {
      if (name == "__metadata__") {
        if (!value.is_object()) fail("[load_safetensors] __metadata__ is not an object");
        for (const auto& [k, v] : value.items()) {
          if (!v.is_string()) fail("[load_safetensors] __metadata__ value of \"" + k + "\" is not a string");
          metadata[k] = v.get<std::string>();
        }
        continue;
      }
      const TensorEntry e = parse_entry(name, value, data_size);
      const uint64_t at = data_start + e.begin;
      auto a = std::make_shared<ArrayImpl>();
      // The lambda captures src by value, and that is what keeps the file open after this function
      // returns. No tensor bytes are read here.
      a->buffer = Buffer::deferred(e.bytes, [src, at](std::byte* dst, size_t n) { src->read_at(dst, n, at); });
      a->strides = row_major_strides(e.shape);
      a->shape = e.shape;
      a->dtype = e.dtype;
      arrays.emplace(name, std::move(a));
    }
    // Results are stored only once the whole header has been accepted.
    if (res_0->ctx) {
      // An existing handle is kept and its contents are replaced, so entries from an earlier load
      // do not remain.
      static_cast<ArrayMapHandle*>(res_0->ctx)->items = std::move(arrays);
    } else {
      res_0->ctx = new ArrayMapHandle{std::move(arrays)};
    }
    if (res_1->ctx) {
      static_cast<StringMapHandle*>(res_1->ctx)->items = std::move(metadata);
    } else {
      res_1->ctx = new StringMapHandle{std::move(metadata)};
    }
  });
}
