// Mapping a weights file and making arrays over it. Alignment is checked for the whole file before
// anything is mapped, and again per tensor, because the runtime reads elements in place and an
// element that straddles its natural boundary is not one it may be handed.
#include "mmap_safetensors.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace parly_mlx {
namespace {

// Whether a tensor of this type may start at this absolute file offset.
bool starts_aligned(const SafetensorsTensorInfo& info, DType dtype) {
  const std::size_t size = dtype_size(dtype);
  return size <= 1 || info.file_range.first % size == 0;
}

}  // namespace

MlxResult<MmapSafetensors> MmapSafetensors::load(const std::filesystem::path& path, const Stream& stream) {
  auto catalog = SafetensorsCatalog::load(path);
  if (!catalog) {
    return std::unexpected(catalog.error());
  }
  for (const SafetensorsTensorInfo& info : catalog->tensors) {
    auto dtype = info.dtype_mlx();
    if (!dtype) {
      return std::unexpected(dtype.error());
    }
    if (!starts_aligned(info, *dtype)) {
      return std::unexpected(MlxError::check("MmapSafetensors::load unaligned tensor"));
    }
  }
  auto c_path = path_to_cstring(path);
  if (!c_path) {
    return std::unexpected(c_path.error());
  }
  mlx_parly_mmap_buffer_probe* raw = nullptr;
  mlx_parly_mmap_buffer_probe_report report{};
  const int32_t status = mlx_parly_mmap_buffer_probe_create(&raw, &report, c_path->c_str(), stream.raw());
  Mapping mapping(raw);
  if (status != 0) {
    return std::unexpected(MlxError{status, "mlx_parly_mmap_buffer_probe_create"});
  }
  return MmapSafetensors(std::move(*catalog), std::move(mapping), report);
}

MlxResult<Array> MmapSafetensors::array(std::string_view name) const {
  const SafetensorsTensorInfo* info = catalog_.find(name);
  if (info == nullptr) {
    return std::unexpected(MlxError::check("MmapSafetensors::array missing tensor"));
  }
  auto dtype = info->dtype_mlx();
  if (!dtype) {
    return std::unexpected(dtype.error());
  }
  if (!starts_aligned(*info, *dtype)) {
    return std::unexpected(MlxError::check("MmapSafetensors::array unaligned tensor"));
  }
  auto shape = info->shape_i32();
  if (!shape) {
    return std::unexpected(shape.error());
  }
  for (const int32_t d : *shape) {
    if (d < 0) {
      return std::unexpected(MlxError::check("MmapBufferProbe::array_from_mmap shape"));
    }
  }
  if (shape->size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return std::unexpected(MlxError::check("MmapBufferProbe::array_from_mmap dim"));
  }
  // The shim refuses a null shape pointer, which an empty vector may give for a scalar.
  const int32_t scalar_shape = 0;
  const int32_t* dims = shape->empty() ? &scalar_shape : shape->data();
  mlx_array out = mlx_array_new();
  const int32_t status = mlx_parly_mmap_array_create(&out, mapping_.get(), info->file_range.first, dims,
                                                     static_cast<int32_t>(shape->size()), dtype_code(*dtype));
  if (status != 0) {
    mlx_array_free(out);
    return std::unexpected(MlxError{status, "mlx_parly_mmap_array_create"});
  }
  return Array::from_raw(out);
}

MlxResult<Mxfp8Matrix> MmapSafetensors::mxfp8_matrix(std::string_view prefix, int32_t group_size, int32_t bits) const {
  // A negative figure cannot describe a layout; it reaches the catalog as one that never fits.
  const auto as_u64 = [](int32_t v) { return v < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v); };
  auto layout = catalog_.mxfp8_tensor(prefix, as_u64(group_size), as_u64(bits));
  if (!layout) {
    return std::unexpected(layout.error());
  }
  auto weight = array(layout->weight.name);
  if (!weight) {
    return std::unexpected(weight.error());
  }
  auto scales = array(layout->scales.name);
  if (!scales) {
    return std::unexpected(scales.error());
  }
  return Mxfp8Matrix::from_parts_mxfp8(std::move(*weight), std::move(*scales), group_size, bits);
}

}  // namespace parly_mlx
