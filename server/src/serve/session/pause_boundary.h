// Which queued output belongs to the time before an input pause. The session records the commit
// at which a boundary reset happened and the commits whose jobs the reset took away; the decode
// worker asks whether a job's output predates the boundary and must not reach the client.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <set>

namespace serve::session {

struct RealtimeDecodeJob;

class RealtimePauseBoundaryState {
 public:
  // Raises the epoch's boundary to `commit_index` (a lower value never replaces a higher one).
  void record_boundary(std::uint64_t epoch, std::uint64_t commit_index);
  void record_dropped(std::uint64_t epoch, const std::set<std::uint64_t>& commit_indexes);

  std::optional<std::uint64_t> boundary_commit(std::uint64_t epoch) const;
  bool was_dropped(std::uint64_t epoch, std::uint64_t commit_index) const;

  // Never for a final or pause job; otherwise true when the job's commit was taken away by a
  // boundary reset at or after it.
  bool should_drop_pre_boundary_output(const RealtimeDecodeJob& job) const;

 private:
  mutable std::mutex boundary_mutex_;
  std::map<std::uint64_t, std::uint64_t> boundary_commits_;
  mutable std::mutex dropped_mutex_;
  std::map<std::uint64_t, std::set<std::uint64_t>> dropped_commits_;
};

}  // namespace serve::session
