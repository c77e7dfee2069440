// One task list over several weight matrices that share an input: each matrix's rows cut into
// runs of the same length, so one pool dispatch covers them all and a short matrix (k or v next
// to q) does not leave cores idle at a join of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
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

// Values made for the last few keys, kept by one thread and handed out again: a stream runs the
// same few product shapes over and over, and rewriting a task list that every core has just read
// would make each of its lines travel back first. A value handed out stays valid until the
// thread's next call of get.
template <class Key, class Value, std::size_t N = 16>
class KeptByKey {
 public:
  template <class Make>
  const Value& get(Key key, Make&& make) {
    for (const auto& entry : entries_) {
      if (entry.first == key) return entry.second;
    }
    entries_.reserve(N);  // a value handed out stays where it is while others are added
    Value value = make(key);
    if (entries_.size() < N) {
      entries_.emplace_back(std::move(key), std::move(value));
      return entries_.back().second;
    }
    auto& slot = entries_[next_];
    next_ = (next_ + 1) % N;
    slot = {std::move(key), std::move(value)};
    return slot.second;
  }

 private:
  std::vector<std::pair<Key, Value>> entries_;
  std::size_t next_ = 0;
};

// The task list matrix_tasks makes, kept per calling thread for the shapes it met last.
inline const std::vector<MatrixTask>& kept_matrix_tasks(std::span<const int64_t> rows, int64_t per) {
  static thread_local KeptByKey<std::vector<int64_t>, std::vector<MatrixTask>> kept;
  std::vector<int64_t> key(rows.begin(), rows.end());
  key.push_back(per);
  return kept.get(std::move(key), [&](const std::vector<int64_t>&) {
    std::vector<MatrixTask> tasks;
    matrix_tasks(rows, per, tasks);
    return tasks;
  });
}

}  // namespace parly::mlxrt::kernels
