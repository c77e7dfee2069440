// Reading and checking a safetensors header. The checks run in a fixed order and the first
// failure names itself, so a broken weights file is reported by what is wrong with it. Only the
// 8 length bytes and the header are read; the buffer never exceeds what the file can supply.
#include "safetensors_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>

#include "common/file_descriptor.h"
#include "common/safetensors_header.h"

namespace parly_mlx {

namespace {

// Turns a safetensors header into a name-sorted vector of tensor records and a name-to-position
// map, then answers lookups from those two. load goes through open, size, length, JSON and one
// parse_tensor call per tensor, so a returned catalog holds only records whose byte range is
// ordered and ends inside the file. q4_tensor and mxfp8_tensor read no file: they find the parts
// of a matrix by prefix and suffix and compare types, ranks, dimensions and byte lengths, using
// checked_bytes for the sizes. Only there is a byte range compared with its shape.
MlxResult<SafetensorsTensorInfo> parse_tensor(const std::string& name, const nlohmann::json& meta, uint64_t data_start,
                                              uint64_t file_len) {
  if (!meta.is_object()) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load tensor meta"));
  }
  SafetensorsTensorInfo info;
  info.name = name;

  const auto dtype = meta.find("dtype");
  if (dtype == meta.end() || !dtype->is_string()) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load dtype"));
  }
  info.dtype = dtype->get<std::string>();

  const auto shape = meta.find("shape");
  if (shape == meta.end() || !shape->is_array()) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load shape"));
  }
  info.shape.reserve(shape->size());
  // The unsigned test has to come first, because nlohmann's is_number_integer is true for unsigned
  // values too. Floats and strings fall to the last branch; an empty list passes and gives a
  // scalar's empty shape.
  for (const auto& dim : *shape) {
    // Integers above the signed range arrive as unsigned and do not fit.
    if (dim.is_number_unsigned()) {
      const auto value = dim.get<uint64_t>();
      if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::unexpected(MlxError::check("SafetensorsCatalog::load shape dim"));
      }
      info.shape.push_back(static_cast<int64_t>(value));
    } else if (dim.is_number_integer()) {
      info.shape.push_back(dim.get<int64_t>());
    } else {
      return std::unexpected(MlxError::check("SafetensorsCatalog::load shape dim"));
    }
  }
  // Runs after the whole list is read, so a shape such as [-1, "x"] is reported as a bad dim and
  // not as a negative one.
  if (std::any_of(info.shape.begin(), info.shape.end(), [](int64_t d) { return d < 0; })) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load negative shape"));
  }

  const auto offsets = meta.find("data_offsets");
  if (offsets == meta.end() || !offsets->is_array()) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load offsets"));
  }
  // Must precede the indexing below, since nlohmann's operator[] on a const array does not check
  // its index.
  if (offsets->size() != 2) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load offsets len"));
  }
  // The nlohmann parser stores integers without a minus sign as unsigned, so 0 passes while -1 and
  // 1.0 are refused.
  if (!(*offsets)[0].is_number_unsigned()) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load offset start"));
  }
  if (!(*offsets)[1].is_number_unsigned()) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load offset end"));
  }
  const auto start = (*offsets)[0].get<uint64_t>();
  const auto end = (*offsets)[1].get<uint64_t>();
  // Equal offsets are allowed and describe an empty tensor. Refusing end < start keeps the
  // subtraction in byte_len from wrapping.
  if (end < start) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load offset order"));
  }
  uint64_t abs_start = 0;
  uint64_t abs_end = 0;
  // With a 100-byte header data_start is 108, so offsets [0, 24] become file bytes 108 to 132. A
  // wrapped sum would be small and could pass the file size check, hence the overflow test before
  // it.
  if (__builtin_add_overflow(start, data_start, &abs_start) || __builtin_add_overflow(end, data_start, &abs_end)) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load offset overflow"));
  }
  // Comparing the end is enough: start <= end and both had the same base added without overflow.
  // The end is exclusive, so it may equal the file length.
  if (abs_end > file_len) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load tensor beyond file"));
  }
  info.data_offsets = {start, end};
  info.file_range = {abs_start, abs_end};
  return info;
}

