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

// The task list matrix_tasks makes, kept per calling thread for the shapes it met last: a decode
// step runs the same few shapes over and over, and rewriting a list that every core has just read
// would make each of its lines travel back first. The list stays valid until the thread's next
// call.
inline const std::vector<MatrixTask>& kept_matrix_tasks(std::span<const int64_t> rows, int64_t per) {
  struct Kept {
    std::vector<int64_t> rows;
    int64_t per = 0;
    std::vector<MatrixTask> tasks;
  };
  constexpr std::size_t kKept = 16;
  static thread_local std::vector<Kept> kept;
  static thread_local std::size_t next = 0;
  for (const Kept& k : kept) {
    if (k.per == per && std::equal(k.rows.begin(), k.rows.end(), rows.begin(), rows.end())) return k.tasks;
  }
  kept.reserve(kKept);
  Kept fresh{std::vector<int64_t>(rows.begin(), rows.end()), per, {}};
  matrix_tasks(rows, per, fresh.tasks);
  if (kept.size() < kKept) {
    kept.push_back(std::move(fresh));
    return kept.back().tasks;
  }
  Kept& slot = kept[next];
  next = (next + 1) % kKept;
  slot = std::move(fresh);
  return slot.tasks;
}

}  // namespace parly::mlxrt::kernels
