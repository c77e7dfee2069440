// The mapped branches of the quantised weight loaders. Dimensions come from the catalog as
// unsigned 64-bit figures and must fit the 32-bit widths the kernels take; each check names the
// weight it refused.
#include "common/try.h"
#include "tensor/voxparly/mmap_quantized_weights.h"

#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace voxparly {
namespace {

using parly_mlx::MmapSafetensors;
using parly_mlx::QuantizedMatrix;

// Held as unsigned 64-bit so the checks below compare like with like: a dimension of 2147483647
// passes, 2147483648 is refused.
constexpr std::uint64_t kI32Max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// The bare unexpected converts to a Result of either weight type, so the projection and embedding
// loaders share this one helper.
std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// A negative group size never describes a layout; the catalog refuses it as one that never fits.
std::uint64_t as_u64(std::int32_t value) {
  // The sign is tested before the cast, so -1 and -64 both become 18446744073709551615, while 0
  // and 64 pass through unchanged.
  return value < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
}

// The three arrays of a 4-bit affine matrix over the mapping, combined.
Result<QuantizedMatrix> mapped_q4_matrix(const MmapSafetensors& mapped,
                                         const parly_mlx::SafetensorsQ4TensorInfo& layout, std::int32_t group_size) {
  // The names come from the layout the catalog has just checked, not from the prefix again, so the
  // arrays fetched are the ones that were checked. The first lookup to fail ends the function with
  // its own error.
  auto weight = mapped.array(layout.weight.name);
  if (!weight) return std::unexpected(Error(weight.error()));
  auto scales = mapped.array(layout.scales.name);
  if (!scales) return std::unexpected(Error(scales.error()));
  auto biases = mapped.array(layout.biases.name);
  if (!biases) return std::unexpected(Error(biases.error()));
  // The array handles move into the matrix; the last argument is the bit width.
  return parly_mlx::into_error(
      QuantizedMatrix::from_parts_q4_affine(std::move(*weight), std::move(*scales), std::move(*biases), group_size, 4));
}

}  // namespace

// Works in the order layout, ranges, arrays: a weight the catalog or a range check refuses never
// has its arrays looked up.
Result<RuntimeQuantizedLinearWeight> mmap_q4_affine_linear(const MmapSafetensors& mapped, std::string_view prefix,
                                                           std::int32_t group_size) {
  auto layout = mapped.catalog().q4_tensor(prefix, as_u64(group_size));
  if (!layout) return std::unexpected(Error(layout.error()));
  // Must come before the narrowing cast in the return: 4294967304 would otherwise turn into 8
  // without any error.
  if (layout->in_dim > kI32Max) {
    return fail("invalid mmap quantized in_dim for " + std::string(prefix));
  }
  if (layout->out_dim > kI32Max) {
    return fail("invalid mmap quantized out_dim for " + std::string(prefix));
  }
  PARLY_TRY(matrix, mapped_q4_matrix(mapped, *layout, group_size));
  return RuntimeQuantizedLinearWeight{std::move(*matrix), static_cast<std::int32_t>(layout->in_dim),
                                      static_cast<std::int32_t>(layout->out_dim)};
}

// Same order of checks as the 4-bit loader, with the element width fixed at 8 bits.
Result<RuntimeQuantizedLinearWeight> mmap_mxfp8_linear(const MmapSafetensors& mapped, std::string_view prefix,
                                                       std::int32_t group_size) {
  auto layout = mapped.catalog().mxfp8_tensor(prefix, as_u64(group_size), 8);
  if (!layout) return std::unexpected(Error(layout.error()));
  if (layout->in_dim > kI32Max) {
    return fail("invalid mmap MXFP8 in_dim for " + std::string(prefix));
  }
  if (layout->out_dim > kI32Max) {
    return fail("invalid mmap MXFP8 out_dim for " + std::string(prefix));
  }
  // Here the mapping assembles the matrix from the prefix itself, so the layout serves only for
  // the checks and the two dimensions. Group size and bit width must equal those of the catalog
  // query, or the matrix would not be the one checked.
  auto matrix = mapped.mxfp8_matrix(prefix, group_size, 8);
  if (!matrix) return std::unexpected(Error(matrix.error()));
  return RuntimeQuantizedLinearWeight{std::move(*matrix), static_cast<std::int32_t>(layout->in_dim),
                                      static_cast<std::int32_t>(layout->out_dim)};
}

// The table goes through the same catalog query as a projection, with its name as the prefix; only
// the reading of the dimensions differs.
Result<RuntimeQuantizedEmbeddingWeight> mmap_q4_affine_embedding(const MmapSafetensors& mapped, std::string_view name,
                                                                 std::int32_t group_size) {
  auto layout = mapped.catalog().q4_tensor(name, as_u64(group_size));
  if (!layout) return std::unexpected(Error(layout.error()));
  // For an embedding the output dimension counts the vocabulary entries and the input dimension is
  // the width of one entry.
  if (layout->out_dim > kI32Max) {
    return fail(fmt::format("invalid mmap quantized vocab_size for {}", name));
  }
  if (layout->in_dim > kI32Max) {
    return fail(fmt::format("invalid mmap quantized dim for {}", name));
  }
  PARLY_TRY(matrix, mapped_q4_matrix(mapped, *layout, group_size));
  // Vocabulary size goes first, the reverse of the projection's order: out_dim 1000 with in_dim 64
  // gives 1000, 64 here and 64, 1000 there.
  return RuntimeQuantizedEmbeddingWeight{std::move(*matrix), static_cast<std::int32_t>(layout->out_dim),
                                         static_cast<std::int32_t>(layout->in_dim)};
}

Result<RuntimeQuantizedEmbeddingWeight> mmap_mxfp8_embedding(const MmapSafetensors& mapped, std::string_view name,
                                                             std::int32_t group_size) {
  auto layout = mapped.catalog().mxfp8_tensor(name, as_u64(group_size), 8);
  if (!layout) return std::unexpected(Error(layout.error()));
  if (layout->out_dim > kI32Max) {
    return fail(fmt::format("invalid mmap MXFP8 vocab_size for {}", name));
  }
  if (layout->in_dim > kI32Max) {
    return fail(fmt::format("invalid mmap MXFP8 dim for {}", name));
  }
  // Reached only once both dimensions fit, so the casts below keep their values.
  auto matrix = mapped.mxfp8_matrix(name, group_size, 8);
  if (!matrix) return std::unexpected(Error(matrix.error()));
  return RuntimeQuantizedEmbeddingWeight{std::move(*matrix), static_cast<std::int32_t>(layout->out_dim),
                                         static_cast<std::int32_t>(layout->in_dim)};
}

}  // namespace voxparly
