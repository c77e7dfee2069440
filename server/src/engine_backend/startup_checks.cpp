// Start-up checks of the weights and the engine settings, and the array runtime's error handler
// for a server.
#include "engine_backend/startup_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_descriptor.h"
#include "common/safetensors_header.h"
#include "common/text_file.h"
#include "lib/dtype.h"
#include "lib/safetensors_catalog.h"
#include "mlx/c/error.h"
#include "serve/logging.h"

namespace serve {
namespace fs = std::filesystem;
namespace {

// The model's tensors are vectors, matrices and convolution kernels.
constexpr std::size_t kMaxTensorRank = 4;
// Far above any model of this family; a value beyond means a broken configuration.
constexpr std::uint64_t kMaxLayers = 512;
// 65536, itself still accepted.
constexpr std::uint64_t kMaxDim = 1u << 16;
constexpr std::size_t kMaxLeftPadTokens = 1024;

// An allowlist: an element type not named here is refused, so support for a new one in the engine
// must also be added to this switch.
bool computed_in(parly_mlx::DType dtype) {
  using parly_mlx::DType;
  switch (dtype) {
    case DType::Float32:
    case DType::Float16:
    case DType::BFloat16:
    case DType::Uint32:
    case DType::Uint8:
    case DType::Int32:
      return true;
    default:
      return false;
  }
}

// The tests build on one another: the element type gives the starting size, the rank and range
// tests bound the shape, and the product is compared with the stored byte range last. The first
// failure is returned with the file and tensor named.
std::expected<void, Error> check_tensor(const fs::path& file, const parly_mlx::SafetensorsTensorInfo& tensor) {
  auto refuse = [&](std::string what) {
    return std::unexpected(Error(fmt::format("weights file {} tensor {}: {}", file.string(), tensor.name, what)));
  };
  const auto dtype = tensor.dtype_mlx();
  if (!dtype || !computed_in(*dtype)) return refuse(fmt::format("unsupported element type {}", tensor.dtype));
  if (tensor.shape.empty() || tensor.shape.size() > kMaxTensorRank) {
    return refuse(fmt::format("shape of {} dimensions (1 to {} expected)", tensor.shape.size(), kMaxTensorRank));
  }
  if (!tensor.shape_i32()) return refuse("a dimension is out of range");
  // The size starts at one element and is multiplied by each dimension. A Float16 tensor of shape
  // 3 by 4 needs 2 * 3 * 4 = 24 bytes, and its byte range must be exactly that long.
  std::uint64_t bytes = parly_mlx::dtype_size(*dtype);
  for (const std::int64_t dim : tensor.shape) {
    // Zero and negative dimensions go out before the cast to unsigned, which would turn a negative
    // one into a huge factor.
    if (dim <= 0) return refuse("an empty dimension");
    if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(dim), &bytes)) return refuse("size overflows");
  }
  if (bytes != tensor.byte_len()) {
    return refuse(fmt::format("holds {} bytes where its shape needs {}", tensor.byte_len(), bytes));
  }
  return {};
}