// Multiplies in signed 64 bits, so a result that passes also fits int64_t; 4096 x 512 x 4 gives
// 8388608. On false *out is left as it was. elem has no range check of its own: the callers pass
// 1, 2 or 4.
bool checked_bytes(uint64_t rows, uint64_t cols, uint64_t elem, uint64_t* out) {
  int64_t a = 0;
  int64_t b = 0;
  if (rows > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      cols > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return false;
  }
  if (__builtin_mul_overflow(static_cast<int64_t>(rows), static_cast<int64_t>(cols), &a) ||
      __builtin_mul_overflow(a, static_cast<int64_t>(elem), &b)) {
    return false;
  }
  *out = static_cast<uint64_t>(b);
  return true;
}

}  // namespace

// Exact, case-sensitive search, so "f32" fails. load never calls it, which lets a file with a type
// outside the table load and fail only when that tensor's type is asked for.
MlxResult<DType> SafetensorsTensorInfo::dtype_mlx() const {
  // Change the count together with the rows: too small does not compile, too large leaves
  // value-initialised pairs at the end.
  static constexpr std::array<std::pair<std::string_view, DType>, 13> kNames{{
      {"BOOL", DType::Bool},
      {"U8", DType::Uint8},
      {"U16", DType::Uint16},
      {"U32", DType::Uint32},
      {"U64", DType::Uint64},
      {"I8", DType::Int8},
      {"I16", DType::Int16},
      {"I32", DType::Int32},
      {"I64", DType::Int64},
      {"F16", DType::Float16},
      {"F32", DType::Float32},
      {"F64", DType::Float64},
      {"BF16", DType::BFloat16},
  }};
  for (const auto& [text, type] : kNames) {
    if (text == dtype) {
      return type;
    }
  }
  return std::unexpected(MlxError::check("SafetensorsTensorInfo::dtype_mlx"));
}

// All or nothing: 2147483647 is kept, 2147483648 fails the whole shape. Negative values in range
// pass here; records made by parse_tensor have none.
MlxResult<std::vector<int32_t>> SafetensorsTensorInfo::shape_i32() const {
  std::vector<int32_t> out;
  out.reserve(shape.size());
  for (int64_t d : shape) {
    if (d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max()) {
      return std::unexpected(MlxError::check("SafetensorsTensorInfo::shape_i32"));
    }
    out.push_back(static_cast<int32_t>(d));
  }
  return out;
}

MlxResult<SafetensorsCatalog> SafetensorsCatalog::load(const std::filesystem::path& path) {
  auto opened = parly::common::open_regular_file(path);
  if (!opened) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load open"));
  }
  const parly::common::FileDescriptor file = std::move(*opened);
  struct stat status {};
  // Asks the open descriptor and not the path, so the size belongs to the very file the header is
  // read from, even if the path is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load metadata"));
  }
  const auto file_len = static_cast<uint64_t>(status.st_size);

  const auto header_len = parly::common::read_safetensors_header_length(file.get());
  if (!header_len) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load header length"));
  }
  uint64_t data_start = 0;
  // The 8 is the length field in front of the JSON. Tensor offsets count from this sum.
  if (__builtin_add_overflow(*header_len, uint64_t{8}, &data_start)) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load header overflow"));
  }
  // Equality is accepted: a file may end right after its header when its tensors hold no bytes.
  if (data_start > file_len) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load truncated header"));
  }

  // Bounded by the file size checked above, so a forged length cannot make it huge.
  auto root = parly::common::read_safetensors_header_json(file.get(), *header_len);
  if (!root) {
    return std::unexpected(
        MlxError::check(root.error().read ? "SafetensorsCatalog::load header" : "SafetensorsCatalog::load json"));
  }
  // Needed before items(), which would also walk an array and hand out its indexes as names.
  if (!root->is_object()) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::load root"));
  }

  SafetensorsCatalog catalog;
  catalog.tensors.reserve(root->size());
  // nlohmann's object keeps its members sorted by key, which is the order the checks visit them.
  for (const auto& [name, meta] : root->items()) {
    // The format's free-form metadata entry describes no tensor, so parse_tensor would refuse it
    // for lacking a dtype.
    if (name == "__metadata__") {
      continue;
    }
    auto info = parse_tensor(name, meta, data_start, file_len);
    if (!info) {
      return std::unexpected(info.error());
    }
    catalog.tensors.push_back(std::move(*info));
  }
  // Gives the order the header promises for tensors without leaning on how the JSON object
  // iterates.
  std::sort(catalog.tensors.begin(), catalog.tensors.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  // The index stores positions, so it can be filled only once the sort has settled them. Code that
  // reorders tensors later must rebuild it.
  for (std::size_t i = 0; i < catalog.tensors.size(); ++i) {
    catalog.index.emplace(catalog.tensors[i].name, i);
  }
  catalog.path = path;
  catalog.file_len = file_len;
  catalog.header_len = *header_len;
  catalog.data_start = data_start;
  return catalog;
}

