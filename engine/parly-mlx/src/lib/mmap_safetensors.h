// A weights file mapped once into memory, with arrays made straight over its bytes instead of
// read into fresh buffers. Only files whose tensors all start at a multiple of their element size
// can be mapped; the engine's dtype-aligned copy of the weights is written to meet that rule.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "array.h"
#include "mlx_error.h"
#include "quantized_matrix.h"
#include "safetensors_catalog.h"
#include "mlx/c/parly/mmap.h"

namespace parly_mlx {

// The whole file mapped read-only, plus its catalog. Arrays made from it point into the mapping
// and do not keep it alive: the owner must release every such array (and everything built from
// them) before dropping the MmapSafetensors.
class MmapSafetensors {
 public:
  // Reads the catalog, checks that every tensor wider than a byte starts at a multiple of its
  // element size ("MmapSafetensors::load unaligned tensor"), then maps the file.
  static MlxResult<MmapSafetensors> load(const std::filesystem::path& path, const Stream& stream);

  MmapSafetensors(MmapSafetensors&& other) noexcept = default;
  MmapSafetensors& operator=(MmapSafetensors&& other) noexcept = default;
  MmapSafetensors(const MmapSafetensors&) = delete;
  MmapSafetensors& operator=(const MmapSafetensors&) = delete;
  // Releases the catalog, then the mapping.
  ~MmapSafetensors() = default;

  // An array over the named tensor's bytes, with the tensor's shape and element type.
  MlxResult<Array> array(std::string_view name) const;
  // The MXFP8 matrix prefix.weight / prefix.scales, its layout checked by the catalog.
  MlxResult<Mxfp8Matrix> mxfp8_matrix(std::string_view prefix, int32_t group_size, int32_t bits) const;

  const SafetensorsCatalog& catalog() const { return catalog_; }
  const mlx_parly_mmap_buffer_probe_report& report() const { return report_; }
  const mlx_parly_mmap_buffer_probe* mapping() const { return mapping_.get(); }

 private:
  struct ProbeFree {
    void operator()(mlx_parly_mmap_buffer_probe* probe) const { mlx_parly_mmap_buffer_probe_free(probe); }
  };
  using Mapping = std::unique_ptr<mlx_parly_mmap_buffer_probe, ProbeFree>;

  MmapSafetensors(SafetensorsCatalog catalog, Mapping mapping, mlx_parly_mmap_buffer_probe_report report)
      : mapping_(std::move(mapping)), catalog_(std::move(catalog)), report_(report) {}

  // Declared first so that it is released last.
  Mapping mapping_;
  SafetensorsCatalog catalog_;
  mlx_parly_mmap_buffer_probe_report report_{};
};

}  // namespace parly_mlx