// A file cut short (a download stopped, a copy interrupted) is named as such, with the first
// tensor in key order whose data the file no longer holds.
std::expected<void, Error> truncated_tensor(const fs::path& path, int fd, std::uint64_t header_len,
                                            const nlohmann::json* root) {
  struct stat st {};
  // Without a readable header or file size there is nothing to compare, so this reports no
  // truncation and leaves the verdict to the catalog.
  if (root == nullptr || !root->is_object() || ::fstat(fd, &st) != 0) return {};
  const auto file_len = static_cast<std::uint64_t>(st.st_size);
  // Offsets in the header count from the start of the data, which follows the 8 length bytes and
  // the header. With a header of 1000 bytes, a tensor ending at offset 4096 ends at byte 5104 of
  // the file.
  const std::uint64_t data_start = 8 + header_len;
  for (const auto& [name, meta] : root->items()) {
    if (name == "__metadata__" || !meta.is_object()) continue;
    const auto offsets = meta.find("data_offsets");
    if (offsets == meta.end() || !offsets->is_array() || offsets->size() != 2 || !(*offsets)[1].is_number_unsigned()) {
      continue;  // the catalog names malformed entries
    }
    std::uint64_t end = 0;
    // An end that does not fit in 64 bits is skipped here, since it says nothing about a file cut
    // short.
    if (__builtin_add_overflow((*offsets)[1].get<std::uint64_t>(), data_start, &end)) continue;
    // A tensor may end exactly at the end of the file.
    if (end > file_len) {
      return std::unexpected(Error(fmt::format(
          "weights file {} is shorter than its header declares: tensor {} ends at byte {}, the file has {} bytes "
          "(an interrupted download or copy?)",
          path.string(), name, end, file_len)));
    }
  }
  return {};
}

// The header's free-form `__metadata__`, which the catalog skips, must be an object of texts.
std::expected<void, Error> check_metadata(const fs::path& path) {
  auto file = parly::common::open_regular_file(path);
  if (!file) {
    return std::unexpected(file.error().context(fmt::format("weights file {} cannot be opened", path.string())));
  }
  // The descriptor still belongs to file, which must stay in scope until the last read below.
  const int fd = file->get();
  std::uint8_t length_bytes[8] = {};
  std::expected<void, Error> outcome;
  // A file with fewer than 8 bytes, or a failed read, falls through with success here; the catalog
  // load that follows in check_single_file has to judge it.
  if (::read(fd, length_bytes, sizeof length_bytes) == static_cast<ssize_t>(sizeof length_bytes)) {
    std::uint64_t length = 0;
    // The length is stored lowest byte first, so the loop runs from the last byte down. Bytes 10
    // 02 in hex followed by six zeros give 0x0210, or 528.
    for (int i = 7; i >= 0; --i) length = (length << 8) | length_bytes[i];
    // The declared length is compared with the file before the header is read, so a nonsense
    // length does not drive the read.
    if (parly::common::check_safetensors_header_fits(fd, length)) {
      auto root = parly::common::read_safetensors_header_json(fd, length);
      if (auto cut = truncated_tensor(path, fd, length, root ? &*root : nullptr); !cut) return cut;
      // contains() comes first because operator[] on a non-const object would insert a missing
      // key.
      if (root && root->is_object() && root->contains("__metadata__") && !(*root)["__metadata__"].is_object()) {
        outcome =
            std::unexpected(Error(fmt::format("weights file {} tensor __metadata__: not an object", path.string())));
      }
    }
  }
  return outcome;  // other header faults are the catalog's to name
}

// The metadata check runs before the catalog so that a shortened file gets the message about an
// interrupted download instead of the general one about invalid safetensors.
std::expected<void, Error> check_single_file(const fs::path& path) {
  std::error_code ec;
  // The overload with an error code does not throw; a missing or unreachable path simply counts as
  // not regular.
  if (!fs::is_regular_file(path, ec)) {
    return std::unexpected(Error(fmt::format("weights file {} is not a regular file", path.string())));
  }
  if (auto metadata = check_metadata(path); !metadata) return metadata;
  auto catalog = parly_mlx::SafetensorsCatalog::load(path);
  if (!catalog) {
    return std::unexpected(
        Error(fmt::format("weights file {} is not valid safetensors", path.string()), catalog.error().to_string()));
  }
  for (const auto& tensor : catalog->tensors) {
    if (auto checked = check_tensor(path, tensor); !checked) return checked;
  }
  return {};
}

}  // namespace