// The copy stays usable after the catalog is gone, unlike the pointer find returns.
std::optional<SafetensorsTensorInfo> SafetensorsCatalog::tensor(std::string_view name) const {
  if (const auto* info = find(name)) {
    return *info;
  }
  return std::nullopt;
}

// The map's std::less<> lets a string_view be looked up without building a string. Both containers
// are public, so the position is checked against the current vector size; changing tensors can
// also invalidate pointers handed out earlier.
const SafetensorsTensorInfo* SafetensorsCatalog::find(std::string_view name) const {
  const auto it = index.find(name);
  if (it == index.end() || it->second >= tensors.size()) {
    return nullptr;
  }
  return &tensors[it->second];
}

// Example: a U32 weight of (4096, 512) with group_size 64 has in_dim 512 * 8 = 4096 and 64 groups,
// so scales and biases must be (4096, 64). The weight must then span 4096 * 512 * 4 = 8388608
// bytes, and scales and biases 4096 * 64 * 2 = 524288 each.
MlxResult<SafetensorsQ4TensorInfo> SafetensorsCatalog::q4_tensor(std::string_view prefix, uint64_t group_size) const {
  // Zero would divide by zero in the group arithmetic below.
  if (group_size == 0) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::q4_tensor params"));
  }
  const std::string p(prefix);
  const auto* weight = find(p + ".weight");
  if (weight == nullptr) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::q4_tensor weight"));
  }
  const auto* scales = find(p + ".scales");
  if (scales == nullptr) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::q4_tensor scales"));
  }
  const auto* biases = find(p + ".biases");
  if (biases == nullptr) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::q4_tensor biases"));
  }
  if (weight->dtype != "U32" || scales->dtype != "BF16" || biases->dtype != "BF16") {
    return std::unexpected(MlxError::check("SafetensorsCatalog::q4_tensor dtype"));
  }
  if (weight->shape.size() != 2 || scales->shape.size() != 2 || biases->shape.size() != 2) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::q4_tensor rank"));
  }
  // From here on only the scales' shape is compared with the weight; this equality extends the
  // result to the biases.
  if (scales->shape != biases->shape) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::q4_tensor scale bias shape"));
  }
  const int64_t out_dim = weight->shape[0];
  const int64_t packed = weight->shape[1];
  // Must come before the casts to unsigned, which would turn a negative dimension into a huge one.
  if (out_dim <= 0 || packed <= 0) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::q4_tensor weight shape"));
  }
  // The largest packed value allowed gives 8 * (2^60 - 1) = 2^63 - 8 columns, which still fits
  // int64_t.
  if (packed > (int64_t{1} << 60) - 1) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::q4_tensor in dim overflow"));
  }
  const auto in_dim = static_cast<uint64_t>(packed) * 8;
  if (in_dim % group_size != 0) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::q4_tensor group"));
  }
  const uint64_t groups = in_dim / group_size;
  if (static_cast<uint64_t>(scales->shape[0]) != static_cast<uint64_t>(out_dim) ||
      static_cast<uint64_t>(scales->shape[1]) != groups) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::q4_tensor scales shape"));
  }
  uint64_t weight_bytes = 0;
  if (!checked_bytes(static_cast<uint64_t>(out_dim), static_cast<uint64_t>(packed), 4, &weight_bytes)) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::q4_tensor weight bytes"));
  }
  uint64_t scale_bytes = 0;
  if (!checked_bytes(static_cast<uint64_t>(out_dim), groups, 2, &scale_bytes)) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::q4_tensor scale bytes"));
  }
  if (weight->byte_len() != weight_bytes || scales->byte_len() != scale_bytes || biases->byte_len() != scale_bytes) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::q4_tensor byte len"));
  }
  return SafetensorsQ4TensorInfo{p, *weight, *scales, *biases, static_cast<uint64_t>(out_dim), in_dim, group_size, 4};
}

