// One task list over several weight matrices that share an input: each matrix's rows cut into
// runs of the same length, so one pool dispatch covers them all and a short matrix (k or v next
// to q) does not leave cores idle at a join of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace parly::mlxrt::kernels {

struct MatrixTask {
  std::size_t matrix;  // index into the caller's list of matrices
  int64_t r0, r1;      // weight rows [r0, r1) of that matrix
};

// Tasks of at most `per` rows over matrices of rows[i] rows each, in matrix order. Matrices
// without rows get none.
inline void matrix_tasks(std::span<const int64_t> rows, int64_t per, std::vector<MatrixTask>& out) {
  out.clear();
  if (per <= 0) per = 1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (int64_t r = 0; r < rows[i]; r += per) out.push_back({i, r, std::min(rows[i], r + per)});
  }
}

}  // namespace parly::mlxrt::kernels
