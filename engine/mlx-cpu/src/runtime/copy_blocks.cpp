// Byte copies shared out over the thread pool: each copy is cut into pieces of at least
// kPieceBytes so that a few large copies and many small ones both spread over the cores.
#include "mlx/c/parly/copy_blocks.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/thread_pool.h"
#include "runtime/error_report.h"

namespace {

// Below this a piece costs less to copy than to hand to another thread.
constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

struct Piece {
  std::byte* dst;
  const std::byte* src;
  std::size_t bytes;
};

}  // namespace

extern "C" int mlx_parly_copy_blocks(const mlx_parly_copy_block* blocks, size_t count) {
  return parly::mlxrt::guarded([&] {
    if (count == 0) return;
    if (blocks == nullptr) parly::mlxrt::fail("[copy_blocks] no block list for " + std::to_string(count) + " copies");
    std::vector<Piece> pieces;
    std::size_t total = 0;
    for (std::size_t b = 0; b < count; ++b) {
      if (blocks[b].bytes != 0 && (blocks[b].dst == nullptr || blocks[b].src == nullptr)) {
        parly::mlxrt::fail("[copy_blocks] copy " + std::to_string(b) + " of " + std::to_string(blocks[b].bytes) +
                           " bytes has a null address");
      }
      total += blocks[b].bytes;
    }
    // Pieces of about a quarter of each thread's share, never below kPieceBytes.
    const std::size_t width = parly::mlxrt::kernels::global_pool().width();
    const std::size_t piece = std::max(kPieceBytes, total / (width * 4) + 1);
    for (std::size_t b = 0; b < count; ++b) {
      auto* dst = static_cast<std::byte*>(blocks[b].dst);
      const auto* src = static_cast<const std::byte*>(blocks[b].src);
      // An empty block gives no piece: its pointers may be null.
      for (std::size_t at = 0; at < blocks[b].bytes; at += piece) {
        pieces.push_back({dst + at, src + at, std::min(piece, blocks[b].bytes - at)});
      }
    }
    parly::mlxrt::kernels::parallel_for(
        pieces.size(), [&](std::size_t i) { std::memcpy(pieces[i].dst, pieces[i].src, pieces[i].bytes); });
  });
}