std::expected<void, Error> check_weights_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return std::unexpected(Error(fmt::format("weights file {} is not a regular file", path.string())));
  }
  // The extension alone decides: ".json" is read as an index, and any other name is treated as a
  // safetensors file.
  if (path.extension() != ".json") return check_single_file(path);
  // An index: every shard it names.
  auto text = parly::common::read_regular_text_file(path);
  if (!text) {
    return std::unexpected(
        Error(fmt::format("weights index {} cannot be read: {}", path.string(), text.error().message)));
  }
  // Parsing with exceptions off returns a discarded value for broken JSON, which the next test
  // turns into an error. That test must also confirm the key before index["weight_map"], because
  // operator[] on a const object requires the key to exist.
  const nlohmann::json index = nlohmann::json::parse(*text, nullptr, false);
  if (index.is_discarded() || !index.is_object() || !index.contains("weight_map") || !index["weight_map"].is_object()) {
    return std::unexpected(Error(fmt::format("weights index {} has no weight_map object", path.string())));
  }
  // Many tensors usually share a shard, so the set makes sure each file is checked once, in name
  // order.
  std::set<std::string> shards;
  for (const auto& [name, shard] : index["weight_map"].items()) {
    if (!shard.is_string()) {
      return std::unexpected(Error(fmt::format("weights index {} names no file for tensor {}", path.string(), name)));
    }
    shards.insert(shard.get<std::string>());
  }
  for (const auto& shard : shards) {
    const fs::path file = path.parent_path() / shard;
    // A shard must be a bare file name. "part/a.safetensors" differs from its own filename() and
    // is refused, as are absolute paths and "../a.safetensors", before anything is opened.
    if (fs::path(shard).filename() != fs::path(shard)) {
      return std::unexpected(
          Error(fmt::format("weights index {} names a shard outside its folder: {}", path.string(), shard)));
    }
    if (auto checked = check_single_file(file); !checked) return checked;
  }
  return {};
}

std::expected<void, Error> check_engine_settings(const VoxparlySettings& settings) {
  if (settings.left_pad_tokens > kMaxLeftPadTokens) {
    return std::unexpected(Error(fmt::format("tokenizer streaming_n_left_pad_tokens {} is above the limit of {}",
                                             settings.left_pad_tokens, kMaxLeftPadTokens)));
  }
  // Without a configuration summary only the left pad limit applies.
  if (!settings.model_config) return {};
  const ModelConfigSummary& config = *settings.model_config;
  const std::string source = config.source_file;
  auto refuse = [&](std::string what) {
    return std::unexpected(Error(fmt::format("model configuration {}: {}", source, what)));
  };
  // Both values must be present before the range tests below dereference them. The vocabulary size
  // and quantisation bits are optional and are judged only when given.
  if (!config.dim || !config.n_layers) return refuse("dim and n_layers are required");
  if (*config.n_layers == 0 || *config.n_layers > kMaxLayers) {
    return refuse(fmt::format("n_layers {} is outside 1 to {}", *config.n_layers, kMaxLayers));
  }
  if (*config.dim == 0 || *config.dim > kMaxDim)
    return refuse(fmt::format("dim {} is outside 1 to {}", *config.dim, kMaxDim));
  if (config.vocab_size && *config.vocab_size == 0) return refuse("the vocabulary is empty");
  if (config.quantization_bits && *config.quantization_bits != 4 && *config.quantization_bits != 8) {
    return refuse(fmt::format("{}-bit quantisation is not supported (4 or 8)", *config.quantization_bits));
  }
  return {};
}

namespace {
// The signature is the one the array runtime calls back with. The message is replaced by an empty
// text when null, because formatting a null C string is not allowed.
void log_array_error(const char* message, void*) {
  log_target("parly_serve::engine")->error("array runtime error: {}", message ? message : "");
}
}  // namespace

// The two null arguments mean that the handler has no data of its own and nothing to release.
// main() calls this before main_entry, so the handler is in place before any model work starts.
void install_returning_array_error_handler() {
  mlx_set_error_handler(&log_array_error, nullptr, nullptr);
}

}  // namespace serve