// Same order of checks as q4_tensor, with four values per word and no biases. A weight of (4096,
// 1024) has in_dim 4096 and 128 groups, so the scales must be (4096, 128) and span 524288 bytes,
// one per group.
MlxResult<SafetensorsMxfp8TensorInfo> SafetensorsCatalog::mxfp8_tensor(std::string_view prefix, uint64_t group_size,
                                                                       uint64_t bits) const {
  // These are the only values accepted, which is why the code below can use a literal 32 for the
  // group size.
  if (group_size != 32 || bits != 8) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::mxfp8_tensor params"));
  }
  const std::string p(prefix);
  const auto* weight = find(p + ".weight");
  if (weight == nullptr) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::mxfp8_tensor weight"));
  }
  const auto* scales = find(p + ".scales");
  if (scales == nullptr) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::mxfp8_tensor scales"));
  }
  if (weight->dtype != "U32" || scales->dtype != "U8") {
    return std::unexpected(MlxError::check("SafetensorsCatalog::mxfp8_tensor dtype"));
  }
  if (weight->shape.size() != 2 || scales->shape.size() != 2) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::mxfp8_tensor rank"));
  }
  const int64_t out_dim = weight->shape[0];
  const int64_t packed = weight->shape[1];
  if (out_dim <= 0 || packed <= 0) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::mxfp8_tensor weight shape"));
  }
  // Four values per word allow twice the q4 limit: 4 * (2^61 - 1) = 2^63 - 4.
  if (packed > (int64_t{1} << 61) - 1) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::mxfp8_tensor in dim overflow"));
  }
  // Eight words of four values make one group of 32. A row of 12 words, 48 columns, would leave
  // half a group and is refused.
  if (packed % 8 != 0) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::mxfp8_tensor group"));
  }
  const auto in_dim = static_cast<uint64_t>(packed) * 4;
  const uint64_t groups = in_dim / 32;
  if (static_cast<uint64_t>(scales->shape[0]) != static_cast<uint64_t>(out_dim) ||
      static_cast<uint64_t>(scales->shape[1]) != groups) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::mxfp8_tensor scales shape"));
  }
  uint64_t weight_bytes = 0;
  if (!checked_bytes(static_cast<uint64_t>(out_dim), static_cast<uint64_t>(packed), 4, &weight_bytes)) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::mxfp8_tensor weight bytes"));
  }
  uint64_t scale_bytes = 0;
  if (!checked_bytes(static_cast<uint64_t>(out_dim), groups, 1, &scale_bytes)) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::mxfp8_tensor scale bytes"));
  }
  if (weight->byte_len() != weight_bytes || scales->byte_len() != scale_bytes) {
    return std::unexpected(MlxError::check("SafetensorsCatalog::mxfp8_tensor byte len"));
  }
  return SafetensorsMxfp8TensorInfo{p, *weight, *scales, static_cast<uint64_t>(out_dim), in_dim, 32, 8};
}

}  // namespace parly_mlx
